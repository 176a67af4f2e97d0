/*
 * Drives the status block through simulated FPGA registers and checks the two things built from
 * it: the JSON message text and the REST object. A test writes registers, raises the block
 * counter, calls status_step with a time of its own choosing and reads the result with status_last
 * or status_rest_object. Those times have to advance far enough, usually a second per step, or the
 * previous message is still the one read back. The REST object is compared with a second
 * construction, in text_mapping, that derives the same tree by parsing the message text. Settings
 * come from the shared configuration, so a test that changes one affects the steps after it.
 */
#include "web/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include "core/cfg.h"
#include "core/clock.h"
#include "core/mem.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "picture/wss.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "support/board_fixture.h"
#include "support/wss_line.h"
#include "status_scenes.h"
#include "web/osd_text.h"

namespace {

// Starts each test from zeroed status registers, so a field a test does not set reads as unlocked
// or empty. The clearing loop comes after the base SetUp, because the board has to be in place
// before its registers are overwritten. Registers are 32 bits wide, hence the stride of 4.
class StatusTest : public FakeBoardTest {
protected:
    void SetUp() override
    {
        FakeBoardTest::SetUp();
        // The simulated board's own state would move; these tests set every register.
        for (uint32_t off = reg::ST_FIRST; off <= reg::ST_LAST; off += 4)
            reg_write(off, 0);
    }
    // Publishes a new block the way the FPGA does: registers first, then the counter.
    void publish() { reg_write(reg::STATUS_COUNT, ++counter); }

    // Gives nullptr both when there is no message and when the text does not parse, so callers
    // assert on the result before looking up keys.
    JsonPtr step_json(int64_t now)
    {
        status_step(now);
        auto text = status_last();
        return text ? JsonPtr(cJSON_Parse(text->c_str())) : nullptr;
    }

