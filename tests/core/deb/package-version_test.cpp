#include "core/deb/package-version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vexo {
namespace {

using VersionData = DebianCompare::VersionData;
using VersionTokenType = DebianCompare::VersionTokenType;

struct VersionPair {
    std::optional<std::string> a;
    std::optional<std::string> b;
    int expected;
};

// Each pair is checked in both orders: compare(b, a) must give the opposite.
const std::vector<VersionPair> kEdgeCases = {
    {"1.0", "1.0", 0},
    {" 1.0 ", "1.0", 0},
    {"1.0", "1.0.1", -1},
    {"1.0", "1.0.0", -1},
    {"1.10", "1.9", 1},
    {"2", "10", -1},
    {"1.0", "1.0~rc1", 1},
    {"1.0a", "1.0", 1},
    {"1.0a", "1.0+", -1},
    {"A", "a", -1},
    {"1.0", "1.0+b1", -1},
    {"1.0-1", "1.0-10", -1},
    {"1.0-1", "1.0-1+b1", -1},
    {"1.0-1ubuntu1", "1.0-1ubuntu1.1", -1},
    {"1.0", "1.0-1", -1},
    {"1.0-0", "1.0", 1},
    {"1.0-2-3", "1.0-2-4", -1},
    {"1:1.0", "2.0", 1},
    {"2.0", "1:1.0", -1},
    {"11:1.0", "11:2.0", 0},
    {"11:1.0", "1:5", 1},
    {"1:2.0:3", "1:2.0:4", 0},
    {"1.0rc", "1.0rc1", 1},
    {"1.", "1.1", 1},
    {"1.0~~", "1.0~", 1},
    {"1.0ab", "1.0a.", 1},
    {"", "1.0", 1},
    {"144", "-:", -1},
    {std::nullopt, "1.0", 0},
    {std::nullopt, std::nullopt, 0},
    // Ordinary orderings around the edges above.
    {"1.0~rc1", "1.0~rc2", -1},
    {"1.0~rc1", "1.0~", 1},
    {"2:0.1", "1:9.9", 1},
    {"0:1.0", "1.0", 0},
    {"1.0+dfsg-1", "1.0-1", 1},
    {"7.88.1-10+deb12u5", "7.88.1-10+deb12u12", -1},
    {"5.10.0-21", "5.10.0-26+deb12u1", -1},
    {"1:2.38.1-5+deb12u1", "1:2.38.1-5+b1", 1},
    {"1.2.3-1~bpo12+1", "1.2.3-1", -1},
    // Digit runs far beyond 64 bits compare by their exact value.
    {"1.123456789012345678901234567890", "1.123456789012345678901234567891", -1},
    {"99999999999999999999999", "100000000000000000000000", -1},
    {"1.99999999999999999999", "1.100000000000000000000", -1},
    // Digit runs of equal value count as equal whatever their leading zeros,
    // and what follows them decides.
    {"1.01", "1.1", 0},
    {"1.0", "1.00", 0},
    {"007", "7", 0},
    {"000", "0", 0},
    {"2.001+1-8", "2.1~bzr46-4", 1},
    {"1.02e-3", "1.2debian-3", 1},
    {"0.02-2", "0.2~svn82-3", 1},
    {"1.010", "1.10", 0},
    {"1.010", "1.9", 1},
    // An epoch outside 0..10 leaves nothing else to compare.
    {"-1:1.0", "-1:2.0", 0},
    {"99999999999:1.0", "99999999999:2.0", 0},
    {"x:1.0", "1.0", 0},
};

TEST(DebianCompareTest, EdgeCaseTableInBothOrders) {
    for (const auto& pair : kEdgeCases) {
        const std::string label = pair.a.value_or("(absent)") + " vs " + pair.b.value_or("(absent)");
        EXPECT_EQ(DebianCompare::compare(pair.a, pair.b), pair.expected) << label;
        EXPECT_EQ(DebianCompare::compare(pair.b, pair.a), -pair.expected) << label << " (reversed)";
    }
}

TEST(DebianCompareTest, AcceptsEveryStringForm) {
    const std::string a = "1.0";
    const std::string_view b = "2.0";
    const std::optional<std::string> c = "3.0";
    EXPECT_EQ(DebianCompare::compare(a, b), -1);
    EXPECT_EQ(DebianCompare::compare(c, "2.0"), 1);
    EXPECT_EQ(DebianCompare::compare(std::optional<std::string_view>("1.0"), a), 0);
    EXPECT_EQ(DebianCompare::compare(static_cast<const char*>(nullptr), "1.0"), 0);
    EXPECT_EQ(DebianCompare::compare(std::nullopt, std::nullopt), 0);
}

struct SplitCase {
    std::optional<std::string> raw;
    int epoch;
    std::optional<std::string> version;
    std::optional<std::string> revision;
};

TEST(DebianCompareTest, SplitsVersions) {
    const std::vector<SplitCase> cases = {
        {"1.0", 0, "1.0", std::nullopt},
        {"2:1.0-3", 2, "1.0", "3"},
        {"1.0-2-3", 0, "1.0", "2-3"},
        {"1:2.0:3", 1, "2.0", std::nullopt},
        {"1:2.0:3-4", 1, "2.0", std::nullopt},  // a hyphen beyond the second colon finds nothing to split
        {"11:1.0", 11, std::nullopt, std::nullopt},
        {"-1:1.0", -1, std::nullopt, std::nullopt},
        {" 3x:1.0", 3, "1.0", std::nullopt},  // the epoch is read like atoi
        {"1:", 1, "", std::nullopt},
        {"1-:", 1, std::nullopt, std::nullopt},  // hyphen present, empty upstream text
        {"-1", 0, "", "1"},
        {"1.0-", 0, "1.0", ""},
        {"", 0, "", std::nullopt},
        {std::nullopt, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const VersionData data(c.raw);
        const std::string label = c.raw.value_or("(absent)");
        EXPECT_EQ(data.get_epoch(), c.epoch) << label;
        EXPECT_EQ(data.get_version(), c.version) << label;
        EXPECT_EQ(data.get_revision(), c.revision) << label;
    }
}

TEST(DebianCompareTest, ClassifiesTokens) {
    struct TokenCase {
        char token;
        std::string_view type;
        int order;
    };
    const std::vector<TokenCase> cases = {
        {'A', "alpha", 65},       {'z', "alpha", 122},      {'0', "digit", 0},      {'9', "digit", 0},
        {'~', "tilde", -1},       {' ', "delimit", 32},     {'\t', "delimit", 9},   {'\n', "delimit", 10},
        {'\f', "delimit", 12},    {'\r', "delimit", 13},    {'\v', "delimit", 267}, {'.', "delimit", 302},
        {'+', "delimit", 299},    {'-', "delimit", 301},    {':', "delimit", 314},  {'\x7f', "delimit", 383},
        {'\x80', "delimit", 128}, {'\xff', "delimit", 255}, {'\0', "delimit", 256},
    };
    for (const auto& c : cases) {
        const VersionTokenType token(c.token);
        EXPECT_EQ(token.get_token(), c.token);
        EXPECT_EQ(token.get_token_type(), c.type) << static_cast<int>(c.token);
        EXPECT_EQ(token.get_token_order(), c.order) << static_cast<int>(c.token);
    }
    EXPECT_FALSE(VersionTokenType().get_token().has_value());
}

TEST(DebianCompareTest, ComparesFragments) {
    EXPECT_EQ(DebianCompare::compare_version_string(std::nullopt, "1"), -1);
    EXPECT_EQ(DebianCompare::compare_version_string("1", std::nullopt), 1);
    EXPECT_EQ(DebianCompare::compare_version_string(std::nullopt, std::nullopt), 0);
    EXPECT_EQ(DebianCompare::compare_version_string("", ""), 0);
    EXPECT_EQ(DebianCompare::compare_version_string("", "1"), 1);     // a padding space orders above a digit
    EXPECT_EQ(DebianCompare::compare_version_string("", "a"), -1);    // and below a letter
    EXPECT_EQ(DebianCompare::compare_version_string("", "~"), 1);     // and above a tilde
    EXPECT_EQ(DebianCompare::compare_version_string("1", "1+"), -1);  // and below other punctuation
    // Within one run of punctuation the bytes compare as unsigned values;
    // across classes the order values decide.
    EXPECT_EQ(DebianCompare::compare_version_string("1\xe9", "1+"), 1);
    EXPECT_EQ(DebianCompare::compare_version_string("1\xe9", "1a"), 1);
    EXPECT_EQ(DebianCompare::compare_version_string("1\x01", "1a"), 1);
}

TEST(DebianCompareTest, TestsRelations) {
    struct RelationCase {
        std::optional<std::string> op;
        bool expected;
    };
    const std::vector<RelationCase> cases = {
        {">=", true}, {">>", true}, {"<=", false}, {"=", false},         {"<<", false},
        {">", false}, {"<", false}, {"", true},    {std::nullopt, true}, {" >=", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DebianCompare::compare_equality_string("1.2", "1.0", c.op), c.expected) << c.op.value_or("(absent)");
    }
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", "="));
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", "<="));
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", ">="));
    EXPECT_FALSE(DebianCompare::compare_equality_string("1.0", "1.0", "<<"));
    // An absent version compares equal to anything.
    EXPECT_TRUE(DebianCompare::compare_equality_string(std::nullopt, "1.0", "="));
    EXPECT_FALSE(DebianCompare::compare_equality_string(std::nullopt, "1.0", "<<"));
}

// The result never depends on the order of the arguments, whatever the bytes.
TEST(DebianCompareTest, AntisymmetricOnRandomVersions) {
    const std::string alphabet = "0123456789009~~..--::++aAzZ \t\x80\xff";
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    auto make = [&] {
        std::string text;
        for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = make();
        const std::string b = make();
        const int forward = DebianCompare::compare(a, b);
        ASSERT_EQ(forward, -DebianCompare::compare(b, a)) << "'" << a << "' vs '" << b << "'";
        ASSERT_EQ(DebianCompare::compare(a, a), 0) << a;
        ASSERT_EQ(DebianCompare::compare_version_string(a, b), -DebianCompare::compare_version_string(b, a));
    }
}

// Real versions from package indexes: pairs of the same package in the
// release and in its security or updates archive, and the release versions
// in their full order, both as dpkg orders them.
class RealVersionsTest : public ::testing::Test {
protected:
    static std::string fixture(const std::string& name) {
        return std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/deps-versions/" + name;
    }

    static std::vector<std::pair<std::string, std::string>> read_index(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::pair<std::string, std::string>> records;
        std::string line;
        std::string name;
        while (std::getline(in, line)) {
            if (line.rfind("Package: ", 0) == 0) name = line.substr(9);
            if (line.rfind("Version: ", 0) == 0) records.emplace_back(name, line.substr(9));
        }
        return records;
    }
};

TEST_F(RealVersionsTest, SecurityAndUpdatesVersionsAreNewer) {
    const auto release = read_index(fixture("Packages-bookworm"));
    const auto updates = read_index(fixture("Packages-bookworm-updates"));
    ASSERT_GE(release.size(), 150u);
    ASSERT_GE(updates.size(), 150u);
    std::map<std::string, std::string> release_versions(release.begin(), release.end());
    int pairs = 0;
    for (const auto& [name, version] : updates) {
        const auto found = release_versions.find(name);
        ASSERT_NE(found, release_versions.end()) << name;
        EXPECT_EQ(DebianCompare::compare(version, found->second), 1) << name << " " << version << " " << found->second;
        EXPECT_EQ(DebianCompare::compare(found->second, version), -1) << name;
        ++pairs;
    }
    EXPECT_EQ(pairs, static_cast<int>(updates.size()));
}

TEST_F(RealVersionsTest, SortsReleaseVersionsAsDpkgDoes) {
    std::ifstream in(fixture("sorted-by-dpkg"));
    std::vector<std::string> expected;
    std::string line;
    while (std::getline(in, line)) expected.push_back(line);
    ASSERT_GE(expected.size(), 300u);
    std::vector<std::string> sorted = expected;
    std::reverse(sorted.begin(), sorted.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return DebianCompare::compare(a, b) < 0; });
    EXPECT_EQ(sorted, expected);
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        EXPECT_EQ(DebianCompare::compare(expected[i], expected[i + 1]), -1) << expected[i] << " " << expected[i + 1];
        EXPECT_EQ(DebianCompare::compare(expected[i + 1], expected[i]), 1) << expected[i] << " " << expected[i + 1];
    }
}

// The byte classes are ASCII rules; a locale with other notions of letters
// must not change any result.
TEST(DebianCompareTest, IndependentOfLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "C.UTF-8")) {
        GTEST_SKIP() << "no non-C locale installed";
    }
    for (const auto& pair : kEdgeCases) {
        EXPECT_EQ(DebianCompare::compare(pair.a, pair.b), pair.expected);
    }
    EXPECT_EQ(DebianCompare::compare("1.0\xe9", "1.0a"), 1);
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace vexo
