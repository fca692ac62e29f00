// The /cmd/repository/... commands against the real server state over a
// scanned fixture repository: templates byte for byte, escaping, paging,
// searching, marking and the dependency answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/packages/package-query.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using nlohmann::json;
using vexo::test::CommandTest;
using vexo::test::Parameters;

namespace {

// Collects the name member of each item in the order of the answer, so tests can check order as
// well as content. An empty list gives an empty vector; at() throws on an item without a name,
// which fails the test instead of shortening the result.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item.at("name").get<std::string>());
    return names;
}

using Names = std::vector<std::string>;

}  // namespace

class RepositoryCommands : public CommandTest {
protected:
    // GoogleTest calls just the most derived SetUp, so the base version has to be called here, and
    // first, because opening the repository works on the server state of the base fixture.
    void SetUp() override {
        CommandTest::SetUp();
        open_fixture_repository();
    }
};

TEST_F(RepositoryCommands, EveryAnswerIsPlainTextForAnyOrigin) {
    // get-next gets no type and get-section-packages no section. Their bodies are then blank or
    // empty, as later tests show, but status, content type and origin header must still be the
    // same.
    for (const char* path : {"/cmd/repository/get-main-lists", "/cmd/repository/get-available-packages",
                             "/cmd/repository/get-next", "/cmd/repository/get-section-packages"}) {
        const auto answer = call(path);
        EXPECT_EQ(answer.status, 200u) << path;
        EXPECT_EQ(answer.content_type, "text/plain") << path;
        EXPECT_EQ(answer.allow_origin, "*") << path;
    }
}

TEST_F(RepositoryCommands, MainListsCountTheMapsAndTheMarks) {
    // Both names are on the available list and neither is installed; they account for the count of
    // 2 in the marked-to-download entry below.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "apt;aptitude"}});
    // The text is compared raw, because spacing is part of the template: the objects are joined by
    // a bare comma, and the closing bracket follows the last brace without a space. The available
    // count of 10 leaves out localonly, which is among the 4 installed packages but in no
    // repository list.
    EXPECT_EQ(body("/cmd/repository/get-main-lists"),
              "[ { \"name\" : \"available\" , \"description\" : \"Available\" , \"count\" : 10 },"
              "{ \"name\" : \"installed\" , \"description\" : \"Installed\" , \"count\" : 4 },"
              "{ \"name\" : \"upgradable\" , \"description\" : \"Upgradable\" , \"count\" : 1 },"
              "{ \"name\" : \"downloaded\" , \"description\" : \"Downloaded\" , \"count\" : 0 },"
              "{ \"name\" : \"marked-to-download\" , \"description\" : \"Marked for Download\" , \"count\" : 2 },"
              "{ \"name\" : \"marked-to-install\" , \"description\" : \"Marked for Installation\" , \"count\" : 0 }]");
}

TEST_F(RepositoryCommands, PackageObjectsFollowTheTemplateAndTheStatusTexts) {
    // The three names cover three statuses, Upgradable, Installed and Available. They are not in
    // alphabetical order, so the answer also shows that the order of the request is kept.
    const std::string first = body("/cmd/repository/find-package", {{"package", "adduser;bash;apt"}});
    EXPECT_EQ(first,
              "[  { \"name\" : \"adduser\", \"version\" : \"3.134\", \"description\" : \"add and remove users and "
              "groups\", \"status\" : \"Upgradable\", \"section\" : \"admin\", \"size\" : \"200 bytes\", \"marked\" "
              ": false } , { \"name\" : \"bash\", \"version\" : \"5.2.15-2\", \"description\" : \"GNU Bourne Again "
              "SHell\", \"status\" : \"Installed\", \"section\" : \"shells\", \"size\" : \"" +
                  SizeConverter::convert("1500000") +
                  "\", \"marked\" : false } , { \"name\" : \"apt\", \"version\" : \"2.6.1\", \"description\" : "
                  "\"commandline package manager\", \"status\" : \"Available\", \"section\" : \"admin\", \"size\" "
                  ": \"" +
                  SizeConverter::convert("1000") + "\", \"marked\" : false } ]");
    // Equal bytes prove the template, not that it is valid JSON, so the same text is parsed as
    // well.
    EXPECT_TRUE(vexo::test::parses(first));
}

TEST_F(RepositoryCommands, TextValuesAreEscapedAndComeBackIntact) {
    // In the C++ literal the name is quoted"name\x, with one quote and one backslash. In the
    // answer each of them has a backslash in front, which the raw search checks before the parser
    // undoes the escaping.
    const std::string answer = body("/cmd/repository/find-package", {{"package", "quoted\"name\\x"}});
    EXPECT_NE(answer.find("\"name\" : \"quoted\\\"name\\\\x\""), std::string::npos) << answer;
    // Parsing is asserted first because json::parse throws on bad text, and the failure would then
    // not show the answer.
    ASSERT_TRUE(vexo::test::parses(answer)) << answer;
    const json item = json::parse(answer).at(0);
    EXPECT_EQ(item["name"], "quoted\"name\\x");
    EXPECT_EQ(item["version"], "1:2.0\"b\\c");
    EXPECT_EQ(item["section"], "sec\"t\\n");
    EXPECT_EQ(item["description"], "say \"hi\" \\ back\ttab end");

    // A long description's lines survive the details' answer; the lists carry its first line.
    const std::string rest = "line \"two\"\t\\ end\r\x01\nthree";
    // The description is split at its first newline: "line one" goes to the lists and everything
    // after it to the details. The second newline, the tab, the carriage return and the 0x01 byte
    // belong to the rest and must come back unchanged.
    available("apt")->set_description("line one\n" + rest);
    const json apt = parsed("/cmd/repository/find-package", {{"package", "apt"}});
    EXPECT_EQ(apt.at(0)["description"], "line one");
    EXPECT_EQ(parsed("/cmd/repository/get-package-details", {{"package", "apt"}})["package"]["long_description"], rest);
}

