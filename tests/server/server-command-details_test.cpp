// The commands without a server cursor: pages of a list in any order and by
// words of names or descriptions, one package's details, and the logs.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/deb/sources.hpp"
#include "core/installation/installation-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using nlohmann::json;
using vexo::test::CommandTest;
using vexo::test::stanza;

namespace {

using Names = std::vector<std::string>;

// The order of the list is kept, so comparing the result with a Names value checks sorting as well
// as content. at() throws when an item has no name, which fails the test.
Names names_of(const json& list) {
    Names names;
    for (const auto& item : list) names.push_back(item.at("name").get<std::string>());
    return names;
}

// The stanzas stand neither in name order nor in size order, so an answer that merely echoed the
// file would fail. Only mailer is spelled out by hand, because it needs a description of several
// lines; the line with a lone dot stands for an empty one.
const std::string index_text =
    stanza("zlib1g", "1.2", "Section: libs\nSize: 90000\n") +
    stanza("editor", "2.0", "Section: editors\nSize: 500\nDepends: zlib1g (>= 1:1.0), libtext | zlib1g\n") +
    stanza("libtext", "1.0", "Section: libs\nSize: 7000\nProvides: text-backend\n") +
    stanza("viewer", "1.0", "Section: editors\nSize: 1200\nRecommends: text-backend\nSuggests: editor\n") +
    "Package: mailer\nVersion: 3.0\nArchitecture: all\nSection: mail\nSize: 40\n"
    "Filename: pool/main/mailer_3.0_all.deb\nDescription: sends ZLIB compressed text\n long text\n .\n by quokka\n\n";

// localtool appears here and not in index_text, which makes it a package that is installed but
// offered by no repository.
const std::string status_text =
    "Package: localtool\nStatus: install ok installed\nVersion: 0.1\nArchitecture: all\nSection: misc\n"
    "Description: built here\n\n";

}  // namespace

class DetailsCommands : public CommandTest {
protected:
    // gtest runs this before each test, so every test starts from the same five offered packages
    // and one installed package, and a test may rewrite the lists without touching the others.
    void SetUp() override {
        CommandTest::SetUp();
        open_repository(index_text, status_text);
    }
    json page(const test::Parameters& parameters) { return parsed("/cmd/repository/get-package-page", parameters); }
};

TEST_F(DetailsCommands, PagesFollowSearchOrderAndPosition) {
    // Each row gives the query and the page it must yield. With count 2 and offset 99, the five
    // names make pages starting at 0, 2 and 4, so the answer starts at 4 and holds zlib1g alone.
    // Rows sorted by section keep name order inside a section.
    const struct {
        const char* what;
        test::Parameters parameters;
        Names names;
        // The number of packages that match, counted before the page is cut: "the package" matches
        // four descriptions, yet count 2 returns two names.
        size_t total;
        // Where the page really starts, which may differ from what was asked. Descending order is
        // zlib1g, viewer, mailer, libtext, editor: "m" and "n" both start at 2, after the two
        // names that sort later, while "a" would start at 5 and is held at the last name, 4.
        size_t offset;
    } cases[] = {
        {"whole list in name order", {}, {"editor", "libtext", "mailer", "viewer", "zlib1g"}, 5, 0},
        {"name words only", {{"search", "zlib"}}, {"zlib1g"}, 1, 0},
        {"descriptions too, either case", {{"search", "zlib"}, {"in", "description"}}, {"zlib1g", "mailer"}, 2, 0},
        {"the long description too", {{"search", "QUOKKA"}, {"in", "description"}}, {"mailer"}, 1, 0},
        {"names only miss it", {{"search", "quokka"}}, {}, 0, 0},
        {"every word must match",
         {{"search", "the package"}, {"in", "description"}, {"count", "2"}},
         {"editor", "libtext"},
         4,
         0},
        {"by size", {{"sort", "size"}}, {"mailer", "editor", "viewer", "libtext", "zlib1g"}, 5, 0},
        {"by size, largest first",
         {{"sort", "size"}, {"order", "descending"}, {"count", "2"}},
         {"zlib1g", "libtext"},
         5,
         0},
        {"by section", {{"sort", "section"}}, {"editor", "viewer", "libtext", "zlib1g", "mailer"}, 5, 0},
        {"second page", {{"offset", "2"}, {"count", "2"}}, {"mailer", "viewer"}, 5, 2},
        {"an offset past the end gives the last page", {{"offset", "99"}, {"count", "2"}}, {"zlib1g"}, 5, 4},
        {"a letter starts the page there", {{"letter", "m"}, {"count", "2"}}, {"mailer", "viewer"}, 5, 2},
        {"a letter past every name gives the last", {{"letter", "zz"}}, {"zlib1g"}, 5, 4},
        // Descending, the letter's names start after every name that sorts after them.
        {"a letter in descending order",
         {{"letter", "m"}, {"order", "descending"}, {"count", "2"}},
         {"mailer", "libtext"},
         5,
         2},
        {"a letter with no names, descending",
         {{"letter", "n"}, {"order", "descending"}, {"count", "2"}},
         {"mailer", "libtext"},
         5,
         2},
        {"a letter before every name, descending", {{"letter", "a"}, {"order", "descending"}}, {"editor"}, 5, 4},
        {"a letter after every name, descending",
         {{"letter", "zz"}, {"order", "descending"}, {"count", "2"}},
         {"zlib1g", "viewer"},
         5,
         0},
        {"a section (editors go into doc)", {{"section", "doc"}}, {"editor", "viewer"}, 2, 0},
        {"installed list", {{"list", "installed"}}, {"localtool"}, 1, 0},
    };
    for (const auto& c : cases) {
        const json answer = page(c.parameters);
        // The checks below read members by key, which throws on anything but an object, so a wrong
        // answer ends the test here with the name of its row.
        ASSERT_TRUE(answer.is_object()) << c.what;
        // success is the string "true" or "false" in these answers, not a JSON boolean.
        EXPECT_EQ(answer.value("success", ""), "true") << c.what;
        EXPECT_EQ(names_of(answer.at("packages")), c.names) << c.what;
        EXPECT_EQ(answer.at("total").get<size_t>(), c.total) << c.what;
        EXPECT_EQ(answer.at("offset").get<size_t>(), c.offset) << c.what;
    }
    EXPECT_EQ(page({{"search", "mail"}}).at("packages").at(0).at("size_bytes").get<long long>(), 40);
    // The lists carry the summary; the details add the long description.
    EXPECT_EQ(page({{"search", "mail"}}).at("packages").at(0).at("description"), "sends ZLIB compressed text");
    const json mailer = parsed("/cmd/repository/get-package-details", {{"package", "mailer"}}).at("package");
    // The leading space of each continuation line is gone and the lone dot has become an empty
    // line; the summary is not repeated.
    EXPECT_EQ(mailer.at("long_description"), "long text\n\nby quokka");
}