    // Incremented before it is written, so the first published block carries 101, the "seq"
    // expected below. It keeps rising within a test, which makes each publish a counter value not
    // seen before.
    uint32_t counter = 100;
};

// Order is part of the contract here: a key that is added, dropped, renamed or moved fails the
// comparison, at the top level and inside "nc".
TEST_F(StatusTest, CarriesEveryKeyInTheFixedOrder)
{
    publish();
    JsonPtr m = step_json(1000);
    ASSERT_TRUE(m) << "valid JSON";
    std::vector<std::string> keys;
    // Walks the child list instead of looking keys up by name, since a lookup would hide both the
    // order and a duplicate key.
    for (const cJSON* c = m->child; c; c = c->next)
        keys.push_back(c->string);
    const std::vector<std::string> expected = {
        "t",    "seq",    "f",    "frf",  "lock", "sync", "hst", "win",  "v",      "vst",  "vq",   "msq",
        "msc",  "msl",    "veld", "lijnHz", "fase", "zwart", "afc", "sn",  "clk",    "spk",  "cnr",  "filt",
        "gain", "rssi",   "ana",  "t_zynq", "t_ad", "heet", "nc",  "lv",   "src",    "vu",   "mute", "prev",
        "zoek", "wss",    "vban", "stream", "am",   "cpu",  "net", "tijd", "ntp",    "tnr",  "dtnr", "dc",
        "osdt"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(cJSON_GetObjectItem(m.get(), "seq")->valuedouble, 101);
    EXPECT_EQ(cJSON_GetObjectItem(m.get(), "f")->valuedouble, 1252);
    std::vector<std::string> nc;
    for (const cJSON* c = cJSON_GetObjectItem(m.get(), "nc")->child; c; c = c->next)
        nc.push_back(c->string);
    EXPECT_EQ(nc, (std::vector<std::string>{"lock", "mode", "mir", "naam", "agc", "cb", "ber", "err"}));
}

// The filter label depends on two fields of the register: the code in bits 27 to 29 and the
// selector in bits 14 and 15. The same code can mean different things: 7 gives "21" with selector
// 0 but "uit" with selector 3.
TEST_F(StatusTest, DecodesLockSyncAndFilterFromRegister256)
{
    // Sets bits 31 and 30 and leaves the filter code at 0, so this one value covers lock, sync and
    // the "uit" label.
    reg_write(reg::ST_LOCK, 0xC0000000);
    publish();
    std::string m = [&] { status_step(0); return *status_last(); }();
    EXPECT_NE(m.find("\"lock\":true,\"sync\":true,"), std::string::npos);
    EXPECT_NE(m.find("\"filt\":\"uit\""), std::string::npos);

    struct Case {
        uint32_t r256;
        const char* filt;
    };
    // The message above was built at time 0, so the first case runs at 1000 and the rest follow a
    // second apart, each getting a freshly built message.
    int64_t now = 0;
    for (auto c : {Case{1u << 27, "27"}, Case{7u << 27, "21"}, Case{(3u << 14) | (5u << 27), "AM"},
                   Case{(3u << 14) | (4u << 27), "33"}, Case{(3u << 14) | (7u << 27), "uit"},
                   Case{(2u << 14) | (2u << 27), "10"}}) {
        reg_write(reg::ST_LOCK, c.r256);
        publish();
        status_step(now += 1000);
        EXPECT_NE(status_last()->find(std::string("\"filt\":\"") + c.filt + "\""), std::string::npos) << c.filt;
    }
}

// The register changes without a publish, so the counter stays put and just the elapsed time can
// trigger a rebuild: 999 ms after the first message the old text must still stand, at exactly 1000
// ms the new values appear.
TEST_F(StatusTest, AnUnchangedCounterStillGivesOneMessagePerSecond)
{
    publish();
    status_step(5000);
    std::string first = *status_last();
    // The upper half is "clk" and the lower half "spk": 0x0007 and 0x0009 give 7 and 9.
    reg_write(reg::ST_EVENTS, 0x00070009);
    status_step(5999);
    EXPECT_EQ(*status_last(), first) << "no new block and less than a second";
    status_step(6000);
    EXPECT_NE(status_last()->find("\"clk\":7,\"spk\":9"), std::string::npos);
}

// No WebSocket client is connected in this test, so even a new counter value has to wait until 500
// ms after the last build. At 499 ms the message still shows the 0 from the first block, at 500 ms
// it shows 5.
TEST_F(StatusTest, WithoutListenersNewBlocksAreBuiltEveryHalfSecond)
{
    publish();
    status_step(0);
    reg_write(reg::ST_EVENTS, 5);
    publish();
    status_step(499);
    EXPECT_NE(status_last()->find("\"spk\":0"), std::string::npos);
    publish();
    status_step(500);
    EXPECT_NE(status_last()->find("\"spk\":5"), std::string::npos);
}

// Higher noise readings mean a lower S/N. Readings up to 150 stay at 51 dB and those from 2450 up
// stay at -25 dB, so the extremes 0 and 65535 check that the ends are clamped and not
// extrapolated.
TEST(StatusFmSnr, InterpolatesTheTable)
{
    EXPECT_DOUBLE_EQ(status_fm_snr(187), 49.5);
    EXPECT_DOUBLE_EQ(status_fm_snr(0), 51);
    EXPECT_DOUBLE_EQ(status_fm_snr(150), 51);
    EXPECT_DOUBLE_EQ(status_fm_snr(2450), -25);
    EXPECT_DOUBLE_EQ(status_fm_snr(65535), -25);
    EXPECT_DOUBLE_EQ(status_fm_snr(1415), 11.5);
}

// Hysteresis with the threshold at 20 dB: 19 dB closes the left side, 22 dB is above the threshold
// but leaves it closed, and 23 dB, which is 20 + 3, opens it again. A log line is expected on a
// change of state and none on the steps between.
TEST_F(StatusTest, SquelchClosesBelowThresholdAndOpensThreeDbAbove)
{
    cfg_set_num("sql_sn", 20);
    LogCapture log;
    struct Step {
        unsigned noise; // left; right stays quiet
        const char* line;
    };
    // 704 -> 25 dB, 922 -> 19 dB, 785 -> 22 dB, 758 -> 23 dB
    const Step steps[] = {{704, nullptr},
                          {922, "FM-geluid: links ruis (squelch dicht), rechts open"},
                          {785, nullptr},
                          {758, "FM-geluid: links open, rechts open"}};
    // State carries over from one step to the next, so the order of the table matters: 785 logs
    // nothing because the squelch is already closed by 922.
    int64_t now = 0;
    for (const auto& s : steps) {
        // Cleared per step, otherwise the line from an earlier step would satisfy or break the
        // check on this one.
        log.clear();
        reg_write(reg::ST_NOISE_L, s.noise);
        reg_write(reg::ST_NOISE_R, 150);
        publish();
        status_step(now += 1000);
        if (s.line)
            EXPECT_TRUE(log.contains(s.line)) << s.noise;
        else
            EXPECT_FALSE(log.contains("FM-geluid")) << s.noise;
    }
}

// Also hysteresis, for the validity of one side: it is lost below -3 dB and comes back from 0 dB
// up. The reading of -1.4 dB lies between the two limits and therefore keeps the null of the step
// before it.
TEST_F(StatusTest, NoisySideLosesItsLevelsUntilZeroDb)
{
    reg_write(reg::ST_NOISE_L, 2400); // below -3 dB
    publish();
    status_step(0);
    EXPECT_NE(status_last()->find("\"l\":null"), std::string::npos);
    EXPECT_NE(status_last()->find("\"snl\":null"), std::string::npos);
    reg_write(reg::ST_NOISE_L, 2200); // -1.4 dB: still invalid
    publish();
    status_step(1000);
    EXPECT_NE(status_last()->find("\"snl\":null"), std::string::npos);
    reg_write(reg::ST_NOISE_L, 2100); // 1.2 dB
    publish();
    status_step(2000);
    // 1.2 dB appears as 1; the comma in the pattern keeps a longer number such as 1.2 or 10 from
    // matching.
    EXPECT_NE(status_last()->find("\"snl\":1,"), std::string::npos);
}

// Each word holds four characters, highest byte first: 0x50493442 is "PI4B". Quotes, backslashes
// and control bytes become "-", which keeps the name valid inside a JSON string. Zero bytes at the
// end are dropped but one between characters becomes "-", so 41 00 42 00 gives "A-B"; trailing
// spaces stay.
TEST(StatusNicamName, KeepsPrintableJsonSafeCharacters)
{
    struct Case {
        uint32_t a, b;
        const char* name;
    };
    for (auto c : {Case{0x50493442, 0x47502020, "PI4BGP  "}, Case{0x41420000, 0, "AB"},
                   Case{0x41004200, 0, "A-B"}, Case{0x22415C01, 0x43000000, "-A--C"}, Case{0, 0, ""},
                   Case{0x7F414243, 0x44454647, "-ABCDEFG"}})
        EXPECT_EQ(status_nicam_name(c.a, c.b), c.name);
}

// The AM PLL register is the same in both steps and just ST_LOCK changes, so the move from null to
// 55.0 is due to the lock. "tip" is taken from the low bits, here 1234, and is present even
// without lock.
TEST_F(StatusTest, AmLevelsOnlyWithAmPllOnAndLocked)
{
    reg_write(reg::ST_AM_PLL, (1u << 30) | 1234);
    reg_write(reg::ST_VIDEO_LEVELS, 0);
    publish();
    status_step(0);
    EXPECT_NE(status_last()->find("\"tip\":1234,\"tp\":null,\"zw\":null,\"wit\":null"), std::string::npos);
    reg_write(reg::ST_LOCK, 0xC0000000);
    publish();
    status_step(1000);
    EXPECT_NE(status_last()->find("\"tp\":55.0,\"zw\":55.0,\"wit\":55.0"), std::string::npos);
}

// Bit 31 has to be set for a value to appear at all. The number sits from bit 24 up, 27 in the
// last case, and with bit 30 set as well the result is -1.
TEST_F(StatusTest, ColdCnrComesFromRegister268)
{
    struct Case {
        uint32_t r268;
        const char* cnr;
    };
    int64_t now = 0;
    for (auto c : {Case{0, "null"}, Case{0xC0000000, "-1"}, Case{0x80000000 | (27u << 24), "27"}}) {
        reg_write(reg::ST_CN, c.r268);
        publish();
        status_step(now += 1000);
        EXPECT_NE(status_last()->find(std::string("\"cnr\":") + c.cnr + ","), std::string::npos) << c.cnr;
    }
}

// With a block every 500 ms, those before 2000 ms have no block old enough to compare with and
// report 0 for both rates.
TEST_F(StatusTest, NicamErrorRatesCompareWithTheBlockTwoSecondsBack)
{
    // One frame per millisecond, ten bit errors per second.
    int64_t now = 0;
    double ber = -1, err = -1;
    for (; now <= 3000; now += 500) {
        reg_write(reg::ST_NICAM_FRAMES, uint32_t(now));
        reg_write(reg::ST_NICAM_ERRORS, uint32_t(now / 100));
        publish();
        JsonPtr m = step_json(now);
        ASSERT_TRUE(m);
        const cJSON* nc = cJSON_GetObjectItem(m.get(), "nc");
        ber = cJSON_GetObjectItem(nc, "ber")->valuedouble;
        err = cJSON_GetObjectItem(nc, "err")->valuedouble;
        if (now < 2000) {
            EXPECT_EQ(ber, 0) << now;
            EXPECT_EQ(err, 0) << now;
        }
    }
    // The last block, at 3000 ms, is compared with the one at 1000 ms: 20 errors in 2 s is 10 per
    // second. Over the same 2000 frames the expected 1/44800 equals 20 / (2000 * 448), so 448 bits
    // count per frame.
    EXPECT_EQ(err, 10);
    EXPECT_NEAR(ber, 1 / 44800.0, 1e-7);
}

// Each case gives the register the opposite of the setting, so a status built from the read-back
// would show the wrong value in both.
TEST_F(StatusTest, DeclickOnIsTheReceiversFlagNotARegisterReadBack)
{
    // Register 68 is write-only on the board: its read-back must not decide "dc"."on".
    struct Case {
        bool dc_test;
        uint32_t r68_readback;
        const char* on;
    };
    int64_t now = 0;
    for (auto c : {Case{true, 0, "true"}, Case{false, reg::VIDEO_DECLICK, "false"}}) {
        cfg_set_bool("dc_test", c.dc_test);
        video_config_write_now();
        // Has to follow video_config_write_now, which writes the video configuration itself and
        // would otherwise replace the misleading value.
        reg_write(reg::VIDEO, c.r68_readback);
        publish();
        status_step(now += 1000);
        EXPECT_NE(status_last()->find(std::string("\"dc\":{\"on\":") + c.on + ","), std::string::npos) << c.on;
    }
}

// Each of the first three cases spoils one condition: no sync, no vertical lock, and bit 15 set in
// the lower half of the S/N register. The last two are valid and differ in the upper half, 0
// against 16, which lifts 60.0 to 71.4.
TEST_F(StatusTest, VideoSnNeedsSyncAndVerticalLockAndIsSmoothedForNoiseReduction)
{
    struct Case {
        uint32_t r256, r320, r292;
        const char* sn;
    };
    int64_t now = 0;
    for (auto c : {Case{0, reg::ST_SEARCH_VLOCK, (16u << 16) | 1000, "null"},
                   Case{reg::ST_SYNC_BIT, 0, (16u << 16) | 1000, "null"},
                   Case{reg::ST_SYNC_BIT, reg::ST_SEARCH_VLOCK, (16u << 16) | 0x8000, "null"},
                   Case{reg::ST_SYNC_BIT, reg::ST_SEARCH_VLOCK, 1000, "60.0"},
                   Case{reg::ST_SYNC_BIT, reg::ST_SEARCH_VLOCK, (16u << 16) | 1000, "71.4"}}) {
        reg_write(reg::ST_LOCK, c.r256);
        reg_write(reg::ST_SEARCH, c.r320);
        reg_write(reg::ST_VIDEO_SN, c.r292);
        publish();
        status_step(now += 1000);
        EXPECT_NE(status_last()->find(std::string("\"sn\":") + c.sn + ","), std::string::npos) << c.sn;
    }
    // 60 then 71.4: the smoothed copy moved a quarter of the way.
    EXPECT_NEAR(status_video_snr(now), 60 + (71.44 - 60) / 4, 0.01);
    // A smoothed value more than 3 s old is no longer given out; the caller gets NaN.
    EXPECT_TRUE(std::isnan(status_video_snr(now + 3001)));
}

// "ar" is the label of the accepted code, "fmt" the picture's shape; "16:9" and "" until
// a code is decoded.
TEST_F(StatusTest, WidescreenSignallingShowsLabelAndShape)
{
    // The "g1" text lists the code's four bits lowest first, so 8 reads "0001" and 7 reads "1110".
    struct Case {
        int code; // -1: no WSS on line 23
        const char* wss;
    } cases[] = {
        {-1, R"("wss":{"ok":false,"g1":"-","ar":"","fmt":"16:9"})"},
        {8, R"("wss":{"ok":true,"g1":"0001","ar":"4:3 full format","fmt":"4:3"})"},
        {7, R"("wss":{"ok":true,"g1":"1110","ar":"16:9 full format anamorphic","fmt":"16:9"})"},
    };
    int64_t step_at = 0; // the message's clock; the decoder runs on the daemon's own
    for (const Case& c : cases) {
        // The decoder keeps its accepted code between lines, so without this reset a case would
        // start with the code of the one before.
        wss_reset_for_test();
        if (c.code >= 0) {
            WssLine l;
            l.bits = c.code;
            const std::vector<uint8_t> line = l.make();
            // Feeds the same line repeatedly, since a code has to be seen more than once before
            // the decoder's result is relied on here.
            for (int i = 0; i < 12; i++)
                EXPECT_TRUE(wss_check_line(line.data(), 720, now_ms())) << i;
        }
        publish();
        status_step(step_at += 1000);
        ASSERT_TRUE(status_last());
        EXPECT_NE(status_last()->find(c.wss), std::string::npos) << *status_last();
        JsonPtr rest = status_rest_object();
        ASSERT_TRUE(rest);
        const cJSON* w = cJSON_GetObjectItem(rest.get(), "wss");
        // The REST object reports the shape under "format" and must agree with "fmt", including
        // the 16:9 default when no code was decoded.
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(w, "format")), c.code == 7 || c.code < 0 ? "16:9" : "4:3");
    }
    // The decoder state outlives the fixture's registers, so it is cleared for whichever test runs
    // next in this process.
    wss_reset_for_test();
}