TEST_F(RepositoryCommands, AbsentFieldsAreEmptyTexts) {
    // A package without a section or size still has both members, so a reader need not test for
    // them. The expected size text comes from the converter's own answer for a missing value.
    const json item = parsed("/cmd/repository/find-package", {{"package", "nosection"}}).at(0);
    EXPECT_EQ(item["section"], "");
    EXPECT_EQ(item["size"], SizeConverter::convert(std::nullopt));
}

TEST_F(RepositoryCommands, MarkFlagsFollowTheStatus) {
    // libapt is treated as downloaded here; the flag then follows the install list.
    available("libapt")->set_status(PackageStatusType::DOWNLOADED);
    // All three names go on the download list, bash and libapt too. The flags checked below
    // therefore differ because of each package's status, not because a name was left unmarked.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "apt;bash;libapt"}});
    // Asks the server again at each call, because the flags have to be read once before and once
    // after the install mark. The ten packages fit on one page, so no paging is needed.
    auto flags = [&] {
        std::map<std::string, bool> marked;
        for (const auto& item : parsed("/cmd/repository/get-available-packages")) {
            marked[item["name"].get<std::string>()] = item["marked"].get<bool>();
        }
        return marked;
    };
    auto marked = flags();
    EXPECT_TRUE(marked["apt"]);
    EXPECT_FALSE(marked["bash"]) << "an installed package is never shown as marked";
    EXPECT_FALSE(marked["libapt"]) << "a downloaded package is marked only for installation";
    EXPECT_FALSE(marked["aptitude"]);
    // For a downloaded package the install list decides, so this mark turns the flag of libapt on
    // while its earlier download mark had no effect on it.
    call("/cmd/repository/mark-package", {{"type", "to-install"}, {"package", "libapt"}});
    EXPECT_TRUE(flags()["libapt"]);
}

TEST_F(RepositoryCommands, NextAndPreviousTakeTheirTypeAndCount) {
    parsed("/cmd/repository/get-available-packages");
    // A missing type gives a single space, which is not JSON, so the raw body is compared. A type
    // that is given but not known gives an empty list instead; "Main" counts as unknown because
    // the comparison is case-sensitive.
    EXPECT_EQ(body("/cmd/repository/get-next"), " ");
    EXPECT_EQ(body("/cmd/repository/get-previous"), " ");
    EXPECT_EQ(body("/cmd/repository/get-next", {{"type", "other"}}), "[ ]");
    EXPECT_EQ(body("/cmd/repository/get-previous", {{"type", "Main"}}), "[ ]");

    struct Case {
        const char* count;
        Names expected;
    };
    // A count of n returns up to n + 1 packages and moves the cursor past them, so the rows build
    // on each other. " +1" is read as 1 and "abc" as 0, which still returns one package. Negative
    // counts return nothing and leave the cursor where it is. The huge count returns the four
    // packages that remain, and after 1 + 2 + 2 + 1 + 4 = 10 packages the last row finds the list
    // used up.
    const Case cases[] = {
        {"0", {"adduser"}},
        {"1", {"apt", "apt-utils"}},
        {" +1", {"aptitude", "bash"}},
        {"abc", {"libapt"}},
        {"-5", {}},
        {"-2", {}},
        {"99999999999", {"libncurses", "libtinfo", "nosection", "quoted\"name\\x"}},
        {"-1", {}},
    };
    for (const auto& c : cases) {
        // Each case starts again at the top of the main list.
        server_system->get_package_query()->set_index(0);
        // Replays the rows before this one to bring the cursor where the row expects it. For "abc"
        // the rows "0", "1" and " +1" move it by 1 + 2 + 2 = 5, and index 5 is libapt.
        for (const auto& before : cases) {
            // Both loops refer to elements of the same array, so equal addresses mean the same
            // row.
            if (&before == &c) break;
            parsed("/cmd/repository/get-next", {{"type", "main"}, {"count", before.count}});
        }
        EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "main"}, {"count", c.count}})), c.expected)
            << "count " << c.count;
    }
    server_system->get_package_query()->set_index(0);
    // By the n + 1 rule a count of 10 asks for up to 11 packages, so the whole list of 10 comes
    // back.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "main"}})).size(), 10u) << "a missing count is 10";
    // Index 3 is aptitude. Going back starts with the package at the cursor itself, so a count of
    // 1 gives indexes 3 and 2 and leaves the cursor at 1.
    server_system->get_package_query()->set_index(3);
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-previous", {{"type", "main"}, {"count", "1"}})),
              (Names{"aptitude", "apt-utils"}));
    // Up to six packages are asked for, but the walk stops at the top of the list after indexes 1
    // and 0.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-previous", {{"type", "main"}, {"count", "5"}})),
              (Names{"apt", "adduser"}));
}

