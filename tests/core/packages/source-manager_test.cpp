/*
 * Checks how SourceManager turns a directory of APT source lists and preferences into ordered
 * Source objects and constraints. Most tests fill a temporary directory, build a manager on it,
 * call scan_sources and then compare what the getters return, because the lists reflect the
 * directory only as of the last scan. Line parsing is tested without a directory, through the
 * static read_source_line. The status source has no list line behind it and closes the expected
 * source lists, so the size checks count it too. The last test takes its expected file names from
 * an installed apt-get instead of from constants.
 */
#include "core/packages/source-manager.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

namespace {

// Gives one printable string per source, so that a whole order can be compared at once. The status
// source has no name and shows up as its filename in angle brackets. The argument of value_or is
// built even when a name exists, so each source passed in must have a filename.
std::vector<std::string> names_of(const SourceManager::SourceList& sources) {
    std::vector<std::string> names;
    for (const auto& source : sources)
        names.push_back(source->get_name().value_or("<" + *source->get_filename() + ">"));
    return names;
}

// Parses the lines in order without any scan, so neither the sorting nor the status source comes
// into play. The set is shared by the lines of one call and starts empty on the next, which lets a
// test case repeat the same link without being affected by earlier cases.
SourceManager::SourceList read_lines(const std::vector<std::string>& lines) {
    std::set<std::string> made;
    SourceManager::SourceList sources;
    for (const auto& line : lines) SourceManager::read_source_line(line, "binary-amd64", made, sources);
    return sources;
}

}  // namespace

TEST(SourceManager, ReadsListsSkipsCommentsAndOrdersUpdatesFirst) {
    TempDir dir;
    test::copy_fixture("sources-debian", dir.path());
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto sources = manager.get_sources();
    const std::string debian = "deb.debian.org/debian/dists/";
    // The order is by kind of suite, not by name: updates come before the plain release, then
    // security, then backports, then the third-party entry. Within one suite the components keep
    // their order, main before contrib before non-free-firmware.
    EXPECT_EQ(names_of(sources),
              (std::vector<std::string>{
                  debian + "bookworm-updates/main/binary-amd64/Packages.gz bookworm-updates main",
                  debian + "bookworm/main/binary-amd64/Packages.gz bookworm main",
                  debian + "bookworm/contrib/binary-amd64/Packages.gz bookworm contrib",
                  debian + "bookworm/non-free-firmware/binary-amd64/Packages.gz bookworm non-free-firmware",
                  "security.debian.org/debian-security/dists/bookworm-security/main/binary-amd64/Packages.gz "
                  "bookworm-security main",
                  debian + "bookworm-backports/main/binary-amd64/Packages.gz bookworm-backports main",
                  "packages.example.com/apt/dists/stable/main/binary-amd64/Packages.gz stable main",
                  "<status>",
              }));
    // Compares pointers: the last element must be the very object that get_status_source hands
    // out, not an equal copy.
    EXPECT_EQ(sources.back(), manager.get_status_source());
    EXPECT_TRUE(manager.get_constraints().empty());

    // The entry line is the whole line as written, options and comment included.
    EXPECT_EQ(sources[0]->get_source_entry_line(),
              "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
              "http://deb.debian.org/debian bookworm-updates main [trusted=no]");
    // The URL ends in a slash although the entry line above has none, so paths can be appended to
    // it directly.
    EXPECT_EQ(sources[0]->get_url(), "http://deb.debian.org/debian/");
    // The link keeps the scheme, while the name checked above starts at the host.
    EXPECT_EQ(sources[4]->get_link(),
              "http://security.debian.org/debian-security/dists/bookworm-security/main/binary-amd64/Packages.gz");
    // The first occurrence wins: main of bookworm comes from the first line, not the tab-separated repeat.
    EXPECT_EQ(sources[1]->get_source_entry_line(),
              "deb http://deb.debian.org/debian bookworm main contrib non-free-firmware");
    // contrib is also listed in vendor.list, read after sources.list.
    EXPECT_EQ(sources[2]->get_source_entry_line(), sources[1]->get_source_entry_line());
    EXPECT_EQ(sources[6]->get_url(), "https://packages.example.com/apt/");
    // The list filename is the link without its scheme and without .gz, with slashes turned into
    // underscores: packages.example.com/apt/dists/... becomes packages.example.com_apt_dists_...
    EXPECT_EQ(sources[6]->get_filename(), "packages.example.com_apt_dists_stable_main_binary-amd64_Packages");
}

