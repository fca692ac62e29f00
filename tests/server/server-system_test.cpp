// The server state and its background jobs, with real managers over a fixture
// project, real axel downloads from a loopback server, and many threads at once.
#include "server/server-system.hpp"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/deb/package.hpp"
#include "core/installation/installation-manager.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/apt-information.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "support/host-test-support.hpp"
#include "support/http-file-server.hpp"

using namespace vexo;
using vexo::test::HttpFileServer;

namespace {

// Runs the background jobs of a VexoServerSystem against a project in a temporary tree and a
// loopback HTTP server. ServerJobs creates and opens project "p"; use_repository() then writes a
// source and its package list and reopens the project, and a scan has to follow before available()
// finds the packages. A typical test starts a job, waits in EventLog for the event that ends it,
// and then checks flags, results and records. Whoever waits for a download also has to serve the
// default main context, or the downloaders' output is not read. EventGate stops a worker at a
// chosen event, so that refusals can be checked while its job is surely running.
struct Event {
    std::string name;
    std::optional<std::string> data;
};

// Records the events of a server state, from whichever thread emits them.
class EventLog {
public:
    explicit EventLog(VexoServerSystem& server_system) {
        server_system.event_emitted.connect([this](const std::string& name, const std::optional<std::string>& data) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, data});
        });
    }
    // Returns a copy, so a caller can walk through it while jobs go on adding events. Two calls
    // can therefore differ; checks that belong together should share one copy.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Locking is left to events(): std::mutex is not recursive, so taking it here as well would
    // deadlock.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& e : events()) result.push_back(e.name);
        return result;
    }
    // Tests call this before starting a job, because wait_for() also accepts an event that was
    // recorded earlier.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Polls until the name turns up or the time is over, and returns false in the second case. An
    // event already in the log counts at once, so a log that still holds the end of an earlier job
    // would end the wait too soon.
    bool wait_for(const std::string& name, int timeout_ms = 60000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : events()) {
                if (e.name == name) return true;
            }
            // The downloaders' output is served by whoever iterates the default context.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    // Guards events_, and is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

std::string md5_of(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    // The digest text belongs to the checksum object, so it is copied into a string before the
    // object is freed.
    std::string digest = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return digest;
}

// Builds one entry of a Packages list. Size and MD5sum are computed from content, so they agree
// with a file served with the same content. extra goes in as whole lines and must end with a line
// break, as in "Depends: gamma\n". The closing blank line ends the entry, which lets several
// results simply be joined.
std::string stanza(const std::string& name, const std::string& version, const std::string& content,
                   const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: amd64\nSection: utils\n" + extra +
           "Filename: pool/main/" + name + "_" + version + "_amd64.deb\nSize: " + std::to_string(content.size()) +
           "\nMD5sum: " + md5_of(content) + "\nDescription: the " + name + " package\n\n";
}

}  // namespace

// Gives each test an initialized system with project "p" open, an event log and a file server.
// Reopening the project can replace the Project object, so the project member has to be fetched
// again after each open_project("p") that succeeds if the test goes on using it.
class ServerJobs : public vexo::test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        base_parent = dir / "tree";
        // A data directory with a pass-through root tool, shared by the server state below.
        make_base(base_parent);
        server_system = std::make_shared<VexoServerSystem>();
        ASSERT_TRUE(
            server_system->initialize_vexo_system(base_parent + "/vexo-system/data", base_parent + "/projects"));
        // The log is connected before "p" is created, so it already holds the events of that
        // creation when a test begins. Tests that look at the first event clear it beforehand.
        log = std::make_unique<EventLog>(*server_system);
        ASSERT_TRUE(server_system->create_project("p"));
        ASSERT_TRUE(server_system->open_project("p"));
        project = server_system->get_vexo()->get_project();
        // With -n 1 axel opens a single connection for each file.
        server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value(
            "axel-downloader-parameters", "-n 1");
    }

    // Points the open project at the loopback repository and reopens it.
    void use_repository(const std::string& packages_index) {
        // The list is stored straight into the project, so a test can scan without downloading an
        // index first. Opening the project again makes it take up the changed sources.
        const std::string url = server.url("/debian");
        test::write_file(project->get_sources_directory() + "/sources.list",
                         "deb [trusted=yes] " + url + " bookworm main\n");
        // The result is ignored on purpose: when a test calls this method twice, the file may
        // already be gone.
        for (const char* name : {"vexo-tools.list"}) g_remove((project->get_sources_directory() + "/" + name).c_str());
        std::string list_name = replace_all(url.substr(7), "/", "_") + "_dists_bookworm_main_binary-amd64_Packages";
        test::write_file(project->get_list_directory() + "/" + list_name, packages_index);
        ASSERT_TRUE(server_system->open_project("p"));
        project = server_system->get_vexo()->get_project();
    }

    // Scans on the calling thread and returns the outcome, so a test needs no waiting after it,
    // unlike with thread_scan_repositories().
    bool scan() { return server_system->scan_repositories(false); }

    // Looks the name up afresh each time and gives nullptr for an unknown one. A scan replaces the
    // records, so a pointer from before a scan is not the one returned after it.
    std::shared_ptr<Package> available(const std::string& name) {
        auto map = server_system->get_vexo()->get_repository_manager()->get_available_packages();
        auto found = map->find(name);
        return found == map->end() ? nullptr : found->second;
    }

    HttpFileServer server;
    std::string base_parent;
    std::shared_ptr<VexoServerSystem> server_system;
    std::unique_ptr<EventLog> log;
    std::shared_ptr<Project> project;
};

