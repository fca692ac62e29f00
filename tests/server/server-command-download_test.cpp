// The /cmd/download/... commands against the real server state: real axel
// downloads from a loopback server, their events, status and results, the
// refusals, and a repository download followed by its rescan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/command-harness.hpp"
#include "support/http-file-server.hpp"
#include "support/signed-repository.hpp"

using namespace vexo;
using nlohmann::json;
using vexo::test::CommandTest;
using vexo::test::HttpFileServer;

namespace {

// The string from g_checksum_get_string belongs to the checksum, so it is copied into digest
// before the checksum is freed.
std::string md5_of(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    std::string digest = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return digest;
}

// The answers are compared byte for byte, so the odd spacing is part of what is checked. The
// message is put in unescaped; pass only text that needs no JSON escaping.
std::string result(const std::string& success, const std::string& message) {
    return " { \"success\" : \"" + success + "\" , \"message\" : \"" + message + "\" } ";
}

// Keeps the order of the list, so the comparisons below also check the order in which results are
// reported.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item.at("name").get<std::string>());
    return names;
}

using Names = std::vector<std::string>;

// The lists of a record with nothing in it, with the counts and the outcome beside them.
const std::string empty_results =
    " { \"success\" : [] , \"failed\" : [] , \"succeeded_count\" : 0 , \"failed_count\" : 0 , \"all_succeeded\" : "
    "true , \"pending\" : [] , \"pending_count\" : 0 } ";

}  // namespace

// Each test runs against its own loopback archive of five packages. The index offers all five, but
// the server has no file for "broken", which gives the tests one download that fails for certain.
class DownloadCommands : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Contents of the files the loopback archive serves; "broken" has none.
        files = {{"vim", std::string(3000, 'v')},
                 {"vim-runtime", std::string(1000, 'r')},
                 {"libgpm", std::string(500, 'g')},
                 {"curl", std::string(700, 'c')}};
        std::string index;
        // Only vim has dependencies, so asking for vim queues three packages while any other name
        // queues one.
        const std::map<std::string, std::string> depends = {{"vim", "vim-runtime, libgpm"}};
        for (const char* name : {"vim", "vim-runtime", "libgpm", "curl", "broken"}) {
            // "broken" still gets a plausible size and checksum from 100 made-up bytes, so its
            // stanza looks like the others and the failure comes only when its file is requested.
            const std::string content = files.contains(name) ? files[name] : std::string(100, 'b');
            const std::string path = std::string("pool/main/") + name + "_1.0_all.deb";
            // The served path is the repository's base, /debian/, followed by the very path
            // written in the Filename field; the two must stay equal or the downloads would find
            // nothing.
            if (files.contains(name)) server.add_file("/debian/" + path, content);
            // Size and MD5sum are worked out from the same bytes the server hands out, so the
            // index and the files agree even if the contents above are changed.
            index += std::string("Package: ") + name + "\nVersion: 1.0\nArchitecture: all\nSection: utils\n" +
                     (depends.contains(name) ? "Depends: " + depends.at(name) + "\n" : "") + "Filename: " + path +
                     "\nSize: " + std::to_string(content.size()) + "\nMD5sum: " + md5_of(content) +
                     "\nDescription: the " + name + " package\n\n";
        }
        // Kept for serve_signed_suite, which publishes the same packages again with one more
        // added.
        packages_index = index;
        open_repository(index, "", "", server.url("/debian"));
        // Makes axel use a single connection for each file, which is enough for files of a few
        // hundred or thousand bytes.
        server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value(
            "axel-downloader-parameters", "-n 1");
    }

    // The data of the first event of that name.
    std::string data_of(const std::string& name) {
        const auto all = events.all();
        for (const auto& [event, data] : all) {
            if (event == name) return data;
        }
        // A marker no event carries as its data, so a comparison tells an event that never came
        // from one that came with empty data.
        return "<none>";
    }

    std::string serve_signed_suite();

    // Built before SetUp runs, so files can be added and its address passed to open_repository
    // there.
    HttpFileServer server;
    // Package name to file contents. A name missing here is still in the index but has no file on
    // the server.
    std::map<std::string, std::string> files;
    std::string packages_index;
};

