// The controller link against a box on a socat pty: framing, the K record, the line
// splitter, subscriptions, the picture mode and what a box may change.
#include <gtest/gtest.h>

#include <cerrno>

#include "box_fixture.h"
#include "controller/serial.h"
#include "core/cfg.h"
#include "core/utf8.h"
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// Runs the controller link on one end of a pty while the test plays the box on the other end. Most
// tests write JSON lines with box(), move the clock with step() so that the link reads them and
// acts, and then collect the answers with received(). That order matters: a line written after the
// last step stays unread. What the link reports comes from the configuration and from
// status_text_for_box, and what the box asks for ends up in box_actions. The K record builder is
// also called directly, and the port tests reset the link and give it times of their own.
class CtrlLink : public BoxTest {};

TEST_F(CtrlLink, RecordsAreFramedWithTheirXorAndCleanedValues)
{
    // Other records may come before the closing one, so only the last is checked.
    box(R"({"t":"ctrl","a":"mems"})");
    step(1);
    std::vector<BoxRecord> rs = received();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().text, "M\tend");
    EXPECT_TRUE(rs.back().sum_ok);
    // M tab e n d: 0x4D ^ 0x09 ^ 0x65 ^ 0x6E ^ 0x64 = 0x2B
    ASSERT_EQ(ctrl_send_line("M\tend"), 0);
    // The bytes are read here without received(), which would take the sum off: the frame itself
    // is compared, 5 bytes of text, "*", two hex digits and the line feed, 9 in all.
    drain_link();
    std::string raw;
    wait_until(
        [&] {
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                raw.append(buf, size_t(n));
            return raw.size() >= 9;
        },
        std::chrono::seconds(2));
    EXPECT_EQ(raw, "M\tend*2B\n");
    // The frame adds "*XX" and a line feed to the text: 797 + 4 = 801 bytes.
    EXPECT_EQ(ctrl_send_line(std::string(797, 'x')), -1) << "over 799 bytes framed";
}

TEST_F(CtrlLink, KRecordPairsForStatusSettingsAndSpecialKeys)
{
    // One value of each awkward kind: booleans, a null, a string holding the tab and the "*" that
    // frame a record, a number too big for a double, and an array within an array.
    const char* status = R"({"zoek":{"act":false,"dir":0,"txt":null},"nc":{"lock":true},"t":"a\tb*c","big":1e400,)"
                         R"("arr":[1,[2,3]]})";
    struct Case {
        // Keys are separated by any run of spaces, and dots lead into objects and array indexes. A
        // null, a missing member, an infinite number and a path that goes on below a plain value
        // all give "-". An array gives its count as ".n" and then its elements.
        const char* keys;
        std::string record;
    } cases[] = {
        {"zoek nc.lock", "K\tzoek.act=0\tzoek.dir=0\tzoek.txt=-\tnc.lock=1"},
        {"cfg.vban_dst.n cfg.vban_dst.0.naam cfg.vban_dst.x", "K\tcfg.vban_dst.n=6\tcfg.vban_dst.0.naam=ORB1\tcfg.vban_dst.x=-"},
        {"  t   missing ", "K\tt=a b c\tmissing=-"},
        {"big arr", "K\tbig=-\tarr.n=2\tarr.0=1\tarr.1.n=2\tarr.1.0=2\tarr.1.1=3"},
        {"cfg.api_key fw", "K\tcfg.api_key=-\tfw=V1.2.24"},
        {"arr.1.n arr.x nc.lock.x", "K\tarr.1.n=2\tarr.x=-\tnc.lock.x=-"},
    };
    // A key is really stored, so the "-" expected for cfg.api_key shows that it is withheld and
    // not merely absent.
    cfg_set_str("api_key", "s3cret");
    for (const Case& c : cases) {
        std::string out = ctrl_k_records_for_test(status, c.keys);
        ASSERT_FALSE(out.empty()) << c.keys;
        // The last "*" starts the sum. A star inside a value cannot be mistaken for it, since the
        // record has a space in its place.
        EXPECT_EQ(out.substr(0, out.rfind('*')), c.record) << c.keys;
    }
    // Without any status the record is still made, with "-" for the key, and this time its sum and
    // line feed are compared too.
    EXPECT_EQ(ctrl_k_records_for_test(nullptr, "rssi"), "K\trssi=-*" + std::string("") +
                                                            [] {
                                                                unsigned x = 0;
                                                                for (char ch : std::string("K\trssi=-"))
                                                                    x ^= uint8_t(ch);
                                                                char h[4];
                                                                snprintf(h, sizeof h, "%02X", x);
                                                                return std::string(h);
                                                            }() + "\n");
    // Pairs that would pass 600 bytes start a new record.
    std::string many = "{";
    std::string keys;
    for (int i = 0; i < 20; i++) {
        // A pair is a tab, the name, "=" and 90 letters: 94 bytes for k0 to k9 and 95 from k10 on.
        // "K" with six pairs is at most 571 bytes, and a seventh would make it at least 659.
        // Twenty pairs therefore split as 6 + 6 + 6 + 2. The values hold no "=", so counting that
        // sign counts pairs.
        many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(90, char('a' + i)) + "\"";
        keys += " k" + std::to_string(i);
    }
    many += "}";
    std::string out = ctrl_k_records_for_test(many.c_str(), keys.c_str());
    size_t records = 0, pairs = 0;
    for (size_t at = 0; at < out.size();) {
        size_t lf = out.find('\n', at);
        // The search for the star runs backwards from this record's own line feed, so it cannot
        // land in the next record. The limit of 600 is checked on the text without its sum.
        std::string rec = out.substr(at, out.rfind('*', lf) - at);
        EXPECT_LE(rec.size(), 600u);
        EXPECT_EQ(rec[0], 'K');
        records++;
        for (char ch : rec)
            pairs += ch == '=';
        at = lf + 1;
    }
    EXPECT_EQ(pairs, 20u);
    EXPECT_EQ(records, 4u); // 6 pairs of 95 bytes each fit in 600
}