TEST_F(ServerJobs, FlagsAfterStartAndProjectOperations) {
    // This state was never initialized, so it shows the plain starting values. The counts of 13
    // flags and 8 results have to be changed here whenever an entry is added or removed.
    VexoServerSystem fresh;
    for (const auto& [name, value] : fresh.get_flag_status_map()) EXPECT_FALSE(value) << name;
    EXPECT_EQ(fresh.get_flag_status_map().size(), 13u);
    for (const auto& [name, value] : fresh.get_flag_result_map()) EXPECT_EQ(value, "") << name;
    EXPECT_EQ(fresh.get_flag_result_map().size(), 8u);
    std::vector<std::string> names;
    // The index starts at 7 so that the check for 0 proves the call resets it when there is no
    // earlier query.
    int index = 7;
    fresh.get_previous_query(names, index);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(index, 0);

    EXPECT_TRUE(server_system->get_system_status("vexo_initialized"));
    log->clear();
    // SetUp already made "p", so this is a duplicate. The same text must reach both the error
    // message and the failure event.
    EXPECT_FALSE(server_system->create_project("p"));
    EXPECT_EQ(server_system->get_error_message(), "Unable to create project p. Project exists");
    ASSERT_EQ(log->names(), (std::vector<std::string>{"project-create-started", "project-create-failed"}));
    EXPECT_EQ(log->events()[1].data, "{\"message\":\"Unable to create project p. Project exists\"}");

    EXPECT_FALSE(server_system->open_project("nosuch"));
    EXPECT_EQ(server_system->get_error_message(), "Failed to open project nosuch");
    // SetUp had "p" open, yet after the failed open the flag says that no project is.
    EXPECT_FALSE(server_system->get_system_status("project_opened"));

    // Closing succeeds even though the flag is already down, and it leaves the system itself
    // initialized.
    ASSERT_TRUE(server_system->close_project());
    EXPECT_TRUE(server_system->get_system_status("vexo_initialized"));
    EXPECT_EQ(log->names().back(), "project-closed");
    // After a close, projects can still be created.
    EXPECT_TRUE(server_system->create_project("q"));
}

TEST_F(ServerJobs, ScanEmitsProgressAndRebuildsQueries) {
    // No files are served for these packages: a scan reads the stored list alone, so the contents
    // matter just for the sizes and sums in it.
    use_repository(stanza("alpha", "1.0", "A") + stanza("beta", "2.0", "BB") + stanza("gamma", "1.0", "C"));
    log->clear();
    ASSERT_TRUE(scan());
    const auto events = log->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().name, "repository-scan-started");
    EXPECT_EQ(events.back().name, "repository-scan-done");
    bool saw_progress = false;
    for (const auto& e : events) {
        if (e.name != "repository-scan-progress") continue;
        saw_progress = true;
        // An ASSERT, because the lines below dereference the data.
        ASSERT_TRUE(e.data);
        EXPECT_TRUE(e.data->starts_with("{\"message\":\"")) << *e.data;
        EXPECT_NE(e.data->find("\", \"current\": "), std::string::npos) << *e.data;
        EXPECT_NE(e.data->find(", \"max\": "), std::string::npos) << *e.data;
    }
    EXPECT_TRUE(saw_progress);
    EXPECT_TRUE(server_system->get_system_status("repository_scanned"));
    EXPECT_FALSE(server_system->get_system_status("repository_scanning"));
    ASSERT_TRUE(server_system->get_package_query());

    // A section list at position 2 survives a rescan, rebuilt from the new records.
    auto section = PackageQuery::package_list({available("gamma"), available("alpha")}, PackageQueryType::SOME);
    section->set_index(2);
    server_system->set_current_query(section);
    // Keeping the old record alive also keeps its address in use, so the later comparison cannot
    // be fooled by a new record placed at the same address.
    const auto old_alpha = available("alpha");
    ASSERT_TRUE(scan());
    auto current = server_system->get_current_query();
    ASSERT_NE(current, section);
    EXPECT_EQ(current->get_index(), 2);
    ASSERT_EQ(current->get_current_package_list().size(), 2u);
    // The section was given as gamma, alpha, and the rebuilt list has alpha first. The comparison
    // is by pointer, so the entry must be the record of the latest scan and not a copy of the old
    // one.
    EXPECT_EQ(current->get_current_package_list()[0], available("alpha"));
    EXPECT_NE(available("alpha"), old_alpha);

    // The ALL query stays the very object of the main query.
    server_system->set_current_query(server_system->get_package_query());
    // The current query and the main query are one object here, so this also moves the main query.
    // After the scan both must again be one object, a new position 1 included.
    server_system->get_current_query()->set_index(1);
    ASSERT_TRUE(scan());
    EXPECT_EQ(server_system->get_current_query(), server_system->get_package_query());
    EXPECT_EQ(server_system->get_current_query()->get_index(), 1);
}

TEST_F(ServerJobs, ScanWithoutAnOpenProjectFails) {
    // A second state over the same directories: it is initialized but has opened nothing, which is
    // the one condition missing for a scan.
    auto other = std::make_shared<VexoServerSystem>();
    ASSERT_TRUE(other->initialize_vexo_system(base_parent + "/vexo-system/data", base_parent + "/projects"));
    EventLog events(*other);
    EXPECT_FALSE(other->scan_repositories(false));
    ASSERT_EQ(events.names(), (std::vector<std::string>{"repository-scan-started", "repository-scan-failed"}));
    EXPECT_EQ(events.events()[1].data, "{\"message\":\"No opened project\"}");
    EXPECT_EQ(other->get_error_message(), "No opened project");
    // A failing scan has to take its flag down too, or later requests would see a scan that never
    // ends.
    EXPECT_FALSE(other->get_system_status("repository_scanning"));
}