TEST_F(DownloadCommands, RefusalsAndAnswersBeforeAnyDownload) {
    // Before any job has published a record the body is completely empty, which is not valid JSON,
    // so it is compared as plain text.
    EXPECT_EQ(call("/cmd/download/get-download-status").body, "");
    EXPECT_EQ(body("/cmd/download/get-download-package-result"), empty_results);
    EXPECT_EQ(body("/cmd/download/get-download-repository-result"), empty_results);
    EXPECT_EQ(body("/cmd/download/download-package"), result("false", ""));
    EXPECT_EQ(body("/cmd/download/download-marked-packages"), result("false", "No marked packages"));
    // The message is the same as for a stop that worked; only the success value tells that there
    // was nothing to stop.
    EXPECT_EQ(body("/cmd/download/stop-download"), result("false", "Download Stopped"));
    // The flags are raised by hand, so the refusal is tested without a running job. Either flag
    // blocks both commands, and each is lowered again so that the next round tests the other one
    // alone.
    for (const char* flag : {"package_downloading", "repository_downloading"}) {
        server_system->change_system_status(flag, true);
        EXPECT_EQ(body("/cmd/download/download-package", {{"package", "vim"}}), result("false", "Ongoing Download"));
        EXPECT_EQ(body("/cmd/download/download-repository"), result("false", "Ongoing Download"));
        server_system->change_system_status(flag, false);
    }
    // A refusal must come before the job is announced: a started event without its done event
    // would leave a client waiting.
    EXPECT_EQ(events.count("download-package-started"), 0u);
    EXPECT_EQ(events.count("download-repository-started"), 0u);
}

