// The box update and the box picture against a box on a socat pty: image rules, chunks
// with their sums, answers, retries and time-outs; "J"/"D" pictures and the "F" line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "box_fixture.h"
#include "core/cfg.h"
#include "rx/lnb.h"

namespace {

// An application image of len bytes carrying the marker and version.
std::string app_image(size_t len, const std::string& version = "2.0.1", bool marker = true)
{
    std::string img(len, '\0');
    for (size_t i = 0; i < len; i++)
        img[i] = char((i * 7 + 3) & 0xff);
    // 0xE9 is the first byte of an ESP32 application image. The pattern alone would put 3 here.
    img[0] = char(0xE9);
    // Both names are 19 characters long up to and including the "V", hence the two spaces, so the
    // version stands at the same place with and without the marker. The line feed ends the
    // version.
    std::string m = (marker ? "ORB-RX-Controller V" : "ORB-RX-Something  V") + version + "\n";
    // Overwrites as many bytes as it puts in, so the image keeps its length as long as the second
    // half has room for the marker.
    img.replace(len / 2, m.size(), m);
    return img;
}
std::string merged(const std::string& app)
{
    // A full flash image: the application starts at 65536, after a part filled with 0xFF. Byte 0
    // is therefore not 0xE9, and the one at 4096, where an ESP32 has its bootloader, is what tells
    // it from other data.
    std::string img(65536, '\xff');
    img[4096] = char(0xE9);
    return img + app;
}

unsigned sum16(const std::string& s)
{
    unsigned x = 0;
    for (char ch : s)
        x += static_cast<unsigned char>(ch);
    // The sum wraps at 65536. The cast above matters where char is signed, as a byte of 0xFF would
    // otherwise count as -1.
    return x & 0xffff;
}

class CtrlUpdate : public BoxTest {
public:
    // An empty result means that the update has started, a text is the reason for refusing it.
    std::optional<std::string> start(const std::string& img, bool test = false)
    {
        return ctrl_fw_start(reinterpret_cast<const uint8_t*>(img.data()), img.size(), test);
    }
    std::string status_member(const char* name)
    {
        JsonPtr s = ctrl_fw_status();
        // Printed while s still owns the tree. A string keeps its JSON quotes, which is why the
        // expected messages carry them.
        return json_print(cJSON_GetObjectItemCaseSensitive(s.get(), name));
    }
    void ota(const std::string& st, long o = -1)
    {
        // A negative offset leaves "o" out, as for "ready", "done" and "err", which belong to no
        // chunk.
        box(R"({"t":"ctrl","a":"ota","st":")" + st + "\"" + (o >= 0 ? ",\"o\":" + std::to_string(o) : "") + "}");
    }
};

TEST_F(CtrlUpdate, ImageRulesAndRefusals)
{
    EXPECT_EQ(start(app_image(8192)), "No controller connected (it has to be on and linked to this receiver)");
    hello();
    step(1);
    struct Case {
        std::string image;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {std::string(2000, '\xE9'), "This is not an ESP32 firmware file (.bin)"},
        {app_image(8192, "2.0.1", false), "This is not an ORB RX controller firmware"},
        {"x" + app_image(8192).substr(1), "This is not an ESP32 firmware file (.bin)"},
        {merged(app_image(1400000 - 65536)), "File too big for the controller (max. 1,25 MB)"},
        {app_image(1310721), "File too big for the controller (max. 1,25 MB)"},
        {merged(app_image(1310720)), nullptr},
    };
    // The accepted image has to stay last, since a running update refuses any further start. The
    // size limit of 1310720 bytes holds for the application alone: one byte more is refused, yet a
    // merged file of 65536 bytes more passes. The first row shows that a leading 0xE9 is not
    // enough.
    for (const Case& c : cases) {
        std::optional<std::string> r = start(c.image);
        if (c.refusal)
            EXPECT_EQ(r, c.refusal) << c.image.size();
        else
            EXPECT_FALSE(r) << *r;
    }
    EXPECT_EQ(ctrl_fw_state(), 1);
    EXPECT_EQ(start(app_image(8192)), "An update is already running");
    // The refused second start has left the message of the running update as it was.
    EXPECT_EQ(status_member("msg"), "\"Sending V2.0.1 to the controller...\"");
}