TEST_F(RepositoryCommands, FindPackageLooksUpEachNameInOrder) {
    struct Case {
        const char* package;
        Names expected;
    };
    // Names are split at semicolons and matched whole, so "apt-" finds nothing although apt-utils
    // begins with it. Unknown and empty names are dropped without an error here, while
    // mark-package refuses them.
    const Case cases[] = {
        {"apt;nosuch;bash", {"apt", "bash"}},
        {"bash;apt", {"bash", "apt"}},
        {"apt-", {}},
        {";;", {}},
        {"nosuch", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_of(parsed("/cmd/repository/find-package", {{"package", c.package}})), c.expected) << c.package;
    }
    // No match and no parameter both give the empty list in its exact text, with one space between
    // the brackets.
    EXPECT_EQ(body("/cmd/repository/find-package", {{"package", "nosuch"}}), "[ ]");
    EXPECT_EQ(body("/cmd/repository/find-package"), "[ ]");
}

TEST_F(RepositoryCommands, FindStartsWithMovesTheCurrentCursor) {
    // Lists the available packages first, so that the search and the paging after it work on a
    // current query whose contents are known.
    parsed("/cmd/repository/get-available-packages");
    EXPECT_EQ(names_of(parsed("/cmd/repository/find-package-starts-with", {{"package", "apt"}})),
              (Names{"apt", "apt-utils", "aptitude"}));
    // The matches are indexes 1 to 3 of the full list and the cursor ends behind them at 4. The
    // next package is bash, which does not match the prefix: the search moves the cursor and does
    // not narrow the query.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "0"}})), (Names{"bash"}));

    // The cursor stood at 5 after bash was returned, so getting adduser next shows that a failed
    // search moves it back to the top.
    EXPECT_EQ(body("/cmd/repository/find-package-starts-with", {{"package", "zzz"}}), "[ ]");
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "0"}})), (Names{"adduser"}))
        << "no match leaves the cursor at 0";
}

TEST_F(RepositoryCommands, ListCommandsReplaceTheCurrentQuery) {
    // localonly is installed but offered by no repository, so it appears here and not among the
    // available packages.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-installed-packages")),
              (Names{"adduser", "bash", "libtinfo", "localonly"}));
    EXPECT_EQ(server_system->get_current_query()->get_query_type(), PackageQueryType::SOME);
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-upgradable-packages")), (Names{"adduser"}));
    EXPECT_EQ(body("/cmd/repository/get-downloaded-packages"), "[ ]");
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-section-packages", {{"section", "admin"}})),
              (Names{"adduser", "apt", "apt-utils", "aptitude"}));
    // The section's four packages were all on the first page, so its query, which is now the
    // current one, has nothing left to return.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}})), Names{});

    parsed("/cmd/repository/get-available-packages");
    EXPECT_EQ(server_system->get_current_query(), server_system->get_package_query())
        << "the main query is the current one";
    // The browser's own type and count are replaced.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-available-packages", {{"type", "main"}, {"count", "0"}})).size(),
              10u);
}

TEST_F(RepositoryCommands, SectionsAnswerTheConfiguredKeywords) {
    // The expected values come from the server's own section map and configuration, so the test
    // does not depend on how many sections are configured.
    const auto sections = server_system->get_vexo()->get_repository_manager()->get_section_map();
    const auto configuration = server_system->get_vexo()->get_base_manager()->get_section_configuration_file();
    const json answer = parsed("/cmd/repository/get-sections");
    // This has to stop the test on a mismatch: the loop indexes the answer by position, and
    // reading a const json array past its end is undefined.
    ASSERT_EQ(answer.size(), sections->size());
    size_t i = 0;
    // The answer must list the sections in the order of the map, so one index follows both. A
    // keyword without a configured description gives an empty text.
    for (const auto& [keyword, packages] : *sections) {
        EXPECT_EQ(answer[i]["name"], keyword);
        EXPECT_EQ(answer[i]["description"], configuration->get_value(keyword).value_or(""));
        EXPECT_EQ(answer[i]["count"], packages.size());
        ++i;
    }
    const std::string text = body("/cmd/repository/get-sections");
    EXPECT_EQ(text.substr(0, 2), "[ ");
    // The raw text is searched here, so the description has to be escaped in the same way as in
    // the answer. The 4 stands for adduser, apt, apt-utils and aptitude.
    EXPECT_NE(text.find("{ \"name\" : \"admin\" , \"description\" : \"" +
                        json_escape(configuration->get_value("admin").value_or("")) + "\" , \"count\" : 4 }"),
              std::string::npos)
        << text;

    // An unknown or missing section gives an empty body, not an empty list, so it is read with
    // body(); an empty text would not parse as JSON.
    EXPECT_EQ(body("/cmd/repository/get-section-packages", {{"section", "not-configured"}}), "");
    EXPECT_EQ(body("/cmd/repository/get-section-packages"), "");
}