TEST_F(DownloadCommands, OnePackageWithItsDependencies) {
    // Only vim is named; the three results further down show that vim-runtime and libgpm were
    // added from its Depends field.
    EXPECT_EQ(body("/cmd/download/download-package", {{"package", "vim"}}), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-package-done", 1, 120000));
    EXPECT_EQ(data_of("download-package-started"), "{\"main_package\":\"vim\"}");
    EXPECT_EQ(data_of("download-package-done"),
              "{\"main_package\":\"vim\", \"succeeded\":3, \"failed\":0, \"success\":true}");
    // The event and the flag are waited for separately, so that the results are read only once the
    // job has also given up its flag.
    ASSERT_TRUE(wait_for_flag("package_downloading", false));

    const json results = parsed("/cmd/download/get-download-package-result");
    // The results come in name order, whatever order the downloads ended in. That is why vim, with
    // its 3000 bytes, is at position 1 below.
    EXPECT_EQ(names_of(results["success"]), (Names{"libgpm", "vim", "vim-runtime"}));
    EXPECT_TRUE(results["failed"].empty());
    EXPECT_EQ(results["success"][1]["size"], SizeConverter::convert("3000"));
    EXPECT_EQ(results["success"][1]["error_message"], "");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
    // One request may hold several names separated by semicolons. The state of the packages must
    // have changed too, not just the record of the job.
    for (const auto& item : parsed("/cmd/repository/find-package", {{"package", "vim;vim-runtime;libgpm"}})) {
        EXPECT_EQ(item["status"], "Downloaded") << item["name"];
    }

    // The status of the last reported item (the items arrive at once, so any
    // of them), byte for byte, then the figures of the whole queue beside it.
    const auto record = server_system->get_download_status();
    ASSERT_TRUE(record);
    const auto slot = static_cast<size_t>(record->index);
    // The index comes from the record and is used to read three lists below, so a value outside
    // the queue of three must end the test here.
    ASSERT_LT(slot, 3u);
    const auto& last = record->packages[slot];
    // The text is built from the record itself, because which item reported last is not fixed.
    // Positions are shown counting from one: slot 0 is sent as "1".
    const std::string fields =
        "\"current_index\" : \"" + std::to_string(slot + 1) + "\", \"current_item\" : \"" +
        last->get_name().value_or("") + "\" , \"current_size\" : \"" + SizeConverter::convert(last->get_size()) +
        "\" ,\"current_progress\" : \"" + std::to_string(record->progress[slot]) +
        "\", \"current_transfer_rate\" : \"" + json_escape(record->transfer_rate[slot].value_or("")) +
        "\" , \"overall_progress_success\" : \"100\" , \"overall_progress_failed\" : \"0\" , \"max_count\" : \"3\" ";
    const std::string answer = body("/cmd/download/get-download-status");
    // rfind with position 0 matches only at the very start, so these fields must open the answer;
    // the comma after them shows that the queue's figures follow.
    EXPECT_EQ(answer.rfind(" { " + fields + ", ", 0), 0u) << answer;
    ASSERT_TRUE(vexo::test::parses(answer)) << answer;
    const json queue = json::parse(answer);
    EXPECT_EQ(queue["overall_bytes_done"], queue["overall_bytes_total"]);
    EXPECT_EQ(queue["overall_bytes_total"].get<long long>(), record->overall_bytes_total);
    // Without this, the equal totals above would also hold for a record that had counted no bytes
    // at all.
    EXPECT_GT(record->overall_bytes_total, 0);
    EXPECT_EQ(queue["succeeded_count"], 3);
    EXPECT_EQ(queue["failed_count"], 0);
    EXPECT_TRUE(queue["running_items"].empty());
    EXPECT_TRUE(queue["failed_items"].empty());

    // get-status shows the same fields while a download flag is up.
    server_system->change_system_status("package_downloading", true);
    // No job runs now; the raised flag alone makes get-status include the record left by the
    // finished one.
    const std::string status = body("/cmd/system/get-status");
    EXPECT_NE(status.find("} ,\"download\" : {" + fields + ", "), std::string::npos) << status;
    EXPECT_TRUE(vexo::test::parses(status)) << status;
    // Must be lowered before the next download, which would otherwise be refused as ongoing.
    server_system->change_system_status("package_downloading", false);

    // Everything is there now: the job runs over an empty list and succeeds.
    EXPECT_EQ(body("/cmd/download/download-package", {{"package", "vim"}}), result("true", "Download Started"));
    // Events are counted from the start of the test, so the second job is awaited as number 2.
    ASSERT_TRUE(events.wait_for("download-package-done", 2, 60000));
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
}

TEST_F(DownloadCommands, MarkedPackagesHaveNoMainPackageAndReportFailures) {
    // One mark that can be downloaded and one that cannot, so the job ends with both a success and
    // a failure.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "curl;broken"}});
    EXPECT_EQ(body("/cmd/download/download-marked-packages"), result("true", "Download Started"));
    // A job of several marked packages announces itself under the bulk event names, unlike the
    // single one at the end of this test.
    ASSERT_TRUE(events.wait_for("download-package-bulk-done", 1, 120000));
    EXPECT_EQ(data_of("download-package-bulk-started"), "{\"main_package\":\"\"}");
    ASSERT_TRUE(wait_for_flag("package_downloading", false));
    const json results = parsed("/cmd/download/get-download-package-result");
    EXPECT_EQ(names_of(results["success"]), Names{"curl"});
    // An assertion and not an expectation, because the next line reads the first failed item and
    // there must be one.
    ASSERT_EQ(names_of(results["failed"]), Names{"broken"});
    EXPECT_NE(results["failed"][0]["error_message"], "");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_MESSAGE), "failed;Failed to download 1 package(s).");
    EXPECT_EQ(server_system->get_marked_to_download_packages(), Names{"broken"}) << "downloaded marks are dropped";
    // Package and repository downloads keep separate records, so this job leaves the repository's
    // result as empty as before.
    EXPECT_EQ(body("/cmd/download/get-download-repository-result"), empty_results);

    // A single marked name still goes with a trailing ";": no main package.
    call("/cmd/repository/unmark-package", {{"type", "all-to-download"}});
    // The mark of "broken" was cleared first; with it still there, two packages would be queued
    // and the job would again be a bulk one.
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "vim-runtime"}});
    EXPECT_EQ(body("/cmd/download/download-marked-packages"), result("true", "Download Started"));
    // Both this wait and the lookup below find this job, since the earlier one used the bulk names
    // and left no event under these.
    ASSERT_TRUE(events.wait_for("download-package-done", 1, 120000));
    EXPECT_EQ(data_of("download-package-started"), "{\"main_package\":\"\"}");
}