TEST_F(CtrlLink, OverLongLinesAreDroppedWithTheirTail)
{
    // The tail after byte 1023 is a complete command on its own: it must not run.
    std::string junk = std::string(R"({"t":"x","p":")") + std::string(1500 - 60, 'a') + "\"}";
    std::string tail = R"({"t":"ctrl","a":"mems"})";
    std::string line = std::string(1023, 'z') + tail;
    box(line);
    // This one is well-formed JSON of 1456 bytes, dropped for its length alone.
    box(junk);
    step(1);
    EXPECT_TRUE(received().empty());
    // An empty line ending in CR LF and a CR after the command must both be harmless.
    box("\r\n" + tail + "\r");
    step(1);
    EXPECT_EQ(texts(received(), "M\tend").size(), 1u) << "the next line is read again";
}

TEST_F(CtrlLink, SubscriptionPeriodsAreClampedAndLapseAfterFiveSeconds)
{
    status_text_for_box = R"({"rssi":-41.5})";
    struct Case {
        double ms;
        int64_t period;
    } cases[] = {{5, 20}, {60000, 10000}, {200, 200}};
    for (const Case& c : cases) {
        // std::to_string writes the double as "5.000000", which is still a valid JSON number.
        const std::string sub = R"({"t":"ctrl","a":"sub","g":2,"k":"rssi","ms":)" + std::to_string(c.ms) + "}";
        box(sub);
        step(1);
        // A new subscription sends at once, and its period counts from that moment.
        EXPECT_EQ(texts(received(), "K"), std::vector<std::string>{"K\trssi=-41.5"}) << c.ms;
        // Renewed well within its 5 s lifetime until the period is nearly over.
        for (int64_t left = c.period - 1; left > 0;) {
            // A period of 10000 ms outlasts the 5 s lifetime, so the wait is cut up and the
            // subscription renewed after each part: 9999 = 4000 + 4000 + 1999. The renewals must
            // not shift the moment of the next record.
            int64_t d = std::min<int64_t>(left, 4000);
            step(d);
            left -= d;
            box(sub);
        }
        EXPECT_TRUE(received().empty()) << c.ms;
        step(1);
        EXPECT_EQ(texts(received(), "K").size(), 1u) << c.ms;
        // Slot -1 clears the subscription. Without this the next case would count as a renewal of
        // the same keys and would not send at once.
        box(R"({"t":"ctrl","a":"sub","g":-1})");
        step(1);
        received();
    }
    box(R"({"t":"ctrl","a":"sub","g":0,"k":"rssi","ms":1000})");
    step(1);
    EXPECT_EQ(texts(received(), "K").size(), 1u);
    step(500);
    box(R"({"t":"ctrl","a":"sub","g":0,"k":"rssi","ms":1000})");
    step(1);
    EXPECT_TRUE(received().empty()) << "renewing the same keys does not send at once";
    // Other keys in the same slot count as a new subscription and send immediately.
    box(R"({"t":"ctrl","a":"sub","g":0,"k":"rssi fw","ms":1000})");
    step(1);
    EXPECT_EQ(texts(received(), "K"), std::vector<std::string>{"K\trssi=-41.5\tfw=V1.2.24"});
    // Records come 1000, 2000, 3000 and 4000 ms after the renewal. At 5000 ms both the period and
    // the lifetime are over, and the lapse wins.
    for (int i = 0; i < 4; i++)
        step(1000);
    EXPECT_EQ(texts(received(), "K").size(), 4u);
    step(1000); // 5 s after the renewal
    EXPECT_TRUE(received().empty());
    // Numbers out of range are refused before they become slots or periods.
    for (const char* g : {"4", "1.5", "1e400", "-2"}) {
        // 1.5 is not a whole number, -2 is not the -1 that clears, and 1e400 parses as infinity,
        // whose conversion to an integer is undefined in C++. The range check therefore has to
        // come before the conversion.
        box(std::string(R"({"t":"ctrl","a":"sub","k":"rssi","ms":1e400,"g":)") + g + "}");
        step(1);
        EXPECT_TRUE(received().empty()) << g;
    }
}

