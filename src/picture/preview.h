// The web preview: the pictures for the pages from the capture threads, the two D1 workers
// or the main loop's small fallback, the "d1" client and the preview statistics.
#pragma once
#include <optional>

// Takes the setting "prev"; the reaction to a change, at start-up and after the whole
// document is replaced.
void preview_apply();
// Every main-loop pass.
void preview_tick();

// The action "d1" of a web client (none: forget the client).
void preview_d1_set(std::optional<int> client, bool on);
// The client that asked for D1 pictures; its closing connection calls preview_d1_set off.
std::optional<int> preview_d1_client();

// "prev" "fps" and "enc" of the status message.
struct PreviewStats {
    double fps = 0, enc_ms = 0;
};
PreviewStats preview_stats();

void preview_reset_for_test();