// Read while the job runs, the result lists what has not ended as pending,
// not as failed; after a stop, every item that did not arrive is failed with
// the reason, the ones that never started included.
TEST_F(DownloadCommands, ResultsWhileTheJobRunsAndAfterAStop) {
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("parallel-downloads", "1");
    for (const char* name : {"vim", "vim-runtime", "libgpm"}) {
        // Replaces the files from SetUp under the same paths with the same contents sent slowly,
        // so that the job lasts long enough to be looked at and stopped.
        server.add_slow_file(std::string("/debian/pool/main/") + name + "_1.0_all.deb", files[name], 50, 200);
    }
    EXPECT_EQ(body("/cmd/download/download-package", {{"package", "vim"}}), result("true", "Download Started"));
    json running;
    // A job that never reports a running item ends in a failed check after 30 seconds instead of a
    // test that hangs. The steady clock is not affected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Empty until the job has published its first record.
        const std::string answer = call("/cmd/download/get-download-status").body;
        // An empty body cannot be parsed, so it becomes an empty object, which fails the test
        // below and sends the loop round again.
        running = answer.empty() ? json::object() : json::parse(answer);
        if (running.contains("running_items") && !running["running_items"].empty()) break;
        // Runs whatever waits in the GLib main context without blocking. This thread is the one
        // polling, so work queued there would otherwise stand still during the loop.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the loop ran out of time and the key is missing, it reads as null, which counts as empty,
    // and the last answer is printed.
    ASSERT_FALSE(running["running_items"].empty()) << running.dump();

    const json during = parsed("/cmd/download/get-download-package-result");
    EXPECT_TRUE(during["failed"].empty()) << during.dump();
    // Pending takes in the item being downloaded as well as those waiting, so all three are still
    // counted here.
    EXPECT_EQ(during["pending_count"], 3) << during.dump();
    // No failures so far is not enough for success: the value stays false while anything is
    // pending.
    EXPECT_EQ(during["all_succeeded"], false);

    EXPECT_EQ(body("/cmd/download/stop-download"), result("true", "Download Stopped"));
    ASSERT_TRUE(events.wait_for("download-package-done", 1, 60000));
    ASSERT_TRUE(wait_for_flag("package_downloading", false));
    const json after = parsed("/cmd/download/get-download-package-result");
    EXPECT_TRUE(after["pending"].empty()) << after.dump();
    EXPECT_TRUE(after["success"].empty()) << after.dump();
    ASSERT_EQ(after["failed_count"], 3) << after.dump();
    // A set, because the three failed items share two reasons; the check asks for both to occur
    // and for no third one.
    std::set<std::string> reasons;
    for (const auto& item : after["failed"]) reasons.insert(item["error_message"].get<std::string>());
    // The two small files that were running were stopped; the third never started.
    EXPECT_EQ(reasons, (std::set<std::string>{"Stopped", "Stopped before it started"})) << after.dump();
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_FAILED_COUNT), "3");
}

TEST_F(DownloadCommands, UnknownNamesStartNoJob) {
    // The empty parts between and after the semicolons are dropped: "nosuch;;" gives one unknown
    // name, not three.
    EXPECT_EQ(
        body("/cmd/download/download-package", {{"package", "nosuch;;"}}),
        " { \"success\" : \"false\" , \"message\" : \"Unknown package: nosuch\" , \"unknown\" : [ \"nosuch\" ] } ");
    EXPECT_EQ(events.count("download-package-started"), 0u);
    EXPECT_FALSE(server_system->get_system_status("package_downloading"));
}

