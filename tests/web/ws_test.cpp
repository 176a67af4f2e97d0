/*
 * Checks the WebSocket layer from the handshake digests up through upgrades, frame parsing, close
 * codes, backlog limits and channel subscriptions. Most tests feed raw bytes into a FedSlot, take
 * the output queued for it and split that with server_frames, so they need no network; a
 * socketpair or a TCP client is used where a real socket matters. Taking the output empties the
 * queue, so each check sees what was added since the last take. The page handler is a plain
 * function that records into file-wide vectors, which have to be cleared before a test reads them.
 */
#include "web/ws.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/notice.h"
#include "core/utf8.h"
#include "web/sha1.h"
#include "web/web_fixture.h"

namespace {

// Two digits per byte with the leading zero kept, so 0x0a gives "0a"; the buffer has room for
// those and the terminator.
std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(WsHandshakeTest, Sha1MatchesTheReferenceVectors)
{
    // The second text is 56 bytes long: with the padding byte and the 8-byte length it needs 65
    // bytes, so it spills into a second 64-byte block. The million-byte text runs through many
    // blocks, and the empty one is padding alone.
    const std::pair<std::string, const char*> cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& [text, digest] : cases) {
        uint8_t d[SHA1_DIGEST_BYTES];
        sha1(text.data(), text.size(), d);
        EXPECT_EQ(hex(d, sizeof d), digest) << text.size();
    }
}

TEST(WsHandshakeTest, Sha1PaddingBoundariesAgreeWithIncrementalLengths)
{
    // Lengths around the 56-byte padding boundary, against sha1sum.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u}) {
        // Padding adds at least 9 bytes. A text of 55 fills one block exactly (55 + 9 = 64) and 56
        // needs a second; 119 fills two (128) and 120 needs a third.
        std::string text(n, 'q');
        uint8_t d[SHA1_DIGEST_BYTES];
        sha1(text.data(), text.size(), d);
        std::string out;
        TempDir t;
        write_file(t.file("in"), text);
        run_process({"/bin/sh", "-c", "sha1sum < " + t.file("in")}, &out, nullptr);
        // sha1sum prints 40 hex digits and then a file name, so the rest is cut off.
        EXPECT_EQ(hex(d, sizeof d), out.substr(0, 40)) << n;
    }
}

TEST(WsHandshakeTest, Base64MatchesTheReferenceVectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(base64_encode(in, strlen(in)), out) << in;
    // These bits split into the values 62, 63, 63, 62, which covers the two characters of the
    // alphabet that are not letters or digits.
    const uint8_t high[] = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(base64_encode(high, 3), "+//+");
}

TEST(WsHandshakeTest, AcceptValueOfTheSampleKey)
{
    // The sample key and answer of RFC 6455, which check the digest, the Base64 step and the fixed
    // suffix together.
    EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A FedSlot declared in a test body is destroyed before this server, so slots don't outlive the
// state they use.
class WsTest : public ::testing::Test {
protected:
    WebServer server; // fresh settings, board and hooks; no listener needed for fed slots
};

// Keeps the payloads of text frames in the order they were sent; control and binary frames are
// dropped.
std::vector<std::string> texts_of(const std::string& out)
{
    std::vector<std::string> t;
    for (auto& f : server_frames(out))
        if (f.opcode == 1)
            t.push_back(f.payload);
    return t;
}

// Gives "?" for text that doesn't parse or has no string "t", so a bad message shows up as a
// failed comparison and not as a crash.
std::string type_of(const std::string& msg)
{
    JsonPtr j(cJSON_Parse(msg.c_str()));
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(j.get(), "t");
    return cJSON_IsString(t) ? t->valuestring : "?";
}

std::vector<std::string> greeting_order;
// Each greeter sends a message with its own type, so its place in the greeting can be read from
// the output.
void greet_mem(int c) { greeting_order.push_back("mem"), ws_send(c, "{\"t\":\"mem\"}"); }
void greet_sys(int c) { greeting_order.push_back("sys"), ws_send(c, "{\"t\":\"sys\"}"); }
void greet_fw(int c) { greeting_order.push_back("fw"), ws_send(c, "{\"t\":\"fw\"}"); }
void greet_ctrlfw(int c) { greeting_order.push_back("ctrlfw"), ws_send(c, "{\"t\":\"ctrlfw\"}"); }

TEST_F(WsTest, PageGreetingComesInOrderAndNeverCarriesTheApiKey)
{
    cfg_set_str("api_key", "geheim-123");
    ws_set_greeter(WS_GREET_MEM, greet_mem);
    ws_set_greeter(WS_GREET_SYS, greet_sys);
    ws_set_greeter(WS_GREET_FW, greet_fw);
    ws_set_greeter(WS_GREET_CTRLFW, greet_ctrlfw);
    FedSlot slot;
    ASSERT_TRUE(slot.upgrade("/ws"));
    auto msgs = texts_of(slot.after_upgrade);
    std::vector<std::string> types;
    for (auto& m : msgs)
        types.push_back(type_of(m));
    // The settings and their defaults come first, then the four greeters, and the note about the
    // missing bank ends the list.
    EXPECT_EQ(types, (std::vector<std::string>{"cfg", "defaults", "mem", "sys", "fw", "ctrlfw", "note"}));
    EXPECT_EQ(msgs.back(), "{\"t\":\"note\",\"txt\":\"This firmware has no register bank (old card): orbd leaves "
                           "the board alone\",\"bad\":true}");
    // Searches the raw message, so the key would be found under whatever field it appeared.
    EXPECT_EQ(msgs[0].find("geheim"), std::string::npos);
    JsonPtr cfg(cJSON_Parse(msgs[0].c_str()));
    const cJSON* doc = cJSON_GetObjectItemCaseSensitive(cfg.get(), "cfg");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "api_key")->valuestring, "");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, "api_key_set")));
    EXPECT_EQ(cfg_str("api_key"), "geheim-123"); // the stored value is untouched

    cfg_set_str("api_key", "");
    // Sends the settings document again to the open page; with the key now empty, the flag must
    // turn false.
    cfg_send(std::nullopt);
    JsonPtr again(cJSON_Parse(texts_of(slot.take()).at(0).c_str()));
    doc = cJSON_GetObjectItemCaseSensitive(again.get(), "cfg");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(doc, "api_key_set")));
}

