// Single quoting for the shell: any text comes back from "/bin/sh -c" byte for byte; the
// kernel's figures read from fixture files; the interfaces as the address list shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "system/host.h"
#include "support/test_support.h"

namespace {

// Checks the host helpers against inputs whose answer is known: a real shell for the quoting,
// literal byte strings for the text repair, a temporary directory in place of /proc for the
// kernel's figures, and the running machine itself for the interfaces. The fixture points the host
// module at its directory before each test and resets it afterwards. Its tests write a file, call
// the reader, and some then delete the file to see the reader report nothing.
TEST(HostQuote, TextsComeBackByteForByteThroughTheShell)
{
    std::vector<std::string> texts = {"it's", "'", "''", "a\nb\n", "$(touch /nonexistent/x)", "`id`", "-n", "--", "\\",
                                      "\"$HOME\"", "*", "a b\tc", "", "é ü ☺", "; rm -rf x &"};
    // The fixed seed gives the same 40 texts on each run, so a failure can be repeated.
    std::mt19937 gen(17);
    const std::string alphabet = "ab'\"$`\\()\n\t -;&|*?~#!{}[]<>";
    for (int i = 0; i < 40; i++) {
        std::string t;
        // Lengths run from 0 to 23, so an empty text can turn up here too.
        for (int n = int(gen() % 24); n > 0; n--)
            t += alphabet[gen() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        std::string out;
        // printf '%s' adds no newline and leaves backslashes and a leading dash in its argument
        // alone, so the output is exactly what the shell made of the quoted word.
        ASSERT_EQ(run_process({"/bin/sh", "-c", "printf '%s' " + host_quote(t)}, &out, nullptr), 0) << t;
        EXPECT_EQ(out, t);
    }
}

TEST(HostText, OutsideTextIsRepairedAndCutOnACharacterBoundary)
{
    EXPECT_EQ(host_text("abc", 2), "ab");
    EXPECT_EQ(host_text("a\xc3\xa9", 2), "a"); // never half a character
    // The byte ff cannot occur in UTF-8; it becomes U+FFFD, which takes three bytes.
    EXPECT_EQ(host_text("a\xff", 10), "a\xef\xbf\xbd");
}

class HostProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests write self/stat and net/dev, so both directories must be there first.
        for (const char* d : {"self", "net"})
            mkdir(proc.file(d).c_str(), 0755);
        host_set_paths({.proc = proc.path()});
    }
    void TearDown() override { host_reset_for_test(); }
    TempDir proc;
};

TEST_F(HostProc, CpuLinesWithoutTheAllCpuLine)
{
    // cpu12 stands after the intr line to show that reading goes on past lines of another kind.
    write_file(proc.file("stat"), "cpu  9 9 9 9 9 9 9 9 9 9\n"
                                  "cpu0 1 2 3 4 5 6 7 8 9 10\n"
                                  "cpu1 11 12 13 14\n"
                                  "intr 12345 1 2\n"
                                  "cpu12 7\n");
    auto t = host_cpu_ticks();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0].cpu, 0);
    EXPECT_EQ((*t)[0].count, 8) << "at most eight counters";
    // cpu0 has ten numbers; index 7 holds the eighth and the last two are dropped.
    EXPECT_EQ((*t)[0].ticks[7], 8u);
    EXPECT_EQ((*t)[1].cpu, 1);
    EXPECT_EQ((*t)[1].count, 4);
    EXPECT_EQ((*t)[1].ticks[3], 14u);
    // A counter the line lacks reads as zero; count tells it from a real zero.
    EXPECT_EQ((*t)[1].ticks[4], 0u);
    EXPECT_EQ((*t)[2].cpu, 12);
    unlink(proc.file("stat").c_str());
    EXPECT_FALSE(host_cpu_ticks());
}

TEST_F(HostProc, ProcessTicksFollowTheLastParenthesisOfTheName)
{
    // After the last parenthesis S is field 3, so user and system time, fields 14 and 15, are 31
    // and 11, together 42. Splitting at the first one would shift the fields and give 0 + 31.
    write_file(proc.file("self/stat"), "4242 (ruzo) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 31 11 0 0 20 0 5\n");
    EXPECT_EQ(host_process_ticks(), 42u);
    write_file(proc.file("self/stat"), "4242 ruzo S 1\n");
    EXPECT_FALSE(host_process_ticks());
}

TEST_F(HostProc, InterfaceBytesUptimeAndDefaultGateways)
{
    // eth0 has no space after its colon. Received bytes are the first number after it, sent bytes
    // the ninth.
    write_file(proc.file("net/dev"),
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
               "    lo:  1000      10    0    0    0     0          0         0     1000      10 0 0 0 0 0 0\n"
               "  eth0:123456789 1000    0    0    0     0          0         0 987654321    900 0 0 0 0 0 0\n");
    auto bytes = host_iface_bytes();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2u);
    EXPECT_EQ((*bytes)[1].name, "eth0");
    EXPECT_EQ((*bytes)[1].rx, 123456789u);
    EXPECT_EQ((*bytes)[1].tx, 987654321u);

    write_file(proc.file("uptime"), "3725.50 7000.00\n");
    EXPECT_EQ(host_uptime_s(), 3725.5);

    // The file holds each address in network order printed as a host word.
    write_file(proc.file("net/route"), "Iface\tDestination\tGateway\tFlags\n"
                                       "eth0\t0000A8C0\t00000000\t0001\n"
                                       "eth0\t00000000\t0101A8C0\t0003\n"
                                       "usb0\t00000000\t0102A8C0\t0003\n");
    // 0101A8C0 is stored low byte first as C0 A8 01 01, which is 192.168.1.1. The first row has a
    // destination and no gateway, so it is skipped.
    EXPECT_EQ(host_default_gateways(false), (std::vector<std::string>{"192.168.1.1", "192.168.2.1"}));
    EXPECT_EQ(host_default_gateways(true), std::vector<std::string>{"192.168.1.1"});

    for (const char* f : {"net/dev", "uptime", "net/route"})
        unlink(proc.file(f).c_str());
    EXPECT_FALSE(host_iface_bytes());
    EXPECT_FALSE(host_uptime_s());
    EXPECT_TRUE(host_default_gateways(false).empty());
}

// The interface list and the address list come from the same getifaddrs walk.
TEST(HostInterfaces, EveryAddressShowsAsTheFirstAddressOfItsInterface)
{
    auto addrs = host_addresses();
    auto ifs = host_interfaces();
    ASSERT_TRUE(addrs);
    ASSERT_TRUE(ifs);
    for (const HostAddress& a : *addrs) {
        auto i = std::find_if(ifs->begin(), ifs->end(), [&](const HostInterface& x) { return x.name == a.name; });
        ASSERT_NE(i, ifs->end()) << a.name;
        // An interface with several addresses comes by once for each, and is compared by its first
        // one every time.
        EXPECT_EQ(i->ipv4, host_ipv4_of(a.name).value_or("")) << a.name;
    }
    EXPECT_FALSE(host_ipv4_of("no-such-if0"));
}

} // namespace