TEST_F(RepositoryCommands, MarkedPackagesInMarkingOrderOrAsAPagedQuery) {
    EXPECT_EQ(body("/cmd/repository/get-marked-packages"), "");
    // The names are marked out of alphabetical order on purpose, so that marking order and name
    // order can be told apart below.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "libtinfo;aptitude;apt"}});
    // A count of -1 returns the whole mark list in the order of marking. With other counts, or
    // none, the marks become a query sorted by name.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-1"}})),
              (Names{"libtinfo", "aptitude", "apt"}));
    // A count of 1 gives a page of two packages from the sorted query. That query becomes the
    // current one, so get-next then continues with libtinfo.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "1"}})),
              (Names{"apt", "aptitude"}));
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "5"}})), (Names{"libtinfo"}));
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-marked-packages", {{"type", "to-download"}})),
              (Names{"apt", "aptitude", "libtinfo"}));
    // A known type without marks and an unknown type both give the empty list; leaving the type
    // out gives an empty body, as at the start of this test.
    EXPECT_EQ(body("/cmd/repository/get-marked-packages", {{"type", "to-install"}}), "[ ]");
    EXPECT_EQ(body("/cmd/repository/get-marked-packages", {{"type", "other"}}), "[ ]");
}

TEST_F(RepositoryCommands, MarkAndUnmark) {
    // These short answers have no space before the comma, while the refusal that names unknown
    // packages has one. The comparison is exact, so the two forms must not be merged.
    const std::string yes = " { \"success\" : \"true\", \"message\" : \"\" } ";
    const std::string no = " { \"success\" : \"false\", \"message\" : \"\" } ";
    // One request, its exact answer, and both mark lists as they must stand afterwards, in marking
    // order.
    struct Case {
        const char* path;
        vexo::test::Parameters parameters;
        std::string answer;
        Names to_download;
        Names to_install;
    };
    // The marks carry over from row to row, so the rows cannot be reordered or removed singly. One
    // unknown name refuses the whole request: "apt;bash;nosuch" marks nothing. Marking apt twice
    // keeps one entry, and all-downloaded succeeds without adding any, as nothing is downloaded
    // here. Unmarking takes its parameter as one name, so "apt;bash" matches no mark and both
    // stay. Unmarking a name that is not marked still answers success.
    const Case cases[] = {
        {"mark-package", {}, no, {}, {}},
        {"mark-package", {{"type", "to-download"}}, no, {}, {}},
        {"mark-package", {{"type", "sideways"}, {"package", "apt"}}, no, {}, {}},
        {"mark-package",
         {{"type", "to-download"}, {"package", "apt;bash;nosuch"}},
         " { \"success\" : \"false\" , \"message\" : \"Unknown package: nosuch\" , \"unknown\" : [ \"nosuch\" ] } ",
         {},
         {}},
        {"mark-package", {{"type", "to-download"}, {"package", "apt;bash"}}, yes, {"apt", "bash"}, {}},
        {"mark-package", {{"type", "to-download"}, {"package", "apt"}}, yes, {"apt", "bash"}, {}},
        {"mark-package", {{"type", "all-upgradable"}}, yes, {"apt", "bash", "adduser"}, {}},
        {"mark-package", {{"type", "all-downloaded"}}, yes, {"apt", "bash", "adduser"}, {}},
        {"mark-package", {{"type", "to-install"}, {"package", "libapt"}}, yes, {"apt", "bash", "adduser"}, {"libapt"}},
        {"unmark-package",
         {{"type", "to-download"}, {"package", "apt;bash"}},
         yes,
         {"apt", "bash", "adduser"},
         {"libapt"}},
        {"unmark-package", {{"type", "to-download"}, {"package", "bash"}}, yes, {"apt", "adduser"}, {"libapt"}},
        {"unmark-package", {{"type", "to-download"}, {"package", "nosuch"}}, yes, {"apt", "adduser"}, {"libapt"}},
        {"unmark-package", {{"type", "to-download"}}, no, {"apt", "adduser"}, {"libapt"}},
        {"unmark-package", {}, no, {"apt", "adduser"}, {"libapt"}},
        {"unmark-package", {{"type", "all-to-install"}}, yes, {"apt", "adduser"}, {}},
        {"unmark-package", {{"type", "all-to-download"}}, yes, {}, {}},
    };
    // Both lists are compared after each request, so a command that also changed the other list
    // would be noticed.
    for (const auto& c : cases) {
        EXPECT_EQ(body(std::string("/cmd/repository/") + c.path, c.parameters), c.answer) << c.path;
        EXPECT_EQ(server_system->get_marked_to_download_packages(), c.to_download) << c.path;
        EXPECT_EQ(server_system->get_marked_to_install_packages(), c.to_install) << c.path;
    }
}

