#include "core/deb/package-version.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp-dir.hpp"

namespace vexo {
namespace {

using VersionData = DebianCompare::VersionData;
using VersionTokenType = DebianCompare::VersionTokenType;

struct VersionPair {
    std::optional<std::string> a;
    std::optional<std::string> b;
    int expected;
};

// What `dpkg --compare-versions` says of each pair: -1, 0 or 1, or nullopt
// when it refuses a version. The pairs go to four shells at once, each
// calling dpkg once or twice per pair; the answers come back with their
// pair's index.
std::vector<std::optional<int>> dpkg_orders(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::optional<int>> orders(pairs.size());
    if (pairs.empty()) return orders;
    test::TempDir dir;
    const std::string arguments = dir.path() + "/pairs";
    {
        std::ofstream out(arguments, std::ios::binary);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            out << i << '\0' << pairs[i].first << '\0' << pairs[i].second << '\0';
        }
    }
    // dpkg answers 0 when the relation holds, 1 when it does not, more when it
    // refuses a version.
    const std::string script =
        "dpkg --compare-versions \"$2\" lt \"$3\" 2>/dev/null; s=$?; "
        "if [ $s = 0 ]; then r=-1; elif [ $s != 1 ]; then r=refused; "
        "elif dpkg --compare-versions \"$2\" gt \"$3\" 2>/dev/null; then r=1; else r=0; fi; echo \"$1 $r\"";
    const std::string command =
        "xargs -0 -n 3 -P 4 -a " + test::shell_quoted(arguments) + " sh -c " + test::shell_quoted(script) + " sh";
    gchar* output = nullptr;
    gint status = 0;
    const gchar* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                  nullptr, &output, nullptr, &status, nullptr);
    EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << "dpkg --compare-versions could not run";
    std::istringstream lines(output ? output : "");
    g_free(output);
    std::size_t index = 0;
    std::string answer;
    std::size_t answered = 0;
    while (lines >> index >> answer) {
        if (index >= orders.size()) continue;
        ++answered;
        if (answer != "refused") orders[index] = std::stoi(answer);
    }
    EXPECT_EQ(answered, pairs.size()) << "dpkg gave no answer for some pairs";
    return orders;
}

// Checks the order of every pair in both directions, against `expected` and
// against dpkg itself.
void expect_dpkg_order(const std::vector<VersionPair>& table) {
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& pair : table) {
        if (!pair.a || !pair.b) continue;
        asked.emplace_back(*pair.a, *pair.b);
        asked.emplace_back(*pair.b, *pair.a);
    }
    const auto dpkg = dpkg_orders(asked);
    std::size_t at = 0;
    for (const auto& pair : table) {
        const std::string label = "'" + pair.a.value_or("(absent)") + "' vs '" + pair.b.value_or("(absent)") + "'";
        EXPECT_EQ(DebianCompare::compare(pair.a, pair.b), pair.expected) << label;
        EXPECT_EQ(DebianCompare::compare(pair.b, pair.a), -pair.expected) << label << " (reversed)";
        if (!pair.a || !pair.b) continue;
        EXPECT_EQ(dpkg[at], std::optional<int>(pair.expected)) << label << ": the table disagrees with dpkg";
        EXPECT_EQ(dpkg[at + 1], std::optional<int>(-pair.expected)) << label << " (reversed): disagrees with dpkg";
        at += 2;
    }
}