TEST_F(CtrlLink, PictureModeSendsPAndKRecordsInsteadOfSubscriptions)
{
    status_text_for_box = R"({"vu":{"nl":-12.34,"nr":-200,"fl":"x"},"zoek":{"act":false},"rssi":-40})";
    box(R"({"t":"ctrl","a":"sub","g":0,"k":"rssi","ms":20})");
    box(R"({"t":"ctrl","a":"pic","v":true})");
    step(1);
    for (int i = 0; i < 50; i++) // one second in 20 ms passes
        step(20);
    std::vector<BoxRecord> rs = received();
    std::vector<std::string> p = texts(rs, "P");
    // One P record at the step that reads the request and one for each 20 ms step: 1 + 50.
    ASSERT_EQ(p.size(), 51u);
    // Levels go out in tenths: -12.34 becomes -123. The value -200 is held at -999, which also
    // stands for a member that is not a number or is missing.
    EXPECT_EQ(p[0], "P\t-123\t-999\t-999\t-999");
    std::vector<std::string> k = texts(rs, "K");
    ASSERT_EQ(k.size(), 2u) << "the standard record at once and after 1000 ms, no subscription";
    EXPECT_EQ(k[0].rfind("K\tfrf=-\tcfg.mem_act=", 0), 0u) << k[0];
    for (const BoxRecord& r : rs)
        EXPECT_TRUE(r.sum_ok) << r.text;
    // While searching, the standard record comes every 200 ms.
    status_text_for_box = R"({"vu":{},"zoek":{"act":true}})";
    box(R"({"t":"ctrl","a":"pic","v":1})");
    for (int i = 0; i < 100; i++)
        step(20);
    // A record each 200 ms gives about ten in these 2000 ms, while the normal 1000 ms pace would
    // give two or three. Five separates the two without depending on the exact start.
    EXPECT_GE(texts(received(), "K").size(), 5u);
    // Once the request lapses the subscription comes back.
    step(3000);
    EXPECT_EQ(texts(received(), "P").size(), 0u);
}

TEST_F(CtrlLink, SetAndActNeedAPresentBox)
{
    const std::string set = R"({"t":"set","k":"gain","v":17})";
    const std::string act = R"({"t":"act","a":"stop"})";
    double gain = cfg_num("gain");
    box(set);
    box(act);
    // Both lines are read while no hello has been heard. They are dropped, not kept for later:
    // after the hello, box_actions holds a single stop.
    step(1);
    EXPECT_EQ(cfg_num("gain"), gain);
    EXPECT_TRUE(box_actions.empty());
    EXPECT_FALSE(ctrl_box_present());
    hello();
    step(1);
    EXPECT_TRUE(ctrl_box_present());
    box(set);
    box(act);
    box(R"({"t":"set","k":"api_key","v":"mine"})"); // the key rule holds for the box as well
    step(1);
    EXPECT_EQ(cfg_num("gain"), 17);
    // The sink gets the whole JSON object, so printing it gives back the line the box sent.
    EXPECT_EQ(box_actions, std::vector<std::string>{act});
    // The step before this one was already 1 ms after the hello, so this reaches 4999 ms and the
    // next step 5000. The set and act lines read in between do not extend the box's presence.
    step(4998);
    EXPECT_TRUE(ctrl_box_present());
    step(1);
    EXPECT_FALSE(ctrl_box_present()) << "5000 ms after the last hello";
}

// With a key stored, the verbs the page's rule names stay with the link, which logs them;
// a link left without the rule keeps every verb while a key is stored.
TEST_F(CtrlLink, WithAKeyStoredTheVerbsThatNeedItAreNotPassedOn)
{
    struct Case {
        const char* key;
        bool rule;
        const char* verb;
        bool passed_on;
    } cases[] = {
        {"", true, "fw_remove", true},      {"s3cret", true, "fw_remove", false},
        {"s3cret", true, "step", true},     {"s3cret", false, "step", false},
        {"", false, "reboot", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.verb + (c.rule ? " with the rule" : " without it"));
        // Starts from the fixture's sinks and replaces only the rule, so that actions still arrive
        // in box_actions.
        CtrlSinks s = ctrl_sinks();
        // A lambda without captures converts to a plain function pointer, which can stand beside
        // nullptr in the choice below.
        bool (*rule)(const char*) = [](const char* verb) { return std::string(verb) == "fw_remove"; };
        s.action_needs_key = c.rule ? rule : nullptr;
        ctrl_set_sinks(s);
        cfg_set_str("api_key", c.key);
        box_actions.clear();
        LogCapture log;
        const std::string act = std::string(R"({"t":"act","a":")") + c.verb + "\"}";
        // An act counts only from a present box. Both lines are read in the same step, the hello
        // first.
        hello();
        box(act);
        step(1);
        EXPECT_EQ(box_actions.size(), c.passed_on ? 1u : 0u);
        EXPECT_EQ(log.contains(std::string("ctrl: actie ") + c.verb + " van het kastje geweigerd"), !c.passed_on);
    }
}