TEST_F(RepositoryCommands, ScanAnswersAndRefusesWhileOneRuns) {
    const std::string started = " { \"success\" : \"true\" , \"message\" : \"Scan repository thread started\" } ";
    // Counted before the request, so that a scan finished earlier, such as while the fixture was
    // set up, does not satisfy the wait below.
    const size_t done = events.count("repository-scan-done");
    EXPECT_EQ(body("/cmd/repository/scan-repositories"), started);
    ASSERT_TRUE(events.wait_for("repository-scan-done", done + 1));
    // The event alone is not enough to go on. While the flag is still set the next scan request
    // would be refused, so the test waits for it to clear.
    ASSERT_TRUE(wait_for_flag("repository_scanning", false));
    EXPECT_EQ(body("/cmd/repository/scan-repositories", {{"mode", "status-file-only"}}), started);
    ASSERT_TRUE(events.wait_for("repository-scan-done", done + 2));
    ASSERT_TRUE(wait_for_flag("repository_scanning", false));
    // After the scan that reads just the status file, the ten available packages must still be
    // there.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-available-packages")).size(), 10u);

    const size_t scans = events.count("repository-scan-started");
    // Setting the flag by hand makes the server believe that a scan is running. This avoids a race
    // with a real scan, which could finish before the requests arrive.
    server_system->change_system_status("repository_scanning", true);
    for (const char* mode : {"", "status-file-only"}) {
        EXPECT_EQ(body("/cmd/repository/scan-repositories", {{"mode", mode}}),
                  " { \"success\" : \"false\" , \"message\" : \"Ongoing Repository Scan\" } ");
    }
    // A scan thread started by mistake would report itself a little later, so the test gives it a
    // limited time to appear; the wait is expected to run out.
    EXPECT_FALSE(events.wait_for("repository-scan-started", scans + 1, 300)) << "nothing was started";
    // No scan thread exists that would clear the flag, so the test puts it back itself.
    server_system->change_system_status("repository_scanning", false);
}

TEST_F(RepositoryCommands, EmptyDependencyAndCleanupAnswers) {
    // With nothing marked for installation the answer keeps all its members: both lists hold two
    // spaces, and the three sizes are "0 bytes".
    EXPECT_EQ(body("/cmd/repository/get-package-dependencies", {{"type", "all-marked-to-install"}}),
              " { \"satisfied\" : [  ] , \"unsatisfied\" : [  ] , \"satisfied_size\" : \"0 bytes\", "
              "\"unsatisfied_size\" : \"0 bytes\", \"overall_size\" : \"0 bytes\" }");
    // Without a type and a package there is nothing to resolve, and the answer says so in its
    // message.
    EXPECT_EQ(parsed("/cmd/repository/get-package-dependencies")["message"], "No package name given");
    EXPECT_EQ(body("/cmd/repository/get-satisfied-downloaded-packages"), " [   ] ");
    EXPECT_EQ(body("/cmd/repository/get-cleanup-packages"), " { \"cleanup\" : [], \"cleanup_size\" : \"0 bytes\" } ");
}

class RepositoryCommandsWithDownloads : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Opened this way, the fixture also has downloaded files: libapt gets the status
        // Downloaded, and a file of the already installed bash is there to be cleaned up.
        open_fixture_repository(true);
    }
};

TEST_F(RepositoryCommandsWithDownloads, DependenciesSplitIntoDownloadedAndMissing) {
    // The closure of apt holds apt itself, adduser and libapt. libapt is downloaded and counts as
    // satisfied with 1000000 bytes; adduser and apt are missing with 200 + 1000 = 1200, which
    // makes 1001200 overall. adduser is listed although it is installed, because it can be
    // upgraded. These objects have no marked member.
    const std::string expected =
        " { \"satisfied\" : [  { \"name\" : \"libapt\", \"version\" : \"2.6.1\", \"description\" : \"package "
        "management runtime library\", \"status\" : \"Downloaded\", \"section\" : \"libs\", \"size\" : \"" +
        SizeConverter::convert("1000000") +
        "\" }  ] , \"unsatisfied\" : [  { \"name\" : \"adduser\", \"version\" : \"3.134\", \"description\" : \"add "
        "and remove users and groups\", \"status\" : \"Upgradable\", \"section\" : \"admin\", \"size\" : \"200 "
        "bytes\" } , { \"name\" : \"apt\", \"version\" : \"2.6.1\", \"description\" : \"commandline package "
        "manager\", \"status\" : \"Available\", \"section\" : \"admin\", \"size\" : \"" +
        SizeConverter::convert("1000") + "\" }  ] , \"satisfied_size\" : \"" + SizeConverter::convert("1000000") +
        "\", \"unsatisfied_size\" : \"" + SizeConverter::convert("1200") + "\", \"overall_size\" : \"" +
        SizeConverter::convert("1001200") + "\" }";
    EXPECT_EQ(body("/cmd/repository/get-package-dependencies", {{"package", "apt"}}), expected);
    // Naming apt twice changes neither the lists nor the sizes. The unknown name adds its members
    // at the end, so the expected text is the earlier answer without its last two characters, "
    // }", followed by the additions.
    EXPECT_EQ(
        body("/cmd/repository/get-package-dependencies", {{"package", "apt;apt;nosuch"}}),
        expected.substr(0, expected.size() - 2) +
            ", \"success\" : \"false\" , \"message\" : \"Unknown package: nosuch\" , \"unknown\" : [ \"nosuch\" ] }");

    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "aptitude"}});
    // Here the closure starts from the marks instead of from named packages. Marking aptitude also
    // brings in apt, and with it adduser and libapt.
    const json deep = parsed("/cmd/repository/get-package-dependencies", {{"type", "all-marked-to-download"}});
    EXPECT_EQ(names_of(deep["unsatisfied"]), (Names{"adduser", "apt", "aptitude", "libncurses"}));
    EXPECT_EQ(names_of(deep["satisfied"]), (Names{"libapt"}));
    // adduser and apt make 1200 bytes as before, so aptitude and libncurses add the other 2600000.
    EXPECT_EQ(deep["unsatisfied_size"], SizeConverter::convert("2601200"));
}