TEST_F(WsTest, NoBankNoteOnlyWithoutTheBank)
{
    // Has to come before the upgrade, because the greeting is queued during it.
    bank_set_present(true);
    FedSlot slot;
    ASSERT_TRUE(slot.upgrade("/ws"));
    for (auto& m : texts_of(slot.after_upgrade))
        EXPECT_NE(type_of(m), "note");
}

TEST_F(WsTest, AudioAndApiSocketsGetNoGreeting)
{
    for (const char* path : {"/ws/audio", "/api/v1/ws/audio", "/api/v1/ws"}) {
        FedSlot slot;
        ASSERT_TRUE(slot.upgrade(path)) << path;
        EXPECT_EQ(slot.after_upgrade, "") << path;
        // The audio flag follows from the path: true for the two audio paths, false for the plain
        // API socket.
        EXPECT_EQ(slot.conn()->audio, std::string(path).find("audio") != std::string::npos) << path;
    }
}

TEST_F(WsTest, UpgradeRefusalsTable)
{
    // Ends with its own line break, so it can close a header block; the feed below adds the blank
    // line.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string headers;
        const char* status;
    };
    const Case cases[] = {
        {"Host: box:8080\r\nUpgrade: websocket\r\n" + key, "101 Switching Protocols"},
        {"Host: box:8080\r\nUpgrade: WebSocket\r\nOrigin: http://BOX:8080\r\n" + key, "101 Switching Protocols"},
        {"Host: box\r\nUpgrade: websocket\r\nOrigin: http://box\r\n" + key, "101 Switching Protocols"},
        {"Host: box:80\r\nUpgrade: websocket\r\nOrigin: http://box\r\n" + key, "101 Switching Protocols"},
        {"Host: [::1]:8080\r\nUpgrade: websocket\r\nOrigin: http://[::1]:8080\r\n" + key, "101 Switching Protocols"},
        {"Host: box:8080\r\nUpgrade: websocket\r\nOrigin: http://evil.example\r\n" + key, "403 Forbidden"},
        {"Host: box:8080\r\nUpgrade: websocket\r\nOrigin: http://box:9090\r\n" + key, "403 Forbidden"},
        {"Host: box:8080\r\nUpgrade: websocket\r\nOrigin: null\r\n" + key, "403 Forbidden"},
        {"Upgrade: websocket\r\nOrigin: http://box\r\n" + key, "403 Forbidden"},
        {"Host: box\r\n" + key, "400 Bad Request"},
        {"Host: box\r\nUpgrade: h2c\r\n" + key, "400 Bad Request"},
        {"Host: box\r\nUpgrade: websocket\r\n", "400 Bad Request"},
        {"Host: box\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + std::string(61, 'k') + "\r\n", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        FedSlot slot;
        slot.feed("GET /ws HTTP/1.1\r\n" + c.headers + "\r\n");
        std::string out = slot.take();
        // Compares the status line alone, up to the first line break.
        EXPECT_EQ(out.substr(0, out.find("\r\n")), std::string("HTTP/1.1 ") + c.status) << c.headers;
    }
}

TEST_F(WsTest, NinthApiSocketIsRefused)
{
    // Holds the slots open until the end of the test; if they were closed in the loop, the limit
    // of eight would not be reached.
    std::vector<std::unique_ptr<FedSlot>> slots;
    for (int i = 0; i < 8; i++) {
        slots.push_back(std::make_unique<FedSlot>());
        ASSERT_TRUE(slots.back()->upgrade("/api/v1/ws"));
    }
    FedSlot ninth;
    EXPECT_FALSE(ninth.upgrade("/api/v1/ws"));
    // The length counts the body "503 Service Unavailable": 3 + 1 + 7 + 1 + 11 = 23.
    EXPECT_EQ(ninth.response, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
                   "Connection: close\r\n\r\n503 Service Unavailable");
    // A page still gets in, so eight open API sockets don't use up the place of a page.
    FedSlot page;
    EXPECT_TRUE(page.upgrade("/ws"));
}