// Even with a newly published block, an absent register bank leaves status_last empty, not filled
// with zeros.
TEST_F(StatusTest, NothingWithoutTheBank)
{
    bank_set_present(false);
    publish();
    status_step(0);
    EXPECT_FALSE(status_last());
}

// The REST status object as it was built from the message text before the snapshot:
// long name <- dotted path in the parsed message, duplicated as it stood there.
namespace text_mapping {
// One REST member and where to find it: name is the key to create, source a path of one key or of
// two joined by a dot.
struct Name {
    const char* name;
    const char* source;
};
// Table order becomes member order in the result, and the comparison is on printed text, so moving
// an entry here makes it fail.
constexpr Name TOP[] = {
    {"seq", "seq"},           {"sdrFrequencyMhz", "f"}, {"rfFrequencyMhz", "frf"}, {"lock", "lock"},
    {"sync", "sync"},         {"afcKhz", "afc"},        {"blackKhz", "zwart"},     {"cnrDb", "cnr"},
    {"rssiDbuv", "rssi"},     {"gainDb", "gain"},       {"filterMhz", "filt"},     {"lineHz", "lijnHz"},
    {"signalQuality", "msq"}, {"lockClass", "msl"},     {"audioSource", "src"},    {"cpuPercent", "cpu"},
    {"overheat", "heet"},     {"osdText", "osdt"},
};
constexpr Name NICAM[] = {
    {"lock", "nc.lock"}, {"mode", "nc.mode"}, {"name", "nc.naam"}, {"berRate", "nc.ber"}, {"errors", "nc.err"}};
constexpr Name LEVELS[] = {{"nicamDb", "lv.nc"},      {"fmLeftDb", "lv.l"},      {"fmRightDb", "lv.r"},
                           {"fmLeftSnrDb", "lv.snl"}, {"fmRightSnrDb", "lv.snr"}, {"outLeftDb", "vu.ol"},
                           {"outRightDb", "vu.or"}};
constexpr Name MUTED[] = {{"left", "mute.l"}, {"right", "mute.r"}};
constexpr Name PREVIEW[] = {{"fps", "prev.fps"},          {"encodeMs", "prev.enc"},       {"color", "prev.kleur"},
                            {"burst", "prev.burst"},      {"pllHz", "prev.pll_hz"},       {"pllDegrees", "prev.pll_deg"},
                            {"pllBurstPercent", "prev.pll_burst"}};
constexpr Name SEEK[] = {{"active", "zoek.act"}, {"direction", "zoek.dir"}, {"text", "zoek.txt"}};
constexpr Name WSS[] = {{"present", "wss.ok"}, {"group1", "wss.g1"}, {"aspect", "wss.ar"}, {"format", "wss.fmt"}};
constexpr Name VBAN[] = {{"state", "vban.st"}, {"packets", "vban.pkts"}, {"lostSamples", "vban.drop"}};
constexpr Name STREAM[] = {{"viewers", "stream.n"}, {"width", "stream.w"},       {"height", "stream.h"},
                           {"fps", "stream.fps"},   {"encodeMs", "stream.enc"}, {"kbitPerSecond", "stream.kbps"}};
constexpr Name AM[] = {{"on", "am.on"}, {"lock", "am.lock"}, {"carrierHz", "am.hz"}, {"videoBandwidthMhz", "am.vbw"}};
constexpr Name TEMPERATURE[] = {{"zynqC", "t_zynq"}, {"ad936xC", "t_ad"}};

// Handles at most one dot: "nc.lock" looks up "nc" and then "lock" in it. A missing outer object
// also ends in nullptr, because cJSON returns null for a lookup in null.
const cJSON* source(const cJSON* m, const char* path)
{
    const char* dot = strchr(path, '.');
    if (!dot)
        return cJSON_GetObjectItemCaseSensitive(m, path);
    std::string head(path, size_t(dot - path));
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(m, head.c_str()), dot + 1);
}

