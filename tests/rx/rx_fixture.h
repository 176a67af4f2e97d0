// The simulated board and a fresh settings document for the receiver tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/cfg.h"
#include "core/json.h"
#include "core/mem.h"
#include "hw/board.h"
#include "hw/iio.h"
#include "rx/receiver.h"
#include "rx/sound.h"
#include "rx/tune.h"
#include "support/board_fixture.h"

class RxTest : public FakeBoardTest {
protected:
    static void reset() { reset_all_modules_for_test(); }

    // Stores a validated value without applying it, as the settings store does.
    static void store(const char* key, const char* json)
    {
        JsonPtr v(cJSON_Parse(json));
        ASSERT_TRUE(v) << json;
        JsonPtr clean = cfg_validate(key, v.get());
        ASSERT_TRUE(clean) << key << " " << json;
        JsonPtr obj(cJSON_CreateObject());
        cJSON_AddItemToObject(obj.get(), key, clean.release());
        cfg_merge(obj.get());
    }
    // Stores and applies, as a "set" from the web page does.
    static void change(const char* key, const char* json)
    {
        store(key, json);
        cfg_apply(key);
    }

    std::string attr(const char* name) const { return read_file(fake.file(name)); }
    std::string lo_text() const { return attr("out_altvoltage0_RX_LO_frequency"); }
};