std::vector<std::string> page_texts;
std::vector<int> page_clients;
// Checks the promise made to page handlers: the byte after the text is a terminator, so a handler
// may treat it as a C string although the length is passed too.
void record_page(int c, const char* text, size_t len)
{
    EXPECT_EQ(text[len], '\0');
    page_clients.push_back(c);
    page_texts.emplace_back(text, len);
}

class WsFrameTest : public WsTest {
protected:
    // Clears what an earlier test recorded and installs the handler before the socket opens, so no
    // frame can arrive unrecorded.
    void SetUp() override
    {
        page_texts.clear();
        page_clients.clear();
        ws_set_page_handler(record_page);
        ASSERT_TRUE(slot.upgrade("/ws"));
    }
    FedSlot slot;
};

TEST_F(WsFrameTest, TextHandshakeRemainderAndFramesReachThePageHandler)
{
    // Both frames arrive in one read, so the parser has to go on with the remaining bytes after
    // the first message.
    slot.feed(client_frame(1, "{\"t\":\"act\"}") + client_frame(1, "second"));
    EXPECT_EQ(page_texts, (std::vector<std::string>{"{\"t\":\"act\"}", "second"}));
    EXPECT_EQ(page_clients.at(0), slot.slot);
    // A frame split anywhere is handled once it is complete.
    std::string f = client_frame(1, std::string(300, 'z'));
    // A payload of 300 needs a 16-bit length, which makes the header 8 bytes with the mask. Pieces
    // of 7 therefore cut the header itself, and the 308 bytes take 44 feeds.
    for (size_t i = 0; i < f.size(); i += 7)
        slot.feed(f.substr(i, 7));
    EXPECT_EQ(page_texts.size(), 3u);
    EXPECT_EQ(page_texts.back(), std::string(300, 'z'));
}

TEST_F(WsFrameTest, FramesSentRightAfterTheHandshakeAreProcessed)
{
    FedSlot other;
    // Fed by hand as one block, because the bytes behind the blank line must go to the frame
    // parser instead of being lost with the request.
    other.feed("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n" + client_frame(1, "early"));
    EXPECT_EQ(page_texts, (std::vector<std::string>{"early"}));
}

TEST_F(WsFrameTest, FragmentedTextReachesTheHandlerOnceWhole)
{
    // The third argument is the FIN bit. The first frame carries opcode 1, and the ones that
    // continue it carry 0.
    slot.feed(client_frame(1, "one ", false));
    slot.feed(client_frame(9, "p")); // control frames may come between fragments
    slot.feed(client_frame(0, "two ", false));
    EXPECT_TRUE(page_texts.empty());
    slot.feed(client_frame(0, "three", true));
    EXPECT_EQ(page_texts, (std::vector<std::string>{"one two three"}));
    slot.feed(client_frame(1, "after"));
    EXPECT_EQ(page_texts.back(), "after");
}

TEST_F(WsFrameTest, BinaryFragmentsAreIgnoredWithTheirContinuations)
{
    // A continuation frame doesn't name its type, so the parser must remember that a binary
    // message is open. Otherwise "end" would be taken for text or for a stray fragment.
    slot.feed(client_frame(2, "bin", false) + client_frame(0, "more", false) + client_frame(0, "end", true) +
              client_frame(1, "text"));
    EXPECT_EQ(page_texts, (std::vector<std::string>{"text"}));
    EXPECT_TRUE(slot.open());
    EXPECT_FALSE(slot.conn()->closing);
}

TEST_F(WsFrameTest, FragmentationViolationsFailWithProtocolError)
{
    // Either a continuation arrives with no message open, or a new data frame starts while the
    // last message is unfinished. The types need not match: text inside binary fails like text
    // inside text.
    const std::vector<std::string> cases[] = {
        {client_frame(0, "stray")},
        {client_frame(1, "a", false), client_frame(1, "b")},
        {client_frame(1, "a", false), client_frame(2, "b", false)},
        {client_frame(2, "a", false), client_frame(1, "b")},
    };
    for (auto& frames : cases) {
        FedSlot s;
        ASSERT_TRUE(s.upgrade("/ws"));
        s.take();
        page_texts.clear();
        for (auto& f : frames)
            s.feed(f);
        auto out = server_frames(s.take());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].opcode, 8);
        // The close code in network byte order: 0x03ea is 1002, protocol error.
        EXPECT_EQ(out[0].payload, std::string("\x03\xea", 2));
        EXPECT_TRUE(s.conn()->closing);
        EXPECT_TRUE(page_texts.empty());
    }
}

TEST_F(WsFrameTest, PingIsAnsweredWithPongCarryingThePayload)
{
    slot.take();
    slot.feed(client_frame(9, "abc"));
    // 0x8a is FIN plus opcode 10 and 0x03 the length, with no mask on the server's side. The
    // literal is split because the hex escape would otherwise swallow "abc" as more digits.
    EXPECT_EQ(slot.take(), std::string("\x8a\x03" "abc", 5));
}