TEST(SourceManager, PinnedSourcesComeFirstGroupedByConstraint) {
    TempDir dir;
    test::copy_fixture("sources-pinned", dir.path());
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());

    const auto constraints = manager.get_constraints();
    // An assertion and not an expectation, since the lines below index up to 3.
    ASSERT_EQ(constraints.size(), 4u);
    EXPECT_EQ(constraints[0]->get_pin(), "Origin ppa.launchpadcontent.net-mozillateam");
    EXPECT_EQ(constraints[1]->get_pin(), "Origin ppa.launchpadcontent.net-mozillateam-ppa");
    EXPECT_EQ(constraints[2]->get_pin(), "Release jammy-backports");
    EXPECT_EQ(constraints[3]->get_pin(), "Origin ppa.launchpadcontent.net-deadsnakes-ppa");
    EXPECT_EQ(constraints[3]->get_packages(), (std::vector<std::string>{"python3.12", "python3.12-venv"}));

    const auto sources = manager.get_sources();
    // Three pinned sources, five unpinned ones and the status source.
    ASSERT_EQ(sources.size(), 9u);
    std::vector<std::string> order;
    // The status source is told apart by its missing short PPA name before origin, release and
    // component are dereferenced. The archive entries have a value there as well, otherwise they
    // would be printed as "status" too.
    for (const auto& source : sources)
        order.push_back(source->get_ppa_short().value_or("status") == "status"
                            ? "status"
                            : *source->get_origin() + " " + *source->get_release() + " " + *source->get_component());
    EXPECT_EQ(order, (std::vector<std::string>{
                         "ppa.launchpadcontent.net jammy main",
                         "archive.ubuntu.com jammy-backports main",
                         "ppa.launchpad.net jammy main",
                         "archive.ubuntu.com jammy-updates main",
                         "archive.ubuntu.com jammy-updates universe",
                         "archive.ubuntu.com jammy main",
                         "archive.ubuntu.com jammy universe",
                         "security.ubuntu.com jammy-security main",
                         "status",
                     }));
    // No source carries constraints[0], the pin without "-ppa": the match is on the whole name,
    // not on a prefix. The constraint still stays in the list, so source and constraint indexes
    // are shifted by one here. The comparison is by pointer, so a source refers to the same object
    // that get_constraints returns.
    EXPECT_EQ(sources[0]->get_constraint(), constraints[1]);
    EXPECT_EQ(sources[1]->get_constraint(), constraints[2]);
    EXPECT_EQ(sources[2]->get_constraint(), constraints[3]);
    // The loop runs to the end of the list, so the status source is covered as well: it never gets
    // a constraint.
    for (size_t i = 3; i < sources.size(); ++i) EXPECT_EQ(sources[i]->get_constraint(), nullptr) << i;
    EXPECT_EQ(manager.index_of(*sources[2]), 2);
    // The manager does hold a status source, but a separately built one with the same filename is
    // not found, and -1 is the answer for that.
    EXPECT_EQ(manager.index_of(*Source::only_filename("status")), -1);
}

TEST(SourceManager, RescanReplacesTheLists) {
    TempDir dir;
    test::copy_fixture("sources-pinned", dir.path());
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto first = manager.get_sources();
    EXPECT_TRUE(manager.scan_sources());
    const auto second = manager.get_sources();
    ASSERT_EQ(first.size(), second.size());
    // The pointers differ because a scan builds new Source objects. Those of the first scan stay
    // usable through the list held here, as the next line reads a name from one of them.
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(first[0]->get_name(), second[0]->get_name());
    // Still 4 and not 8: the second scan replaces the constraints instead of appending to them.
    EXPECT_EQ(manager.get_constraints().size(), 4u);
}

