#include "core/ipv4.h"

#include <gtest/gtest.h>

namespace {

TEST(Ipv4Test, OnlyTheStrictDottedQuadIsAnAddress)
{
    const struct {
        // A std::string and not a char pointer, so the case with a NUL as eighth character reaches
        // the parser at its full length.
        std::string text;
        std::optional<uint32_t> addr;
    } cases[] = {
        {"0.0.0.0", 0},
        {"127.0.0.1", 0x7F000001},
        {"10.0.0.5", 0x0A000005},
        {"192.168.1.20", 0xC0A80114},
        {"255.255.255.255", 0xFFFFFFFF},
        {"1.20.100.0", 0x01146400},
        // The forms inet_aton takes for other addresses than a reader sees.
        {"2130706433", std::nullopt},
        {"127.1", std::nullopt},
        {"127.0.1", std::nullopt},
        {"0177.0.0.01", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.04", std::nullopt},
        {"00.0.0.0", std::nullopt},
        // Out of range, and anything before, between or after the four numbers.
        {"256.0.0.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1234.0.0.1", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {".1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4\n", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.-2.3.4", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        {"1.2.3.4:6980", std::nullopt},
        {"1.2.3.4; reboot", std::nullopt},
        {std::string("1.2.3.4\0", 8), std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipv4_parse(c.text), c.addr) << '"' << c.text << '"';
        // Refused texts have no address to format. For the others the round trip must be exact,
        // which works because each address has just one accepted spelling.
        if (c.addr) {
            EXPECT_EQ(ipv4_format(*c.addr), c.text);
        }
    }
}

} // namespace