TEST_F(ServerJobs, AListThatCannotBeReadFailsTheScanByName) {
    use_repository(stanza("alpha", "1.0", "A"));
    // A second source whose list is there but is no file.
    test::write_file(project->get_sources_directory() + "/more.list",
                     "deb [trusted=yes] " + server.url("/more") + " bookworm main\n");
    const std::string unread = project->get_list_directory() + "/" +
                               replace_all(server.url("/more").substr(7), "/", "_") +
                               "_dists_bookworm_main_binary-amd64_Packages";
    // A directory in the place of the list exists but cannot be read as a file, whichever user
    // runs the test.
    ASSERT_EQ(g_mkdir(unread.c_str(), 0755), 0);
    ASSERT_TRUE(server_system->open_project("p"));
    log->clear();
    EXPECT_FALSE(scan());
    const auto events = log->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "repository-scan-failed");
    const std::string message = "Some package lists could not be read: " + unread + ": not a file";
    ASSERT_TRUE(events.back().data);
    // Both sides are compared as JSON values, so the spacing of the event's text does not matter
    // here.
    EXPECT_EQ(nlohmann::json::parse(*events.back().data), nlohmann::json({{"message", message}}));
    EXPECT_EQ(server_system->get_error_message(), message);
    // What could be read is listed, and the scan is over.
    EXPECT_TRUE(available("alpha"));
    // "Scanned" is set although the scan failed, because the lists that could be read are usable.
    EXPECT_TRUE(server_system->get_system_status("repository_scanned"));
    EXPECT_FALSE(server_system->get_system_status("repository_scanning"));

    // With the directory removed the second source has no list at all. A missing list is no error,
    // so the same scan now succeeds without reopening the project.
    ASSERT_EQ(g_rmdir(unread.c_str()), 0);
    log->clear();
    EXPECT_TRUE(scan());
    EXPECT_EQ(log->events().back().name, "repository-scan-done");
}

TEST_F(ServerJobs, MarksAreKeptOncePrunedAfterScansAndDownloads) {
    const std::string alpha(1000, 'a'), beta(3000, 'b');
    server.add_file("/debian/pool/main/alpha_1.0_amd64.deb", alpha);
    server.add_file("/debian/pool/main/beta_2.0_amd64.deb", beta);
    // "gone" is listed but has no file on the server; it takes no part in the download below.
    use_repository(stanza("alpha", "1.0", alpha) + stanza("beta", "2.0", beta) + stanza("gone", "1.0", "g"));
    ASSERT_TRUE(scan());
    server_system->mark_package(MarkPackageType::TO_DOWNLOAD, "beta");
    server_system->mark_package(MarkPackageType::TO_DOWNLOAD, "alpha");
    server_system->mark_package(MarkPackageType::TO_DOWNLOAD, "beta");
    server_system->mark_package(MarkPackageType::TO_DOWNLOAD, "nosuch");
    // Marks keep the order in which they were first set. The second mark of beta changes nothing,
    // and a name without a record is not kept.
    EXPECT_EQ(server_system->get_marked_to_download_packages(), (std::vector<std::string>{"beta", "alpha"}));

    log->clear();
    // Two packages and no main package make this a bulk download, which is why the events carry
    // "bulk" and the main package is empty.
    ASSERT_TRUE(server_system->thread_download_packages({available("alpha"), available("beta")}, std::nullopt));
    ASSERT_TRUE(log->wait_for("download-package-bulk-done"));
    const auto names = log->names();
    EXPECT_EQ(names.front(), "download-package-bulk-started");
    EXPECT_EQ(log->events().front().data, "{\"main_package\":\"\"}");
    const auto scan_done = std::find(names.begin(), names.end(), "repository-scan-done");
    const auto done = std::find(names.begin(), names.end(), "download-package-bulk-done");
    // The rescan ends before the download reports that it is done. A caller who waits for the last
    // event can therefore rely on the new package status and on the pruned marks.
    EXPECT_LT(scan_done, done);
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_MESSAGE), "Download Successful");
    EXPECT_FALSE(server_system->get_system_status("package_downloading"));
    EXPECT_EQ(available("alpha")->get_status(), PackageStatusType::DOWNLOADED);
    EXPECT_TRUE(server_system->get_marked_to_download_packages().empty());

    // The overall percentage follows the bytes of all items (1000 and 3000),
    // whichever ends first: 25 or 75 after the first end, 100 after both.
    std::vector<std::string> ends;
    // Collects one line for each item that ended, in order of arrival. An item counts when it
    // stands at 100 percent and its status is "finished", since progress may be reported at other
    // stages as well.
    for (const auto& e : log->events()) {
        if (e.name != "download-package-bulk-progress" || !e.data) continue;
        for (const auto* name : {"alpha", "beta"}) {
            if (e.data->find(std::string("\"package\":\"") + name + "\", \"percent\":100,") == std::string::npos ||
                e.data->find("\"status\":\"finished\"") == std::string::npos) {
                continue;
            }
            const auto at = e.data->find("\"overall_percent\":");
            // The key with its quotes and colon is 18 characters long, so the number starts at at
            // + 18 and runs up to the next comma: "overall_percent":25, gives "25".
            ends.push_back(std::string(name) + " " + e.data->substr(at + 18, e.data->find(',', at) - at - 18));
        }
    }
    // 1000 of 4000 bytes are 25 percent and 3000 of 4000 are 75. The downloads run side by side,
    // so either order is right.
    const std::vector<std::string> alpha_first{"alpha 25", "beta 100"}, beta_first{"beta 75", "alpha 100"};
    EXPECT_TRUE(ends == alpha_first || ends == beta_first) << ends.size() << " " << (ends.empty() ? "" : ends[0]);
    const auto status = server_system->get_download_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->overall_progress_success, 100);
    // Entries follow the order of the requested packages, so 1 is beta although it was marked
    // first.
    EXPECT_EQ(status->status_type[1], DownloadStatusType::FINISHED);
}

// A package looked up while a rescan replaced the lists comes as no record:
// the job fetches the others and the answers name only them.
TEST_F(ServerJobs, AnAbsentRecordIsNoItemOfTheDownload) {
    const std::string content(3000, 'c');
    server.add_file("/debian/pool/main/present_1.0_amd64.deb", content);
    use_repository(stanza("present", "1.0", content));
    ASSERT_TRUE(scan());
    // The empty records stand on both sides of the real one, so dropping them must not shift or
    // lose it. With one package left the job ends with the single form of the event, not the bulk
    // form.
    ASSERT_TRUE(server_system->thread_download_packages({nullptr, available("present"), nullptr}, std::nullopt));
    ASSERT_TRUE(log->wait_for("download-package-done"));
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCEEDED_COUNT), "1");
    const auto status = server_system->get_download_status();
    ASSERT_TRUE(status);
    // The size is asserted first, because the next line reads entry 0.
    ASSERT_EQ(status->packages.size(), 1u);
    EXPECT_EQ(status->packages[0]->get_name(), "present");
}

