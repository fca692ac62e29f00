/*
 * Pins the edge cases of size formatting and of one-star pattern matching with tables of inputs
 * and expected results, and repeats one size under a decimal-comma locale.
 */
#include "core/util/strings.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

using namespace vexo;

TEST(SizeConverter, ChoosesTheUnitByTheNumberOfCharacters) {
    // The length picks the unit, not the value: "0999" has four characters, so it counts as 0.999
    // KB and rounds to 1 KB, while "999999" has six and stays at 1000 KB. Halves go to the even
    // number, so 1500000 and 2500000 both give 2 MB.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "0 Bytes"}, {"0", "0 bytes"},    {"512", "512 bytes"}, {"", "bytes"},
        {"1000", "1 KB"},          {"1234", "1 KB"},    {"0999", "1 KB"},     {"999999", "1000 KB"},
        {"1000000", "1 MB"},       {"1500000", "2 MB"}, {"2500000", "2 MB"},  {"1073741824", "1 GB"},
        {"abcd", "0 KB"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(SizeConverter::convert(input), expected) << input.value_or("null");
}

TEST(SizeConverter, IgnoresTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string returned by this one.
    std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    EXPECT_EQ(SizeConverter::convert("1500000"), "2 MB");
    // The locale belongs to the whole process, so later tests would inherit it.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(SimpleRegex, OneStarPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"", "", true},
        {"*.list", "sources.list", true},
        {"*.list", "sources.list.save", false},
        {"lib*", "libgtk", true},
        {"lib*", "glib", false},
        {"*gtk*", "libgtk-3", true},
        {"*gtk*", "libgt", false},
        {"a*b", "ab", false},
        {"abc", "abc", true},
        {"abc", "Abc", false},
        {"*Packages", "x_Packages", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimpleRegex::check(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