TEST_F(CtrlUpdate, ChunksWithSumsRetriesAndTheNewHello)
{
    // Three full chunks and a rest of 100 bytes, 12388 in all. The merged file is handed over, but
    // this is the length announced, so the first 65536 bytes are not sent.
    const std::string img = app_image(3 * 4096 + 100, "2.1.0");
    hello("2.0.0");
    step(1);
    ASSERT_FALSE(start(merged(img)));
    step(1);
    std::vector<std::string> t = texts(received());
    EXPECT_EQ(t, std::vector<std::string>{"U\tbegin\t12388"});
    ota("ready");
    step(1);
    size_t offset = 0;
    int again = 0, stale = 0, silent = 0;
    while (offset < img.size()) {
        // Each pass starts with exactly one chunk waiting, the one at offset. The branches that
        // continue leave offset alone after making the link send that chunk again.
        std::vector<BoxRecord> rs = received();
        ASSERT_EQ(rs.size(), 1u) << offset;
        size_t len = std::min<size_t>(img.size() - offset, 4096);
        char want[64];
        snprintf(want, sizeof want, "O\t%zu\t%zu\t%04X", offset, len, sum16(img.substr(offset, len)));
        EXPECT_EQ(rs[0].text, want);
        EXPECT_TRUE(rs[0].sum_ok);
        EXPECT_EQ(rs[0].raw, img.substr(offset, len));
        if (offset == 4096 && again < 2) { // a damaged chunk: the same one again
            again++;
            ota("again", long(offset));
            step(1);
            continue;
        }
        if (offset == 8192 && stale < 1) { // an "ok" for the older offset is ignored; 1 s later the chunk again
            stale++;
            ota("ok", 4096);
            // The old "ok" must neither move the transfer on nor restart the wait: nothing comes
            // at 999 ms, and the chunk comes again at 1000.
            step(999);
            EXPECT_TRUE(received().empty());
            step(1);
            continue;
        }
        // Twice no answer at all. Each resend starts a new wait of 1000 ms.
        if (offset == 8192 && silent < 2) {
            silent++;
            step(1000);
            continue;
        }
        // An "ok" names the offset after the chunk, which is where the next one starts.
        ota("ok", long(offset + len));
        step(1);
        offset += len;
        if (offset < img.size()) {
            // Whole percents, rounded down: 4096 × 100 / 12388 gives 33, then 66 and 99.
            EXPECT_EQ(status_member("progress"), std::to_string(offset * 100 / img.size()));
        }
    }
    EXPECT_EQ(texts(received()), std::vector<std::string>{"U\tend"});
    ota("done");
    step(1);
    // In state 4 everything is sent, but the update stays busy until the box says hello with the
    // new version.
    EXPECT_EQ(ctrl_fw_state(), 4);
    EXPECT_EQ(status_member("progress"), "100");
    EXPECT_EQ(status_member("busy"), "true");
    hello("2.1.0");
    step(1);
    EXPECT_EQ(ctrl_fw_state(), 0);
    // The retries are two for "again", one after the stale "ok" and two for silence. The waits are
    // 999 + 1 + 1000 + 1000 ms, and the few 1 ms steps do not add a full second.
    EXPECT_EQ(status_member("msg"), "\"Done: the controller runs V2.1.0 (sent in 3 s, 5 retries)\"");
}