TEST_F(ServerJobs, FailedItemsAreCountedAndSecondDownloadIsRefused) {
    const std::string slow(600000, 's');
    // The slow file keeps the job running long enough to act on it in the middle. "missing" is
    // listed but never served, so it cannot succeed.
    server.add_slow_file("/debian/pool/main/slow_1.0_amd64.deb", slow, 2000, 20);
    use_repository(stanza("slow", "1.0", slow) + stanza("missing", "1.0", "m"));
    ASSERT_TRUE(scan());
    log->clear();
    // The order fixes the entries checked below: 0 is missing and 1 is slow. Naming a main package
    // gives the single form of the events even with two items.
    ASSERT_TRUE(
        server_system->thread_download_packages({available("missing"), available("slow")}, std::string("slow")));
    // The first job still holds its claim, so a second package download must be refused and not
    // queued.
    EXPECT_FALSE(server_system->thread_download_packages({available("slow")}, std::nullopt));
    ASSERT_TRUE(log->wait_for("download-package-progress"));
    // Both run at once: wait until bytes of the slow one arrive, then stop it;
    // the missing one, whose retry the stop cuts short, fails with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running out of time here is not reported as such; the checks after the loop decide. The main
    // context is served in between, as no progress would arrive without it.
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = server_system->get_download_status();
        if (status && status->status_type[1] == DownloadStatusType::PROGRESS_CHANGED) break;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A running download blocks closing, because its worker still uses the open project.
    EXPECT_FALSE(server_system->close_project());
    EXPECT_EQ(server_system->get_error_message(), "There are still pending tasks");
    EXPECT_TRUE(server_system->download_stop());
    ASSERT_TRUE(log->wait_for("download-package-done"));
    EXPECT_EQ(log->events().front().name, "download-package-started");
    EXPECT_EQ(log->events().front().data, "{\"main_package\":\"slow\"}");
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    // The stopped item ends as failed, with the downloader's "Stopped".
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_MESSAGE), "failed;Failed to download 2 package(s).");
    const auto status = server_system->get_download_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status_type[0], DownloadStatusType::FAILED);
    EXPECT_EQ(status->status_type[1], DownloadStatusType::FAILED);
    EXPECT_EQ(status->error_message[1], "Stopped");
    EXPECT_EQ(status->overall_progress_failed, 100);
    // The job is over, so there is nothing left to stop and the call says so.
    EXPECT_FALSE(server_system->download_stop());
    // Wait for the worker to let go of its claim, then closing works.
    for (int i = 0; i < 200 && !server_system->close_project(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The end event comes before the worker gives up its claim, so closing was retried for about 4
    // seconds, 200 times 20 ms.
    EXPECT_EQ(log->names().back(), "project-closed");
    EXPECT_TRUE(server_system->get_marked_to_download_packages().empty());
}

TEST_F(ServerJobs, RepositoryDownloadIsFollowedByARescan) {
    const std::string index = stanza("fresh", "3.0", "F");
    const std::string gz_path = (dir / "Packages");
    test::write_file(gz_path, index);
    // gzip replaces the file with Packages.gz. -n leaves the name and time out of the archive, and
    // -f overwrites an archive that is already there.
    ASSERT_TRUE(test::run_shell("gzip -n -f " + test::shell_single_quoted(gz_path)));
    server.add_file("/debian/dists/bookworm/main/binary-amd64/Packages.gz", test::read_file(gz_path + ".gz"));
    // Starting from an empty list proves that "fresh" can come from nowhere but the download.
    use_repository("");
    ASSERT_TRUE(scan());
    EXPECT_FALSE(available("fresh"));
    log->clear();
    ASSERT_TRUE(server_system->thread_download_repositories(std::nullopt));
    // Waiting for the end of the scan, not of the download, is what makes the new records
    // available. The log had to be cleared first, since the scan above has already emitted this
    // event.
    ASSERT_TRUE(log->wait_for("repository-scan-done"));
    const auto names = log->names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "download-repository-started");
    const auto done = std::find(names.begin(), names.end(), "download-repository-done");
    ASSERT_NE(done, names.end());
    // Reading the entry after done is within range: the wait has seen the end of the scan, which
    // comes later in the log.
    EXPECT_EQ(*(done + 1), "repository-scan-started");
    for (const auto& e : log->events()) {
        if (e.name == "download-repository-progress") {
            ASSERT_TRUE(e.data);
            // The progress data is sent with a blank after its closing brace, and the raw text is
            // compared.
            EXPECT_TRUE(e.data->ends_with("} ")) << *e.data;
        }
    }
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
    ASSERT_TRUE(available("fresh"));
    EXPECT_EQ(available("fresh")->get_version(), "3.0");
}

TEST_F(ServerJobs, UpdateProjectAndInstallationWithoutTerminal) {
    use_repository(stanza("alpha", "1.0", "A"));
    ASSERT_TRUE(scan());
    log->clear();
    EXPECT_TRUE(server_system->update_project());
    auto names = log->names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "update-project-started");
    EXPECT_EQ(names[1], "update-project-done");
    // A successful update starts a scan by itself, directly after its own end event.
    EXPECT_EQ(names[2], "repository-scan-started");
    EXPECT_EQ(server_system->get_result(ResultKey::UPDATE_PROJECT_MESSAGE), "Update project successful");

    // No terminal emulator on PATH: the installer gives the root command, and nothing follows.
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("terminals",
                                                                                            "vexo-no-terminal");
    // Without a terminal the user is given the root command; nobody runs it here, so the wait ends at once.
    server_system->get_vexo()->get_installation_manager()->set_wait_limits(1, 1);
    log->clear();
    EXPECT_FALSE(server_system->install_packages({available("alpha")}));
    EXPECT_EQ(server_system->get_result(ResultKey::INSTALL_SUCCESS), "false");
    EXPECT_FALSE(server_system->get_system_status("package_installing"));
    names = log->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "install-package-root-command"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "install-package-failed"), 1);
    // A failed installation changes no package, so no scan may follow it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "repository-scan-started"), 0);
}