// Pages are cut from sorted views kept between requests: a rescan that
// changes the lists shows at once in the next page of every kept view.
TEST_F(DetailsCommands, PagesFollowARescan) {
    // Both orders are requested before the list changes, so that each has a sorted view which
    // could go stale.
    const test::Parameters by_name = {{"count", "2"}}, by_size = {{"sort", "size"}, {"count", "2"}};
    EXPECT_EQ(names_of(page(by_name).at("packages")), (Names{"editor", "libtext"}));
    EXPECT_EQ(names_of(page(by_size).at("packages")), (Names{"mailer", "editor"}));
    // Nothing can be upgraded yet: localtool 0.1 is installed, but no repository offers another
    // version of it.
    EXPECT_EQ(names_of(page({{"list", "upgradable"}}).at("packages")), Names{});

    // The list must be written under the file name made from the repository's own address,
    // release, component and architecture, so that the rescan reads it in place of the old one.
    const std::string list = project->get_list_directory() + "/" +
                             Source::link_to_filename("http://repo.example.org/debian/dists/stable/main/" +
                                                      project->get_architecture().value_or("") + "/Packages");
    // aalib comes first both by name and by size (1), so it shifts the start of both views.
    // localtool 0.2 is newer than the installed 0.1 and, with size 5, lands before mailer with 40.
    test::write_file(list, index_text + stanza("aalib", "1.0", "Section: libs\nSize: 1\n") +
                               stanza("localtool", "0.2", "Section: misc\nSize: 5\n"));
    ASSERT_TRUE(server_system->scan_repositories(false));
    EXPECT_EQ(names_of(page(by_name).at("packages")), (Names{"aalib", "editor"}));
    EXPECT_EQ(names_of(page(by_size).at("packages")), (Names{"aalib", "localtool"}));
    // Five packages from before plus aalib and localtool. localtool was not counted earlier,
    // because being installed alone does not put it in the default list.
    EXPECT_EQ(page(by_size).at("total").get<size_t>(), 7u);
    EXPECT_EQ(names_of(page({{"list", "upgradable"}}).at("packages")), Names{"localtool"});
}

TEST_F(DetailsCommands, BadPageParametersAreNamedInTheAnswer) {
    // Each row has one parameter with an unknown value. The request must be refused instead of
    // falling back to a default, and the message must quote that value.
    const struct {
        test::Parameters parameters;
        const char* names;
    } cases[] = {
        {{{"list", "nosuch"}}, "nosuch"}, {{{"section", "nosuch"}}, "nosuch"}, {{{"sort", "colour"}}, "colour"},
        {{{"in", "files"}}, "files"},     {{{"order", "up"}}, "up"},
    };
    for (const auto& c : cases) {
        const json answer = page(c.parameters);
        EXPECT_EQ(answer.value("success", ""), "false") << c.names;
        EXPECT_NE(answer.value("message", "").find(c.names), std::string::npos) << answer.dump();
    }
    // A count is bounded: a client cannot ask for the whole index in one answer.
    EXPECT_EQ(page({{"count", "100000"}}).at("count").get<size_t>(), 200u);
}

