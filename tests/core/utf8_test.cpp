/*
 * Checks UTF-8 validation, repair and cutting at a byte limit, with the inputs written as raw
 * bytes.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Test, ValidityFollowsTheUtf8Table)
{
    // The last case needs its explicit length: a plain literal would end at the zero byte.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x93\xba", true},
        {"\xc3", false},             // truncated
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xff", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (auto& [s, ok] : cases)
        EXPECT_EQ(utf8_valid(s.data(), s.size()), ok) << s;
}

TEST(Utf8Test, RepairReplacesEachBadByte)
{
    // The literals are split because the b would otherwise join the hex escape before it.
    std::string r = utf8_repair("a\xff" "b\xe2\x82", 5);
    EXPECT_EQ(r, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(utf8_valid(r.data(), r.size()));
}

TEST(Utf8Test, CutDropsAPartialLastCharacter)
{
    const std::string euro = "ab\xe2\x82\xac";
    // The euro sign takes bytes 2 to 4, so limits 3 and 4 both fall back to 2.
    for (auto [max, want] : std::vector<std::pair<size_t, size_t>>{{5, 5}, {4, 2}, {3, 2}, {2, 2}, {1, 1}, {9, 5}})
        EXPECT_EQ(utf8_cut(euro.data(), euro.size(), max), want) << max;
}

} // namespace