TEST_F(WsFrameTest, CloseIsEchoedAndTheConnectionClosesAfterTheAnswer)
{
    slot.take();
    slot.feed(client_frame(8, std::string("\x03\xe8" "bye", 5)) + client_frame(1, "ignored"));
    // The echo carries the code 1000 (0x03e8) but not the reason "bye", so its length is 2. The
    // text frame behind the close is dropped.
    EXPECT_EQ(slot.take(), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_TRUE(slot.conn()->closing);
    EXPECT_TRUE(page_texts.empty());
    FedSlot bare;
    ASSERT_TRUE(bare.upgrade("/ws/audio"));
    bare.feed(client_frame(8, ""));
    // A close without a code is answered without one.
    EXPECT_EQ(bare.take(), std::string("\x88\x00", 2));
}

TEST_F(WsFrameTest, UnmaskedAndOversizedFramesCloseAtOnce)
{
    // The last argument leaves out the mask, which a client must apply to its frames.
    slot.feed(client_frame(1, "plain", true, false));
    EXPECT_FALSE(slot.open());
    FedSlot big;
    ASSERT_TRUE(big.upgrade("/ws"));
    // 0x81 is a whole text frame; 0xff sets the mask bit and the length 127, which announces an
    // 8-byte length. The loop writes 1048577 from the highest byte down, ending in 10 00 01. No
    // mask or payload follows, so the frame is refused on its announced size, before anything is
    // buffered for it.
    std::string head = "\x81\xff";
    for (int i = 7; i >= 0; i--)
        head += char(uint64_t(1048577) >> (8 * i));
    big.feed(head);
    EXPECT_FALSE(big.open());
}

// The frames are fed in order to a fresh socket, and "what" names the case in a failure message.
struct FailCase {
    const char* what;
    std::vector<std::string> frames;
    uint16_t code;
};

TEST_F(WsFrameTest, ProtocolViolationsFailWithTheirCloseCode)
{
    // Builds a close frame with the code in network byte order, so 999 becomes 03 e7, followed by
    // the reason.
    auto close_with = [](uint16_t code, const std::string& reason = "") {
        return client_frame(8, std::string{char(code >> 8), char(code & 0xFF)} + reason);
    };
    std::string rsv = client_frame(1, "x");
    // Sets RSV1 in the first byte, turning 0x81 into 0xc1; that bit has a meaning only when an
    // extension was agreed.
    rsv[0] = char(rsv[0] | 0x40);
    std::string big_ping_head = client_frame(9, std::string(126, 'p'));
    // Wrong framing and close codes that may not be sent give 1002; bad UTF-8 gives 1007. In the
    // text cases, 0x28 can't follow 0xc3, and ed a0 80 encodes the surrogate U+D800. In the last
    // case ce and ba form a valid character across two frames and the 0xff alone is wrong, so the
    // fragments have to be judged as one text.
    const std::vector<FailCase> cases = {
        {"RSV1 without an extension", {rsv}, 1002},
        {"reserved data opcode 3", {client_frame(3, "x")}, 1002},
        {"reserved control opcode 11", {client_frame(11, "x")}, 1002},
        {"ping over 125 bytes", {big_ping_head}, 1002},
        {"fragmented ping", {client_frame(9, "a", false)}, 1002},
        {"fragmented close", {client_frame(8, "\x03\xe8", false)}, 1002},
        {"pong over 125 bytes", {client_frame(10, std::string(200, 'q'))}, 1002},
        {"close with one byte", {client_frame(8, "\x03")}, 1002},
        {"close code 0", {close_with(0)}, 1002},
        {"close code 999", {close_with(999)}, 1002},
        {"close code 1004", {close_with(1004)}, 1002},
        {"close code 1005", {close_with(1005)}, 1002},
        {"close code 1006", {close_with(1006)}, 1002},
        {"close code 1015", {close_with(1015)}, 1002},
        {"close code 1016", {close_with(1016)}, 1002},
        {"close code 2999", {close_with(2999)}, 1002},
        {"close code 5000", {close_with(5000)}, 1002},
        {"close code 65535", {close_with(65535)}, 1002},
        {"close reason not UTF-8", {close_with(1000, "ok \xff")}, 1007},
        {"text not UTF-8", {client_frame(1, "{\"t\":\"set\",\"k\":\"pol\",\"v\":\"\xc3\x28\"}")}, 1007},
        {"surrogate in text", {client_frame(1, "\xed\xa0\x80")}, 1007},
        {"fragments not UTF-8 together",
         {client_frame(1, "ab\xce", false), client_frame(0, "\xba", false), client_frame(0, "\xff", true)},
         1007},
    };
    for (const FailCase& fc : cases) {
        SCOPED_TRACE(fc.what);
        FedSlot s;
        ASSERT_TRUE(s.upgrade("/ws"));
        s.take();
        page_texts.clear();
        for (const std::string& f : fc.frames)
            s.feed(f);
        auto out = server_frames(s.take());
        // Exactly one frame must go out, so a failure isn't reported twice.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].opcode, 8);
        EXPECT_EQ(out[0].payload, (std::string{char(fc.code >> 8), char(fc.code & 0xFF)}));
        // Either outcome is accepted; asking whether it is open comes first, because a closed slot
        // has no connection to look at.
        EXPECT_TRUE(!s.open() || s.conn()->closing);
        EXPECT_TRUE(page_texts.empty());
        // Nothing is read after the failure.
        s.feed(client_frame(1, "later"));
        EXPECT_TRUE(page_texts.empty());
    }
}

TEST_F(WsFrameTest, ValidCloseCodesAndUtf8SplitAcrossFragmentsAreAccepted)
{
    // The values around the forbidden ranges: 1014 lies just below 1015, and 3000 and 4999 are the
    // ends of the range left to libraries and applications.
    for (unsigned code : {1000u, 1001u, 1003u, 1007u, 1011u, 1014u, 3000u, 4999u}) {
        FedSlot s;
        ASSERT_TRUE(s.upgrade("/ws"));
        s.take();
        std::string body{char(code >> 8), char(code & 0xFF)};
        s.feed(client_frame(8, body + "caf\xc3\xa9"));
        EXPECT_EQ(s.take(), std::string("\x88\x02", 2) + body) << code;
    }
    // Both fragment borders cut a character: c3 | a9 and f0 9f | 98 80. Checking each frame alone
    // would reject valid text. The ping of 125 bytes is the largest a control frame may be.
    slot.feed(client_frame(1, "caf\xc3", false) + client_frame(0, "\xa9 \xf0\x9f", false) +
              client_frame(0, "\x98\x80", true) + client_frame(9, std::string(125, 'p')));
    EXPECT_EQ(page_texts, (std::vector<std::string>{"caf\xc3\xa9 \xf0\x9f\x98\x80"}));
    auto out = server_frames(slot.take());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode, 10);
    EXPECT_EQ(out[0].payload.size(), 125u);
    EXPECT_FALSE(slot.conn()->closing);
}