TEST_F(CtrlLink, HelloVersionIsMadePrintableAndShort)
{
    LogCapture log;
    // The JSON escapes give a bell, a C1 control and an accented letter, followed by two bytes
    // that are not UTF-8 and a tail that makes it too long. The "x" ends the \xfe escape, which
    // would otherwise swallow the digits after it.
    hello("1.\\u0007\\u0085\\u00e9\xff\xfex0123456789ABCDEF");
    step(1);
    std::optional<std::string> v = ctrl_box_version();
    ASSERT_TRUE(v);
    EXPECT_LE(v->size(), 15u);
    for (char ch : *v)
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << *v;
    // C2 85 is U+0085 in UTF-8. The check for bytes below 0x20 would miss it.
    EXPECT_EQ(v->find("\xC2\x85"), std::string::npos) << "a C1 control: " << *v;
    EXPECT_TRUE(utf8_valid(v->data(), v->size()));
    EXPECT_TRUE(log.contains("ctrl: bedienkastje V" + *v + " gevonden"));
}

int refuse_fast(int fd, unsigned long request, void* arg)
{
    // Only the request that sets a free speed fails. The others reach the real pty, so the port
    // still opens. EINVAL is what the log shows as "Invalid argument".
    if (request == TCSETS2) {
        errno = EINVAL;
        return -1;
    }
    return ioctl(fd, request, arg);
}

TEST_F(CtrlLink, PortOpensQuietlyRetriesAndFallsBackTo4Mbaud)
{
    // The fixture has already opened the port, so the link is reset to watch it open from the
    // start. The times below are passed to ctrl_step directly, as step() would go on from the
    // fixture's clock.
    ctrl_link_reset_for_test();
    LogCapture log;
    setenv("RUZO_CTRL_TTY", pty.file("missing").c_str(), 1);
    ctrl_step(1000);
    EXPECT_FALSE(ctrl_port_open());
    EXPECT_TRUE(log.lines().empty());
    setenv("RUZO_CTRL_TTY", a.c_str(), 1);
    ctrl_serial_set_ioctl(refuse_fast);
    // The device exists by now, but the failed try was at 1000 ms, so the next one is due at
    // 11000.
    ctrl_step(10999);
    EXPECT_FALSE(ctrl_port_open()) << "retried only every 10 s";
    ctrl_step(11000);
    ASSERT_TRUE(ctrl_port_open());
    EXPECT_TRUE(log.contains("ctrl: 5 Mbaud lukt niet (Invalid argument), blijft 4 Mbaud"));
    EXPECT_TRUE(log.contains("ctrl: bedienkastje op " + a + " (4 Mbaud)"));
    // The reset has to undo refuse_fast and the 10 s wait as well: the step at 1 ms is expected to
    // open the port at 5 Mbaud.
    ctrl_link_reset_for_test();
    log.clear();
    setenv("RUZO_CTRL_TTY", a.c_str(), 1);
    ctrl_step(1);
    ASSERT_TRUE(ctrl_port_open());
    EXPECT_TRUE(log.contains("ctrl: bedienkastje op " + a + " (5 Mbaud)")) << "a pty takes any speed";
}

// The main loop's poll wakes on the box's answers, and a port whose other end went away
// stops waking it (a hung-up pty polls ready for ever).
TEST_F(CtrlLink, WakeFdSignalsTheBoxAndIsWithdrawnOnHangUp)
{
    ASSERT_GE(ctrl_wake_fd(), 0);
    struct pollfd p {ctrl_wake_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing said yet";
    hello();
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 1);
    step(10);
    EXPECT_TRUE(ctrl_box_present());
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the step read it all";
    close(fd);
    // Marked as gone, here and for socat below, so that TearDown does not close or kill them a
    // second time.
    fd = -1;
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    socat = -1;
    p.revents = 0;
    // p still holds the descriptor taken at the start. poll reports a hang-up even when only
    // POLLIN is asked for.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    step(10);
    EXPECT_TRUE(ctrl_port_open());
    EXPECT_EQ(ctrl_wake_fd(), -1);
}

} // namespace