TEST_F(CtrlUpdate, FailuresEndInStateFive)
{
    const std::string img = app_image(8192);
    struct Case {
        const char* name;
        // Gets the test object as an argument, because the table's lambdas capture nothing.
        std::function<void(CtrlUpdate&)> box;
        const char* msg;
    } cases[] = {
        {"silence", [](CtrlUpdate& t) { for (int i = 0; i < 6; i++) t.step(20000); }, "The controller does not answer"},
        {"again",
         [](CtrlUpdate& t) {
             t.ota("ready");
             t.step(1);
             for (int i = 0; i < 6; i++) {
                 t.ota("again", 0);
                 t.step(1);
             }
         },
         "Too many errors on the line"},
        {"err", [](CtrlUpdate& t) { t.box(R"({"t":"ctrl","a":"ota","st":"err","m":"flash \u0007 bad"})"); t.step(1); },
         "Controller: flash ? bad"},
    };
    for (const Case& c : cases) {
        // Needed in every round, as the silent case lets 120 s pass and the box then no longer
        // counts as present. State 5 does not stand in the way of a new start.
        hello();
        step(1);
        ASSERT_FALSE(start(img)) << c.name;
        step(1);
        // Calls the function in the table, not the fixture's box(). Silence, six times "again" for
        // the first chunk, and an error from the box each end the update. The control character in
        // the box's own message is shown as "?".
        c.box(*this);
        EXPECT_EQ(ctrl_fw_state(), 5) << c.name;
        EXPECT_EQ(status_member("msg"), std::string("\"") + c.msg + "\"") << c.name;
        EXPECT_EQ(status_member("bad"), "true");
        received();
    }
}

TEST_F(CtrlUpdate, LinkTestEndsInStateZero)
{
    const std::string img = app_image(4096);
    hello();
    step(1);
    // A link test runs through the same answers as an update but opens with "test". Its "done"
    // leads straight to state 0, without waiting for a new hello.
    ASSERT_FALSE(start(img, true));
    step(1);
    EXPECT_EQ(texts(received()), std::vector<std::string>{"U\ttest\t4096"});
    ota("ready");
    step(1);
    ota("ok", 4096);
    step(1);
    ota("done");
    step(1);
    EXPECT_EQ(ctrl_fw_state(), 0);
    EXPECT_EQ(status_member("msg"), "\"Link test done: 0 s, no retries\"");
}

TEST_F(CtrlUpdate, TheNewVersionIsTheMarkersRunOfUpToFourteenDigitsAndDots)
{
    hello();
    step(1);
    const struct {
        const char* in_image;
        const char* announced;
    } cases[] = {
        {"2.0.1", "V2.0.1"},
        {"12.345.678.901", "V12.345.678.901"},   // 14 characters, all kept
        {"12.345.678.9012", "V12.345.678.901"},  // the 15th is not part of the version
        {"3.1-beta", "V3.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_image);
        // Started as a link test, whose message names the version as soon as the image is
        // accepted, before anything is sent.
        std::optional<std::string> refused = start(app_image(8192, c.in_image), true);
        ASSERT_FALSE(refused) << *refused;
        EXPECT_EQ(status_member("msg"), std::string("\"Link test with ") + c.announced + " (nothing is written)...\"");
        step(1);
        // Ends this attempt, otherwise the next start would be refused because one is already
        // running.
        ota("err");
        step(1);
        received();
    }
}

// At namespace scope, so that the sink's lambda can read it without a capture and each row can
// change it.
std::optional<std::string> server_version_for_test;

TEST_F(CtrlUpdate, NewerOnlyWhenBothVersionsAreKnownAndTheServersOrdersAbove)
{
    ctrl_fw_set_server_sink({[] { return server_version_for_test; }, [] { return false; }});
    const struct {
        std::optional<std::string> server;
        const char* box; // nullptr: the box has not said hello
        bool newer;
    } cases[] = {
        {"V0.9.2", nullptr, false},  {"V0.9.2", "0.9.1", true}, {"V0.9.1", "0.9.1", false},
        {"V0.9.0", "0.9.1", false}, {std::nullopt, "0.9.1", false}, {"V0.9.2", "unknown", false},
        {"nonsense", "0.9.1", false},
    };
    // The row without a hello must come first, because a version once heard would still be known
    // in the rows after it. Equal versions are not newer, and a text that is no version on either
    // side gives false.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server.value_or("(none)")) + " / " + (c.box ? c.box : "(no hello)"));
        server_version_for_test = c.server;
        if (c.box) {
            hello(c.box);
            step(1);
        }
        EXPECT_EQ(status_member("nieuwer"), c.newer ? "true" : "false");
    }
    // Takes the sink away again, so that it does not outlast this test.
    ctrl_fw_set_server_sink({});
}

