// The table of the daemon's modules, top layer first: what a test resets between cases.
// A new module adds its row here; a test checks that every module header's reset is listed.
#pragma once
#include <span>

struct AppModule {
    const char* name;            // its header below src/, without ".h"
    void (*reset_for_test)();    // back to the state before start-up
};

std::span<const AppModule> app_modules();

// Resets every module in table order, then connects the layers again (app_wire).
void app_reset_for_test();