// A key absent from the message is left out of the result, whereas a JSON null is a real node and
// is copied. The copy is deep because the parsed message still owns its nodes and frees them when
// it goes out of scope.
template <size_t N> void add(cJSON* to, const cJSON* m, const Name (&names)[N])
{
    for (const Name& n : names)
        if (const cJSON* v = source(m, n.source))
            cJSON_AddItemToObject(to, n.name, cJSON_Duplicate(v, true));
}

// Builds the expected REST object from the current message and returns nullptr if there is none or
// it is not a JSON object. The objects added along the way belong to out, so releasing that one
// pointer frees the tree.
JsonPtr status_object()
{
    std::optional<std::string> last = status_last();
    if (!last)
        return nullptr;
    JsonPtr m(cJSON_ParseWithLength(last->data(), last->size()));
    if (!cJSON_IsObject(m.get()))
        return nullptr;
    JsonPtr out(cJSON_CreateObject());
    add(out.get(), m.get(), TOP);
    add(cJSON_AddObjectToObject(out.get(), "nicam"), m.get(), NICAM);
    add(cJSON_AddObjectToObject(out.get(), "levels"), m.get(), LEVELS);
    add(cJSON_AddObjectToObject(out.get(), "muted"), m.get(), MUTED);
    add(cJSON_AddObjectToObject(out.get(), "preview"), m.get(), PREVIEW);
    add(cJSON_AddObjectToObject(out.get(), "seek"), m.get(), SEEK);
    add(cJSON_AddObjectToObject(out.get(), "wss"), m.get(), WSS);
    add(cJSON_AddObjectToObject(out.get(), "vban"), m.get(), VBAN);
    add(cJSON_AddObjectToObject(out.get(), "stream"), m.get(), STREAM);
    add(cJSON_AddObjectToObject(out.get(), "am"), m.get(), AM);
    // The message has no entry for the LNB, so this part comes from the active setting at the time
    // of the call. Changing the setting between status_step and this call would mix two moments.
    if (auto l = lnb_active()) {
        cJSON* o = cJSON_AddObjectToObject(out.get(), "lnb");
        cJSON_AddNumberToObject(o, "id", l->id);
        cJSON_AddStringToObject(o, "name", l->naam.c_str());
        cJSON_AddNumberToObject(o, "loMhz", l->lo_mhz);
        cJSON_AddBoolToObject(o, "above", l->above);
    } else {
        // Without an active LNB the key is still there with a null value, which is not the same as
        // leaving it out.
        cJSON_AddNullToObject(out.get(), "lnb");
    }
    add(cJSON_AddObjectToObject(out.get(), "temperature"), m.get(), TEMPERATURE);
    return out;
}
} // namespace text_mapping