// Serves the archive's list in a suite signed by a key the project keeps of
// its original computer; the key's fingerprint.
std::string DownloadCommands::serve_signed_suite() {
    const std::string arch = project->get_architecture().value_or("");
    // This copy of the list lies outside the suite directory; it is compressed here and copied
    // into the suite further down.
    const std::string plain = dir / "Packages";
    // As in Debian's archive, the newcomer's long text is in the component's Translation-en.
    const std::string description = "the newcomer package\n its long text names a wombat\n";
    // The stanza carries only the checksum of the full description. The same checksum stands in
    // Translation-en, and that is how the long text finds its package.
    vexo::test::write_file(
        plain,
        packages_index + vexo::test::stanza("newcomer", "2.0", "Description-md5: " + md5_of(description) + "\n"));
    // The plain file is kept because both forms go into the suite. Without name and time in the
    // gzip header, the output depends on the contents alone.
    EXPECT_TRUE(vexo::test::run_shell("gzip -kn " + vexo::test::shell_single_quoted(plain)));
    server.add_file("/debian/dists/stable/main/" + arch + "/Packages.gz", vexo::test::read_file(plain + ".gz"));
    // The suite is signed by a key the project keeps of its original computer.
    static const vexo::test::TestKey key("Vexo Command Archive <command@example.invalid>");
    // A local copy of what the server shows under dists/stable. The paths inside it become the
    // paths in the Release file, such as main/i18n/Translation-en.gz.
    const std::string suite = dir / "suite";
    const std::string i18n = suite + "/main/i18n";
    vexo::test::shell_output("mkdir -p " + vexo::test::shell_single_quoted(i18n));
    // The description already ends with a newline, so the one added here makes the empty line that
    // closes the stanza.
    vexo::test::write_file(i18n + "/Translation-en", "Package: newcomer\nDescription-md5: " + md5_of(description) +
                                                         "\nDescription-en: " + description + "\n");
    EXPECT_TRUE(vexo::test::run_shell("gzip -kn " + vexo::test::shell_single_quoted(i18n + "/Translation-en")));
    server.add_file("/debian/dists/stable/main/i18n/Translation-en.gz",
                    vexo::test::read_file(i18n + "/Translation-en.gz"));
    vexo::test::shell_output("mkdir -p " + vexo::test::shell_single_quoted(suite + "/main/" + arch) + " && cp " +
                             vexo::test::shell_single_quoted(plain + ".gz") + " " +
                             vexo::test::shell_single_quoted(plain) + " " +
                             vexo::test::shell_single_quoted(suite + "/main/" + arch + "/"));
    // Must run after every list is in place, since it records the sizes and hashes of the files it
    // finds. Changing into the suite first keeps the recorded paths relative to it.
    vexo::test::write_file(suite + "/Release", vexo::test::shell_output("cd " + vexo::test::shell_single_quoted(suite) +
                                                                        " && apt-ftparchive release ."));
    // Signing comes last, because the signature covers the finished Release text; a later change
    // to a list would no longer match it.
    key.clearsign(suite + "/Release", suite + "/InRelease");
    server.add_file("/debian/dists/stable/InRelease", vexo::test::read_file(suite + "/InRelease"));
    vexo::test::shell_output("mkdir -p " +
                             vexo::test::shell_single_quoted(project->get_keyrings_directory() + "/trusted.gpg.d"));
    // Puts the public half of the key among the project's keyrings, so the signature on InRelease
    // can be verified and the list can be reported as such.
    vexo::test::write_file(project->get_keyrings_directory() + "/trusted.gpg.d/command.gpg", key.public_key());
    return key.fingerprint();
}