TEST_F(WsFrameTest, UnmaskedFrameGetsProtocolErrorBeforeTheClose)
{
    // A real socket pair lets the test read what was written before the connection went away;
    // output still queued in a slot would be gone with it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int c = web_adopt_for_test(sv[0]);
    std::string hs = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n";
    web_feed_for_test(c, hs.data(), hs.size());
    // Marks the queue as written without sending it, so that the peer should receive nothing but
    // the close frame.
    web_conn(c)->out.sent = web_conn(c)->out.len; // the 101 and the greeting count as written
    std::string f = client_frame(1, "plain", true, false);
    web_feed_for_test(c, f.data(), f.size());
    EXPECT_EQ(web_conn(c), nullptr);
    char buf[64];
    // Doesn't wait, so the test fails instead of hanging when nothing was written; a result of -1
    // becomes an empty string.
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), std::string("\x88\x02\x03\xea", 4));
    close(sv[1]);
}

TEST_F(WsFrameTest, LargestLegalFrameAndFragmentLimit)
{
    // 1048576 is the largest payload accepted, one less than the length refused above. It is fed
    // in 64 KiB pieces, so it must also survive being gathered over many reads.
    std::string payload(1048576, 'm');
    std::string f = client_frame(1, payload);
    for (size_t i = 0; i < f.size(); i += 65536)
        slot.feed(f.substr(i, 65536));
    ASSERT_EQ(page_texts.size(), 1u);
    EXPECT_EQ(page_texts[0].size(), payload.size());
    EXPECT_TRUE(slot.open());

    FedSlot frag;
    ASSERT_TRUE(frag.upgrade("/ws"));
    // Each fragment is within the limit, but together they make 1200000 bytes, so the limit has to
    // apply to the assembled message.
    frag.feed(client_frame(1, std::string(600000, 'a'), false));
    EXPECT_TRUE(frag.open());
    frag.feed(client_frame(0, std::string(600000, 'b'), true));
    EXPECT_FALSE(frag.open());
    EXPECT_EQ(page_texts.size(), 1u);
}

TEST_F(WsFrameTest, BinaryMessagesUseTheShortestLengthForm)
{
    slot.take();
    // The sizes sit on both sides of each change of form: up to 125 the header is 2 bytes, up to
    // 65535 it is 4, and beyond that 10.
    for (size_t n : {125u, 126u, 200u, 65535u, 65536u, 70000u}) {
        std::string msg(n, 'b');
        ws_broadcast_binary(msg.data(), msg.size(), WS_BIN_UNLIMITED);
        auto frames = server_frames(slot.take());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 2);
        EXPECT_TRUE(frames[0].fin);
        EXPECT_EQ(frames[0].header_len, n < 126 ? 2u : n < 65536 ? 4u : 10u) << n;
        EXPECT_EQ(frames[0].payload.size(), n);
    }
}