TEST_F(RepositoryCommandsWithDownloads, SatisfiedDownloadsAndCleanup) {
    // libapt needs nothing, so it can be installed as it is.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-satisfied-downloaded-packages")), (Names{"libapt"}));
    // A filled list opens with the same three spaces as the empty one, which reads " [   ] ".
    EXPECT_EQ(body("/cmd/repository/get-satisfied-downloaded-packages").substr(0, 5), " [   ");
    // bash has a downloaded file too, but its status is Installed, so it is missing from this list
    // and turns up in the cleanup answer.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-downloaded-packages")), (Names{"libapt"}));
    // The file of the installed bash is not needed any more.
    EXPECT_EQ(body("/cmd/repository/get-cleanup-packages"),
              " { \"cleanup\" : [ { \"name\" : \"bash\", \"version\" : \"5.2.15-2\", \"description\" : \"GNU Bourne "
              "Again SHell\", \"status\" : \"Installed\", \"section\" : \"shells\", \"size\" : \"" +
                  SizeConverter::convert("1500000") + "\" } ], \"cleanup_size\" : \"" +
                  SizeConverter::convert("1500000") + "\" } ");
    // Downloaded packages are marked for installation, not for download. bash stays out because it
    // is installed.
    call("/cmd/repository/mark-package", {{"type", "all-downloaded"}});
    EXPECT_EQ(server_system->get_marked_to_install_packages(), (Names{"libapt"}));
}

// libapt, which apt needs and whose file is downloaded, asks for a libtinfo
// newer than any repository offers.
class UnmetRequirementCommands : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        const std::string fixture = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/cmd-repository";
        std::string index = vexo::test::read_file(fixture + "/Packages");
        // The head of the libapt entry serves both as the text to find and as the place behind
        // which the new field goes.
        const std::string libapt = "Package: libapt\nVersion: 2.6.1\nArchitecture: all\n";
        // If the fixture's index changes and this head is no longer found, replace() would throw
        // on the position. The assertion fails with a clear message instead, and GoogleTest then
        // skips the test body.
        ASSERT_NE(index.find(libapt), std::string::npos);
        // Puts the head back with a Depends field after it. Both alternatives must fail: the only
        // libtinfo on offer is too old, and no package named libtinfo7 exists.
        index.replace(index.find(libapt), libapt.size(), libapt + "Depends: libtinfo (>= 7.0) | libtinfo7\n");
        // Two packages that both must come and conflict.
        index +=
            "\nPackage: both-sides\nVersion: 1\nArchitecture: all\nDepends: side-a, side-b\n\n"
            "Package: side-a\nVersion: 1\nArchitecture: all\nConflicts: side-b\n\n"
            "Package: side-b\nVersion: 1\nArchitecture: all\n\n";
        open_repository(index, vexo::test::read_file(fixture + "/status"), fixture + "/packages");
    }
};

TEST_F(UnmetRequirementCommands, NamedPackagesOrTheMarkedSet) {
    // The entry names the package that carries the requirement, not the one asked for. Asking for
    // apt therefore gives the same answer as asking for libapt, which apt needs.
    const std::string libapt_unmet =
        " { \"unmet_requirements\" : [ { \"package\" : \"libapt\" , \"field\" : \"Depends\" , \"dependency\" : "
        "\"libtinfo (>= 7.0) | libtinfo7\" } ] , \"unknown_packages\" : [  ] } ";
    EXPECT_EQ(body("/cmd/repository/get-unmet-requirements", {{"packages", "apt"}}), libapt_unmet);
    EXPECT_EQ(body("/cmd/repository/get-unmet-requirements", {{"packages", "libapt"}}), libapt_unmet);
    // Each requirement once; names no repository offers are listed apart.
    const json mixed = parsed("/cmd/repository/get-unmet-requirements", {{"packages", " apt,,nosuch , libapt,nosuch"}});
    // This parameter is split at commas, not at semicolons. Blanks around a name are dropped and
    // so is the empty piece in ",,", which leaves apt, nosuch, libapt and nosuch. apt and libapt
    // both lead to the same requirement.
    EXPECT_EQ(mixed["unmet_requirements"].size(), 1u);
    EXPECT_EQ(mixed["unknown_packages"], json::array({"nosuch"}));
    EXPECT_EQ(body("/cmd/repository/get-unmet-requirements", {{"packages", "adduser"}}),
              " { \"unmet_requirements\" : [  ] , \"unknown_packages\" : [  ] } ");
    // Without the parameter: the marked packages.
    EXPECT_EQ(body("/cmd/repository/get-unmet-requirements"),
              " { \"unmet_requirements\" : [  ] , \"unknown_packages\" : [  ] } ");
    // With apt marked, the request without a parameter has to give the same answer as the one that
    // named apt.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "apt"}});
    EXPECT_EQ(body("/cmd/repository/get-unmet-requirements"), libapt_unmet);
    // A package passed over says why, beside the entry.
    EXPECT_EQ(
        body("/cmd/repository/get-unmet-requirements", {{"packages", "both-sides"}}),
        " { \"unmet_requirements\" : [ { \"package\" : \"both-sides\" , \"field\" : \"Depends\" , "
        "\"dependency\" : \"side-b\" , \"reason\" : \"conflicts with side-a\" } ] , \"unknown_packages\" : [  ] } ");
}