class CtrlPicture : public BoxTest {};

TEST_F(CtrlPicture, PicturesGoOutAsJAndDRecords)
{
    std::string big(50000, 'b'), jpeg(30000, 'j');
    // The pattern runs through all byte values, line feeds included. The raw part can thus only be
    // cut by the length in its "D" record, not by looking for a line end.
    for (size_t i = 0; i < jpeg.size(); i++)
        jpeg[i] = char(i * 13);
    box(R"({"t":"ctrl","a":"pic","v":true})");
    step(1);
    received();
    ctrl_preview_submit(reinterpret_cast<const uint8_t*>(big.data()), big.size(), 320, 240);
    for (int i = 0; i < 5; i++)
        step(1);
    EXPECT_TRUE(texts(received(), "J").empty()) << "over 40 960 bytes";
    ctrl_preview_submit(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 320, 240);
    std::vector<BoxRecord> rs;
    // Collects one "J" and fifteen "D" records over as many steps as they need, with a bound so
    // that a lost record fails the count below and does not hang the test.
    for (int i = 0; i < 100 && rs.size() < 16; i++) {
        step(1);
        drain_link();
        for (BoxRecord& r : received())
            if (r.text[0] == 'J' || r.text[0] == 'D')
                rs.push_back(r);
    }
    // One more step shows that no "D" follows the last piece.
    step(1);
    EXPECT_TRUE(texts(received(), "D").empty());
    ASSERT_EQ(rs.size(), 16u);
    char j[64];
    snprintf(j, sizeof j, "J\t30000\t320\t240\t%04X", sum16(jpeg));
    EXPECT_EQ(rs[0].text, j);
    std::string rebuilt;
    for (size_t i = 1; i < rs.size(); i++) {
        // 30000 = 14 × 2048 + 1328, so only the fifteenth piece is shorter.
        EXPECT_EQ(rs[i].text, i < 15 ? "D\t2048" : "D\t1328");
        rebuilt += rs[i].raw;
    }
    EXPECT_EQ(rebuilt, jpeg);
    // Without a renewed request nothing more is sent after 3 s.
    step(3000);
    ctrl_preview_submit(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), 320, 240);
    step(1);
    EXPECT_TRUE(texts(received(), "J").empty());
    EXPECT_FALSE(ctrl_preview_wanted());
}

// An IF spectrum message as the analysis thread writes it.
std::string spectrum(int n, float f0, float w, float carrier, int16_t db0, const std::vector<uint8_t>& values)
{
    std::string m(32 + size_t(n), '\0');
    memcpy(&m[0], "ORB\x03", 4);
    // The count goes in low byte first: 1024 is 00 04.
    m[6] = char(n & 0xff);
    m[7] = char(n >> 8);
    memcpy(&m[8], &f0, 4);
    memcpy(&m[12], &w, 4);
    memcpy(&m[24], &carrier, 4);
    m[28] = char(db0 & 0xff);
    m[29] = char(uint16_t(db0) >> 8);
    // One byte per bin after the 32-byte header, in steps of 0.5 dB above db0.
    for (int i = 0; i < n; i++)
        m[32 + size_t(i)] = char(values[size_t(i)]);
    return m;
}

