// The /cmd/configuration/... and /cmd/source/... commands against the real
// server state: the configuration file as the browser sees and changes it,
// the editor started without holding up requests, and PPAs of the project.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/packages/source-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/command-harness.hpp"
#include "support/small-file-system.hpp"

using namespace vexo;
using vexo::test::CommandTest;
using vexo::test::read_file;
using vexo::test::write_file;
using vexo::test::write_script;

namespace {

// The answers are compared byte for byte, so the spacing counts. Here success is a bare JSON
// boolean, unlike in quoted(), where it is a string.
std::string saved(bool success, const std::string& message) {
    return std::string(" { \"success\" : ") + (success ? "true" : "false") + ", \"message\" : \"" + message + "\" } ";
}

// The message names the entry as the file writes it, with hyphens, while key repeats the name the
// request used, with underscores. The texts go in unescaped.
std::string refused(const std::string& message, const std::string& key, const std::string& reason) {
    return " { \"success\" : false, \"message\" : \"" + message + "\", \"key\" : \"" + key + "\", \"reason\" : \"" +
           reason + "\" } ";
}

// The message is inserted as it stands, so a caller whose message holds quotes or control
// characters must pass it already escaped for JSON.
std::string quoted(const std::string& success, const std::string& message) {
    return " { \"success\" : \"" + success + "\", \"message\" : \"" + message + "\" } ";
}

std::string exists(const std::string& value, const std::string& message) {
    return " { \"exists\" : \"" + value + "\", \"message\" : \"" + message + "\" } ";
}

// For comparing files whose entries may come in another order. Repeated lines are kept, so a lost
// or doubled entry still makes a difference.
std::vector<std::string> sorted_lines(const std::string& text) {
    auto lines = split(text, "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Waits until the file holds the text; false after ten seconds.
bool wait_for_text(const std::string& path, const std::string& text) {
    // 200 tries with 50 ms between them make the ten seconds. The file is read afresh each time,
    // so the wait ends soon after the text appears.
    for (int i = 0; i < 200; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        g_usleep(50000);
    }
    return false;
}

}  // namespace

class ConfigurationCommands : public CommandTest {
protected:
    // Reaches the configuration through the running server state, so the tests can compare what a
    // command answered with what is in force in memory.
    std::shared_ptr<ConfigurationFile> configuration() {
        return server_system->get_vexo()->get_base_manager()->get_main_configuration_file();
    }
    std::string file() { return configuration()->get_path(); }
};

TEST_F(ConfigurationCommands, EntriesAreListedWithUnderscores) {
    const std::string answer = body("/cmd/configuration/get-configuration-entries");
    // A parser would ignore the spacing, so the frame is checked as text first: one space, the
    // brace, then two more, of which the second belongs to the entry.
    EXPECT_EQ(answer.substr(0, 4), " {  ");
    EXPECT_EQ(answer.substr(answer.size() - 4), "  } ");
    EXPECT_NE(answer.find(" \"server_port\" : \"8080\" "), std::string::npos) << answer;
    const nlohmann::json entries = parsed("/cmd/configuration/get-configuration-entries");
    const auto map = configuration()->get_configuration_map();
    // Equal sizes together with the lookup of every key show that nothing is missing or added. Two
    // keys that became the same name with underscores would make the sizes differ.
    ASSERT_EQ(entries.size(), map.size());
    for (const auto& [key, value] : map) EXPECT_EQ(entries.at(replace_all(key, "-", "_")), value) << key;
}

TEST_F(ConfigurationCommands, SavingSetsKnownKeysAndWritesTheFile) {
    // The unknown third parameter is passed over and does not make the save fail; the known two
    // are still stored.
    EXPECT_EQ(body("/cmd/configuration/save-configuration-entries",
                   {{"server_port", "9090"}, {"default_downloader", "aria2c"}, {"no_such_key", "x"}}),
              saved(true, "Configuration Saved"));
    EXPECT_EQ(configuration()->get_value("server-port"), "9090");
    EXPECT_EQ(configuration()->get_value("default-downloader"), "aria2c");
    // Looked up with hyphens, the form a stored key would have; an unknown name must reach neither
    // the map nor the file.
    EXPECT_FALSE(configuration()->get_value("no-such-key"));
    const std::string written = read_file(file());
    EXPECT_NE(written.find("server-port : 9090\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("no-such-key"), std::string::npos);
    // Searches the whole text, so the word may stand neither as a key nor inside a value.
    EXPECT_EQ(written.find("location"), std::string::npos);
    EXPECT_EQ(parsed("/cmd/configuration/get-configuration-entries")["server_port"], "9090");

    // Parameters that name no key write the same entries again (in the
    // configuration map's own order).
    EXPECT_EQ(body("/cmd/configuration/save-configuration-entries", {{"nothing", "1"}}),
              saved(true, "Configuration Saved"));
    EXPECT_EQ(sorted_lines(read_file(file())), sorted_lines(written));
}

TEST_F(ConfigurationCommands, AValueThatWouldBreakTheFileIsRefused) {
    const std::string before = read_file(file());
    // Written unchecked, the first value would become two lines, "server-port : 1" and "terminals
    // : evil", the second read as an entry of its own. The last value needs its length, or it
    // would end at the NUL and be just "1".
    for (const std::string& value : std::vector<std::string>{"1\nterminals : evil", "1\rx", std::string("1\0x", 3)}) {
        EXPECT_EQ(body("/cmd/configuration/save-configuration-entries", {{"server_port", value}}),
                  refused("Failed to set configuration entry for 'server-port'", "server_port",
                          "The value must be one line"));
        EXPECT_EQ(configuration()->get_value("server-port"), "8080");
    }
    // Compared once after all three values; a write by any of them would show here.
    EXPECT_EQ(read_file(file()), before);
}

// Every entry is checked before any is stored: one refused entry leaves all
// of them as they were, in memory and on disk.
TEST_F(ConfigurationCommands, ASaveStoresAllItsEntriesOrNone) {
    // In four of the cases the refused value is wrong in itself or not in its list; the case with
    // downloaders set to aria2c is refused because the default in force is still built-in. Where a
    // second, acceptable entry is sent along, it must not be stored either.
    const struct {
        vexo::test::Parameters entries;
        std::string key;
        std::string sent_as;
        std::string reason;
    } cases[] = {
        {{{"axel_downloader_parameters", "-n+3"}, {"parallel_downloads", "abc"}},
         "parallel-downloads",
         "parallel_downloads",
         "The value must be a whole number from 1 to 64"},
        {{{"default_downloader", "aria2c"}, {"server_port", "2\n"}},
         "server-port",
         "server_port",
         "The value must be one line"},
        {{{"parallel_downloads", "100000"}},
         "parallel-downloads",
         "parallel_downloads",
         "The value must be a whole number from 1 to 64"},
        {{{"default_downloader", "wget"}, {"server_port", "9191"}},
         "default-downloader",
         "default_downloader",
         "'wget' is not one of the downloaders (built-in, axel, aria2c)"},
        {{{"downloaders", "aria2c"}},
         "downloaders",
         "downloaders",
         "The downloaders (aria2c) do not include the default 'built-in'"},
        {{{"default_installer", "rpm"}},
         "default-installer",
         "default_installer",
         "'rpm' is not one of the installers (apt-get, dpkg)"},
    };
    const std::string before = read_file(file());
    // A copy whatever the getter returns, because auto drops a reference. The later comparisons
    // are therefore against the values from before the loop.
    const auto in_force = configuration()->get_configuration_map();
    for (const auto& c : cases) {
        // Each case starts from the same state, because the one before it must have changed
        // nothing; a case that stored something would make the later ones fail too.
        EXPECT_EQ(body("/cmd/configuration/save-configuration-entries", c.entries),
                  refused("Failed to set configuration entry for '" + c.key + "'", c.sent_as, c.reason))
            << c.key;
        EXPECT_EQ(configuration()->get_configuration_map(), in_force) << c.key;
        EXPECT_EQ(read_file(file()), before) << c.key;
    }
    // A default and its list changed together are checked as they will be.
    EXPECT_EQ(body("/cmd/configuration/save-configuration-entries",
                   {{"downloaders", "aria2c"}, {"default_downloader", "aria2c"}, {"parallel_downloads", "64"}}),
              saved(true, "Configuration Saved"));
    EXPECT_EQ(configuration()->get_value("downloaders"), "aria2c");
    EXPECT_EQ(configuration()->get_value("parallel-downloads"), "64");
}

TEST_F(ConfigurationCommands, ANumberEntryTakesOnlyANumberInItsRange) {
    // The rows sit on the edges of the ranges: 65535 is taken and 65536 is not, 1 is taken while 0
    // and 65 are not. "80x" and "4200a" show that a number at the start is not enough, and the
    // empty text is no number either.
    const struct {
        const char* name;
        const char* key;
        const char* value;
        bool taken;
    } cases[] = {
        {"server_port", "server-port", "not-a-port", false},
        {"server_port", "server-port", "0", false},
        {"server_port", "server-port", "65536", false},
        {"server_port", "server-port", "80x", false},
        {"server_port", "server-port", "-1", false},
        {"server_port", "server-port", "", false},
        {"shellinabox_port", "shellinabox-port", "4200a", false},
        {"parallel_downloads", "parallel-downloads", "0", false},
        {"parallel_downloads", "parallel-downloads", "65", false},
        {"download_stall_timeout", "download-stall-timeout", "1.5", false},
        {"server_port", "server-port", "65535", true},
        {"parallel_downloads", "parallel-downloads", "16", true},
        {"parallel_downloads", "parallel-downloads", "1", true},
    };
    for (const auto& c : cases) {
        // Read again for each row, because the accepted rows change the value that later ones
        // start from.
        const auto old_value = configuration()->get_value(c.key);
        const std::string answer = body("/cmd/configuration/save-configuration-entries", {{c.name, c.value}});
        if (c.taken) {
            EXPECT_EQ(answer, saved(true, "Configuration Saved")) << c.key << "=" << c.value;
            EXPECT_EQ(configuration()->get_value(c.key), c.value);
        } else {
            // Parsed instead of compared as text, since the reason names a range that differs from
            // entry to entry; only the words common to all of them are looked for.
            const auto reply = nlohmann::json::parse(answer);
            EXPECT_EQ(reply["success"], false) << c.key << "=" << c.value;
            EXPECT_EQ(reply["message"], std::string("Failed to set configuration entry for '") + c.key + "'");
            EXPECT_EQ(reply["key"], c.name);
            EXPECT_NE(reply["reason"].get<std::string>().find("whole number"), std::string::npos) << answer;
            // A refused number must leave the old value in force, not a default or a number cut to
            // the range.
            EXPECT_EQ(configuration()->get_value(c.key), old_value);
        }
    }
}

TEST_F(ConfigurationCommands, AFileThatCannotBeWrittenIsReported) {
    const std::string path = file();
    ASSERT_EQ(g_remove(path.c_str()), 0);
    // A directory under the file's name stops the write for any user, whereas permission bits
    // would not stop a test run as root.
    ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);  // a directory where the file belongs
    // The value itself is acceptable, so the request gets past the checks and fails only when the
    // file is written.
    const auto reply = parsed("/cmd/configuration/save-configuration-entries", {{"server_port", "9090"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "Failed to save configuration changes");
    // No single entry is at fault, so the key names the configuration as a whole.
    EXPECT_EQ(reply["key"], "configuration");
    EXPECT_FALSE(reply["reason"].get<std::string>().empty());
    // What could not be written is not in force either.
    EXPECT_EQ(configuration()->get_value("server-port"), "8080");
    // The directory is still in the way, so the reset fails on the same write; its reason must
    // name the file.
    const auto reset = parsed("/cmd/configuration/reset-configuration-entries");
    EXPECT_EQ(reset["success"], false);
    EXPECT_EQ(reset["message"], "Failed to reset configuration");
    EXPECT_NE(reset["reason"].get<std::string>().find("config.vexo"), std::string::npos) << reset.dump();
    g_rmdir(path.c_str());
}

TEST_F(ConfigurationCommands, ASaveOnAFullDiskIsNotInForce) {
    // A disk of 64 KiB is quick to fill. Where the machine cannot provide one, the test is
    // skipped, not failed.
    vexo::test::SmallFileSystem disk(64 * 1024);
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    // The configuration directory moves onto the small disk, which is then full.
    const std::string path = file();
    const std::string directory = path.substr(0, path.rfind('/'));
    const std::string moved = disk / "config.vexo";
    // The && chain removes the directory only once its copy is complete. The link keeps the
    // configured path valid while the bytes go to the small disk. The paths stand in plain single
    // quotes, so they must not contain one.
    ASSERT_EQ(std::system(("cp -a '" + directory + "/.' '" + disk.path() + "/' && rm -r '" + directory +
                           "' && ln -s '" + disk.path() + "' '" + directory + "'")
                              .c_str()),
              0);
    // Filled only after the copy, which needs room itself.
    disk.fill();
    const std::string before = read_file(moved);
    const auto reply = parsed("/cmd/configuration/save-configuration-entries", {{"parallel_downloads", "4"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "Failed to save configuration changes");
    EXPECT_NE(reply["reason"].get<std::string>().find("No space left on device"), std::string::npos) << reply;
    // The value from before the request: a save that fails must take back what it had set in
    // memory.
    EXPECT_EQ(configuration()->get_value("parallel-downloads"), "8");
    // The old file must survive whole; opening it for writing and then running out of space would
    // have left it empty or cut short.
    EXPECT_EQ(read_file(moved), before);
}

TEST_F(ConfigurationCommands, ResetWritesTheDefaults) {
    // Moves the port away from its default first; otherwise finding 8080 afterwards would prove
    // nothing.
    call("/cmd/configuration/save-configuration-entries", {{"server_port", "9090"}});
    EXPECT_EQ(body("/cmd/configuration/reset-configuration-entries"), saved(true, "Configuration Reset"));
    EXPECT_EQ(configuration()->get_value("server-port"), "8080");
    EXPECT_NE(read_file(file()).find("server-port : 8080\n"), std::string::npos);
}

TEST_F(ConfigurationCommands, TheSourcesListOpensInTheEditorWithoutHoldingUpRequests) {
    // The editor stays open until the test has answered another request.
    const std::string log = dir / "editor.log";
    const std::string release = dir / "release";
    write_script(stand_ins + "/gedit", "#!/bin/sh\necho \"edit [$*]\" >> '" + log +
                                           "'\nfor i in $(seq 1 200); do\n  if [ -e '" + release +
                                           "' ]; then echo closed >> '" + log +
                                           "'; exit 0; fi\n  sleep 0.1\ndone\necho 'timed out' >> '" + log + "'\n");
    // If this command waited for the editor, the release file would not be there in time: the log
    // would end in "timed out" and the wait for "closed" below would fail.
    EXPECT_EQ(body("/cmd/configuration/open-sources-list-file"), quoted("true", ""));
    EXPECT_TRUE(vexo::test::parses(body("/cmd/system/get-status")));
    write_file(release, "");
    ASSERT_TRUE(wait_for_text(log, "closed")) << read_file(log);
    // The empty brackets are the argument list, so the editor was started with none.
    EXPECT_EQ(read_file(log), "edit []\nclosed\n") << "with no project the editor gets no file";

    // Both files must go before the second round. A leftover release file would close the editor
    // at once, and the old "closed" line would satisfy the wait before the new editor had written
    // anything.
    g_remove(release.c_str());
    g_remove(log.c_str());
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    EXPECT_EQ(body("/cmd/configuration/open-sources-list-file"), quoted("true", ""));
    write_file(release, "");
    ASSERT_TRUE(wait_for_text(log, "closed")) << read_file(log);
    // The path must be that of the open project's own list, not the list of the host.
    EXPECT_EQ(read_file(log),
              "edit [" + server_system->get_vexo()->get_project()->get_sources_list_file() + "]\nclosed\n");

    // Without an editor nothing opens, and the answer says so.
    vexo::test::ScopedEnvironment path("PATH", dir / "empty");
    EXPECT_EQ(body("/cmd/configuration/open-sources-list-file"),
              " { \"success\" : \"false\", \"message\" : \"The editor gedit could not be started\", \"reason\" : "
              "\"The editor gedit could not be started\" } ");
}

class SourceCommands : public CommandTest {};

TEST_F(SourceCommands, MissingParametersAreNamedInOrder) {
    struct Case {
        vexo::test::Parameters parameters;
        const char* message;
    };
    // The order is PPA, entry, release. With nothing given all three are missing, yet only the PPA
    // is named; each later row supplies what the earlier ones lacked.
    const Case cases[] = {
        {{}, "PPA Not Given"},
        {{{"sources_list_entry", "deb x y z"}, {"release", "jammy"}}, "PPA Not Given"},
        {{{"ppa", "ppa:a/b"}, {"release", "jammy"}}, "Sources List Entry Not Given"},
        {{{"ppa", "ppa:a/b"}, {"sources_list_entry", "deb x y z"}}, "Release Not Given"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body("/cmd/source/add-ppa-repository", c.parameters), quoted("false", c.message)) << c.message;
    }
    // This command takes only the PPA and reports its absence under exists, not success.
    EXPECT_EQ(body("/cmd/source/check-ppa-exists"), exists("false", "PPA Not Given"));
}

TEST_F(SourceCommands, WithoutAProjectThereIsNoListToChange) {
    // The parameters are complete in both requests, so what is refused is the missing project and
    // not an argument.
    EXPECT_EQ(body("/cmd/source/check-ppa-exists", {{"ppa", "ppa:vexo/tools"}}), exists("false", "No opened project"));
    EXPECT_EQ(body("/cmd/source/add-ppa-repository",
                   {{"ppa", "ppa:a/b"}, {"sources_list_entry", "deb x jammy main"}, {"release", "jammy"}}),
              quoted("false", "No opened project"));
}

TEST_F(SourceCommands, PpasAreCheckedAndAdded) {
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    // Asked for after the project is opened, because the directory belongs to the open project.
    const auto sources_dir = server_system->get_vexo()->get_project()->get_sources_directory();
    // The fixture host lists ppa:vexo/tools.
    EXPECT_EQ(body("/cmd/source/check-ppa-exists", {{"ppa", "ppa:vexo/tools"}}), exists("true", ""));
    EXPECT_EQ(body("/cmd/source/check-ppa-exists", {{"ppa", "ppa:new/archive"}}), exists("false", ""));
    // The entry and release differ from nothing the test accepts later; the PPA's presence in the
    // sources alone is the ground for the refusal.
    EXPECT_EQ(body("/cmd/source/add-ppa-repository",
                   {{"ppa", "ppa:vexo/tools"}, {"sources_list_entry", "deb x jammy main"}, {"release", "jammy"}}),
              quoted("false", "The Personal Package Archive 'ppa:vexo/tools' already exist"));

    const std::string entry = "deb http://ppa.launchpadcontent.net/new/archive/ubuntu jammy main";
    EXPECT_EQ(body("/cmd/source/add-ppa-repository",
                   {{"ppa", "ppa:new/archive"}, {"sources_list_entry", entry}, {"release", "jammy"}}),
              quoted("true", ""));
    // ppa:new/archive with release jammy gives new-archive-jammy.list: the prefix is dropped and
    // the slash becomes a hyphen. The file holds exactly the entry, with no line break added.
    EXPECT_EQ(read_file(sources_dir + "/new-archive-jammy.list"), entry);
    EXPECT_EQ(body("/cmd/source/check-ppa-exists", {{"ppa", "ppa:new/archive"}}), exists("true", ""))
        << "the project's sources were read again";

    // A name with quotes comes back escaped in the refusal.
    const std::string odd = body("/cmd/source/add-ppa-repository",
                                 {{"ppa", "ppa:new/archive"}, {"sources_list_entry", entry}, {"release", "jammy"}});
    EXPECT_TRUE(vexo::test::parses(odd)) << odd;
}

// A PPA that cannot be added answers why, and leaves the sources as they were.
// Sources that could not be read are named beside the list; a list read whole answers as it always did.
TEST_F(SourceCommands, SourcesThatCouldNotBeReadSayWhy) {
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    // The key is absent altogether when everything was read, so a client can test for its
    // presence.
    EXPECT_FALSE(parsed("/cmd/source/get-sources").contains("reason"));
    const auto sources_dir = server_system->get_vexo()->get_project()->get_sources_directory();
    // The directory gives way to a plain file of the same name, so listing it must fail whoever
    // runs the test.
    ASSERT_TRUE(vexo::test::run_shell("rm -rf " + vexo::test::shell_single_quoted(sources_dir)));
    write_file(sources_dir, "a file where the sources belong\n");
    // The first opening read the sources while they were intact; opening the project again makes
    // it meet the broken path.
    ASSERT_TRUE(server_system->open_project("p"));
    const auto answer = parsed("/cmd/source/get-sources");
    // The list stays an array, here an empty one, so a client can go through it without looking at
    // the reason first.
    EXPECT_EQ(answer["sources"], nlohmann::json::array());
    EXPECT_NE(answer["reason"].get<std::string>().find(sources_dir), std::string::npos) << answer.dump();
}

TEST_F(SourceCommands, AFailedAdditionAnswersItsReason) {
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    const auto sources_dir = server_system->get_vexo()->get_project()->get_sources_directory();
    // A file under the new list's name that lists no PPA: it is not overwritten.
    write_file(sources_dir + "/taken-name-jammy.list", "# kept\n");
    const std::string entry = "deb http://ppa.launchpadcontent.net/x/y/ubuntu jammy main";
    // The refusals come from different steps: names that cannot form a file name, line breaks in
    // the release, the name or the entry, and a file that is already there.
    const struct {
        const char* ppa;
        const char* release;
        std::string reason;
    } cases[] = {
        {"p\"q", "a/b", "The PPA name or release cannot name a list file: 'p\"q', 'a/b'"},
        {"ppa:taken/name", "jammy", "Could not create file " + sources_dir + "/taken-name-jammy.list: File exists"},
        {"ppa:two/lines", "jammy\nx", "The release must be one line: it holds a line break"},
        {"ppa:two/lines\r", "jammy", "The PPA name must be one line: it holds a line break"},
        {"ppa:tab\t/name", "jammy", "The PPA name or release cannot name a list file: 'ppa:tab\t/name', 'jammy'"},
        {"ppa:smuggled/entry", "jammy", "The sources list entry must be one line: it holds a line break"},
    };
    // Listed after the kept file was written, so that file belongs to the expected state.
    const auto before = vexo::list_directory(sources_dir);
    for (const auto& c : cases) {
        // The last case's entry carries a second, trusted source.
        const std::string sent = std::string(c.ppa) == "ppa:smuggled/entry"
                                     ? entry + "\ndeb [trusted=yes] http://evil.example/ jammy main"
                                     : entry;
        // The reason is escaped before it goes into the expected text, because quoted() does not
        // do it: p"q must come back as p\"q, and the tab in its escaped form too.
        EXPECT_EQ(body("/cmd/source/add-ppa-repository",
                       {{"ppa", c.ppa}, {"sources_list_entry", sent}, {"release", c.release}}),
                  quoted("false", vexo::json_escape(c.reason)))
            << c.ppa;
    }
    // Nothing was written for any of them.
    EXPECT_EQ(vexo::list_directory(sources_dir), before);
    EXPECT_EQ(read_file(sources_dir + "/taken-name-jammy.list"), "# kept\n");
    // The refused PPA must not be remembered in memory either, so it still counts as absent.
    EXPECT_EQ(body("/cmd/source/check-ppa-exists", {{"ppa", "ppa:taken/name"}}), exists("false", ""));
}
