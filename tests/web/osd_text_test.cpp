// OSD template expansion: placeholder forms, look-ups in the status object and the
// settings sections, decimals, value maps, the length limit and unprintable bytes.
#include "web/osd_text.h"

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/mem.h"
#include "web/rest.h"

namespace {

// A status object as the REST API builds it, with the values the cases need.
constexpr const char* STATUS = R"({
  "seq": 12, "sdrFrequencyMhz": 1252, "rfFrequencyMhz": 1252.0, "lock": true, "sync": false,
  "afcKhz": -0.04, "cnrDb": -1, "rssiDbuv": 47.55, "filterMhz": "27", "lockClass": "GOOD",
  "osdText": ["a", "b"], "cpuPercent": [12, 40, 7],
  "nicam": {"name": "BBC\u0001ONE", "berRate": 0.00012, "errors": 3},
  "seek": {"text": ""}, "wss": {"aspect": "16:9"},
  "lnb": null, "temperature": {"zynqC": 51.46, "ad936xC": "38.5"}
})";

class OsdText : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_reset_for_test();
        mem_reset_for_test();
    }
    void TearDown() override
    {
        cfg_reset_for_test();
        mem_reset_for_test();
    }
    std::string expand(const std::string& tmpl, const char* status = STATUS)
    {
        OsdSources src{[status]() { return JsonPtr(status ? cJSON_Parse(status) : nullptr); },
                       [this](const std::string& s) {
                           section_builds++;
                           return rest_section_object(s);
                       }};
        std::string out;
        osd_expand_from(src, &tmpl, &out, 1, 44);
        return out;
    }
    int section_builds = 0;
};

struct Case {
    const char* tmpl;
    const char* want;
};

TEST_F(OsdText, ExpandsEveryPlaceholderForm)
{
    const Case cases[] = {
        {"{rfFrequencyMhz:1}", "1252.0"},
        {"{rfFrequencyMhz}", "1252"},
        {"{rssiDbuv:0} dBuV", "48 dBuV"},
        {"{rssiDbuv}", "47.55"},
        {"{rssiDbuv:9}", "47.550000"},            // at most 6 decimals
        {"{lock|true=LOCK|false=----}", "LOCK"},
        {"{sync|true=LOCK|false=----}", "----"},
        {"{lockClass|FAIR=ok|GOOD=fine}", "fine"},
        {"{lockClass|junk|GOOD=fine}", "fine"},   // an alternative without "=" is skipped
        {"{lockClass|GOOD}", "GOOD"},             // ... and ends the search when last
        {"{lockClass|good=x}", "GOOD"},           // from must match exactly
        {"{missing}", "?"},
        {"{missing|?=n/a}", "n/a"},               // the map sees the "?" too
        {"{nicam.nothing.deeper}", "?"},
        {"{lnb.name}", "?"},                      // lnb is null: the path cannot go on
        {"{lnb}", "null"},
        {"{afcKhz:1}", "0.0"},                    // -0.04 rounds to zero without a sign
        {"{afcKhz}", "-0.04"},
        {"{cnrDb:0}", "-1"},
        {"{seek.text}", ""},
        {"{seek.text:2}", ""},                    // an empty string stays empty with decimals
        {"{temperature.zynqC:0} C", "51 C"},
        {"{temperature.ad936xC:2}", "38.50"},     // a numeric string takes the decimals
        {"{wss.aspect:1}", "16:9"},               // a non-numeric string is copied
        {"{nicam.name}", "BBC ONE"},              // unprintable characters become spaces
        {"{nicam.berRate:3}", "0.000"},
        {"{osdText.1}", "b"},
        {"{osdText.2}", "?"},
        {"{osdText.x}", "?"},
        {"{cpuPercent}", "[12,40,7]"},
        {"{  lockClass  }", "GOOD"},              // spaces around the path are removed
        {"{tuner.gainDb}", "30"},
        {"{audio.fmLeftMhz:2}", "7.02"},
        {"{tuner.rfFrequencyMhz:3}", "1252.000"},
        {"{lnb.polarization}", "V"},              // section "lnb" when the status cannot answer
        {"{vban.destinations.0.name}", "ORB1"},
        {"{spectrum/settings.source}", "if"},
        {"{tuner.nothing}", "?"},
        {"{tuner.}", "?"},
        {"{lnb.lnbs}", "[]"},
        {"a{b", "a{b"},                           // "{" without "}" is ordinary
        {"}x{", "}x{"},
        {"tab\there", "tabhere"},
        {"ORB {rfFrequencyMhz:1} MHz  {rssiDbuv:0} dBuV  C/N {cnrDb} dB",
         "ORB 1252.0 MHz  48 dBuV  C/N -1 dB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand(c.tmpl), c.want) << c.tmpl;
}

TEST_F(OsdText, WithoutAStatusMessageStatusPathsShowAQuestionMark)
{
    EXPECT_EQ(expand("{rfFrequencyMhz:1} {tuner.gainDb}", nullptr), "? 30");
}

TEST_F(OsdText, CutsTheLineAtFortyFourPrintableCharacters)
{
    std::string sixty(60, 'x');
    EXPECT_EQ(expand(sixty), std::string(44, 'x'));
    // A value that crosses the limit is cut too.
    EXPECT_EQ(expand(std::string(40, '-') + "{lockClass}{lockClass}"), std::string(40, '-') + "GOOD");
    // Over 254 characters between the braces: copied literally up to the limit.
    std::string literal = "{" + std::string(300, 'y') + "}";
    EXPECT_EQ(expand(literal), "{" + std::string(43, 'y'));
    std::string inside254 = "{" + std::string(254, 'z') + "}";
    EXPECT_EQ(expand(inside254), "?");
    // Bytes above 0x7E and control bytes never reach the line.
    std::string out = expand("\x01\x7f\xc3\xa9ok{nicam.name}\n");
    EXPECT_EQ(out, "okBBC ONE");
    for (unsigned char c : expand(std::string("{cpuPercent}") + std::string(50, '\x80')))
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
}

TEST_F(OsdText, LongValuesAreCutBeforeMapping)
{
    cfg_set_str("fw_url", std::string(150, 'u').c_str());
    std::string mapped = "{firmware/settings.serverUrl|" + std::string(127, 'u') + "=short}";
    EXPECT_EQ(expand(mapped), "short");
}

TEST_F(OsdText, BuildsEachSectionOnceForAllTemplates)
{
    OsdSources src{[]() { return JsonPtr(cJSON_Parse(STATUS)); },
                   [this](const std::string& s) {
                       section_builds++;
                       return rest_section_object(s);
                   }};
    std::string tmpl[2] = {"{tuner.gainDb} {tuner.fineKhz}", "{tuner.afc} {audio.f1}"};
    std::string out[2];
    osd_expand_from(src, tmpl, out, 2, 44);
    EXPECT_EQ(out[0], "30 0");
    EXPECT_EQ(out[1], "false ?");
    EXPECT_EQ(section_builds, 2);
}

} // namespace