// Each pair is checked in both orders, by this program and by dpkg.
const std::vector<VersionPair> kOrderCases = {
    {"1.0", "1.0", 0},
    {" 1.0 ", "1.0", 0},
    {"1.0", "1.0.1", -1},
    {"1.0", "1.0.0", -1},
    {"1.10", "1.9", 1},
    {"2", "10", -1},
    {"1.0", "1.0~rc1", 1},
    {"1.0a", "1.0", 1},
    {"1.0a", "1.0+", -1},
    {"1.0a", "1.0.", -1},
    {"1.0+", "1.0.", -1},
    {"1.0.", "1.0", 1},
    {"A", "a", -1},
    {"1a", "1A", 1},
    {"1.0", "1.0+b1", -1},
    {"1.0-1", "1.0-10", -1},
    {"1.0-1", "1.0-1+b1", -1},
    {"1.0-1ubuntu1", "1.0-1ubuntu1.1", -1},
    // The revision follows the last hyphen; none counts like "0".
    {"1.0", "1.0-1", -1},
    {"1.0", "1.0-0", 0},
    {"1.0-0", "1.0", 0},
    {"1.0-2-3", "1.0-2-4", -1},
    {"1.0-2-3", "1.0-3", 1},  // upstream 1.0-2 against 1.0
    {"1.07+dfsg-4+b1", "1.7-3-1", -1},
    {"1.0-283-g9d4029a-2+deb12u1", "1.0-283-g9d4029a-2", 1},
    {"2.1.12-stable-8+deb12u1", "2.1.12-stable-8", 1},
    // A tilde sorts before everything, the end of the version included.
    {"1.0~~", "1.0~", -1},
    {"1.0~~a", "1.0~~", 1},
    {"1.0~", "1.0", -1},
    {"1.0~rc1", "1.0~rc2", -1},
    {"1.0~rc1", "1.0~", 1},
    {"1.2.3-1~bpo12+1", "1.2.3-1", -1},
    {"1.0rc", "1.0rc1", -1},
    {"1.", "1.1", -1},
    {"1.0ab", "1.0a.", -1},
    {"1.0a", "1.0ab", -1},
    // Digit runs by value, whatever their length or leading zeros.
    {"1.01", "1.1", 0},
    {"1.0", "1.00", 0},
    {"007", "7", 0},
    {"000", "0", 0},
    {"1.010", "1.10", 0},
    {"1.010", "1.9", 1},
    {"2.001+1-8", "2.1~bzr46-4", 1},
    {"1.02e-3", "1.2debian-3", 1},
    {"0.02-2", "0.2~svn82-3", 1},
    {"1.123456789012345678901234567890", "1.123456789012345678901234567891", -1},
    {"99999999999999999999999", "100000000000000000000000", -1},
    {"1.99999999999999999999", "1.100000000000000000000", -1},
    // Epochs: absent is 0, compared by value, any size.
    {"1:1.0", "2.0", 1},
    {"2.0", "1:1.0", -1},
    {"0:1.0", "1.0", 0},
    {"2:0.1", "1:9.9", 1},
    {"11:1.0", "11:2.0", -1},
    {"11:1.0", "1:5", 1},
    {"11:1.0", "10:2.0", 1},
    {"010:1", "10:1", 0},
    {"2147483647:1", "2147483646:9", 1},
    // Colons after the epoch belong to the upstream version.
    {"1:2.0:3", "1:2.0:4", -1},
    {"1:2.0:3-4", "1:2.0:3-5", -1},
    // Versions of real packages around the cases above.
    {"1.0+dfsg-1", "1.0-1", 1},
    {"7.88.1-10+deb12u5", "7.88.1-10+deb12u12", -1},
    {"5.10.0-21", "5.10.0-26+deb12u1", -1},
    {"1:2.38.1-5+deb12u1", "1:2.38.1-5+b1", 1},
    {"2:6.2.1+dfsg1-1.1", "2:6.2.1+dfsg", 1},
    {"2:6.2.1+dfsg1-1.1", "2:6.2.1+dfsg1", 1},
    // An empty version is older than any other.
    {"", "1.0", -1},
    {"", "0", -1},
    {"", "~", -1},
    {"", "", 0},
    {std::nullopt, "1.0", 0},
    {std::nullopt, std::nullopt, 0},
};

TEST(DebianCompareTest, OrderTableAgreesWithDpkgInBothOrders) {
    expect_dpkg_order(kOrderCases);
}

// Versions dpkg refuses still get a total order here, never a crash: an
// epoch that is not a number stays in the upstream version, an empty
// revision counts like an absent one.
TEST(DebianCompareTest, VersionsThatDpkgRefusesAreOrderedConsistently) {
    const std::vector<VersionPair> cases = {
        {"x:1.0", "1.0", 1},    // upstream "x:1.0": a letter against a digit
        {"1.0-", "1.0", 0},     // empty revision
        {"1:", "0", 1},         // nothing after the colon: epoch 1
        {"1 0", "1", 1},        // embedded space
        {"-1:1.0", "1.0", -1},  // "-1:1.0" has the upstream version "" and the revision "1:1.0"
        {"-:", "144", -1},
    };
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& c : cases) asked.emplace_back(*c.a, *c.b);
    const auto dpkg = dpkg_orders(asked);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_FALSE(dpkg[i].has_value()) << "dpkg accepts '" << *c.a << "' and '" << *c.b << "'";
        EXPECT_EQ(DebianCompare::compare(c.a, c.b), c.expected) << *c.a << " vs " << *c.b;
        EXPECT_EQ(DebianCompare::compare(c.b, c.a), -c.expected) << *c.a << " vs " << *c.b;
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
        {"1.0-2-3", 0, "1.0-2", "3"},  // the revision follows the last hyphen
        {"1:2.0:3", 1, "2.0:3", std::nullopt},
        {"1:2.0:3-4", 1, "2.0:3", "4"},
        {"11:1.0", 11, "1.0", std::nullopt},
        {"99999999999:1.0", 2147483647, "1.0", std::nullopt},
        {"-1:1.0", 0, "", "1:1.0"},  // not a number: no epoch
        {"x:1.0", 0, "x:1.0", std::nullopt},
        {" 3:1.0 ", 3, "1.0", std::nullopt},
        {"1:", 1, "", std::nullopt},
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
        {'A', "alpha", 65},       {'z', "alpha", 122},      {'0', "digit", 0},        {'9', "digit", 0},
        {'~', "tilde", -1},       {' ', "delimit", 288},    {'\t', "delimit", 265},   {'\v', "delimit", 267},
        {'.', "delimit", 302},    {'+', "delimit", 299},    {'-', "delimit", 301},    {':', "delimit", 314},
        {'\x7f', "delimit", 383}, {'\x80', "delimit", 128}, {'\xff', "delimit", 255}, {'\0', "delimit", 256},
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
    EXPECT_EQ(DebianCompare::compare_version_string("", "0"), 0);   // an empty digit run is 0
    EXPECT_EQ(DebianCompare::compare_version_string("", "a"), -1);  // the end sorts before a letter
    EXPECT_EQ(DebianCompare::compare_version_string("", "~"), 1);   // and after a tilde
    EXPECT_EQ(DebianCompare::compare_version_string("1", "1+"), -1);
    // Bytes from 0x80 sort after the letters and before ASCII punctuation.
    EXPECT_EQ(DebianCompare::compare_version_string("1\xe9", "1+"), -1);
    EXPECT_EQ(DebianCompare::compare_version_string("1\xe9", "1z"), 1);
    EXPECT_EQ(DebianCompare::compare_version_string("1\x01", "1a"), 1);
}