TEST_F(UnmetRequirementCommands, ADownloadWithAnUnmetRequirementIsNotInstallable) {
    // libapt does count as downloaded, so the empty answer below comes from its unmet Depends
    // field and not from a missing file.
    EXPECT_EQ(names_of(parsed("/cmd/repository/get-downloaded-packages")), (Names{"libapt"}));
    EXPECT_EQ(body("/cmd/repository/get-satisfied-downloaded-packages"), " [   ] ");
}

// A scan empties the maps and replaces the resolver; a closure asked while
// it runs waits for it and answers from the new lists, not with the package
// alone (or as unknown).
TEST_F(UnmetRequirementCommands, AClosureAskedDuringAScanIsAnsweredFromTheNewLists) {
    const std::vector<std::pair<std::string, Parameters>> asked = {
        {"/cmd/repository/get-package-dependencies", {{"package", "apt"}}},
        {"/cmd/repository/get-unmet-requirements", {{"packages", "apt"}}},
        {"/cmd/repository/get-satisfied-downloaded-packages", {}},
    };
    // The scan below reads the same index again, so answers taken while the server is idle are
    // what the waiting requests must return.
    std::vector<std::string> idle;
    for (const auto& [path, parameters] : asked) idle.push_back(body(path, parameters));
    // Makes sure that the closure really reaches beyond apt. Otherwise an answer with the package
    // alone would pass the comparison at the end.
    ASSERT_NE(idle[0].find("\"libapt\""), std::string::npos) << idle[0];

    // The scan is held at its first progress report, inside the rescan.
    const auto vexo = server_system->get_vexo();
    // Declared before the connection whose handler refers to them, so they are destroyed after it.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false, released = false;
    ScopedConnection hold(vexo->get_repository_manager()->process_progress_changed,
                          [&](const std::string& message, int, int) {
                              // Other progress messages pass straight through; the scan is to be
                              // stopped at this one point.
                              if (message != "Reading Repositories...") return;
                              std::unique_lock lock(gate_mutex);
                              held = true;
                              gate.notify_all();
                              // The wait checks the flag first, so a release that comes early is
                              // not lost, and a later report with the same text does not block
                              // again.
                              gate.wait(lock, [&] { return released; });
                          });
    // The scan stops inside the handler until this test releases it, so it needs a thread of its
    // own; run here, it would wait for itself.
    std::thread scan([&] { vexo->scan_repositories(); });
    {
        // No request is sent before the scan is known to be stopped, or it might be answered
        // before the scan has begun.
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return held; });
    }
    // Sized in advance and not resized afterwards. Each thread writes just its own element, so no
    // lock is needed, and the answers are read after the threads are joined.
    std::vector<std::string> during(asked.size());
    std::vector<std::thread> askers;
    for (size_t i = 0; i < asked.size(); ++i)
        askers.emplace_back([&, i] { during[i] = body(asked[i].first, asked[i].second); });
    // Every request is waiting for the scan before it is let go.
    const auto all_waiting = [&] { return vexo->get_rescan_waiters() == static_cast<int>(asked.size()); };
    while (!all_waiting()) std::this_thread::yield();
    {
        // The flag is set under the mutex, so the change cannot fall between the handler's check
        // of it and its going to sleep, where the notification would be missed.
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    scan.join();
    for (auto& asker : askers) asker.join();
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(during[i], idle[i]) << asked[i].first;
    // Each request must have taken itself off the count of waiters again; a leftover would upset
    // the next check of that number.
    EXPECT_EQ(vexo->get_rescan_waiters(), 0);
}

// Opens no repository itself: the tests use one they build, a project without a scan, or no
// project at all.
class RepositoryPaging : public CommandTest {};

