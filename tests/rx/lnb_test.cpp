// The meaning of the LNB list: RF and SDR through the active LNB, and the LNB line of the log.
#include "rx/lnb.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cfg.h"
#include "core/json.h"
#include "rx_fixture.h"
#include "support/test_support.h"

namespace {

// The LNB list's meaning needs only the settings; the receiver fixture gives a fresh document
// and the stored-value helper.
class LnbTest : public RxTest {
protected:
    void SetUp() override
    {
        RxTest::SetUp();
        lnb_reset_for_test();
    }
};

TEST_F(LnbTest, RfAndSdrConvertThroughTheActiveLnb)
{
    store("lnbs", R"([{"id":1,"naam":"Ku","lo":9750,"boven":false},
                      {"id":2,"naam":"S-band","lo":2400,"boven":true}])");
    const struct {
        int lnb;
        double sdr, rf;
    } cases[] = {
        {0, 1250, 1250},   // no LNB
        {1, 1250, 11000},  // LO below the signal
        {1, 70, 9820},
        {2, 80, 2320},     // LO above: the spectrum is inverted
        {2, 1000, 1400},
        {3, 1250, 1250},   // an id without an entry counts as no LNB
    };
    for (auto c : cases) {
        cfg_set_num("lnb", c.lnb);
        EXPECT_DOUBLE_EQ(sdr_to_rf(c.sdr), c.rf) << c.lnb << " " << c.sdr;
        EXPECT_DOUBLE_EQ(rf_to_sdr(c.rf), c.sdr) << c.lnb << " " << c.rf;
    }
    cfg_set_num("lnb", 2);
    EXPECT_TRUE(lnb_above());
    EXPECT_EQ(lnb_lo(), 2400);
    cfg_set_num("lnb", 1.9); // truncated to 1
    EXPECT_FALSE(lnb_above());
    EXPECT_EQ(lnb_lo(), 9750);
    cfg_set_num("lnb", 0);
    EXPECT_EQ(lnb_lo(), 0);
}

TEST_F(LnbTest, LnbLineIsLoggedOnlyWhenItChanges)
{
    store("lnbs", R"([{"id":1,"naam":"Ku band LNB 123","lo":9750,"boven":false}])");
    LogCapture log;
    lnb_log();
    EXPECT_TRUE(log.contains("LNB none (nog geen ESP32)"));
    log.clear();
    lnb_log();
    EXPECT_TRUE(log.lines().empty());

    cfg_set_num("lnb", 1);
    lnb_log();
    EXPECT_TRUE(log.contains("LNB Ku band LNB 123: V (13 V), 22 kHz off (nog geen ESP32)"));
    log.clear();
    cfg_set_bool("tone", true);
    lnb_log();
    EXPECT_TRUE(log.contains("LNB Ku band LNB 123: V (13 V), 22 kHz on (nog geen ESP32)"));
    log.clear();
    cfg_set_bool("tone", true);
    lnb_log();
    EXPECT_TRUE(log.lines().empty());

    cfg_set_num("lnb", 2); // no entry with id 2
    lnb_log();
    EXPECT_TRUE(log.contains("LNB none (nog geen ESP32)"));
}

TEST_F(LnbTest, LnbLineTakesTheLetterOfAFreeTextPolarisation)
{
    JsonPtr lnbs(cJSON_Parse(R"([{"id":1,"naam":"Ku","lo":9750,"boven":false}])"));
    cfg_set_json("lnbs", lnbs.get());
    cfg_set_num("lnb", 1);
    struct Case {
        const char* stored;
        const char* shown;
    };
    for (const Case& c : {Case{"H", "Ku: H (18 V)"}, Case{"H ", "Ku: H (18 V)"}, Case{" h", "Ku: H (18 V)"},
                          Case{"V", "Ku: V (13 V)"}, Case{"", "Ku: V (13 V)"}, Case{"X", "Ku: V (13 V)"}}) {
        cfg_set_str("pol", c.stored);
        EXPECT_EQ(lnb_description().rfind(c.shown, 0), 0u) << '"' << c.stored << "\" gives " << lnb_description();
        EXPECT_EQ(cfg_str("pol"), c.stored); // the stored text itself is never rewritten
    }
}

TEST_F(LnbTest, LnbLineStaysBoundedWhateverTheStoredTexts)
{
    // Stored without validation: the line is cut, never overrun.
    cfg_set_str("pol", std::string(500, 'H').c_str());
    JsonPtr lnbs(cJSON_Parse(R"([{"id":1,"naam":"Ku","lo":9750,"boven":false}])"));
    cJSON_ReplaceItemInObject(cJSON_GetArrayItem(lnbs.get(), 0), "naam",
                              cJSON_CreateString(std::string(300, 'N').c_str()));
    cfg_set_json("lnbs", lnbs.get());
    cfg_set_num("lnb", 1);
    EXPECT_EQ(lnb_description().size(), 63u);
    lnb_reset_for_test(); // forget a line the settings change may have logged already
    LogCapture log;
    lnb_log();
    ASSERT_EQ(log.lines().size(), 1u);
}

} // namespace
