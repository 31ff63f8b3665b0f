/*
 * Runs a table of texts through ParseNumber and compares each result with the expected number, or
 * with nullopt where the text must be refused. The rows cover the ends of the range, stray
 * characters around the digits, the 64-bit limit and the hex prefix.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamby {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

struct Case {
    std::string_view text;
    NumberForm form;
    std::uint64_t min, max;
    std::optional<std::uint64_t> expected;
};

TEST(NumberText, TheWholeTextIsTheNumberOrThereIsNone) {
    constexpr auto D = NumberForm::Decimal;
    constexpr auto H = NumberForm::DecimalOrHex;
    // Both bounds are inclusive: 0 and 10 pass in [0, 10], 11 does not. 18446744073709551616 is
    // kMax64 + 1 and must be refused rather than wrap to 0; 0x65 is 101, one above its limit of
    // 100.
    const Case cases[] = {
        {"0", D, 0, 10, 0},
        {"10", D, 0, 10, 10},
        {"007", D, 0, 10, 7},  // leading zeros, as in a version's "2.05"
        {"11", D, 0, 10, std::nullopt},
        {"0", D, 1, 10, std::nullopt},
        {"", D, 0, 10, std::nullopt},
        {"-1", D, 0, 10, std::nullopt},
        {"+1", D, 0, 10, std::nullopt},
        {" 1", D, 0, 10, std::nullopt},
        {"1 ", D, 0, 10, std::nullopt},
        {"1s", D, 0, 10, std::nullopt},
        {"1.5", D, 0, 10, std::nullopt},
        {"18446744073709551615", D, 0, kMax64, kMax64},
        {"18446744073709551616", D, 0, kMax64, std::nullopt},
        {"0x1F", D, 0, 100, std::nullopt},
        {"0x1F", H, 0, 100, 31},
        {"0X1f", H, 0, 100, 31},
        {"0x", H, 0, 100, std::nullopt},
        {"0x-1", H, 0, 100, std::nullopt},
        {"0x 1", H, 0, 100, std::nullopt},
        {"0x65", H, 0, 100, std::nullopt},
        {"0xffffffffffffffff", H, 0, kMax64, kMax64},
        {"42", H, 0, 100, 42},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNumber(c.text, c.min, c.max, c.form), c.expected)
            << '"' << c.text << "\" in [" << c.min << ", " << c.max << "]";
    }
}

}  // namespace
}  // namespace tamby