TEST_F(DetailsCommands, DetailsHoldFieldsReverseDependenciesAndTheRepository) {
    const json libtext = parsed("/cmd/repository/get-package-details", {{"package", "libtext"}});
    ASSERT_EQ(libtext.value("success", ""), "true") << libtext.dump();
    // A reference is enough here because libtext stays alive to the end of the test. The packages
    // below are copied, since the answer they are taken from is a temporary.
    const json& package = libtext.at("package");
    EXPECT_EQ(package.at("provides"), "text-backend");
    EXPECT_EQ(package.at("offered"), true);
    EXPECT_EQ(package.at("repository").at("url"), "http://repo.example.org/debian/");
    EXPECT_EQ(package.at("repository").at("release"), "stable");
    EXPECT_EQ(package.at("size_bytes"), 7000);
    // Named directly (as an alternative) and through what it provides.
    EXPECT_EQ(package.at("reverse_dependencies"),
              json::parse(R"([{"name":"editor","field":"Depends"},{"name":"viewer","field":"Recommends"}])"));

    const json editor = parsed("/cmd/repository/get-package-details", {{"package", "editor"}}).at("package");
    EXPECT_EQ(editor.at("depends"), "zlib1g (>= 1:1.0), libtext | zlib1g");
    // viewer suggests editor by name, and a Suggests field counts as a reverse dependency just as
    // Depends and Recommends do.
    EXPECT_EQ(editor.at("reverse_dependencies"), json::parse(R"([{"name":"viewer","field":"Suggests"}])"));

    // Installed, offered by no repository: found, and not called available.
    const json local = parsed("/cmd/repository/get-package-details", {{"package", "localtool"}}).at("package");
    EXPECT_EQ(local.at("offered"), false);
    EXPECT_EQ(local.at("status"), "Installed");
    // The repository key is still present, holding null; at() would throw if it were left out.
    EXPECT_TRUE(local.at("repository").is_null());

    const json missing = parsed("/cmd/repository/get-package-details", {{"package", "nosuch"}});
    EXPECT_EQ(missing.value("success", ""), "false");
    EXPECT_NE(missing.value("message", "").find("nosuch"), std::string::npos);
}

TEST_F(DetailsCommands, LogsAreReadBoundedAndWithoutTheirPath) {
    // The two logs live in different places: the installation log in the base manager's temporary
    // directory, the system update log in the project's.
    const std::string install_log = build_path(server_system->get_vexo()->get_base_manager()->get_temporary_directory(),
                                               std::string(InstallationManager::log_name));
    const std::string update_log =
        build_path(project->get_temporary_directory(), std::string(Project::update_system_log_name));
    // Makes sure the first request finds no installation log, whatever was there before. The
    // result of remove is ignored because the file may not exist.
    std::remove(install_log.c_str());

    json answer = parsed("/cmd/system/get-log", {{"type", "install"}});
    EXPECT_EQ(answer.value("success", ""), "false");
    // The message may say that the log is absent, but a slash in it would mean that a directory
    // path had been passed on to the client.
    EXPECT_EQ(answer.value("message", "").find('/'), std::string::npos) << answer.dump();

    ASSERT_TRUE(write_file_atomically(install_log, "dpkg: error: \"quoted\"\n\xff\n"));
    answer = parsed("/cmd/system/get-log", {{"type", "install"}});
    EXPECT_EQ(answer.value("success", ""), "true");
    // The byte ff is not valid UTF-8 and could not stand in JSON, so it comes back as the
    // replacement character, three bytes long. The quotes survive the escaping unchanged.
    EXPECT_EQ(answer.at("text"), "dpkg: error: \"quoted\"\n\xef\xbf\xbd\n");
    EXPECT_EQ(answer.at("truncated"), false);

    // A long log: only its end comes back, and the answer says so.
    ASSERT_TRUE(write_file_atomically(update_log, std::string(300 * 1024, 'a') + "the end\n"));
    answer = parsed("/cmd/system/get-log", {{"type", "update-system"}});
    EXPECT_EQ(answer.at("truncated"), true);
    // size is that of the whole file, 307200 letters plus the 8 bytes of the last line, and not
    // that of the returned text.
    EXPECT_EQ(answer.at("size").get<size_t>(), 300 * 1024 + 8);
    const std::string text = answer.at("text");
    // 262144 of the 307208 bytes are returned, so the first 45064 are dropped and the last line is
    // kept whole.
    EXPECT_EQ(text.size(), 256u * 1024);
    EXPECT_TRUE(text.ends_with("the end\n"));

    // The type is the name of a log, not a file name, so a value shaped like a path is refused as
    // unknown.
    EXPECT_EQ(parsed("/cmd/system/get-log", {{"type", "../../etc/passwd"}}).value("success", ""), "false");
}