TEST_F(CtrlPicture, SpectrumLineColumnsCarrierAndMirror)
{
    // 1024 bins of 52734.375 Hz cover 54 MHz, from -27 to +27. Bin 133 lies at -19.986 MHz and bin
    // 891 at +19.986, the two ends of the picture around a carrier at 0. Bins 890 and 891 share
    // the last column, where the stronger one, 60, must win.
    std::vector<uint8_t> v(1024, 10);
    v[133] = 100; // column 0
    v[891] = 50;  // column 319
    v[890] = 60;
    std::string m = spectrum(1024, -27000000.0f, 52734.375f, 0.0f, -100, v);
    box(R"({"t":"ctrl","a":"spec","v":true})");
    step(1);
    auto line = [&] {
        // No step is needed: the line is queued here and received() flushes it. m is taken by
        // reference, so a later call sends the spectrum it holds by then.
        ctrl_spectrum_submit(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        std::vector<std::string> f = texts(received(), "F");
        return f.size() == 1 ? f[0] : std::string();
    };
    std::string f = line();
    ASSERT_FALSE(f.empty());
    // Peak 100 × 0.5 − 100 = −50 dB: top ⌈−47 / 10⌉ × 10 = −40.
    std::vector<std::string> fields;
    // An empty last field would be kept too, and at is set past the end to stop the loop.
    for (size_t at = 0; at <= f.size();) {
        size_t tab = f.find('\t', at);
        fields.push_back(f.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        at = tab == std::string::npos ? f.size() + 1 : tab + 1;
    }
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[1], "-40");
    // The carrier is in the middle of 320 columns, each written as two hex digits.
    EXPECT_EQ(fields[2], "160");
    ASSERT_EQ(fields[4].size(), 640u);
    // The scale runs 80 dB down from the top, here from -40 to -120. Byte 100 is -50 dB: 70 × 255
    // / 80 = 223, or "DF". Byte 60 is -70 dB and gives 159, or "9F". The lower bound of 1 keeps
    // "00" for columns without data.
    auto level = [](int byte) { return std::clamp(int(std::lround((-100 + byte * 0.5 - (-120)) * 255 / 80)), 1, 255); };
    char want[8];
    snprintf(want, sizeof want, "%02X", level(100));
    EXPECT_EQ(fields[4].substr(0, 2), want);
    snprintf(want, sizeof want, "%02X", level(60));
    EXPECT_EQ(fields[4].substr(638, 2), want);
    // The mirrored spectrum with an LNB whose oscillator is above the band.
    JsonPtr lnbs(cJSON_Parse(R"([{"id":1,"naam":"Ku","lo":9750,"boven":true}])"));
    cfg_set_json("lnbs", lnbs.get());
    cfg_set_num("lnb", 1);
    if (lnb_above()) {
        std::string g = line();
        // Mirrored, column c becomes 319 - c: the carrier goes from 160 to 159, and the old first
        // column becomes the last.
        EXPECT_NE(g.find("\t159\t"), std::string::npos) << g;
        EXPECT_EQ(g.substr(g.size() - 2), fields[4].substr(0, 2));
    } else {
        // Fails the test if the settings above do not take effect, so that the mirror check cannot
        // be skipped unnoticed.
        ADD_FAILURE() << "the test LNB is not above the band";
    }
    // A carrier at the band's edge: columns past its end are "00".
    cfg_set_num("lnb", 0);
    // The spectrum still ends at 27 MHz, only 7 MHz above this carrier, while the columns reach
    // about 20 MHz to each side. The empty ones are at the right because the mirroring is off
    // again.
    m = spectrum(1024, -27000000.0f, 52734.375f, 20000000.0f, -100, v);
    std::string h = line();
    ASSERT_GE(h.size(), 640u);
    EXPECT_EQ(h.substr(h.size() - 2), "00");
}

} // namespace
