// Single quoting for the shell: any text comes back from "/bin/sh -c" byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "system/host.h"
#include "support/test_support.h"

namespace {

// Fixed awkward texts and 40 random ones are quoted, printed by a real shell and compared with the
// captured output; a second test covers the cutting and repair of UTF-8.
TEST(HostQuote, TextsComeBackByteForByteThroughTheShell)
{
    std::vector<std::string> texts = {"it's", "'", "''", "a\nb\n", "$(touch /nonexistent/x)", "`id`", "-n", "--", "\\",
                                      "\"$HOME\"", "*", "a b\tc", "", "é ü ☺", "; rm -rf x &"};
    // The fixed seed gives the same texts in each run, so a failure can be repeated.
    std::mt19937 gen(17);
    const std::string alphabet = "ab'\"$`\\()\n\t -;&|*?~#!{}[]<>";
    for (int i = 0; i < 40; i++) {
        std::string t;
        for (int n = int(gen() % 24); n > 0; n--)
            t += alphabet[gen() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        std::string out;
        ASSERT_EQ(run_process({"/bin/sh", "-c", "printf '%s' " + host_quote(t)}, &out, nullptr), 0) << t;
        EXPECT_EQ(out, t);
    }
}

TEST(HostText, OutsideTextIsRepairedAndCutOnACharacterBoundary)
{
    EXPECT_EQ(host_text("abc", 2), "ab");
    // The é takes two bytes, so a limit of 2 leaves room for just its first one.
    EXPECT_EQ(host_text("a\xc3\xa9", 2), "a"); // never half a character
    EXPECT_EQ(host_text("a\xff", 10), "a\xef\xbf\xbd");
}

} // namespace