TEST_F(WsFrameTest, BacklogClassesSkipSlowClients)
{
    struct Case {
        size_t backlog;
        int mode;
        bool delivered;
    };
    // The limits are inclusive: a picture still goes out with 256 KiB waiting and is skipped with
    // one byte more; bulk data does the same at 2 MiB. The unlimited class is sent at 3000000
    // bytes.
    const Case cases[] = {
        {262144, WS_BIN_PICTURE, true},   {262145, WS_BIN_PICTURE, false}, {2097152, WS_BIN_BULK, true},
        {2097153, WS_BIN_BULK, false},    {3000000, WS_BIN_UNLIMITED, true},
    };
    for (const Case& c : cases) {
        FedSlot s;
        ASSERT_TRUE(s.upgrade("/ws"));
        s.take();
        std::string fill(c.backlog, 'f');
        web_queue(s.slot, fill.data(), fill.size());
        // Delivery is judged by growth of the queue, as a skipped message leaves it unchanged.
        size_t before = s.conn()->out.backlog();
        const char msg[] = "ORB\x03spectrum";
        ws_broadcast_binary(msg, sizeof msg - 1, c.mode);
        EXPECT_EQ(s.conn()->out.backlog() > before, c.delivered) << c.backlog << " mode " << c.mode;
    }
}

TEST_F(WsFrameTest, UnlimitedMessagesStopAtTheOutputCeiling)
{
    // Leaves 100 bytes below a ceiling of 4 MiB, enough for the short notice but not for the
    // settings document.
    std::string fill(4 * 1048576 - 100, 'f');
    web_queue(slot.slot, fill.data(), fill.size());
    notice(false, "fits");
    EXPECT_FALSE(slot.conn()->doomed);
    cfg_send(std::nullopt); // the settings document does not fit any more
    // The connection is marked here but stays in place, so its queue can still be read; the poll
    // at the end of the test closes it.
    EXPECT_TRUE(slot.conn()->doomed);
    // Nothing partial was queued: after the fill comes exactly one whole frame, the notice.
    size_t backlog = slot.conn()->out.backlog();
    std::string out(reinterpret_cast<char*>(slot.conn()->out.data) + slot.conn()->out.sent, backlog);
    std::string tail = out.substr(fill.size());
    auto frames = server_frames(tail);
    ASSERT_EQ(frames.size(), 1u);
    // Header and payload add up to the whole tail, so no part of the settings frame was left
    // behind the notice.
    EXPECT_EQ(frames[0].header_len + frames[0].payload.size(), tail.size());
    EXPECT_EQ(type_of(frames[0].payload), "note");
    web_poll(0);
    EXPECT_FALSE(slot.open());
}

TEST_F(WsFrameTest, AudioGoesToFlaggedSocketsWithinTheirBacklog)
{
    FedSlot audio;
    ASSERT_TRUE(audio.upgrade("/ws/audio"));
    slot.take();
    const char sample[] = "ORB\x04pcm";
    ws_send_audio(sample, sizeof sample - 1);
    // A page socket gets no sound until it is flagged below; the audio path sets the flag by
    // itself.
    EXPECT_EQ(slot.take(), "");
    EXPECT_EQ(server_frames(audio.take()).size(), 1u);
    EXPECT_EQ(ws_audio_count(), 1);
    ws_set_audio(slot.slot, true);
    EXPECT_EQ(ws_audio_count(), 2);
    ws_send_audio(sample, sizeof sample - 1);
    EXPECT_EQ(server_frames(slot.take()).size(), 1u);
    audio.take();
    // One byte more than 64 KiB, at which the sample is skipped for this socket while the other
    // one still gets it.
    std::string fill(65537, 'f');
    web_queue(audio.slot, fill.data(), fill.size());
    ws_send_audio(sample, sizeof sample - 1);
    EXPECT_EQ(audio.conn()->out.backlog(), fill.size()); // skipped
    EXPECT_EQ(server_frames(slot.take()).size(), 1u);
}