TEST(SourceManager, LinesThatDoNotFitGiveNoSources) {
    // Each line fails for its own reason: too few fields, a suite without components, a comment,
    // another type than deb, or a cdrom address. In the line ending in [trusted=yes], the bracket
    // group must not be taken for a component, so it counts as having none.
    const std::vector<std::string> lines = {
        "",
        "   ",
        "deb",
        "deb http://deb.debian.org/debian",
        "deb http://deb.debian.org/debian bookworm",
        "deb [arch=amd64] http://deb.debian.org/debian bookworm [trusted=yes]",
        "# deb http://deb.debian.org/debian bookworm main",
        "deb-src http://deb.debian.org/debian bookworm main",
        "deb cdrom:[Debian 12]/ bookworm main",
        "[]",
        "#",
    };
    EXPECT_TRUE(read_lines(lines).empty());
}

TEST(SourceManager, ReadsEveryWellFormedLineVariant) {
    struct Case {
        std::string line;
        std::vector<std::string> links;
    };
    const std::string main_link = "http://deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz";
    // Blanks, tabs, quotes, a trailing carriage return and a final slash on the URL make no
    // difference to the link. A # ends the line even without a blank before it, so "main#no blank"
    // gives main. An address without a scheme gets http. The arch option adds nothing: with
    // amd64,i386 there is still one link, built from the binary-amd64 passed in. A slash inside
    // the suite, as in bookworm/updates, stays in the path.
    const std::vector<Case> cases = {
        {"deb http://deb.debian.org/debian bookworm main", {main_link}},
        {"deb http://deb.debian.org/debian/ bookworm main", {main_link}},
        {"  deb   http://deb.debian.org/debian\tbookworm \t main  ", {main_link}},
        {"deb \"http://deb.debian.org/debian\" bookworm main", {main_link}},
        {"deb [arch=amd64] [lang=none] http://deb.debian.org/debian bookworm main", {main_link}},
        {"deb [ arch=amd64,i386 signed-by=/k.gpg ] http://deb.debian.org/debian bookworm main", {main_link}},
        {"deb http://deb.debian.org/debian bookworm main # trailing comment", {main_link}},
        {"deb http://deb.debian.org/debian bookworm main#no blank", {main_link}},
        {"deb http://deb.debian.org/debian bookworm main\r", {main_link}},
        {"deb deb.debian.org/debian bookworm main", {main_link}},
        {"deb https://deb.debian.org/debian bookworm main",
         {"https://deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz"}},
        {"deb http://deb.debian.org/debian bookworm main contrib",
         {main_link, "http://deb.debian.org/debian/dists/bookworm/contrib/binary-amd64/Packages.gz"}},
        {"deb http://deb.debian.org/debian bookworm/updates main",
         {"http://deb.debian.org/debian/dists/bookworm/updates/main/binary-amd64/Packages.gz"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> links;
        for (const auto& source : read_lines({c.line})) links.push_back(*source->get_link());
        EXPECT_EQ(links, c.links) << c.line;
    }
}

// The options that say how a source's Release is trusted, and the flat form
// whose suite ends in "/", which has no components.
TEST(SourceManager, ReadsTrustOptionsAndFlatLines) {
    struct Case {
        std::string line;
        std::string link;
        std::string release_link;
        std::string index_path;
        bool trusted;
        std::optional<std::string> signed_by;
    };
    const std::string debian = "http://deb.debian.org/debian/";
    const std::string main_index = "main/binary-amd64/Packages.gz";
    // A missing trusted option and trusted=no both give false. Option names and values are matched
    // without regard to case, as Trusted=YES shows, and a second bracket group is read like the
    // first. A flat line has no dists part: the suite follows the URL directly, and "./" is kept
    // as written.
    const std::vector<Case> cases = {
        {"deb http://deb.debian.org/debian bookworm main", debian + "dists/bookworm/" + main_index,
         debian + "dists/bookworm/", main_index, false, std::nullopt},
        {"deb [trusted=yes] http://deb.debian.org/debian bookworm main", debian + "dists/bookworm/" + main_index,
         debian + "dists/bookworm/", main_index, true, std::nullopt},
        {"deb [arch=amd64 trusted=no] http://deb.debian.org/debian bookworm main",
         debian + "dists/bookworm/" + main_index, debian + "dists/bookworm/", main_index, false, std::nullopt},
        {"deb [arch=amd64] [signed-by=/usr/share/keyrings/a.gpg] http://deb.debian.org/debian bookworm main",
         debian + "dists/bookworm/" + main_index, debian + "dists/bookworm/", main_index, false,
         "/usr/share/keyrings/a.gpg"},
        {"deb [ Trusted=YES ] http://example.org/flat ./", "http://example.org/flat/./Packages.gz",
         "http://example.org/flat/./", "Packages.gz", true, std::nullopt},
        {"deb http://example.org/ sub/dir/", "http://example.org/sub/dir/Packages.gz", "http://example.org/sub/dir/",
         "Packages.gz", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sources = read_lines({c.line});
        // Must stop the test on a mismatch, because front() on an empty list is undefined.
        ASSERT_EQ(sources.size(), 1u) << c.line;
        const auto& source = *sources.front();
        EXPECT_EQ(source.get_link(), c.link) << c.line;
        EXPECT_EQ(source.get_release_link(), c.release_link) << c.line;
        EXPECT_EQ(source.get_index_path(), c.index_path) << c.line;
        EXPECT_EQ(source.get_signing().trusted, c.trusted) << c.line;
        EXPECT_EQ(source.get_signing().signed_by, c.signed_by) << c.line;
    }
    // APT's name of the flat list, so the lists copy into the host's directory.
    EXPECT_EQ(read_lines({"deb http://example.org/flat ./"}).front()->get_filename(), "example.org_flat_._Packages");
}

TEST(SourceManager, SurvivesHostileListFiles) {
    TempDir dir;
    // One component of 1,048,576 characters, to show that line length has no limit at this size.
    std::string huge = "deb http://deb.debian.org/debian bookworm " + std::string(1 << 20, 'm') + "\n";
    const char raw_with_nul[] = "deb http://deb.debian.org/debian bookworm ma\0in\n";
    // sizeof counts the embedded NUL and the terminator, so subtracting 1 drops just the
    // terminator. Building the string from the bare array would stop at the first NUL and lose the
    // rest of the line.
    const std::string with_nul(raw_with_nul, sizeof raw_with_nul - 1);
    test::write_file(dir / "a.list", huge + with_nul + "deb http://deb.debian.org/debian sid main");
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto sources = manager.get_sources();
    // Three lines plus the status source. The last line has no newline and must still be read.
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0]->get_component()->size(), 1u << 20);
    // The explicit length 5 covers m, a, NUL, i and n; without it the expected value would be just
    // "ma".
    EXPECT_EQ(*sources[1]->get_component(), std::string("ma\0in", 5));
    EXPECT_EQ(sources[2]->get_release(), "sid");
}

TEST(SourceManager, MissingDirectoryIsReportedAndLeavesTheStatusSource) {
    TempDir dir;
    SourceManager manager(dir / "missing", "binary-amd64");
    // The result converts to false on failure and carries a message. The manager keeps the same
    // text for get_read_problem, so the problem can still be asked for after the result is gone.
    const auto read = manager.scan_sources();
    EXPECT_FALSE(read);
    EXPECT_NE(read.message().find(dir / "missing"), std::string::npos) << read.message();
    EXPECT_EQ(manager.get_read_problem(), read.message());
    EXPECT_EQ(names_of(manager.get_sources()), std::vector<std::string>{"<status>"});
}

TEST(SourceManager, UnreadableListStopsTheReadingButKeepsEarlierSources) {
    TempDir dir;
    test::write_file(dir / "a.list", "deb http://deb.debian.org/debian bookworm main\n");
    g_mkdir((dir / "b.list").c_str(), 0755);  // a directory named like a list is not a file: skipped
    test::write_file(dir / "c.list", "deb http://deb.debian.org/debian sid main\n");
    test::write_file(dir / "d.list", "deb http://deb.debian.org/debian trixie main\n");
    g_chmod((dir / "c.list").c_str(), 0);
    // A privileged user can read the file in spite of mode 0, so the failure under test would not
    // occur.
    if (g_access((dir / "c.list").c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights that read any file";
    SourceManager manager(dir.path(), "binary-amd64");
    const auto read = manager.scan_sources();
    EXPECT_FALSE(read);
    EXPECT_NE(read.message().find(dir / "c.list"), std::string::npos) << read.message();
    const auto sources = manager.get_sources();
    // The bookworm entry of a.list and the status source. Reading goes by name and ends at c.list,
    // so trixie from d.list is missing although that file is readable.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->get_release(), "bookworm");
}

TEST(SourceManager, PreferencesRecordsAndTheirOddities) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pins;  // "pin|priority|patterns"
    };
    // Expected pins are listed by falling priority, so the record with 990 precedes the one with
    // 500 that stands first in the text. A record needs Package, Pin and Pin-Priority, and a blank
    // line discards what was gathered so far. A comment line does not end a record, and a repeated
    // field overrides the earlier one: a=two wins over a=one. A line with two colons is ignored,
    // so "Pin: version 1:2.0" leaves its record without a pin and it is dropped. Fields that are
    // present but empty do count, giving an empty pin with priority 0.
    const std::vector<Case> cases = {
        {"two records",
         "Package: *\nPin: release a=stable\nPin-Priority: 500\n\nPackage: foo\nPin: origin x\nPin-Priority: 990\n",
         {"Origin-URL x|990|foo", "Release stable|500|*"}},
        {"last record without blank line",
         "Package: *\nPin: release a=stable\nPin-Priority: 500",
         {"Release stable|500|*"}},
        {"comment line continues the record",
         "Package: a\nPin: release a=one\n# a comment\nPin: release a=two\nPin-Priority: 1\n",
         {"Release two|1|a"}},
        {"missing field drops the record", "Package: a\nPin-Priority: 1\n\nPin: release a=x\nPin-Priority: 2\n", {}},
        {"two colons are no field", "Package: a\nPin: version 1:2.0\nPin-Priority: 1\n", {}},
        {"odd colons", ":\n::\nPackage:\nPin:\nPin-Priority:\n:::::\n", {"|0|"}},
        {"blank line clears pending values", "Package: a\nPin: release a=x\n\nPin-Priority: 5\n", {}},
        {"spaces around values",
         "  Package  :   a b  \n Pin : release a=x \nPin-Priority :  -10 \n\n",
         {"Release x|-10|a,b"}},
        {"crlf", "Package: a\r\nPin: release a=x\r\nPin-Priority: 7\r\n\r\n", {"Release x|7|a"}},
        {"explanation lines are ignored",
         "Explanation: why\nPackage: a\nPin: release a=x\nPin-Priority: 3\n",
         {"Release x|3|a"}},
        {"text without colon",
         "this is not a field\nPackage: a\nPin: release a=x\nPin-Priority: 3\n",
         {"Release x|3|a"}},
    };
    for (const auto& c : cases) {
        // A new directory per case keeps the preferences of one case out of the next.
        TempDir dir;
        test::write_file(dir / "preferences", c.text);
        SourceManager manager(dir.path(), "binary-amd64");
        EXPECT_TRUE(manager.scan_sources());
        std::vector<std::string> pins;
        for (const auto& constraint : manager.get_constraints())
            pins.push_back(constraint->get_pin() + "|" + std::to_string(constraint->get_priority()) + "|" +
                           join(constraint->get_packages(), ","));
        EXPECT_EQ(pins, c.pins) << c.name;
    }
}

TEST(SourceManager, ReadsOnlyPreferencesAndPrefFiles) {
    TempDir dir;
    const std::string record = "Package: *\nPin: release a=x\nPin-Priority: ";
    test::write_file(dir / "preferences", record + "1\n");
    test::write_file(dir / "b.pref", record + "2\n");
    test::write_file(dir / "a.pref", record + "2\n");
    test::write_file(dir / "c.pref.bak", record + "4\n");
    test::write_file(dir / "preferences.orig", record + "5\n");
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    std::vector<int> priorities;
    for (const auto& constraint : manager.get_constraints()) priorities.push_back(constraint->get_priority());
    // Had c.pref.bak or preferences.orig been read, their 4 and 5 would stand at the front. The 1
    // from the plain preferences file comes last because the order follows priority.
    EXPECT_EQ(priorities, (std::vector<int>{2, 2, 1}));
}

TEST(SourceManager, CreatesPpaListsExactlyOnce) {
    TempDir dir;
    test::copy_fixture("sources-pinned", dir.path());
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());

    EXPECT_TRUE(manager.check_ppa_exists("ppa:mozillateam/ppa"));
    EXPECT_TRUE(manager.check_ppa_exists("ppa:deadsnakes/ppa"));
    // Owner and archive name must match in full: neither a shortened archive name nor the owner
    // alone is enough.
    EXPECT_FALSE(manager.check_ppa_exists("ppa:mozillateam/pp"));
    EXPECT_FALSE(manager.check_ppa_exists("ppa:mozillateam"));
    EXPECT_EQ(manager.get_sources_from_ppa("ppa:mozillateam/ppa").size(), 1u);
    EXPECT_TRUE(manager.get_sources_from_ppa("ppa:nobody/ppa").empty());

    // Known already: nothing written.
    EXPECT_FALSE(manager.create_ppa_source_list("ppa:deadsnakes/ppa", "x", "noble"));
    EXPECT_FALSE(file_exists(dir / "deadsnakes-ppa-noble.list"));

    const std::string entry = "deb https://ppa.launchpadcontent.net/git-core/ppa/ubuntu jammy main";
    EXPECT_TRUE(manager.create_ppa_source_list("ppa:git-core/ppa", entry, "jammy"));
    // The entry is written exactly as given, with no newline added.
    EXPECT_EQ(test::read_file(dir / "git-core-ppa-jammy.list"), entry);

    // The file exists now, though the manager has not rescanned.
    const auto again = manager.create_ppa_source_list("ppa:git-core/ppa", "other", "jammy");
    EXPECT_FALSE(again);
    EXPECT_EQ(again.message(), "Could not create file " + (dir / "git-core-ppa-jammy.list") + ": File exists");
    // The failed second call must leave the first content in place and not write "other" over it.
    EXPECT_EQ(test::read_file(dir / "git-core-ppa-jammy.list"), entry);

    // An empty release leaves out the suffix, so this is a different file from the one above. The
    // PPA is not yet known to the manager, since no scan has run since it was written, and so the
    // call is not turned down.
    EXPECT_TRUE(manager.create_ppa_source_list("ppa:git-core/ppa", entry, ""));
    EXPECT_TRUE(file_exists(dir / "git-core-ppa.list"));
    // A release containing slashes would lead out of the directory, so creation fails.
    EXPECT_FALSE(manager.create_ppa_source_list("ppa:x/y", entry, "../../escape"));
    // Length 9 keeps the NUL and the z behind it in the string. A C file function would end the
    // name at the NUL, so such a PPA name is refused.
    EXPECT_FALSE(manager.create_ppa_source_list(std::string("ppa:x/y\0z", 9), entry, "jammy"));

    EXPECT_TRUE(manager.scan_sources());
    EXPECT_TRUE(manager.check_ppa_exists("ppa:git-core/ppa"));
    // Only the new lists and the fixture's files are in the directory: no temporary leftovers.
    GDir* listing = g_dir_open(dir.path().c_str(), 0, nullptr);
    ASSERT_NE(listing, nullptr);
    int entries = 0;
    // g_dir_read_name leaves out "." and "..", so a name starting with a dot here is a real hidden
    // file. The returned string belongs to the GDir and must not be freed.
    while (const gchar* name = g_dir_read_name(listing)) {
        EXPECT_FALSE(starts_with(name, ".")) << name;
        ++entries;
    }
    g_dir_close(listing);
    // Two created lists and five fixture files. Adding a file to the fixture changes this number.
    EXPECT_EQ(entries, 7);
}