TEST_F(DownloadCommands, RepositoryListsAreDownloadedAndScanned) {
    const std::string fingerprint = serve_signed_suite();

    EXPECT_EQ(body("/cmd/download/download-repository"), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-repository-done", 1, 120000));
    // One scan was already reported before this download, so the rescan that follows it is number
    // 2.
    ASSERT_TRUE(events.wait_for("repository-scan-done", 2, 60000));
    ASSERT_TRUE(wait_for_flag("repository_downloading", false));
    ASSERT_TRUE(wait_for_flag("repository_scanning", false));

    const auto source = server_system->get_vexo()->get_source_manager()->get_sources().at(0);
    const json results = parsed("/cmd/download/get-download-repository-result");
    ASSERT_EQ(results["success"].size(), 1u) << results.dump();
    // A source has no package name, so its result is named by address, release and component
    // joined with spaces.
    EXPECT_EQ(results["success"][0]["name"], source->get_ppa().value_or("") + " " + source->get_release().value_or("") +
                                                 " " + source->get_component().value_or(""));
    EXPECT_TRUE(results["failed"].empty());
    EXPECT_EQ(results["success"][0].value("trust", ""), "verified") << results.dump();
    EXPECT_NE(results["success"][0].value("trust_detail", "").find(fingerprint), std::string::npos) << results.dump();
    // The fallback "?" makes a missing key fail; the key must be there and be empty, meaning that
    // no second program was needed.
    EXPECT_EQ(results["success"][0].value("retry_reason", "?"), "") << results.dump();
    EXPECT_EQ(body("/cmd/download/get-download-package-result"), empty_results);
    // newcomer is only in the list the server hands out, not in the index opened by SetUp, so
    // finding it proves that the downloaded list was scanned.
    EXPECT_EQ(names_of(parsed("/cmd/repository/find-package", {{"package", "newcomer"}})), Names{"newcomer"});
    const json status = parsed("/cmd/download/get-download-status");
    EXPECT_EQ(status["current_index"], "1");
    EXPECT_EQ(status["max_count"], "1");

    // A package download afterwards has its own result; the lists' result stays.
    EXPECT_EQ(body("/cmd/download/download-package", {{"package", "vim"}}), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-package-done", 1, 120000));
    ASSERT_TRUE(wait_for_flag("package_downloading", false));
    EXPECT_EQ(names_of(parsed("/cmd/download/get-download-package-result")["success"]),
              (Names{"libgpm", "vim", "vim-runtime"}));
    // The whole answer is compared with the one read earlier, so no field of the repository's
    // result may change through a package download.
    EXPECT_EQ(parsed("/cmd/download/get-download-repository-result"), results);

    // The sources tell their list's trust, age and last download, from the disk.
    const auto sources_now = [&] { return parsed("/cmd/source/get-sources")["sources"]; };
    json sources = sources_now();
    ASSERT_EQ(sources.size(), 1u) << sources.dump();
    EXPECT_EQ(sources[0]["trust"], "verified") << sources.dump();
    EXPECT_NE(sources[0]["trust_detail"].get<std::string>().find(fingerprint), std::string::npos);
    EXPECT_GT(sources[0]["list_time"].get<long long>(), 0);
    EXPECT_EQ(sources[0]["last_download"]["result"], "updated") << sources.dump();
    // Kept for the end of the test, where the time of a later attempt is compared with it.
    const long long first_time = sources[0]["last_download"]["time"].get<long long>();
    EXPECT_GT(first_time, 0);
    const auto long_text = [&] {
        return parsed("/cmd/repository/get-package-details", {{"package", "newcomer"}})["package"]["long_description"];
    };
    // The text comes from Translation-en, without the summary line and without the leading space
    // of the continuation line.
    EXPECT_EQ(long_text(), "its long text names a wombat");

    // Long descriptions that fail their check fail the source's download with the reason; the list is
    // new, its trust stays, and the previous descriptions stay with it.
    server.add_file("/debian/dists/stable/main/i18n/Translation-en.gz", "not the file the Release names");
    EXPECT_EQ(body("/cmd/download/download-repository"), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-repository-done", 2, 120000));
    // The lists are scanned again even though the source's download counts as failed, because the
    // package list itself did arrive.
    ASSERT_TRUE(events.wait_for("repository-scan-done", 3, 60000));
    ASSERT_TRUE(wait_for_flag("repository_downloading", false));
    ASSERT_TRUE(wait_for_flag("repository_scanning", false));
    const json refused = parsed("/cmd/download/get-download-repository-result");
    ASSERT_EQ(refused["failed"].size(), 1u) << refused.dump();
    // The message gives the path as the Release file writes it, so a user can tell which of the
    // source's files was refused.
    EXPECT_NE(refused["failed"][0].value("error_message", "").find("main/i18n/Translation-en.gz"), std::string::npos)
        << refused.dump();
    EXPECT_NE(server_system->get_result(ResultKey::DOWNLOAD_MESSAGE).find("long descriptions"), std::string::npos);
    sources = sources_now();
    EXPECT_EQ(sources[0]["trust"], "verified") << sources.dump();
    EXPECT_EQ(sources[0]["last_download"]["result"], "failed") << sources.dump();
    // trust describes the list that is in use, last_download the latest attempt; the two may
    // therefore disagree, as they do here.
    EXPECT_NE(sources[0]["last_download"]["reason"].get<std::string>().find("hash mismatch"), std::string::npos)
        << sources.dump();
    EXPECT_EQ(long_text(), "its long text names a wombat");

    // A list that no longer matches its Release fails with its reason; the previous list and its trust stay.
    server.add_file("/debian/dists/stable/main/" + project->get_architecture().value_or("") + "/Packages.gz",
                    "not the list the Release names");
    EXPECT_EQ(body("/cmd/download/download-repository"), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-repository-done", 3, 120000));
    ASSERT_TRUE(wait_for_flag("repository_downloading", false));
    ASSERT_TRUE(wait_for_flag("repository_scanning", false));
    sources = sources_now();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["trust"], "verified") << sources.dump();
    EXPECT_EQ(sources[0]["last_download"]["result"], "failed") << sources.dump();
    EXPECT_FALSE(sources[0]["last_download"]["reason"].get<std::string>().empty()) << sources.dump();
    // The failed attempt is recorded with its own time. An equal value is accepted, because both
    // attempts may fall within the same tick of the clock.
    EXPECT_GE(sources[0]["last_download"]["time"].get<long long>(), first_time);
}

// Where the network refuses axel's HTTP/1.0 requests, the Release file and the
// list come through the next program, and the result says so.
TEST_F(DownloadCommands, ListsRefusedToAxelComeThroughTheRetry) {
    const std::string fingerprint = serve_signed_suite();
    // Switched on after the suite is published and before the download, so even the first request,
    // for InRelease, is turned down.
    server.refuse_http10(true);
    // Names axel explicitly, so that it is the program tried first and the retry has something to
    // take over from.
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("default-downloader",
                                                                                            "axel");
    EXPECT_EQ(body("/cmd/download/download-repository"), result("true", "Download Started"));
    ASSERT_TRUE(events.wait_for("download-repository-done", 1, 120000));
    ASSERT_TRUE(wait_for_flag("repository_downloading", false));

    const json results = parsed("/cmd/download/get-download-repository-result");
    ASSERT_EQ(results["success"].size(), 1u) << results.dump();
    EXPECT_TRUE(results["failed"].empty()) << results.dump();
    const json& list = results["success"][0];
    // A list fetched by the second program goes through the same verification: its trust and the
    // key's fingerprint are those of a direct download.
    EXPECT_EQ(list.value("trust", ""), "verified") << results.dump();
    EXPECT_NE(list.value("trust_detail", "").find(fingerprint), std::string::npos) << results.dump();
    const std::string retried = list.value("retry_reason", "");
    // The reason is noted for each file. InRelease and Packages.gz are fetched separately, and
    // each must show that it was refused and then fetched by the other program.
    EXPECT_TRUE(contains(retried, "InRelease: fetched with aria2c after axel failed")) << retried;
    EXPECT_TRUE(contains(retried, "Packages.gz: fetched with aria2c after axel failed")) << retried;
    // 426 is the HTTP status for "Upgrade Required", the server's answer to the old protocol
    // version; the reason must pass on why axel failed.
    EXPECT_TRUE(contains(retried, "426")) << retried;
    // Names the program that finally brought the list, not the one set as default.
    EXPECT_EQ(list.value("downloader", ""), "aria2c") << results.dump();
}
