// The two OSD lines of the picture in their FPGA registers: composed from the expanded user
// templates, the boot-time IP line and the noise reduction's text, written when they change.
#include "web/osd_lines.h"

#include <cstring>

#include "core/cfg.h"
#include "core/core_keys.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/noise.h"
#include "rx/rx_keys.h"
#include "system/ipline.h"
#include "web/osd_text.h"

namespace {

// Composes both lines afresh on each osd_lines_step, compares them with the bytes last written and
// passes only a changed line to write_osd_line. The shared state is that copy of the written
// bytes, so a change made to these registers elsewhere would go unnoticed until the text changes.
constexpr int OSD_LINE_REGS = 11; // four characters each, the first in the top byte

// OSD line 1: characters 1-20 in 112..128, 21-44 in 224..244; line 2: 148..188.
constexpr uint32_t OSD1_REGS[OSD_LINE_REGS] = {reg::OSD1_A,      reg::OSD1_A + 4,  reg::OSD1_A + 8,  reg::OSD1_A + 12,
                                               reg::OSD1_A + 16, reg::OSD1_B,      reg::OSD1_B + 4,  reg::OSD1_B + 8,
                                               reg::OSD1_B + 12, reg::OSD1_B + 16, reg::OSD1_B + 20};

struct OsdState {
    uint8_t written[2][OSD_LINE_CHARS] = {};
    // The zeros in written say nothing about what the registers hold at start, so the first pass
    // writes both lines regardless.
    bool force = true;
};
// "ms_osd" and "osd_u1", and "osd_u2", asked every pass.
struct OsdShown {
    bool user_lines = false, line2 = false;
};
CfgDerived<OsdShown> osd_shown;
OsdState osd;

void write_osd_line(int line, const uint8_t bytes[OSD_LINE_CHARS])
{
    for (int r = 0; r < OSD_LINE_REGS; r++) {
        const uint8_t* c = bytes + r * 4;
        // The text "AB12" becomes 0x41423132.
        uint32_t w = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        reg_write(line == 0 ? OSD1_REGS[r] : reg::OSD2 + uint32_t(r) * 4, w);
    }
}

} // namespace

void osd_form_line(const char* text, bool pad, uint8_t out[OSD_LINE_CHARS])
{
    memset(out, 0, OSD_LINE_CHARS);
    size_t n = 0;
    // A null text counts as empty and characters past the 44th are cut. Replacement is per byte,
    // so a two-byte UTF-8 character turns into two blanks.
    for (; text && text[n] && n < OSD_LINE_CHARS; n++) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = (c >= 0x20 && c <= 0x7E) ? c : ' ';
    }
    if (pad)
        memset(out + n, ' ', OSD_LINE_CHARS - n);
}

void osd_lines_step()
{
    uint8_t line[2][OSD_LINE_CHARS];
    const std::string& ip = ipline_text();
    bool tnr_display = reg_read(reg::DISPLAY) & reg::DISPLAY_AUTO_OSD;
    const OsdShown& shown =
        osd_shown.get([] { return OsdShown{cfg_bool(KEY_MS_OSD) && cfg_bool(KEY_OSD_U1), cfg_bool(KEY_OSD_U2)}; });
    if (!tnr_display && shown.user_lines) {
        if (!ip.empty())
            osd_form_line(ip.c_str(), false, line[0]);
        else
            osd_form_line(osd_expanded(0).c_str(), true, line[0]);
        if (shown.line2)
            osd_form_line(osd_expanded(1).c_str(), true, line[1]);
        else
            osd_form_line("", false, line[1]);
    } else {
        osd_form_line(ip.c_str(), false, line[0]);
        osd_form_line(dac_nr_osd_text().c_str(), false, line[1]);
    }
    for (int i = 0; i < 2; i++) {
        if (osd.force || memcmp(line[i], osd.written[i], OSD_LINE_CHARS) != 0) {
            write_osd_line(i, line[i]);
            // The copy must follow each write, or the same line would be written again on the next
            // pass.
            memcpy(osd.written[i], line[i], OSD_LINE_CHARS);
        }
    }
    osd.force = false;
}

void osd_lines_reset_for_test()
{
    osd = OsdState{};
    osd_shown.forget();
}