// A list that no signed Release vouches for is named before an install starts;
// a source trusted by option is not.
TEST_F(ServerJobs, UnverifiedListsAreNamedBeforeAnInstall) {
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("terminals",
                                                                                            "vexo-no-terminal");
    // The unsigned round comes first. use_repository() always writes the trusted option, so that
    // round removes it from the file and reopens the project to have the change read.
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "unsigned");
        use_repository(stanza("alpha", "1.0", "A"));
        if (!trusted) {
            const std::string sources = project->get_sources_directory() + "/sources.list";
            // The blank after the bracket is removed with the option, which leaves an ordinary
            // "deb URL suite component" line.
            test::write_file(sources, replace_all(test::read_file(sources), "[trusted=yes] ", ""));
            ASSERT_TRUE(server_system->open_project("p"));
            project = server_system->get_vexo()->get_project();
        }
        ASSERT_TRUE(scan());
        // Without a terminal the user is given the root command; nobody runs it here, so the wait ends at once.
        server_system->get_vexo()->get_installation_manager()->set_wait_limits(1, 1);
        log->clear();
        EXPECT_FALSE(server_system->install_packages({available("alpha")}));
        std::optional<std::string> data;
        for (const auto& event : log->events())
            if (event.name == "install-package-started") data = event.data;
        if (trusted) {
            // For a trusted source the start event carries no data, so data keeps its initial
            // empty value.
            EXPECT_EQ(data, std::nullopt);
        } else {
            ASSERT_TRUE(data);
            EXPECT_NE(data->find("These package lists are not verified: "), std::string::npos) << *data;
            EXPECT_NE(data->find("bookworm main: no signed Release is stored"), std::string::npos) << *data;
        }
    }
}

TEST_F(ServerJobs, RequestsStayConsistentWhileJobsRun) {
    // The slow blob keeps the download running while the readers and the scans go on beside it.
    const std::string blob(200000, 'x');
    std::string index;
    for (int i = 0; i < 300; ++i)
        index += stanza(vexo::format("pkg%d", 1000 + i), vexo::format("1.%d", i), vexo::format("c%d", i));
    // 300 small packages and the blob make 301 records, the upper limit the readers check. A list
    // caught half replaced, holding old and new records together, would exceed it.
    index += stanza("blob", "1.0", blob);
    server.add_slow_file("/debian/pool/main/blob_1.0_amd64.deb", blob, 4000, 5);
    use_repository(index);
    ASSERT_TRUE(scan());
    std::atomic<bool> stop = false;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            int round = 0;
            while (!stop) {
                // 7 and 300 have no common factor, so each thread passes through all 300 names
                // before repeating one. Thread 0 takes pkg1000, pkg1007, pkg1014 and so on; the
                // others start one name further each.
                const std::string name = "pkg" + std::to_string(1000 + (round++ * 7 + t) % 300);
                server_system->mark_package(t % 2 ? MarkPackageType::TO_DOWNLOAD : MarkPackageType::TO_INSTALL, name);
                if (auto query = server_system->get_package_query()) {
                    EXPECT_LE(query->get_current_package_list().size(), 301u);
                }
                server_system->get_flag_status_map();
                if (auto status = server_system->get_download_status()) {
                    // The two lists have one entry per item; different lengths would mean the
                    // status was copied while it was being changed.
                    EXPECT_EQ(status->progress.size(), status->status_type.size());
                }
                // round was already counted up, so this removes the mark in every fifth round,
                // while other threads may be setting marks.
                if (round % 5 == 0) server_system->unmark_package(MarkPackageType::TO_DOWNLOAD, name);
                server_system->get_marked_to_install_packages();
            }
        });
    }
    // The outcome of both background scan starts is ignored: the second may be refused when the
    // first still runs, and either result is fine here.
    server_system->thread_scan_repositories(false);
    ASSERT_TRUE(server_system->thread_download_packages({available("blob")}, std::nullopt));
    server_system->thread_scan_repositories(true);
    EXPECT_TRUE(log->wait_for("download-package-done"));
    for (int i = 0; i < 3; ++i) scan();
    // The readers loop until they see this flag, so it must be set before they are joined. An
    // ASSERT that left the test earlier would skip this.
    stop = true;
    for (auto& reader : readers) reader.join();
    for (int i = 0; i < 300 && server_system->get_system_status("repository_scanning"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(server_system->get_system_status("repository_scanning"));
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "true");
}