TEST_F(RepositoryPaging, FiftyPackagesInPagesOfTwentyOne) {
    std::string index;
    for (int i = 0; i < 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "pkg%02d", 49 - i);  // written in reverse; shown in byte order
        index += vexo::test::stanza(name, "1.0");
    }
    open_repository(index);
    const json first = parsed("/cmd/repository/get-available-packages");
    // Asserted because the lines below read element 20, which exists only on a full page of 21.
    ASSERT_EQ(first.size(), 21u);
    EXPECT_EQ(first[0]["name"], "pkg00");
    EXPECT_EQ(first[20]["name"], "pkg20");
    // The 50 packages come as 21, 21 and 8. A count of 20 matches the size of the first page by
    // the n + 1 rule, and a request past the end gives the empty list.
    EXPECT_EQ(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}}).size(), 21u);
    EXPECT_EQ(parsed("/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}}).size(), 8u);
    EXPECT_EQ(body("/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}}), "[ ]");
    // Paging the current query moves the main one too: they are one object.
    EXPECT_EQ(body("/cmd/repository/get-next", {{"type", "main"}, {"count", "20"}}), "[ ]");
}

TEST_F(RepositoryPaging, BeforeAnyScanTheListsAreEmpty) {
    // Creates and opens a project but starts no scan, so the commands meet lists that have not
    // been filled.
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    EXPECT_EQ(body("/cmd/repository/get-available-packages"), "[ ]");
    EXPECT_EQ(body("/cmd/repository/get-next", {{"type", "main"}}), "[ ]");
    EXPECT_EQ(body("/cmd/repository/find-package", {{"package", "apt"}}), "[ ]");
    EXPECT_EQ(body("/cmd/repository/find-package-starts-with", {{"package", "a"}}), "[ ]");
    EXPECT_TRUE(vexo::test::parses(body("/cmd/repository/get-main-lists")));
}

TEST_F(RepositoryPaging, WithoutAProjectEveryCommandStillAnswers) {
    // These commands must give valid JSON even without a project; get-package-dependencies is also
    // called without a package here.
    for (const char* path : {"get-main-lists", "get-sections", "get-available-packages", "get-installed-packages",
                             "get-upgradable-packages", "get-downloaded-packages", "get-cleanup-packages",
                             "get-package-dependencies", "get-satisfied-downloaded-packages"}) {
        EXPECT_TRUE(vexo::test::parses(body(std::string("/cmd/repository/") + path))) << path;
    }
    // Marking everything upgradable succeeds when there is nothing to mark, whereas a package
    // given by name is refused, because without lists every name is unknown.
    EXPECT_EQ(body("/cmd/repository/mark-package", {{"type", "all-upgradable"}}),
              " { \"success\" : \"true\", \"message\" : \"\" } ");
    EXPECT_EQ(body("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "apt"}}),
              " { \"success\" : \"false\" , \"message\" : \"Unknown package: apt\" , \"unknown\" : [ \"apt\" ] } ");
    EXPECT_TRUE(server_system->get_marked_to_download_packages().empty());
}

// Commands given package names refuse names that no list has, and an empty
// name, and name them; nothing is marked or started then.
TEST_F(RepositoryCommands, UnknownOrEmptyPackageNamesAreRefusedAndNamed) {
    // Each row holds a refused request, the exact message and the names reported. Several unknown
    // names are joined by ", " in the message, and a repeated one is reported once. A parameter of
    // just blanks and semicolons is treated like an empty one: the list then holds a single empty
    // text.
    const struct {
        const char* path;
        vexo::test::Parameters parameters;
        const char* message;
        std::vector<std::string> unknown;
    } cases[] = {
        {"/cmd/repository/mark-package",
         {{"type", "to-download"}, {"package", "bash;nosuch;other"}},
         "Unknown package: nosuch, other",
         {"nosuch", "other"}},
        {"/cmd/repository/mark-package", {{"type", "to-install"}, {"package", ""}}, "No package name given", {""}},
        {"/cmd/repository/mark-package", {{"type", "to-download"}, {"package", " ; ;"}}, "No package name given", {""}},
        {"/cmd/download/download-package", {{"package", "nosuch"}}, "Unknown package: nosuch", {"nosuch"}},
        {"/cmd/download/download-package", {{"package", ""}}, "No package name given", {""}},
        {"/cmd/install/install-package", {{"package", "apt;nosuch;nosuch"}}, "Unknown package: nosuch", {"nosuch"}},
        {"/cmd/repository/get-package-dependencies",
         {{"package", "nosuch;bash"}},
         "Unknown package: nosuch",
         {"nosuch"}},
    };
    for (const auto& c : cases) {
        const auto answer = parsed(c.path, c.parameters);
        EXPECT_EQ(answer["success"], "false") << c.path << " " << answer.dump();
        EXPECT_EQ(answer["message"], c.message) << c.path;
        EXPECT_EQ(answer["unknown"].get<std::vector<std::string>>(), c.unknown) << c.path;
    }
    // The first row named bash, a known package, beside two unknown ones. An empty mark list shows
    // that the known part of a refused request was not carried out either.
    EXPECT_TRUE(parsed("/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-1"}}).empty());
    EXPECT_FALSE(server_system->get_system_status("package_downloading"));
    // Known names are served as before, and the dependencies keep their fields.
    EXPECT_EQ(parsed("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "bash"}})["success"],
              "true");
    // For dependencies the refusal is added to the usual answer and does not replace it, so the
    // size members are still there. With known names alone the unknown member is left out
    // altogether.
    const auto dependencies = parsed("/cmd/repository/get-package-dependencies", {{"package", "nosuch;bash"}});
    EXPECT_TRUE(dependencies.contains("unsatisfied_size")) << dependencies.dump();
    EXPECT_FALSE(parsed("/cmd/repository/get-package-dependencies", {{"package", "bash"}}).contains("unknown"));
}
