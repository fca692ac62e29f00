/*
 * Checks how a written APT pin becomes a constraint: how its pin text, priority and package
 * patterns are read, which package names and sources it then covers, and how a list of constraints
 * is ordered. Parsing is observed through the getters, matching through matches_package() and
 * selects(). Where a table drives a test, the failing row's input is printed with the message, so
 * a new case needs only a new row.
 */
#include "core/deb/apt-constraint.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "core/deb/sources.hpp"

using namespace vexo;

namespace {
// `url` must end in a slash, because "dists/" is appended to it directly: a url ending in
// "/debian/" with "bookworm" and "main" leads to
// "/debian/dists/bookworm/main/binary-amd64/Packages.gz".
std::shared_ptr<Source> make(const std::string& url, const std::string& release, const std::string& component) {
    return std::make_shared<Source>("deb " + url + " " + release + " " + component,
                                    url + "dists/" + release + "/" + component + "/binary-amd64/Packages.gz", url,
                                    release, component);
}
}  // namespace

TEST(AptConstraint, RewritesPins) {
    const std::pair<const char*, const char*> cases[] = {
        {"release o=LP-PPA-owner-archive", "Origin ppa.launchpadcontent.net-owner-archive"},
        {"release o=Debian", "Origin Debian"},
        {"release a=bookworm-backports", "Release bookworm-backports"},
        {"  release a=stable  ", "Release stable"},
        {"origin deb.example.org", "Origin-URL deb.example.org"},
        {"origin \"deb.example.org\"", "Origin-URL \"deb.example.org\""},
        {"release n=bookworm", "release n=bookworm"},
        {"version 1.2*", "version 1.2*"},
        {"Release a=stable", "Release a=stable"},
    };
    // Blanks around the pin go, quotes around an origin stay. The keyword is matched by case, so
    // "Release a=stable" is kept as written, and so are the "n=" and "version" forms.
    for (const auto& [written, stored] : cases)
        EXPECT_EQ(AptConstraint(" x ", written, "1").get_pin(), stored) << written;
}

TEST(AptConstraint, ReadsPriorityAsLeadingInteger) {
    const std::pair<const char*, int> cases[] = {
        {"990", 990},
        {"  500 ", 500},
        {"-10", -10},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    // Reading stops at the first character that is no digit ("12abc" gives 12), text without a
    // leading number gives 0, and a value beyond the range of int is held at the nearer limit
    // instead of wrapping.
    for (const auto& [written, priority] : cases)
        EXPECT_EQ(AptConstraint("*", "release a=x", written).get_priority(), priority) << written;
}

TEST(AptConstraint, SplitsPackagePatternsAtSingleSpaces) {
    using Patterns = std::vector<std::string>;
    EXPECT_EQ(AptConstraint("*", "p", "1").get_packages(), Patterns{"*"});
    EXPECT_EQ(AptConstraint("  firefox ", "p", "1").get_packages(), Patterns{"firefox"});
    // The parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(AptConstraint("foo bar", "p", "1").get_packages(), (Patterns{"foo", "bar"}));
    EXPECT_EQ(AptConstraint("foo  bar", "p", "1").get_packages(), (Patterns{"foo", "", "bar"}));
}

TEST(AptConstraint, MatchesPackagesByWildcardPatterns) {
    const AptConstraint every("*", "p", "1");
    const AptConstraint some("firefox* libnss3 *-l10n-de", "p", "1");
    const AptConstraint doubled("foo  bar", "p", "1");
    EXPECT_TRUE(every.matches_package("anything"));
    EXPECT_TRUE(some.matches_package("firefox-esr"));
    EXPECT_TRUE(some.matches_package("libnss3"));
    // A pattern without a wildcard has to cover the whole name.
    EXPECT_FALSE(some.matches_package("libnss3-dev"));
    EXPECT_TRUE(some.matches_package("thunderbird-l10n-de"));
    EXPECT_FALSE(some.matches_package("thunderbird"));
    EXPECT_TRUE(doubled.matches_package("bar"));
    // The empty pattern left by the doubled space must not match, not even an empty name.
    EXPECT_FALSE(doubled.matches_package(""));
}

TEST(AptConstraint, SelectsSources) {
    const auto debian = make("http://deb.debian.org/debian/", "bookworm", "main");
    const auto backports = make("http://deb.debian.org/debian/", "bookworm-backports", "main");
    const auto ubuntu = make("http://archive.ubuntu.com/ubuntu/", "jammy", "main");
    const auto ppa = make("https://ppa.launchpadcontent.net/owner/archive/ubuntu/", "jammy", "main");
    const auto legacy_ppa = make("http://ppa.launchpad.net/owner/archive/ubuntu/", "jammy", "main");
    // "archive2" begins with "archive": a PPA pin compared only by prefix would select this source
    // too.
    const auto other_ppa = make("http://ppa.launchpadcontent.net/owner/archive2/ubuntu/", "jammy", "main");
    const std::vector<std::shared_ptr<Source>> all = {debian, backports, ubuntu, ppa, legacy_ppa, other_ppa};

    struct Case {
        const char* pin;
        // Listed in the order of `all`. Shared pointers compare by identity, so these must be the
        // very objects made above.
        std::vector<std::shared_ptr<Source>> selected;
    };
    const std::vector<Case> cases = {
        {"release a=bookworm-backports", {backports}},
        {"release a=jammy", {ubuntu, ppa, legacy_ppa, other_ppa}},
        {"origin deb.debian.org", {debian, backports}},
        {"origin \"deb.debian.org\"", {}},
        {"release o=LP-PPA-owner-archive", {ppa, legacy_ppa}},
        {"release o=Ubuntu", {}},
        {"release o=ubuntu", {ubuntu}},
        {"release o=debian", {debian, backports}},
        {"release n=bookworm", {}},
        {"version 1.0", {}},
        {"release o=", {}},
        {"release a=", {}},
    };
    // The quoted origin selects nothing, since its quotes stay in the stored pin. Origins compare
    // by case ("ubuntu" selects, "Ubuntu" does not), and an empty value selects no source rather
    // than all of them.
    for (const auto& c : cases) {
        const AptConstraint constraint("*", c.pin, "500");
        std::vector<std::shared_ptr<Source>> selected;
        for (const auto& source : all)
            if (constraint.selects(*source)) selected.push_back(source);
        EXPECT_EQ(selected, c.selected) << c.pin;
    }
    EXPECT_FALSE(AptConstraint("*", "release o=debian", "1").selects(*Source::only_filename("status")));
}

TEST(AptConstraintSorter, SortsByPriorityKeepingEqualOnesInOrder) {
    std::vector<std::shared_ptr<AptConstraint>> constraints = {
        std::make_shared<AptConstraint>("a", "p", "500"),  std::make_shared<AptConstraint>("b", "p", "-10"),
        std::make_shared<AptConstraint>("c", "p", "990"),  std::make_shared<AptConstraint>("d", "p", "500"),
        std::make_shared<AptConstraint>("e", "p", "1001"),
    };
    AptConstraintSorter::sort(constraints);
    std::string order;
    for (const auto& constraint : constraints) order += constraint->get_packages()[0];
    // Highest priority first: 1001 (e), 990 (c), the two 500s as they came in (a, d), then -10
    // (b).
    EXPECT_EQ(order, "ecadb");
}