namespace {

// Holds the worker that emits `event` until opened, so a running job of any
// kind can be caught in the middle.
class EventGate {
public:
    // The handler runs on the thread that emits, so waiting inside it halts the job itself at that
    // point. A thread that emits the event before the gate opens is held too, the test's own
    // thread included.
    EventGate(VexoServerSystem& server_system, std::string event)
        : server_system_(server_system), event_(std::move(event)) {
        handle_ =
            server_system.event_emitted.connect([this](const std::string& name, const std::optional<std::string>&) {
                if (name != event_) return;
                std::unique_lock lock(mutex_);
                reached_ = true;
                changed_.notify_all();
                // Once open, the gate stays open: later events of the same name pass without
                // stopping.
                changed_.wait(lock, [this] { return open_; });
            });
    }
    ~EventGate() {
        // Opening comes first, so that a worker still held can go on. Without it, a test left
        // early by a failed ASSERT would leave its job blocked for good.
        open();
        server_system_.event_emitted.disconnect(handle_);
    }
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        // Returns true at once when the event came before the call, as reached_ is never reset,
        // and false after 60 seconds.
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    VexoServerSystem& server_system_;
    Signal<const std::string&, const std::optional<std::string>&>::Handle handle_ = 0;
    std::string event_;
    std::mutex mutex_;
    // One condition serves both directions, the test waiting for the event and the worker waiting
    // for the opening. That is why notify_all is used, with each side checking its own flag.
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// Waits until a job of the kind could start again, serving the main context meanwhile.
bool wait_startable(VexoServerSystem& server_system, JobKind kind) {
    // 3000 rounds of 10 ms give a job about 30 seconds to let go. An empty refusal means a start
    // would be accepted at that moment; nothing is claimed by asking.
    for (int i = 0; i < 3000; ++i) {
        if (!server_system.job_refusal(kind)) return true;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// Two starts at the same moment: exactly one job starts, the other request is
// refused with the reason, and the flag stays set until the job lets go.
TEST_F(ServerJobs, TwoStartsAtOnceStartOneJob) {
    use_repository(stanza("alpha", "1.0", "A"));
    ASSERT_TRUE(scan());
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("terminals",
                                                                                            "vexo-no-terminal");
    // Without a terminal the user is given the root command; nobody runs it here, so the wait ends at once.
    server_system->get_vexo()->get_installation_manager()->set_wait_limits(1, 1);
    using Start = std::function<JobStart(VexoServerSystem&)>;
    // One record is taken for all cases. The shared pointer keeps it valid even though the scans
    // in between replace the lists.
    const auto alpha = available("alpha");
    const Start scan_start = [](VexoServerSystem& s) { return s.thread_scan_repositories(true); };
    const Start packages = [alpha](VexoServerSystem& s) { return s.thread_download_packages({alpha}, "alpha"); };
    const Start lists = [](VexoServerSystem& s) { return s.thread_download_repositories(std::nullopt); };
    const Start install = [alpha](VexoServerSystem& s) { return s.thread_install_packages({alpha}); };
    const Start project_update = [](VexoServerSystem& s) { return s.thread_update_project(); };
    const Start system_update = [](VexoServerSystem& s) { return s.thread_update_system(); };
    // An empty held_at marks the mixed case, where two different jobs compete. The event, flag and
    // reason then depend on the winner and are worked out in the loop.
    const struct {
        const char* name;
        Start first, second;
        JobKind kind;
        const char* held_at;
        const char* flag;
        const char* refusal;
        const char* reason;
    } cases[] = {
        {"scan", scan_start, scan_start, JobKind::SCAN, "repository-scan-started", "repository_scanning",
         "Ongoing Repository Scan", "A repository scan is running"},
        {"package download", packages, packages, JobKind::PACKAGE_DOWNLOAD, "download-package-started",
         "package_downloading", "Ongoing Download", "A package download is running"},
        {"list download", lists, lists, JobKind::REPOSITORY_DOWNLOAD, "download-repository-started",
         "repository_downloading", "Ongoing Download", "A package list download is running"},
        {"install", install, install, JobKind::INSTALL, "install-package-started", "package_installing",
         "Ongoing Installation", "An installation is running"},
        {"project update", project_update, project_update, JobKind::UPDATE_PROJECT, "update-project-started",
         "project_updating", "Ongoing Project Update", "A project update is running"},
        {"system update", system_update, system_update, JobKind::UPDATE_SYSTEM, "update-system-started",
         "system_updating", "Ongoing System Update", "A system update is running"},
        // Both downloads drive the one download manager; the reason names the one that runs.
        {"package and list download", packages, lists, JobKind::PACKAGE_DOWNLOAD, "", "", "Ongoing Download", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mixed = std::string(c.held_at).empty();
        EventGate gate(*server_system, mixed ? "download-package-started" : c.held_at);
        // Catches a list download that wins the mixed case. In the plain "list download" case both
        // gates stop at the same event, so the worker goes on when both are open.
        EventGate other_gate(*server_system, "download-repository-started");
        std::atomic<int> ready = 0;
        JobStart results[2];
        std::thread starters[2];
        for (int t = 0; t < 2; ++t) {
            starters[t] = std::thread([&, t] {
                ++ready;
                // Each thread spins until the other has arrived, so that the two starts fall as
                // close together as possible.
                while (ready < 2) {
                }
                results[t] = (t == 0 ? c.first : c.second)(*server_system);
            });
        }
        for (auto& starter : starters) starter.join();
        // Unequal means exactly one started; two successes or two refusals would both be equal and
        // fail here.
        ASSERT_NE(results[0].started, results[1].started) << results[0].message << " / " << results[1].message;
        const JobStart& refused = results[0].started ? results[1] : results[0];
        EXPECT_EQ(refused.message, c.refusal);
        if (mixed) {
            EXPECT_EQ(refused.reason,
                      results[0].started ? "A package download is running" : "A package list download is running");
        } else {
            EXPECT_EQ(refused.reason, c.reason);
            // From here on the worker stands still, so the flag and the refusal cannot change
            // between the checks.
            ASSERT_TRUE(gate.wait_reached());
            EXPECT_TRUE(server_system->get_system_status(c.flag));
            const auto later = server_system->job_refusal(c.kind);
            ASSERT_TRUE(later);
            EXPECT_EQ(later->message, c.refusal);
            EXPECT_EQ(later->reason, c.reason);
        }
        gate.open();
        // Both gates have to be opened before the waits below, or a held job would never let go.
        other_gate.open();
        // A download may be followed by a scan, so waiting for the case's own kind is not enough.
        // The next case needs both downloads, its predecessor's job and the scan to be finished.
        EXPECT_TRUE(wait_startable(*server_system, JobKind::PACKAGE_DOWNLOAD));
        EXPECT_TRUE(wait_startable(*server_system, JobKind::REPOSITORY_DOWNLOAD));
        EXPECT_TRUE(wait_startable(*server_system, c.kind));
        EXPECT_TRUE(wait_startable(*server_system, JobKind::SCAN));
        if (!mixed) {
            EXPECT_FALSE(server_system->get_system_status(c.flag));
        }
    }
}

// A failed update names its cause in its result (after the text it always
// had) and in its failure event. Each case keeps the faults before it, which
// the update meets later than its own.
TEST_F(ServerJobs, FailedUpdatesNameTheirCause) {
    // Paths are fetched before any case runs, as the cases then damage the very files behind them.
    const std::string host_status = AptInformation::get_status_file();
    const std::string root_tool = server_system->get_vexo()->get_base_manager()->get_root_command_file();
    const std::string project_list = project->get_list_directory() + "/cut_Packages";
    // break_it causes the fault and run starts the update. text opens the stored result, and
    // event_message is what the failure event says, which differs for the system update.
    struct Case {
        const char* name;
        std::function<void()> break_it;
        std::function<bool()> run;
        ResultKey success, message;
        std::string failed_event, text, event_message;
        std::string reason;  // part of the reason; "" for one that names the project's status file
    };
    // The order matters, because no fault is repaired between the cases. The first puts a
    // directory where the status file was; the second makes the root tool a script that exits with
    // 3; the later two damage what a project update copies before it reaches the status file.
    const std::vector<Case> cases = {
        {"project update, the status file cannot be copied",
         [&] {
             g_remove(host_status.c_str());
             ASSERT_TRUE(vexo::test::make_directories(host_status));
         },
         [&] { return server_system->update_project(); }, ResultKey::UPDATE_PROJECT_SUCCESS,
         ResultKey::UPDATE_PROJECT_MESSAGE, "update-project-failed", "Failed to update project",
         "Failed to update project", ""},
        {"system update, the script fails",
         [&] {
             vexo::test::write_file(root_tool, "#!/bin/sh\nexit 3\n");
             g_chmod(root_tool.c_str(), 0755);
         },
         [&] { return server_system->update_system(); }, ResultKey::UPDATE_SYSTEM_SUCCESS,
         ResultKey::UPDATE_SYSTEM_MESSAGE, "update-system-failed", "Failed to update system", "Failed to update",
         "The update script failed (exit status 3)"},
        {"project update, a host list is a corrupt archive",
         [&] {
             vexo::test::write_file(AptInformation::get_lists_directory() + "/cut_Packages.xz", "not xz at all");
             vexo::test::write_file(project_list, "Package: kept\n");
         },
         [&] { return server_system->update_project(); }, ResultKey::UPDATE_PROJECT_SUCCESS,
         ResultKey::UPDATE_PROJECT_MESSAGE, "update-project-failed", "Failed to update project",
         "Failed to update project",
         "xz could not unpack " + AptInformation::get_lists_directory() + "/cut_Packages.xz"},
        {"project update, a keyring a source names cannot be read",
         [&] {
             // The file is placed under the test's host tree, while the source line names the
             // plain path, so the update has to translate one into the other.
             const std::string keyring = AptInformation::host_path("/usr/share/keyrings/unreadable.gpg");
             ASSERT_TRUE(vexo::test::make_directories(keyring));
             vexo::test::write_file(AptInformation::get_sources_directory() + "/signed.list",
                                    "deb [signed-by=/usr/share/keyrings/unreadable.gpg] http://example.org/d x y\n");
         },
         [&] { return server_system->update_project(); }, ResultKey::UPDATE_PROJECT_SUCCESS,
         ResultKey::UPDATE_PROJECT_MESSAGE, "update-project-failed", "Failed to update project",
         "Failed to update project", "Some keyrings were not copied: "},
    };
    for (const auto& c : cases) {
        c.break_it();
        log->clear();
        EXPECT_FALSE(c.run()) << c.name;
        EXPECT_EQ(server_system->get_result(c.success), "false") << c.name;
        const std::string message = server_system->get_result(c.message);
        ASSERT_TRUE(message.starts_with(c.text + "; ")) << c.name << ": " << message;
        // The reason starts after the text and the two characters "; ". "Failed to update project"
        // has 24 characters, so it begins at 26.
        const std::string reason = message.substr(c.text.size() + 2);
        EXPECT_NE(reason.find(c.reason.empty() ? project->get_status_file() : c.reason), std::string::npos)
            << c.name << ": " << reason;
        int failed_events = 0;
        for (const auto& e : log->events()) {
            if (e.name != c.failed_event) continue;
            ++failed_events;
            ASSERT_TRUE(e.data) << c.name;
            // The event is compared as exact text. nlohmann::json sorts its keys, so dump() puts
            // message before reason.
            EXPECT_EQ(*e.data, nlohmann::json({{"message", c.event_message}, {"reason", reason}}).dump()) << c.name;
        }
        // Counting shows that a failure is reported once, not again for each step that meets it.
        EXPECT_EQ(failed_events, 1) << c.name;
    }
    // The list that could not be unpacked keeps its previous copy, and nothing half-written is left beside it.
    EXPECT_EQ(vexo::test::read_file(project_list), "Package: kept\n");
    const auto names = vexo::list_directory(project->get_list_directory());
    ASSERT_TRUE(names);
    for (const auto& name : *names) EXPECT_FALSE(name.starts_with(".unpack-")) << name;
}

// A job body run directly claims its job too, so it never runs beside a worker of its kind.
TEST_F(ServerJobs, ABodyRunDirectlyIsRefusedWhileItsJobRuns) {
    use_repository(stanza("alpha", "1.0", "A"));
    ASSERT_TRUE(scan());
    // The gate keeps the first update running until the direct call has been tried.
    EventGate gate(*server_system, "update-project-started");
    ASSERT_TRUE(server_system->thread_update_project());
    ASSERT_TRUE(gate.wait_reached());
    // The refusal has to come before the start event. Emitting that event here would hold this
    // thread at the gate, which is opened one line later.
    EXPECT_FALSE(server_system->update_project());
    gate.open();
    EXPECT_TRUE(wait_startable(*server_system, JobKind::UPDATE_PROJECT));
    // The same call succeeds once the worker has let go, so the refusal above was due to the claim
    // alone.
    EXPECT_TRUE(server_system->update_project());
}

// Shutdown waits for the running job and refuses new ones with the reason.
TEST_F(ServerJobs, JoinWaitsForTheJobsAndRefusesNewOnes) {
    use_repository(stanza("alpha", "1.0", "A"));
    ASSERT_TRUE(scan());
    log->clear();
    ASSERT_TRUE(server_system->thread_update_project());
    server_system->join_jobs();
    // No wait_for() is needed: join_jobs() returns after the job has ended, so its last event is
    // already in the log.
    const auto names = log->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "update-project-done"), names.end());
    EXPECT_FALSE(server_system->get_system_status("project_updating"));
    // Another kind of job is tried, which shows that the refusal comes from the shutdown and not
    // from a job of the same kind.
    const JobStart refused = server_system->thread_update_system();
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.reason, "The program is shutting down");
}

// Shutdown stops a download that would otherwise wait on a silent server, and
// the job reports it as failed.
TEST_F(ServerJobs, JoinStopsAStalledDownload) {
    const std::string content(200000, 'x');
    use_repository(stanza("stuck", "1.0", content));
    ASSERT_TRUE(scan());
    // The file can be added after the scan, since the scan reads the list and not the package
    // file.
    server.add_stalling_file("/debian/pool/main/stuck_1.0_amd64.deb", content, 1000);
    ASSERT_TRUE(server_system->thread_download_packages({available("stuck")}, "stuck"));
    // Nothing calls download_stop() here, so join_jobs() itself has to end the transfer.
    server_system->join_jobs();
    EXPECT_FALSE(server_system->get_system_status("package_downloading"));
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
}

// A list download fetches one Release file after another: a stop ends the
// one running and starts none of the others, each of which would otherwise
// wait on the silent server until the stall time.
TEST_F(ServerJobs, AStopEndsAListDownloadBeforeItsNextFetch) {
    const std::string url = server.url("/debian");
    std::string sources;
    // Three suites with two file names each make six files that stall, so a job that went on after
    // the stop would hang again at the next one.
    for (const char* suite : {"one", "two", "three"}) {
        sources += "deb [trusted=yes] " + url + " " + suite + " main\n";
        for (const char* name : {"InRelease", "Release"}) {
            server.add_stalling_file(std::string("/debian/dists/") + suite + "/" + name, std::string(20000, 'x'), 100);
        }
    }
    test::write_file(project->get_sources_directory() + "/sources.list", sources);
    g_remove((project->get_sources_directory() + "/vexo-tools.list").c_str());
    // The limit of 40 is above the 30 seconds allowed for the job to end below, so a fetch that
    // ended by stalling would be too late to pass.
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("download-stall-timeout",
                                                                                            "40");
    ASSERT_TRUE(server_system->open_project("p"));
    ASSERT_TRUE(server_system->thread_download_repositories(std::nullopt));
    const auto wait_for = [](const std::function<bool()>& done, int seconds) {
        // 20 rounds of 50 ms make one second. The condition is asked once more after the loop, so
        // a change during the last pause still counts.
        for (int i = 0; i < seconds * 20 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    // The job makes its download manager on its own thread, so the test waits for it to appear and
    // then gives the first fetch a moment to begin.
    ASSERT_TRUE(wait_for([&] { return server_system->get_vexo()->get_download_manager() != nullptr; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server_system->download_stop());
    EXPECT_TRUE(wait_for([&] { return !server_system->get_system_status("repository_downloading"); }, 30))
        << "the next Release file was fetched after the stop";
    EXPECT_EQ(server_system->get_result(ResultKey::DOWNLOAD_SUCCESS), "false");
    // The flag can fall before the worker has ended, so the job is joined before the fixture is
    // taken down.
    server_system->join_jobs();
}

// The package sets the commands act on, over a project where alpha and beta
// are downloaded, beta needs gamma, and gamma is still to be downloaded.
TEST_F(ServerJobs, PackageSetsFollowTheDownloadedFiles) {
    use_repository(stanza("alpha", "1.0", "A") + stanza("beta", "2.0", "BB", "Depends: gamma\n") +
                   stanza("gamma", "1.0", "C"));
    // The file names and contents match the list entries, so the scan takes alpha and beta as
    // downloaded. gamma gets no file.
    test::write_file(project->get_packages_directory() + "/alpha_1.0_amd64.deb", "A");
    test::write_file(project->get_packages_directory() + "/beta_2.0_amd64.deb", "BB");
    ASSERT_TRUE(scan());
    const auto names = [](const PackageList& packages) {
        std::vector<std::string> result;
        for (const auto& package : packages) result.push_back(package->get_name().value_or(""));
        return result;
    };
    using Names = std::vector<std::string>;
    // The order of the request is kept, while the unknown name, the repeated gamma and the empty
    // name are dropped.
    EXPECT_EQ(names(server_system->available_packages_named({"gamma", "nosuch", "alpha", "gamma", ""})),
              (Names{"gamma", "alpha"}));
    // beta already has its file, so just the dependency it lacks is left to fetch.
    EXPECT_EQ(names(server_system->packages_to_download({"beta"})), (Names{"gamma"}));
    EXPECT_TRUE(server_system->packages_to_download({"alpha"}).empty());

    // An empty installed means the request is refused as a whole, which is different from an empty
    // list of packages.
    const struct {
        Names requested;
        std::optional<Names> installed;
    } installs[] = {
        {{"alpha"}, Names{"alpha"}}, {{"alpha", ""}, Names{"alpha"}},  // a marked list's empty last piece names nothing
        {{"beta"}, std::nullopt},                                      // gamma is still to be downloaded
        {{"nosuch"}, std::nullopt},  {{}, std::nullopt},
    };
    for (const auto& c : installs) {
        const auto packages = server_system->packages_to_install(c.requested);
        // Asserted before the names are compared, so that a refusal and a result are never mixed
        // up; the joined request tells which case failed.
        ASSERT_EQ(packages.has_value(), c.installed.has_value()) << join(c.requested, ";");
        if (packages) {
            EXPECT_EQ(names(*packages), *c.installed);
        }
    }
    // beta is downloaded too, but is left out because gamma is missing.
    EXPECT_EQ(names(server_system->satisfied_downloaded_packages()), (Names{"alpha"}));

    server_system->mark_all(MarkPackageType::TO_INSTALL);
    // Marking all for installation goes by the downloaded files alone: beta is marked although
    // packages_to_install() refuses it until gamma is there. The download marks stay untouched.
    EXPECT_EQ(server_system->get_marked_to_install_packages(), (Names{"alpha", "beta"}));
    EXPECT_TRUE(server_system->get_marked_to_download_packages().empty());
}
