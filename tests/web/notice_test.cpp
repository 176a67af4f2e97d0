/*
 * Sends notices through a server that has one page socket and one REST API socket, then compares
 * the log, the page's "note" frame and the "data" object of the API envelope. The fixture upgrades
 * both sockets, subscribes the API one to "notices" and empties both, so the last frame a test
 * reads comes from its own notice. The cases cover formatting, the length cut, escaping and
 * invalid UTF-8, and one runs with no client at all.
 */
#include "core/notice.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/utf8.h"
#include "web/web_fixture.h"

namespace {

// With several frames waiting, the newest one counts; with none the result is an empty string, so
// the comparison fails instead of back() being called on nothing.
std::string last_text(FedSlot& s)
{
    auto frames = server_frames(s.take());
    return frames.empty() ? "" : frames.back().payload;
}

// A null outer reads key at the top level. Booleans come back as "true" or "false"; a failed
// parse, an absent member or another type gives "?", so a broken frame shows up as a mismatch.
std::string member(const std::string& json, const char* outer, const char* key)
{
    JsonPtr j(cJSON_Parse(json.c_str()));
    const cJSON* o = outer ? cJSON_GetObjectItemCaseSensitive(j.get(), outer) : j.get();
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? "true" : "false") : "?";
}

class NoticeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(page.upgrade("/ws"));
        ASSERT_TRUE(api.upgrade("/api/v1/ws"));
        api.feed(client_frame(1, "{\"op\":\"subscribe\",\"channels\":[\"notices\"]}"));
        page.take();
        api.take();
    }
    WebServer server;
    FedSlot page, api;
    LogCapture log;
};

TEST_F(NoticeTest, ReachesSyslogPagesAndSubscribers)
{
    notice(true, "Firmware: busy, try again later");
    EXPECT_TRUE(log.contains("Firmware: busy, try again later"));
    EXPECT_EQ(last_text(page), "{\"t\":\"note\",\"txt\":\"Firmware: busy, try again later\",\"bad\":true}");
    std::string env = last_text(api);
    EXPECT_TRUE(env.ends_with(",\"data\":{\"text\":\"Firmware: busy, try again later\",\"bad\":true}}")) << env;
    notice(false, "Saved to M%02d", 3);
    EXPECT_EQ(member(last_text(page), nullptr, "bad"), "false");
    EXPECT_EQ(member(last_text(api), "data", "text"), "Saved to M03");
}

TEST_F(NoticeTest, LongTextIsCutTo299InEveryOutput)
{
    std::string long_text(400, 'x');
    notice(false, "%s", long_text.c_str());
    std::string want(299, 'x');
    // The two log checks pin the length from both sides: 299 x's in a row are there, 300 are not.
    EXPECT_TRUE(log.contains(want));
    EXPECT_FALSE(log.contains(want + "x"));
    EXPECT_EQ(member(last_text(page), nullptr, "txt"), want);
    EXPECT_EQ(member(last_text(api), "data", "text"), want);
}

TEST_F(NoticeTest, CutNeverSplitsACharacter)
{
    std::string text = std::string(298, 'a') + "\xc3\xa9" + "tail"; // the 2-byte character straddles 299
    notice(false, "%s", text.c_str());
    std::string txt = member(last_text(page), nullptr, "txt");
    // 298 bytes plus the 2-byte character make 300. Filling up to 299 would keep half of it, so
    // the whole character goes and 298 bytes remain.
    EXPECT_EQ(txt, std::string(298, 'a'));
    EXPECT_TRUE(utf8_valid(txt.data(), txt.size()));
}

TEST_F(NoticeTest, QuotesAndBackslashesAreEscapedInBothForms)
{
    notice(false, "name \"%s\" in C:\\%s", "ORB", "dir");
    EXPECT_EQ(last_text(page), "{\"t\":\"note\",\"txt\":\"name \\\"ORB\\\" in C:\\\\dir\",\"bad\":false}");
    EXPECT_EQ(member(last_text(api), "data", "text"), "name \"ORB\" in C:\\dir");
}

TEST_F(NoticeTest, OutsideTextWithInvalidBytesStillMakesValidFrames)
{
    notice(true, "Memory name %s", "bad\xff\xfe");
    std::string frame = last_text(page);
    EXPECT_TRUE(utf8_valid(frame.data(), frame.size()));
    // Each invalid byte turns into its own U+FFFD (EF BF BD), so two bad bytes give two.
    EXPECT_EQ(member(frame, nullptr, "txt"), "Memory name bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(NoticeAloneTest, WithoutClientsOnlySyslog)
{
    WebServer server;
    LogCapture log;
    notice(false, "Backup restored");
    EXPECT_TRUE(log.contains("Backup restored"));
}

} // namespace