// Equal trees print the same (member order included, numbers to 17 digits).
std::string printed(const JsonPtr& j) { return j ? json_print(j.get()) : "(nullptr)"; }

// Runs both constructions side by side through a sequence of states: locked, unlocked with noise,
// oversized OSD text, unparsable text and recovery. The phases build on each other; the long OSD
// lines, for instance, are still set in the last one.
TEST_F(StatusTest, RestObjectIsTheOneTheMessageTextGave)
{
    EXPECT_FALSE(status_rest_object()) << "nothing before the first message";

    // A locked FM station with NICAM, an LNB and OSD lines that need escaping.
    locked_fm_station_registers();
    reg_write(reg::ST_METER_OUT, 30000u << 16 | 1u);
    reg_write(reg::ST_AM_PLL_FREQ, 0xFFF00000u);
    reg_write(reg::COLOUR_PLL_FREQ, 0x00012345u);
    reg_write(reg::COLOUR_PLL_PHASE, 0xF0001234u);
    int64_t now = 0;
    // Four blocks a second apart, so that the error rates get past their two-second start. The
    // errors written are 0, 3, 6 and 10, which makes the last comparison 10 against 3.
    for (int i = 0; i < 4; i++) {
        reg_write(reg::ST_NICAM_FRAMES, uint32_t(now));
        reg_write(reg::ST_NICAM_ERRORS, uint32_t(now / 300));
        publish();
        status_step(now += 1000);
        ASSERT_TRUE(status_rest_object());
        EXPECT_EQ(printed(status_rest_object()), printed(text_mapping::status_object())) << "locked, block " << i;
    }
    // Confirms that the OSD text is in the message at this point, so that its absence further on
    // is a real change.
    ASSERT_NE(status_last()->find("\"osdt\":"), std::string::npos);
    EXPECT_NE(printed(status_rest_object()).find("\"lnb\":{\"id\":3"), std::string::npos);

    // No LNB, no lock, noisy sound (levels and S/N null), AM with its levels off.
    cfg_set_num("lnb", 0);
    cfg_set_str("mod", "am");
    for (uint32_t off = reg::ST_FIRST; off <= reg::ST_LAST; off += 4)
        reg_write(off, 0);
    // Both readings are below the -3 dB limit, so levels and S/N are null on both sides and the
    // comparison covers nulls too.
    reg_write(reg::ST_NOISE_L, 2400);
    reg_write(reg::ST_NOISE_R, 2450);
    reg_write(reg::ST_AM_PLL, (1u << 30) | 77);
    publish();
    status_step(now += 1000);
    EXPECT_NE(status_last()->find("\"l\":null,\"r\":null,\"snl\":null,\"snr\":null"), std::string::npos);
    EXPECT_EQ(printed(status_rest_object()), printed(text_mapping::status_object())) << "unlocked, noise";
    EXPECT_NE(printed(status_rest_object()).find("\"lnb\":null"), std::string::npos);

    // An OSD too long for the message: no "osdText".
    osd_set_expanded(std::string(3000, 'x'), std::string(1500, 'y'));
    publish();
    status_step(now += 1000);
    EXPECT_EQ(status_last()->find("\"osdt\":"), std::string::npos);
    EXPECT_EQ(printed(status_rest_object()), printed(text_mapping::status_object())) << "no osdt";

    // A frequency that is not a number makes the text no JSON: no object either way.
    cfg_set_num("f", NAN);
    publish();
    status_step(now += 1000);
    EXPECT_NE(status_last()->find("\"f\":"), std::string::npos);
    EXPECT_FALSE(text_mapping::status_object());
    EXPECT_FALSE(status_rest_object());
    // A valid frequency brings the object back with the next block, so the failure leaves nothing
    // behind.
    cfg_set_num("f", 1252.25);
    publish();
    status_step(now += 1000);
    EXPECT_TRUE(status_rest_object());
    EXPECT_EQ(printed(status_rest_object()), printed(text_mapping::status_object())) << "after NaN";
}

// Differs from the check before the first message above: here a block is published and stepped,
// and it is the absent bank that keeps both constructions empty.
TEST_F(StatusTest, RestObjectNeedsAMessageAndTheBank)
{
    bank_set_present(false);
    publish();
    status_step(0);
    EXPECT_FALSE(status_rest_object());
    EXPECT_FALSE(text_mapping::status_object());
}

} // namespace
