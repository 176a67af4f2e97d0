// The OSD line registers: the 44 bytes of a line, which text each line shows, and a line's
// registers written only when its bytes change.
#include "web/osd_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cfg.h"
#include "core/core_keys.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "rx/rx_keys.h"
#include "support/board_fixture.h"
#include "system/host.h"
#include "system/ipline.h"
#include "web/osd_text.h"

namespace {

// Checks both how text becomes the 44 register bytes and when those bytes reach the board. Each
// stepped case prepares what osd_lines_step reads (the expanded texts, the switches, the display
// register or the IP line), runs a step, then reads the registers back as text through osd_line. A
// changed input shows only after the next step, so the order within a case matters. The boolean
// given to osd_form_line picks the fill: spaces when true, zero bytes when false.
TEST(OsdLineTest, FormsFortyFourBytes)
{
    uint8_t out[OSD_LINE_CHARS];
    // The tab must turn into a space instead of vanishing. The byte 0xC3 leaves a space as well,
    // so "ab c" is followed by 40 spaces.
    osd_form_line("ab\tc\xc3", true, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 44), "ab c " + std::string(39, ' '));
    osd_form_line("ab", false, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 44), std::string("ab") + std::string(42, '\0'));
    // 60 characters are cut to 44 and no terminator follows, hence the explicit length when the
    // buffer is compared.
    osd_form_line(std::string(60, 'z').c_str(), false, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 44), std::string(44, 'z'));
}

class OsdStepTest : public FakeBoardTest {
protected:
    static std::string osd_line(int n)
    {
        std::string s;
        for (int r = 0; r < 11; r++) {
            uint32_t off = n == 2 ? reg::OSD2 + 4 * r : (r < 5 ? reg::OSD1_A + 4 * r : reg::OSD1_B + 4 * (r - 5));
            uint32_t w = reg_read(off);
            // The first character sits in the highest byte: 0x58202020 reads as "X" and three
            // spaces.
            for (int b = 3; b >= 0; b--)
                s += char((w >> (8 * b)) & 0xFF);
        }
        return s;
    }
};

TEST_F(OsdStepTest, UserLinesNeedTheOsdSwitchAndLineSwitch)
{
    osd_set_expanded("ORB 1252.0 MHz", "NICAM");
    osd_lines_step();
    EXPECT_EQ(osd_line(1), std::string(44, '\0'));
    EXPECT_EQ(osd_line(2), std::string(44, '\0'));

    cfg_set_bool(KEY_MS_OSD, true);
    cfg_set_bool(KEY_OSD_U1, true);
    osd_lines_step();
    EXPECT_EQ(osd_line(1), "ORB 1252.0 MHz" + std::string(30, ' '));
    EXPECT_EQ(osd_line(2), std::string(44, '\0'));
    cfg_set_bool(KEY_OSD_U2, true);
    osd_lines_step();
    EXPECT_EQ(osd_line(2), "NICAM" + std::string(39, ' '));

    // With the noise-reduction display active the user lines give way.
    reg_write(reg::DISPLAY, reg::DISPLAY_AUTO_OSD);
    osd_lines_step();
    EXPECT_EQ(osd_line(1), std::string(44, '\0'));
}

TEST_F(OsdStepTest, RegistersAreWrittenOnlyWhenALineChanges)
{
    // This first step settles both lines, so the markers written next differ from what the step
    // last produced.
    osd_lines_step();
    reg_write(reg::OSD1_A, 0x41414141);
    reg_write(reg::OSD2, 0x42424242);
    osd_lines_step();
    EXPECT_EQ(reg_read(reg::OSD1_A), 0x41414141u) << "unchanged line is not rewritten";
    cfg_set_bool(KEY_MS_OSD, true);
    cfg_set_bool(KEY_OSD_U1, true);
    osd_set_expanded("X", "");
    osd_lines_step();
    EXPECT_EQ(reg_read(reg::OSD1_A), 0x58202020u);
    EXPECT_EQ(reg_read(reg::OSD2), 0x42424242u);
}

TEST_F(OsdStepTest, TheIpLineTakesTheFirstLineUnpadded)
{
    HostRunner r;
    r.addresses = [] { return std::vector<HostAddress>{{"eth0", "192.168.1.77", std::nullopt, 0}}; };
    host_set_runner(r);
    write_file(fake.file("in_voltage_sampling_frequency"), "54000000\n");
    ipline_start(42, true, 0);
    // Time is passed in, so four seconds go by in 81 calls without waiting.
    for (int64_t now = 0; now <= 4000; now += 50)
        ipline_step(now);
    ASSERT_EQ(ipline_text(), "IP 192.168.1.77");

    cfg_set_bool(KEY_MS_OSD, true);
    cfg_set_bool(KEY_OSD_U1, true);
    osd_set_expanded("template", "");
    osd_lines_step();
    // 15 characters plus 29 zero bytes make 44; a user line would be filled with spaces.
    EXPECT_EQ(osd_line(1), "IP 192.168.1.77" + std::string(29, '\0'));
    cfg_set_bool(KEY_OSD_U1, false);
    osd_lines_step();
    EXPECT_EQ(osd_line(1), "IP 192.168.1.77" + std::string(29, '\0')) << "also without the user lines";
}

} // namespace