TEST_F(WsFrameTest, InvalidUtf8IsRepairedBeforeItIsFramed)
{
    slot.take();
    // Each bad byte becomes one U+FFFD: the 0xff, the 0xc3 that "(" can't continue, and both bytes
    // of the cut-off e2 82. That makes four, and the "(" itself is kept. Sending the bytes as they
    // are would make a strict client drop the connection.
    ws_send(slot.slot, "{\"t\":\"x\",\"s\":\"a\xff\xc3(b\xe2\x82\"}");
    auto frames = server_frames(slot.take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(utf8_valid(frames[0].payload.data(), frames[0].payload.size()));
    EXPECT_EQ(frames[0].payload, "{\"t\":\"x\",\"s\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// REST channel sockets.
class WsApiTest : public WsTest {
protected:
    void SetUp() override { ASSERT_TRUE(api.upgrade("/api/v1/ws")); }
    void subscribe(const std::string& json) { api.feed(client_frame(1, json)); }
    // Takes the queue, so a second call returns just the envelopes sent since the first.
    std::vector<JsonPtr> envelopes()
    {
        std::vector<JsonPtr> out;
        for (auto& t : texts_of(api.take()))
            out.emplace_back(cJSON_Parse(t.c_str()));
        return out;
    }
    FedSlot api;
};

// The envelope must have parsed and must hold a string channel; the tests check the number of
// envelopes before they ask.
std::string channel_of(const JsonPtr& e) { return cJSON_GetObjectItemCaseSensitive(e.get(), "channel")->valuestring; }
double seq_of(const JsonPtr& e) { return cJSON_GetObjectItemCaseSensitive(e.get(), "seq")->valuedouble; }

int settings_builds = 0;
// Counts its calls, so a test can tell that a snapshot wasn't built again, not merely that it
// wasn't sent.
std::optional<std::string> settings_snapshot() { return settings_builds++, std::string("{\"tuner\":{}}"); }
std::optional<std::string> memories_snapshot() { return std::string("[1,2]"); }
std::optional<std::string> system_snapshot() { return std::string("{\"up\":1}"); }

TEST_F(WsApiTest, SubscribeKeepsKnownChannelsAndClampsTheRate)
{
    // Unknown names and entries that aren't strings are dropped without failing the request, and
    // the rate is brought down to 200.
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"status\",\"nonsense\",7],\"maxRate\":1000}");
    EXPECT_EQ(api.conn()->channels, 1u << WS_CH_STATUS);
    EXPECT_EQ(api.conn()->max_rate, 200);
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"scopes/waveform\"],\"maxRate\":0}");
    // A new subscription replaces the old set instead of adding to it. A rate of 0 is raised to
    // 0.1, which also keeps the interval finite.
    EXPECT_EQ(api.conn()->channels, 1u << WS_CH_WAVEFORM);
    EXPECT_EQ(api.conn()->max_rate, 0.1);
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"spectrum\"]}");
    EXPECT_EQ(api.conn()->max_rate, 50); // the setting "rate"
    for (const char* ignored : {"not json", "{\"op\":\"unsubscribe\",\"channels\":[]}", "{\"channels\":[]}",
                                "{\"op\":\"subscribe\",\"channels\":\"status\"}", "[]"}) {
        subscribe(ignored);
        // A message that isn't a proper subscription leaves the earlier one in force.
        EXPECT_EQ(api.conn()->channels, 1u << WS_CH_SPECTRUM) << ignored;
    }
    // An empty list is valid, unlike the malformed ones above, and serves to unsubscribe from
    // everything.
    subscribe("{\"op\":\"subscribe\",\"channels\":[]}");
    EXPECT_EQ(api.conn()->channels, 0u);
    EXPECT_TRUE(api.open());
}

TEST_F(WsApiTest, SnapshotsOnlyForNewlyAddedChannelsInTableOrder)
{
    settings_builds = 0;
    ws_set_snapshot(WS_CH_SETTINGS, settings_snapshot);
    ws_set_snapshot(WS_CH_MEMORIES, memories_snapshot);
    ws_set_snapshot(WS_CH_SYSTEM, system_snapshot);
    // Asked for in the order system, settings, but answered settings first, because the channel
    // table decides. Status has no snapshot set here, so two envelopes come back.
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"system\",\"settings\",\"status\"]}");
    auto e = envelopes();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(channel_of(e[0]), "settings");
    EXPECT_EQ(seq_of(e[0]), 1);
    EXPECT_EQ(channel_of(e[1]), "system");
    EXPECT_EQ(seq_of(e[1]), 2);
    // Settings was already subscribed, so no snapshot is built or sent, though system and status
    // are dropped from the set.
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"settings\"]}");
    EXPECT_TRUE(envelopes().empty());
    EXPECT_EQ(settings_builds, 1);
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"memories\"]}");
    e = envelopes();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(channel_of(e[0]), "memories");
    EXPECT_EQ(json_print(cJSON_GetObjectItemCaseSensitive(e[0].get(), "data")), "[1,2]");
    EXPECT_EQ(api.conn()->channels, 1u << WS_CH_MEMORIES);
}

TEST_F(WsApiTest, EnvelopeLayoutAndSequence)
{
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"notices\"]}");
    ws_publish(WS_CH_NOTICES, "{\"text\":\"a\",\"bad\":false}", false);
    // Uses up no sequence number on this socket: the notice after it gets 2.
    ws_publish(WS_CH_SETTINGS, "{}", false); // not subscribed
    ws_publish(WS_CH_NOTICES, "{\"text\":\"b\",\"bad\":true}", false);
    auto texts = texts_of(api.take());
    ASSERT_EQ(texts.size(), 2u);
    std::string t = texts[0];
    // The time differs on each run, so the text is compared in two parts, before and after it.
    size_t tms = t.find(",\"tMs\":");
    ASSERT_NE(tms, std::string::npos);
    EXPECT_EQ(t.substr(0, tms), "{\"channel\":\"notices\",\"seq\":1");
    EXPECT_TRUE(t.ends_with(",\"data\":{\"text\":\"a\",\"bad\":false}}"));
    EXPECT_EQ(texts[1].substr(0, texts[1].find(",\"tMs\"")), "{\"channel\":\"notices\",\"seq\":2");
}

