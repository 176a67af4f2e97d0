// The status message and the REST status object, byte for byte: each scenario sets the
// status block and the settings the message reads, takes a few status steps and keeps
// every message text and REST object in tests/web/status_golden/<scenario>.txt. The page
// parses these texts by position and the API's users by name, so a change to either must
// be meant; run the test with RUZO_STATUS_GOLDEN_OUT=DIR to write today's texts to DIR.
//
// Three figures come from the host, not the scenario (the CPU loads, the network list and
// the wall clock): their values are checked for their shape and kept as a placeholder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/json.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/picture_keys.h"
#include "picture/wss.h"
#include "rx/rx_keys.h"
#include "stream/stream_keys.h"
#include "support/board_fixture.h"
#include "support/wss_line.h"
#include "status_scenes.h"
#include "web/osd_text.h"
#include "web/status.h"

namespace {

const std::string KEPT = std::string(RUZO_SOURCE_DIR) + "/tests/web/status_golden/";

struct Scenario {
    const char* name;
    void (*setup)();
    void (*before_step)(int step); // nullptr: the block stays as set up
    int steps;
};

void locked_fm_station()
{
    locked_fm_station_registers();
    reg_write(reg::ST_METER_FM, 500u << 16 | 0u);
    reg_write(reg::ST_METER_OUT, 30000u << 16 | 1u);
    reg_write(reg::ST_AM_PLL_FREQ, 0xFFF00000u);
    reg_write(reg::ST_EVENTS, 0x00070009);
    reg_write(reg::ST_COLOUR_PHASE, 0xFF800000u);
    reg_write(reg::COLOUR_PLL_FREQ, 0x00012345u);
    reg_write(reg::COLOUR_PLL_PHASE, 0xF0001234u);
    reg_write(reg::PICTURE, reg::PICTURE_COLOUR | reg::PICTURE_BURST);
}

// NICAM frames and errors move on, so the error rates compare with a block two seconds back.
void nicam_counts(int step)
{
    reg_write(reg::ST_NICAM_FRAMES, uint32_t(step * 1000));
    reg_write(reg::ST_NICAM_ERRORS, uint32_t(step * 1000 / 300));
    reg_write(reg::ST_NICAM_THIRD, uint32_t(step));
}

void am_with_levels()
{
    cfg_set_str(KEY_MOD, "am");
    reg_write(reg::ST_LOCK, 0xC0000000u | (3u << 14) | (5u << 27));
    reg_write(reg::ST_AM_PLL, reg::ST_AM_PLL_ON | reg::ST_AM_PLL_LOCK | 77);
    reg_write(reg::ST_AM_PLL_FREQ, 0x00100000u);
    reg_write(reg::ST_VIDEO_LEVELS, (0xF000u << 16) | 0x1000u);
    reg_write(reg::ST_AM_WHITE, 0x0000FF00u);
    reg_write(reg::ST_CN, 0x80000000u | (12u << 24));
}

void noisy_sound()
{
    reg_write(reg::ST_NOISE_L, 2400);
    reg_write(reg::ST_NOISE_R, 2450);
    reg_write(reg::ST_CN, 0x80000000u | 0x40000000u);
}

void osd_too_long() { osd_set_expanded(std::string(3000, 'x'), std::string(1500, 'y')); }

void frequency_not_a_number() { cfg_set_num(KEY_F, NAN); }

void settings_fallbacks()
{
    cfg_set_str(KEY_STREAM_RES, "cif");
    cfg_set_json(KEY_VBAN_DST, JsonPtr(cJSON_Parse(R"([{"naam":"A","ip":"","on":true},{"naam":"B","ip":"","on":false},)"
                                                   R"({"naam":"C","ip":"","on":true}])"))
                                   .get());
    cfg_set_bool(KEY_DC_TEST, true);
    cfg_apply(KEY_DC_TEST); // the receiver's reaction sets the de-click flag
    cfg_set_bool(KEY_NC585, true);
    reg_write(reg::ST_NICAM, (100u << 17) | (3u << 25) | 1u);
}

void widescreen_signalled()
{
    wss_reset_for_test();
    WssLine l;
    l.bits = 8;
    const std::vector<uint8_t> line = l.make();
    for (int i = 0; i < 12; i++)
        wss_check_line(line.data(), 720, now_ms());
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr Scenario SCENARIOS[] = {
    {"cold", [] {}, nullptr, 2},
    {"locked_fm_station", locked_fm_station, nicam_counts, 4},
    {"am_with_levels", am_with_levels, nullptr, 2},
    {"noisy_sound", noisy_sound, nullptr, 2},
    {"osd_too_long", osd_too_long, nullptr, 1},
    {"frequency_not_a_number", frequency_not_a_number, nullptr, 1},
    {"settings_fallbacks", settings_fallbacks, nullptr, 1},
    {"widescreen_signalled", widescreen_signalled, nullptr, 1},
};

// Replaces the text between `"key":` and `until` by <key> once it has the host figure's shape.
void mask(std::string& text, const std::string& key, const std::string& until, const std::regex& shape)
{
    const std::string head = "\"" + key + "\":";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << key;
    at += head.size();
    size_t end = text.find(until, at);
    ASSERT_NE(end, std::string::npos) << key;
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), shape)) << key << ": " << text.substr(at, end - at);
    text.replace(at, end - at, "<" + key + ">");
}

const std::regex CPU_SHAPE(R"(null|\[\d+,\d+,\d+\])");
const std::regex NET_SHAPE(R"(\[(\{[^{}]*\}(,\{[^{}]*\})*)?\])");
const std::regex CLOCK_SHAPE(R"(null|\d+)");

std::string scenario_texts(const Scenario& s)
{
    std::ostringstream out;
    uint32_t counter = 100;
    s.setup();
    for (int i = 0; i < s.steps; i++) {
        if (s.before_step)
            s.before_step(i);
        reg_write(reg::STATUS_COUNT, ++counter);
        status_step(1000 * (i + 1));
        std::string m = status_last().value_or("(none)");
        mask(m, "cpu", ",\"net\":", CPU_SHAPE);
        mask(m, "net", ",\"tijd\":", NET_SHAPE);
        mask(m, "tijd", ",\"ntp\":", CLOCK_SHAPE);
        std::string rest = "(none)";
        if (JsonPtr r = status_rest_object()) {
            rest = json_print(r.get());
            mask(rest, "cpuPercent", ",\"overheat\":", CPU_SHAPE);
        }
        out << "message " << i << ": " << m << "\nrest " << i << ": " << rest << "\n";
    }
    return out.str();
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class StatusGolden : public FakeBoardTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        for (uint32_t off = reg::ST_FIRST; off <= reg::ST_LAST; off += 4)
            reg_write(off, 0);
    }
    void TearDown() override
    {
        wss_reset_for_test();
        FakeBoardTest::TearDown();
    }
};

TEST_P(StatusGolden, MatchesItsKeptTexts)
{
    const Scenario& s = GetParam();
    const std::string now = scenario_texts(s);
    if (const char* dir = getenv("RUZO_STATUS_GOLDEN_OUT")) {
        std::ofstream f(std::string(dir) + "/" + s.name + ".txt", std::ios::binary);
        f << now;
        ASSERT_TRUE(f.good());
        return;
    }
    const std::string kept = read_file(KEPT + s.name + ".txt");
    ASSERT_FALSE(kept.empty()) << "no kept texts for " << s.name;
    EXPECT_EQ(kept, now) << s.name << ": the status message or REST object changed";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StatusGolden, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

} // namespace