TEST(SourceManager, PpaListFileNames) {
    EXPECT_EQ(SourceManager::ppa_list_filename("ppa:owner/archive", "bionic"), "owner-archive-bionic.list");
    EXPECT_EQ(SourceManager::ppa_list_filename("ppa:owner/archive", ""), "owner-archive.list");
    // The ppa: prefix is removed and each slash becomes a dash, so a/../../b turns into the single
    // name component a-..-..-b.
    EXPECT_EQ(SourceManager::ppa_list_filename("ppa:a/../../b", "x"), "a-..-..-b-x.list");
    // Slashes in the release are not replaced as those in the PPA name are; the result is then
    // empty and converts to false.
    EXPECT_FALSE(SourceManager::ppa_list_filename("ppa:owner/archive", "jammy/updates"));
}

// APT itself tells where it would store each index: `apt-get --print-uris
// update` prints every link with its list-file name and fetches nothing.
TEST(SourceManager, ListFileNamesMatchAptGet) {
    const auto apt_get = Which::which("apt-get");
    if (!apt_get) GTEST_SKIP() << "apt-get is not installed";
    TempDir dir;
    // Private directories keep apt-get away from the host's own configuration, lists and cache.
    const std::string etc = dir / "etc", state = dir / "state", cache = dir / "cache";
    g_mkdir_with_parents((etc + "/sources.list.d").c_str(), 0755);
    g_mkdir_with_parents((state + "/lists/partial").c_str(), 0755);
    g_mkdir_with_parents((cache + "/archives/partial").c_str(), 0755);
    // The entries use characters that matter for the name: underscores, a tilde, a login with a
    // port, and .gz in the middle of a path. They give seven indexes, since the line with main and
    // contrib counts twice.
    test::write_file(etc + "/sources.list",
                     "deb https://ppa.launchpadcontent.net/some_user/ppa~x/ubuntu jammy main\n"
                     "deb http://ppa.launchpad.net/owner/archive/ubuntu jammy main\n"
                     "deb http://user:pw@example.org:8080/deb_ian/ bookworm main contrib\n"
                     "deb [arch=amd64] http://ftp.de.debian.org/debian/ bookworm main\n"
                     "deb http://example.org/a.gz/debian bookworm main\n"
                     "deb https://packages.example.com/apt stable main\n");
    // The architecture is fixed to amd64 to agree with the binary-amd64 given to the manager,
    // whatever the host is. Locking is switched off for this run.
    std::vector<std::string> argv = {*apt_get,
                                     "-o",
                                     "Dir::Etc=" + etc,
                                     "-o",
                                     "Dir::State=" + state,
                                     "-o",
                                     "Dir::Cache=" + cache,
                                     "-o",
                                     "Debug::NoLocking=1",
                                     "-o",
                                     "APT::Architecture=amd64",
                                     "-o",
                                     "APT::Architectures=amd64",
                                     "--print-uris",
                                     "update"};
    // g_spawn_sync takes an array of char pointers ended by a null. The pointers lead into the
    // strings of argv, so argv must not be changed or destroyed before the call returns.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                             &status, nullptr));
    // Copied first, because the buffer was allocated by GLib and is released with g_free on the
    // next line.
    const std::string output = out ? out : "";
    g_free(out);

    std::set<std::string> apt_names;
    for (const auto& line : split(output, "\n")) {
        const auto fields = split(line, " ");
        // The second field is the list-file name. The suffix test leaves out lines for other
        // files, such as Release files.
        if (fields.size() >= 2 && ends_with(fields[1], "_Packages")) apt_names.insert(fields[1]);
    }
    // Without any names from apt-get the comparison below would have nothing to compare with, so
    // the output is shown instead.
    ASSERT_FALSE(apt_names.empty()) << output;

    SourceManager manager(etc, "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto sources = manager.get_sources();
    // Seven indexes from the six lines, plus the status source.
    ASSERT_EQ(sources.size(), 8u);
    for (const auto& source : sources) {
        // The status source has no link and is not something apt-get would download, so it cannot
        // appear in the output.
        if (!source->get_link()) continue;
        EXPECT_TRUE(apt_names.count(*source->get_filename())) << *source->get_filename() << "\n" << output;
    }
}