TEST_F(WsApiTest, RateLimitedStatusAtMostOncePerInterval)
{
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"status\"],\"maxRate\":10}");
    // Lets a caller find out whether a status is wanted at all before building one.
    EXPECT_TRUE(ws_status_due());
    ws_publish(WS_CH_STATUS, "{\"n\":1}", true);
    ws_publish(WS_CH_STATUS, "{\"n\":2}", true);
    EXPECT_FALSE(ws_status_due());
    EXPECT_EQ(texts_of(api.take()).size(), 1u);
    int64_t next = api.conn()->next_status_ms;
    int64_t now = now_ms();
    // A rate of 10 gives an interval of 100 ms. The lower bound allows 10 ms for the time between
    // publishing and reading the clock.
    EXPECT_GE(next, now + 90);
    EXPECT_LE(next, now + 100);
    api.conn()->next_status_ms = now; // as if 100 ms passed
    ws_publish(WS_CH_STATUS, "{\"n\":3}", true);
    EXPECT_EQ(texts_of(api.take()).size(), 1u);
}

TEST_F(WsApiTest, SlowSubscriberOfUnlimitedChannelIsDisconnected)
{
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"notices\",\"status\"]}");
    // One byte more than 2 MiB, so the client counts as too slow.
    std::string fill(2097153, 'f');
    web_queue(api.slot, fill.data(), fill.size());
    ws_publish(WS_CH_STATUS, "{}", true); // rate-limited: only skipped
    EXPECT_FALSE(api.conn()->doomed);
    ws_publish(WS_CH_NOTICES, "{}", false);
    // A status can be skipped because a later one replaces it, but a lost notice would leave a
    // gap, so the client is cut off instead.
    EXPECT_TRUE(api.conn()->doomed);
    // A marked connection no longer counts as a subscriber, even before it is closed.
    EXPECT_EQ(ws_channel_count(1u << WS_CH_NOTICES), 0);
}

TEST_F(WsApiTest, ScopeMessagesGoToTheirChannelByTypeByte)
{
    FedSlot other;
    ASSERT_TRUE(other.upgrade("/api/v1/ws"));
    subscribe("{\"op\":\"subscribe\",\"channels\":[\"scopes/waveform\"]}");
    other.feed(client_frame(1, "{\"op\":\"subscribe\",\"channels\":[\"scopes/vectorscope\"]}"));
    struct Case {
        uint8_t type;
        int mode;
        int to_api, to_other;
    };
    // The type byte picks the channel: the field histogram and the vsync stretch travel with the
    // waveform. Neither socket asked for the spectrum, and a message of the unlimited class isn't
    // sent to API sockets, even with a type they subscribed to.
    const Case cases[] = {
        {ORB_VECTORSCOPE, WS_BIN_BULK, 0, 1},     {ORB_WAVEFORM, WS_BIN_BULK, 1, 0},
        {ORB_FIELD_HISTOGRAM, WS_BIN_BULK, 1, 0}, {ORB_VSYNC_STRETCH, WS_BIN_PICTURE, 1, 0},
        {ORB_SPECTRUM, WS_BIN_BULK, 0, 0},        {ORB_WAVEFORM, WS_BIN_UNLIMITED, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t msg[8] = {};
        orb_header(msg, c.type);
        ws_broadcast_binary(msg, sizeof msg, c.mode);
        EXPECT_EQ(int(server_frames(api.take()).size()), c.to_api) << int(c.type);
        EXPECT_EQ(int(server_frames(other.take()).size()), c.to_other) << int(c.type);
    }
    // Too short to hold the type byte, so there is no channel to choose and nothing goes out.
    ws_broadcast_binary("OR", 2, WS_BIN_BULK);
    EXPECT_EQ(api.take(), "");
}

TEST_F(WsTest, PiecesFormOneBinaryFrame)
{
    FedSlot page;
    ASSERT_TRUE(page.upgrade("/ws"));
    page.take();
    uint8_t head[4];
    orb_header(head, ORB_JPEG_SIZED);
    std::string body(70000, 'j');
    // The pieces are joined behind a single header whose length is their sum: 4 + 4 + 70000 =
    // 70008.
    const WsPiece pieces[] = {{head, 4}, {"\x02\xd0\x02\x40", 4}, {body.data(), body.size()}};
    ws_broadcast_parts(pieces);
    auto frames = server_frames(page.take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), 70008u);
    EXPECT_EQ(frames[0].payload.substr(0, 8), std::string("ORB\x02\x02\xd0\x02\x40", 8));
}

TEST_F(WsTest, InterfaceCountsUseTheLocalAddressOfEachSocket)
{
    ASSERT_TRUE(server.listening);
    // The counts compare the local address of a socket, so this needs a real TCP connection to the
    // listener.
    RawClient client(server.port);
    client.send_text("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n");
    server.pump(30);
    ASSERT_EQ(ws_page_count(), 1);
    // Starts from values that can't be counts, so a result left unset would be noticed.
    int pages = -1, audio = -1;
    ws_iface_counts(1, &pages, &audio);
    EXPECT_EQ(pages, 0); // no address known yet
    ws_set_iface_addr(1, 0x7F000001);
    ws_iface_counts(1, &pages, &audio);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(audio, 0);
    // Interface 0 was given no address, so the page isn't counted there.
    ws_iface_counts(0, &pages, &audio);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(ws_iface_of_socket(client.fd()), 1);
    ws_set_iface_addr(1, 0x0A000001);
    EXPECT_EQ(ws_iface_of_socket(client.fd()), -1);
}

} // namespace