TEST(DebianCompareTest, TestsRelations) {
    struct RelationCase {
        std::optional<std::string> op;
        bool expected;
    };
    const std::vector<RelationCase> cases = {
        {">=", true}, {">>", true}, {"<=", false}, {"=", false},         {"<<", false},
        {">", true},  {"<", false}, {"", true},    {std::nullopt, true}, {" >=", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DebianCompare::compare_equality_string("1.2", "1.0", c.op), c.expected) << c.op.value_or("(absent)");
    }
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", "="));
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", "<="));
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", ">="));
    EXPECT_FALSE(DebianCompare::compare_equality_string("1.0", "1.0", "<<"));
    // The obsolete "<" and ">" hold at equal versions too, as dpkg reads them.
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", "<"));
    EXPECT_TRUE(DebianCompare::compare_equality_string("1.0", "1.0", ">"));
    EXPECT_FALSE(DebianCompare::compare_equality_string("1.0", "1.2", ">"));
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

// Version pairs from the dependency relations of the real Debian 12 indexes:
// the version a relation names against the versions of that package, as
// dpkg orders them.
TEST_F(RealVersionsTest, RelationVersionsAgreeWithDpkg) {
    std::ifstream in(fixture("relation-pairs"));
    std::vector<VersionPair> pairs;
    std::string a, b;
    while (in >> a >> b) pairs.push_back({a, b, DebianCompare::compare(a, b)});
    ASSERT_GE(pairs.size(), 250u);
    expect_dpkg_order(pairs);
}

// A wider check on the real indexes at hand: with VEXO_REAL_INDEX naming a
// directory laid out like a project's list directory, its *_Packages files;
// otherwise this machine's dpkg status and the uncompressed package lists of
// APT when there are any. A seeded sample of their versions, paired with each
// other, is compared with dpkg.
TEST_F(RealVersionsTest, SampleOfARealIndexAgreesWithDpkg) {
    std::vector<std::string> files;
    int pair_count = 1000;  // a quick look in every run; 4000 for an index asked for
    auto add_lists = [&](const std::string& directory) {
        GDir* dir = g_dir_open(directory.c_str(), 0, nullptr);
        if (!dir) return false;
        while (const gchar* name = g_dir_read_name(dir)) {
            const std::string file = name;
            if (file.size() >= 9 && file.compare(file.size() - 9, 9, "_Packages") == 0)
                files.push_back(directory + "/" + file);
        }
        g_dir_close(dir);
        return true;
    };
    if (const char* directory = std::getenv("VEXO_REAL_INDEX")) {
        ASSERT_TRUE(add_lists(directory)) << directory;
        pair_count = 4000;
    } else {
        if (g_file_test("/var/lib/dpkg/status", G_FILE_TEST_IS_REGULAR)) files.push_back("/var/lib/dpkg/status");
        add_lists("/var/lib/apt/lists");
    }
    std::vector<std::string> versions;
    for (const auto& file : files) {
        for (const auto& [package, version] : read_index(file)) versions.push_back(version);
    }
    if (versions.empty()) GTEST_SKIP() << "no real index here; VEXO_REAL_INDEX names one";
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    std::mt19937 random(16);
    std::uniform_int_distribution<std::size_t> pick(0, versions.size() - 1);
    std::vector<VersionPair> pairs;
    for (int i = 0; i < pair_count; ++i) {
        // Neighbours in byte order share a prefix, which is where orders differ.
        const std::size_t at = pick(random);
        const std::size_t other = i % 2 ? pick(random) : std::min(at + 1, versions.size() - 1);
        pairs.push_back({versions[at], versions[other], DebianCompare::compare(versions[at], versions[other])});
    }
    expect_dpkg_order(pairs);
}

// The byte classes are ASCII rules; a locale with other notions of letters
// must not change any result.
TEST(DebianCompareTest, IndependentOfLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "C.UTF-8")) {
        GTEST_SKIP() << "no non-C locale installed";
    }
    for (const auto& pair : kOrderCases) {
        EXPECT_EQ(DebianCompare::compare(pair.a, pair.b), pair.expected);
    }
    EXPECT_EQ(DebianCompare::compare("1.0\xe9", "1.0z"), 1);
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace vexo
