/*
 * Runs a DownloadManager against a local HTTP server and checks which files arrive, which events
 * are raised and what is left on disk. A fixture gives each test its own home, data and packages
 * directories and a real configuration file, into which a test writes its settings before it makes
 * the manager. The manager turns package or source records into numbered items, and a recorder
 * connected before the start keeps their events under a lock. The queue then runs to its end, and
 * the test compares the events with the server's request counts and the files. Tests of the
 * fetching itself run once for each downloader, while the others fix the downloader or fetch
 * nothing.
 */
#include "core/fetching/download-manager.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/fetching/aria2c-downloader.hpp"
#include "core/fetching/axel-downloader.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::BaseManager;
using vexo::DownloadManager;
using vexo::DownloadStatusType;
using vexo::Package;
using vexo::Source;
using vexo::test::HttpFileServer;
using vexo::test::read_file;
using vexo::test::sha256_of;
using vexo::test::TempDir;

namespace {

// One notification as it was raised. `index` is the item's place in the manager's list of
// requests, and the status is a copy, so it can still be read after the signal handler has
// returned.
struct Event {
    int index;
    DownloadStatusType status_type;
    vexo::DownloadItemStatus status;
};

// Collects the queue's events from whichever thread raises them.
class QueueRecorder {
public:
    // The handler captures `this` and is not disconnected here, so the recorder must stay alive
    // for as long as the manager can raise events. It must also be connected before the queue
    // starts, or early events are lost.
    explicit QueueRecorder(DownloadManager& manager) {
        manager.item_status_changed.connect(
            [this](int index, DownloadStatusType status_type, const vexo::DownloadItemStatus& status) {
                // Transfers may report from several threads at once, and a push_back during
                // another one, or during a copy in events(), would be a data race.
                std::lock_guard lock(mutex_);
                events_.push_back({index, status_type, status});
            });
    }
    // Hands out a copy, so callers can walk through it while new events still come in. The other
    // readers go through this method and take no lock themselves: locking the same non-recursive
    // mutex twice on one thread would be undefined.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// The end events (FINISHED or FAILED) by item.
    std::map<int, std::vector<DownloadStatusType>> outcomes() const {
        // An item that has not ended gets no key at all. Comparing the whole map therefore also
        // proves that no other item ended and that none ended twice.
        std::map<int, std::vector<DownloadStatusType>> result;
        for (const auto& event : events()) {
            if (event.status_type == DownloadStatusType::FINISHED || event.status_type == DownloadStatusType::FAILED) {
                result[event.index].push_back(event.status_type);
            }
        }
        return result;
    }

    /// The events of one kind for item `index`.
    std::vector<Event> of(int index, DownloadStatusType status_type) const {
        // Keeps the order in which the events were raised and is empty if there were none, so
        // tests check the size before they read element 0.
        std::vector<Event> result;
        for (const auto& event : events()) {
            if (event.index == index && event.status_type == status_type) result.push_back(event);
        }
        return result;
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

std::string md5_of(const std::string& content) {
    // The length is passed along because the content may hold zero bytes; with -1 GLib would stop
    // at the first one. The returned string belongs to the caller, hence the copy and the g_free.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, content.data(), static_cast<gssize>(content.size()));
    std::string text(digest);
    g_free(digest);
    return text;
}

// A record that names the size and digest of `content`.
std::shared_ptr<Package> recorded_package(const std::string& name, const std::string& link,
                                          const std::string& content) {
    // Size and digest come from `content`, not from what the server holds under `link`. A test
    // makes a mismatch by serving other bytes than it passes here.
    auto record = std::make_shared<Package>();
    record->set_value("Package", name);
    record->set_value("Version", "1");
    record->set_value("Filename", link);
    record->set_value("Size", std::to_string(content.size()));
    record->set_value("SHA256", sha256_of(content));
    return record;
}

// A record with neither size nor digest. That is enough for tests of names and settings; a test
// that wants the file fetched has to add a digest, since the queue refuses an item without one.
std::shared_ptr<Package> package(const std::string& name, const std::string& version, const std::string& link) {
    auto record = std::make_shared<Package>();
    record->set_value("Package", name);
    record->set_value("Version", version);
    record->set_value("Filename", link);
    return record;
}

std::shared_ptr<Source> source(const std::string& archive, const std::string& component) {
    // `archive` must end with a slash because "dists/" is appended directly. The link ends in .gz,
    // and so do the names of the items made from it.
    const std::string link = archive + "dists/jammy/" + component + "/binary-amd64/Packages.gz";
    return std::make_shared<Source>("deb " + archive + " jammy " + component, link, archive, "jammy", component);
}

void run_queue_bounded(DownloadManager& manager) {
    // The queue runs through the helper, which also gets stop() as a way to end it. Both lambdas
    // refer to the caller's manager, so it has to outlive this call; results are read only after
    // finish() has returned.
    vexo::test::BackgroundRun run([&] { manager.start(); }, [&] { manager.stop(); });
    run.finish();
}

}  // namespace

class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer g_getenv returns may no longer be
        // valid once the variable is set. An empty optional records that HOME was not set.
        old_home_ = g_getenv("HOME") ? std::optional<std::string>(g_getenv("HOME")) : std::nullopt;
        // Set before the base is made, so that whatever looks up HOME from here on finds the
        // temporary directory and not the home of the user who runs the tests.
        g_setenv("HOME", home.path().c_str(), TRUE);
        base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
        EXPECT_TRUE(base->create_update_base());
        base->initialize_base();
        // Fatal, unlike the check above: configure() writes to this file, and gtest skips the test
        // body after a fatal failure in SetUp.
        ASSERT_TRUE(base->get_main_configuration_file()->get_is_open());
        packages_dir = base->get_packages_directory();
    }
    void TearDown() override {
        if (old_home_) g_setenv("HOME", old_home_->c_str(), TRUE);
    }

    // The fatal assertion leaves only this function. If a value can't be written, the failure is
    // reported but the calling test goes on.
    void configure(const std::string& key, const std::string& value) {
        ASSERT_TRUE(base->get_main_configuration_file()->set_value(key, value));
    }

    // Members are destroyed in reverse order, so both directories outlive `base`, which works on
    // files inside `dir`.
    TempDir home;
    TempDir dir;
    std::shared_ptr<BaseManager> base;
    std::string packages_dir;

private:
    std::optional<std::string> old_home_;
};

// --- items and settings ------------------------------------------------------

TEST_F(DownloadManagerTest, PackageItemsFollowThePackages) {
    auto manager =
        DownloadManager::new_from_packages({package("foo", "1:2.0-3", "http://h/pool/main/f/foo/foo_2.0-3_amd64.deb"),
                                            package("bar", "0.5", "http://h/pool/main/b/bar/bar_0.5_all.deb")},
                                           packages_dir, base);
    const auto items = manager->get_requests();
    ASSERT_EQ(items.size(), 2u);
    // The local name is built from the record, not copied from the link: the epoch "1:" is missing
    // in the link but appears here, its colon written as %3a. The record has no architecture
    // field, so "amd64" here and "all" below come from the link's name.
    EXPECT_EQ(items[0].filename, "foo_1%3a2.0-3_amd64.deb");
    EXPECT_EQ(items[0].link, "http://h/pool/main/f/foo/foo_2.0-3_amd64.deb");
    EXPECT_EQ(items[0].directory, packages_dir);
    EXPECT_FALSE(items[0].replace);
    EXPECT_EQ(items[1].filename, "bar_0.5_all.deb");
    EXPECT_EQ(manager->get_packages().size(), 2u);
    EXPECT_TRUE(manager->get_sources().empty());
}

TEST_F(DownloadManagerTest, SettingsPerConfiguration) {
    // The expected path is looked up the same way on the test machine, with the bare name if
    // nothing is found, so this test passes whether or not the programs are installed.
    const std::string axel = vexo::Which::which("axel", base->get_bin_directory()).value_or("axel");
    const std::string aria2c = vexo::Which::which("aria2c", base->get_bin_directory()).value_or("aria2c");
    struct Case {
        const char* downloader;
        const char* parallel;
        const char* stall;
        std::string kind;
        std::string program;
        int expected_parallel;
        int expected_stall;
    };
    // An empty, zero or negative number gives the default, 8 transfers or 60 seconds, and so does
    // a timeout of "x". Too many transfers are cut to the upper limit, so "500" becomes 32. Values
    // in range are taken as they are, as 16 and 5 show.
    const std::vector<Case> cases = {
        {"axel", "", "", "axel", axel, 8, 60},
        {"aria2c", "3", "10", "aria2c", aria2c, 3, 10},
        {"aria2c", "0", "-5", "aria2c", aria2c, 8, 60},
        {"aria2c", "500", "x", "aria2c", aria2c, 32, 60},
        {"built-in", "16", "5", "built-in", "built-in", 16, 5},
        // Unknown programs fall back to axel.
        {"wget", "1", "1", "axel", axel, 1, 1},
    };
    for (const auto& c : cases) {
        // Each round writes all three settings, so no row depends on what the row before it left
        // in the file.
        configure("default-downloader", c.downloader);
        configure("parallel-downloads", c.parallel);
        configure("download-stall-timeout", c.stall);
        auto manager = DownloadManager::new_from_packages({}, packages_dir, base);
        EXPECT_EQ(manager->configured_downloader(), c.kind) << c.downloader;
        const auto settings = manager->settings_for(c.kind);
        EXPECT_EQ(settings.program, c.program) << c.downloader;
        EXPECT_EQ(settings.parallel, c.expected_parallel) << c.parallel;
        EXPECT_EQ(settings.stall_seconds, c.expected_stall) << c.stall;
    }
}

TEST_F(DownloadManagerTest, ConfiguredParametersBecomeExtraArguments) {
    // The doubled space and the space at the end must not turn into empty arguments, which the
    // program would receive as parameters of their own.
    configure("axel-downloader-parameters", "-n  3 -a ");
    configure("aria2c-downloader-parameters", "");
    auto manager = DownloadManager::new_from_packages({}, packages_dir, base);
    EXPECT_EQ(manager->settings_for("axel").extra_arguments, (std::vector<std::string>{"-n", "3", "-a"}));
    EXPECT_TRUE(manager->settings_for("aria2c").extra_arguments.empty());
}

TEST_F(DownloadManagerTest, SourceItemsCountOnlyLinkedSources) {
    auto first = source("http://mirror/ubuntu/", "main");
    auto second = source("http://mirror/ubuntu/", "universe");
    // The middle source has no link and gives no item. Item numbers therefore don't match places
    // in the source list: `second` is the third source but item 1. get_sources() still returns all
    // three.
    auto manager =
        DownloadManager::new_from_sources({first, Source::only_filename("status"), second}, dir / "tmp", base);
    const auto items = manager->get_requests();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].filename, *first->get_filename() + ".gz");
    EXPECT_EQ(items[0].link, first->get_link());
    EXPECT_EQ(items[1].filename, *second->get_filename() + ".gz");
    for (const auto& item : items) {
        // Lists are replaced where package files are not: a list changes on the server under the
        // same name, so a copy from an earlier run must not stand in for the new one.
        EXPECT_TRUE(item.replace);
        EXPECT_EQ(item.directory, dir / "tmp");
    }
    EXPECT_EQ(manager->get_sources().size(), 3u);
}

TEST_F(DownloadManagerTest, AnEmptyQueueReturnsWithoutNotifications) {
    // Two ways to an empty queue: no packages at all, and sources of which none has a link. In
    // both cases start() has to return by itself, without an event.
    for (auto manager : {DownloadManager::new_from_packages({}, packages_dir, base),
                         DownloadManager::new_from_sources({Source::only_filename("status")}, dir / "tmp", base)}) {
        QueueRecorder recorder(*manager);
        run_queue_bounded(*manager);
        EXPECT_TRUE(recorder.events().empty());
    }
}

TEST_F(DownloadManagerTest, StopBeforeStartRunsNothing) {
    HttpFileServer server;
    server.add_file("/pool/a_1_all.deb", "a");
    auto manager =
        DownloadManager::new_from_packages({package("a", "1", server.url("/pool/a_1_all.deb"))}, packages_dir, base);
    QueueRecorder recorder(*manager);
    // The stop has to be remembered: start() must not reset it. The item doesn't even get a FAILED
    // event, and the request count shows that the server was never asked.
    manager->stop();
    run_queue_bounded(*manager);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(server.get_count("/pool/a_1_all.deb"), 0u);
}

// --- real queues ---------------------------------------------------------------

class DownloadQueueTest : public DownloadManagerTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        // Must come first, since configure() needs the `base` that the parent's SetUp makes.
        DownloadManagerTest::SetUp();
        configure("default-downloader", GetParam());
    }
};

// The first two values need the real programs installed. Without them the first attempt would fail
// with the program's name as the reason, and the expected downloaders and messages would not
// match.
INSTANTIATE_TEST_SUITE_P(EveryDownloader, DownloadQueueTest, ::testing::Values("axel", "aria2c", "built-in"));

namespace {

// The program a failed item is fetched again with (aria2c is installed here).
std::string retry_of(const std::string& kind) {
    // aria2c is followed by the built-in downloader, and the built-in downloader by itself.
    return kind == "axel" ? "aria2c" : "built-in";
}

// How each program names a status the server answered: axel names the
// status, aria2c its own reason, the built-in downloader the status line.
std::string status_reason(const std::string& kind, unsigned status) {
    // The results are searched for within the message, not compared with all of it. Status 500 is
    // looked for as "500", "status=500" and "HTTP 500" in turn.
    if (kind == "axel") return std::to_string(status);
    if (kind == "aria2c") return status == 404 ? "Resource not found" : "status=" + std::to_string(status);
    return status == 404 ? "HTTP 404 Not Found" : "HTTP " + std::to_string(status);
}

}  // namespace

// Every file is checked on arrival; one that is not what its record says
// never stays, is fetched once more and then fails with the reason.
TEST_P(DownloadQueueTest, FilesAreCheckedOnArrivalAndFailuresRetriedOnce) {
    HttpFileServer server;
    const std::string good = vexo::test::test_content(300 * 1024, 3);
    // As long as `good`, 307200 bytes, so the size check can't tell them apart and the digest has
    // to.
    const std::string other = vexo::test::test_content(300 * 1024, 4);
    server.add_file("/pool/good_1_all.deb", good);
    server.add_file("/pool/wrong_1_all.deb", other);                 // the record says `good`
    // Both size and digest are wrong here, and the case below expects the size to be the reason
    // given.
    server.add_file("/pool/short_1_all.deb", good.substr(0, 1000));  // shorter than recorded
    server.add_file("/pool/md5_1_all.deb", other);                   // only an MD5 in the record
    server.add_status("/pool/broken_1_all.deb", 500);
    auto md5_only = package("md5", "1", server.url("/pool/md5_1_all.deb"));
    // The record has no size, so the digest is the only thing that can show that the wrong bytes
    // came.
    md5_only->set_value("MD5sum", md5_of(good));
    const std::string kind = GetParam();
    struct Case {
        std::shared_ptr<Package> package;
        std::string path;
        bool arrives;
        std::string reason;
        // The retry is the next program's, and so is its reason.
        std::string final_reason = "";
    };
    // Nothing is registered on the server for "missing", which gives the 404, while "broken" is
    // set to answer 500. For these two the reason comes from the program and changes with the
    // retry; for the content mismatches it comes from the check after the transfer and stays the
    // same.
    const std::vector<Case> cases = {
        {recorded_package("good", server.url("/pool/good_1_all.deb"), good), "/pool/good_1_all.deb", true, ""},
        {recorded_package("wrong", server.url("/pool/wrong_1_all.deb"), good), "/pool/wrong_1_all.deb", false,
         "SHA256 mismatch"},
        {recorded_package("short", server.url("/pool/short_1_all.deb"), good), "/pool/short_1_all.deb", false,
         "Size mismatch: expected 307200 bytes, received 1000"},
        {md5_only, "/pool/md5_1_all.deb", false, "MD5 mismatch"},
        {recorded_package("missing", server.url("/pool/missing_1_all.deb"), good), "/pool/missing_1_all.deb", false,
         status_reason(kind, 404), status_reason(retry_of(kind), 404)},
        {recorded_package("broken", server.url("/pool/broken_1_all.deb"), good), "/pool/broken_1_all.deb", false,
         status_reason(kind, 500), status_reason(retry_of(kind), 500)},
    };
    std::vector<std::shared_ptr<Package>> packages;
    // Kept in the order of the cases, so that the index in an event is also the index of its case.
    for (const auto& c : cases) packages.push_back(c.package);
    auto manager = DownloadManager::new_from_packages(packages, packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const int index = static_cast<int>(i);
        const std::string final_path = packages_dir + "/" + c.package->get_apt_filename();
        const auto finished = recorder.of(index, DownloadStatusType::FINISHED);
        const auto failed = recorder.of(index, DownloadStatusType::FAILED);
        const auto retried = recorder.of(index, DownloadStatusType::RETRYING);
        if (c.arrives) {
            // Fatal because element 0 is read below. Exactly one end event is allowed for an item.
            ASSERT_EQ(finished.size(), 1u) << c.path;
            EXPECT_TRUE(failed.empty()) << c.path;
            EXPECT_TRUE(retried.empty()) << c.path;
            EXPECT_EQ(finished[0].status.progress, 100);
            EXPECT_EQ(finished[0].status.size, std::to_string(good.size()));
            EXPECT_EQ(finished[0].status.filepath, final_path);
            EXPECT_EQ(read_file(final_path), good);
            continue;
        }
        EXPECT_TRUE(finished.empty()) << c.path;
        ASSERT_EQ(retried.size(), 1u) << c.path;
        ASSERT_EQ(failed.size(), 1u) << c.path;
        ASSERT_TRUE(failed[0].status.error_message) << c.path;
        // The end of the first attempt is told at once, not only when its retry starts.
        bool told_before_retry = false;
        // The flag is overwritten by each event of this item until RETRYING ends the loop, so it
        // describes the last event before the retry. That one must be a progress event that is no
        // longer running and already carries the reason.
        for (const auto& event : recorder.events()) {
            if (event.index != index) continue;
            if (event.status_type == DownloadStatusType::RETRYING) break;
            told_before_retry = event.status_type == DownloadStatusType::PROGRESS_CHANGED && !event.status.running &&
                                event.status.error_message && vexo::contains(*event.status.error_message, c.reason);
        }
        EXPECT_TRUE(told_before_retry) << c.path;
        // An empty final reason means both attempts fail alike. With axel, the missing file first
        // fails with "404" and then, fetched by aria2c, with "Resource not found".
        const std::string& final_reason = c.final_reason.empty() ? c.reason : c.final_reason;
        EXPECT_TRUE(vexo::contains(*failed[0].status.error_message, final_reason))
            << c.path << ": " << *failed[0].status.error_message;
        ASSERT_TRUE(retried[0].status.error_message) << c.path;
        EXPECT_TRUE(vexo::contains(*retried[0].status.error_message, c.reason)) << *retried[0].status.error_message;
        // Attempts count from 1, so 2 is the single retry.
        EXPECT_EQ(failed[0].status.attempt, 2) << c.path;
        // RETRYING still describes the attempt that just failed, with its program and reason;
        // FAILED describes the second attempt.
        EXPECT_EQ(retried[0].status.downloader, kind) << c.path;
        EXPECT_EQ(failed[0].status.downloader, retry_of(kind)) << c.path;
        // A lower bound, because a program may send several requests for one file in a single
        // attempt.
        EXPECT_GE(server.get_count(c.path), 2u) << c.path;
        // Neither under its final name nor under its partial one.
        EXPECT_FALSE(vexo::file_exists(final_path)) << c.path;
        EXPECT_FALSE(vexo::file_exists(final_path + ".part")) << c.path;
    }
    const auto totals = manager->get_totals();
    // Totals count items, not attempts: five files failed twice each, yet `failed` is 5.
    EXPECT_EQ(totals.finished, 1);
    EXPECT_EQ(totals.failed, 5);
    EXPECT_EQ(totals.running, 0);
}

// axel waits a tenth of a second after opening its connection whatever the
// file, so it runs twice the count of small files (below 1 MiB by the record).
// A record without a digest cannot tell the right file from another: it is
// not fetched, not retried, and its failure names what the record lacks.
TEST_P(DownloadQueueTest, ARecordWithoutADigestIsNotDownloaded) {
    HttpFileServer server;
    const std::string content = vexo::test::test_content(1000, 5);
    server.add_file("/pool/bare_1_all.deb", content);
    server.add_file("/pool/good_1_all.deb", content);
    auto bare = package("bare", "1", server.url("/pool/bare_1_all.deb"));
    // With the size present, the digest is the only thing the record lacks, so the failure can't
    // be due to anything else.
    bare->set_value("Size", std::to_string(content.size()));
    auto manager = DownloadManager::new_from_packages(
        {bare, recorded_package("good", server.url("/pool/good_1_all.deb"), content)}, packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);
    const auto failed = recorder.of(0, DownloadStatusType::FAILED);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0].status.error_message);
    EXPECT_TRUE(vexo::contains(*failed[0].status.error_message, "no SHA256 or MD5 digest"))
        << *failed[0].status.error_message;
    EXPECT_TRUE(recorder.of(0, DownloadStatusType::RETRYING).empty());
    EXPECT_EQ(server.get_count("/pool/bare_1_all.deb"), 0u);
    EXPECT_FALSE(vexo::file_exists(packages_dir + "/" + bare->get_apt_filename()));
    // The refused item must not hold up or end the rest of the queue.
    EXPECT_EQ(recorder.of(1, DownloadStatusType::FINISHED).size(), 1u);
    EXPECT_EQ(manager->get_totals().failed, 1);
}

TEST_P(DownloadQueueTest, SeveralFilesArriveAtOnceUpToTheConfiguredCount) {
    configure("parallel-downloads", "3");
    // One connection per file, so that connections count files.
    configure("axel-downloader-parameters", "-n 1");
    const bool axel = GetParam() == "axel";
    struct Case {
        const char* label;
        size_t size;
        size_t chunk;
        size_t at_most;
    };
    // With 3 configured, axel may run 6 of the small files at once, the others 3. The large files
    // have 1100 KiB, just over the 1024 KiB limit, so axel gets no doubling there and the bound is
    // 3 for every program.
    const std::vector<Case> cases = {
        {"small", 64 * 1024, 8 * 1024, axel ? 6u : 3u},
        {"large", 1100 * 1024, 128 * 1024, 3u},
    };
    for (const auto& c : cases) {
        HttpFileServer server;
        const std::string content = vexo::test::test_content(c.size, 5);
        std::vector<std::shared_ptr<Package>> packages;
        // Nine files are more than the highest bound of 6, so it is the queue that limits the
        // count and not a lack of work.
        for (int i = 0; i < 9; ++i) {
            const std::string path = "/pool/p" + std::to_string(i) + "_1_all.deb";
            server.add_slow_file(path, content, c.chunk, 40);
            packages.push_back(recorded_package("p" + std::to_string(i), server.url(path), content));
        }
        auto manager = DownloadManager::new_from_packages(packages, packages_dir, base);
        QueueRecorder recorder(*manager);
        run_queue_bounded(*manager);

        for (int i = 0; i < 9; ++i) {
            const std::string name = packages_dir + "/p" + std::to_string(i) + "_1_all.deb";
            EXPECT_EQ(recorder.of(i, DownloadStatusType::FINISHED).size(), 1u) << c.label << " " << i;
            EXPECT_EQ(read_file(name), content) << c.label << " " << i;
            // The second round uses the same names, so the files of the first must be gone before
            // it starts.
            g_unlink(name.c_str());
        }
        // One below the limit is accepted, since the transfers may not all overlap at the same
        // moment: 5 or 6 for small files with axel, otherwise 2 or 3. Going above the limit is
        // never accepted.
        EXPECT_GE(server.max_concurrent_paths(), c.at_most - 1) << c.label;
        EXPECT_LE(server.max_concurrent_paths(), c.at_most) << c.label;
    }
}

TEST_P(DownloadQueueTest, AStalledTransferEndsAfterTheStallTimeIsRetriedOnceAndFails) {
    // Both attempts have to run into this timeout, so the default of 60 seconds would make the
    // test take minutes.
    configure("download-stall-timeout", "2");
    HttpFileServer server;
    const std::string content = vexo::test::test_content(256 * 1024, 6);
    server.add_stalling_file("/pool/stall_1_all.deb", content, 16 * 1024);
    server.add_file("/pool/fine_1_all.deb", content);
    auto manager =
        DownloadManager::new_from_packages({recorded_package("stall", server.url("/pool/stall_1_all.deb"), content),
                                            recorded_package("fine", server.url("/pool/fine_1_all.deb"), content)},
                                           packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    EXPECT_EQ(recorder.of(0, DownloadStatusType::RETRYING).size(), 1u);
    const auto failed = recorder.of(0, DownloadStatusType::FAILED);
    ASSERT_EQ(failed.size(), 1u);
    // Only the presence of a reason is checked, because each program words a stall in its own way.
    ASSERT_TRUE(failed[0].status.error_message);
    EXPECT_EQ(failed[0].status.attempt, 2);
    // The healthy file arrives although its neighbour stalls twice.
    EXPECT_EQ(recorder.of(1, DownloadStatusType::FINISHED).size(), 1u);
    EXPECT_FALSE(vexo::file_exists(packages_dir + "/stall_1_all.deb"));
}

TEST_P(DownloadQueueTest, APartialFileWithoutItsControlFileIsFetchedAgain) {
    HttpFileServer server;
    const std::string content = vexo::test::test_content(200 * 1024, 7);
    server.add_file("/pool/left_1_all.deb", content);
    // What a killed session leaves: half a file under the partial name and no control file.
    vexo::test::write_file(packages_dir + "/left_1_all.deb.part", std::string(100 * 1024, 'x'));
    auto manager = DownloadManager::new_from_packages(
        {recorded_package("left", server.url("/pool/left_1_all.deb"), content)}, packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    EXPECT_EQ(recorder.of(0, DownloadStatusType::FINISHED).size(), 1u);
    // This is the proof that the fetch began at zero. Going on after the 100 KiB of 'x' would give
    // the right size but the wrong digest, and so a retry.
    EXPECT_TRUE(recorder.of(0, DownloadStatusType::RETRYING).empty());
    EXPECT_EQ(read_file(packages_dir + "/left_1_all.deb"), content);
    EXPECT_FALSE(vexo::file_exists(packages_dir + "/left_1_all.deb.part"));
}

TEST_P(DownloadQueueTest, StopInTheMiddleEndsEveryTransferAndCountsNoPartialFile) {
    configure("parallel-downloads", "3");
    HttpFileServer server;
    // 2 MiB in pieces of 4096 bytes makes 512 paced pieces, so no file can be complete when the
    // stop comes right after the first bytes.
    const std::string content = vexo::test::test_content(2 * 1024 * 1024, 8);
    std::vector<std::shared_ptr<Package>> packages;
    for (int i = 0; i < 6; ++i) {
        const std::string path = "/pool/s" + std::to_string(i) + "_1_all.deb";
        server.add_slow_file(path, content, 4096, 20);
        packages.push_back(recorded_package("s" + std::to_string(i), server.url(path), content));
    }
    auto manager = DownloadManager::new_from_packages(packages, packages_dir, base);
    QueueRecorder recorder(*manager);
    // Atomic because progress may be reported from more than one thread.
    std::atomic<bool> stopped{false};
    manager->item_status_changed.connect([&](int, DownloadStatusType status_type, const vexo::DownloadItemStatus& s) {
        // exchange() returns the old value, so only the first event with bytes gets through and
        // stop() is called once. The byte count is tested first; otherwise an event without data
        // would use up the flag.
        if (status_type == DownloadStatusType::PROGRESS_CHANGED && s.bytes_done > 0 && !stopped.exchange(true)) {
            // The stop comes from inside a signal handler, so the manager must not hold a lock
            // that stop() needs while it raises an event.
            manager->stop();
        }
    });
    run_queue_bounded(*manager);

    EXPECT_TRUE(stopped);
    int failed = 0;
    for (const auto& event : recorder.events()) {
        EXPECT_NE(event.status_type, DownloadStatusType::FINISHED) << event.index;
        // An item ended by the stop counts as failed but must not be tried again.
        EXPECT_NE(event.status_type, DownloadStatusType::RETRYING) << event.index;
        if (event.status_type == DownloadStatusType::FAILED) {
            ++failed;
            EXPECT_EQ(event.status.error_message, "Stopped");
            // The figures tell what arrived, not the whole file.
            EXPECT_LT(event.status.bytes_done, event.status.bytes_total) << event.index;
            EXPECT_LT(event.status.progress, 100) << event.index;
            // Whole percent, rounded down: 300000 of 2097152 bytes gives 14.
            EXPECT_EQ(event.status.progress, static_cast<int>(event.status.bytes_done * 100 / event.status.bytes_total))
                << event.index;
        }
    }
    // Only items already running get an end event. At least the one that triggered the stop was
    // running, and at most the 3 configured: these files are over 1 MiB, so axel doesn't double
    // the count. Items still waiting stay silent.
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 3);
    // Every program has ended: nothing more arrives (once the server has seen the connections close).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The bytes sent are added up twice, half a second apart. A program still running would keep
    // reading from its paced file and make the second sum larger.
    size_t sent = 0;
    for (int i = 0; i < 6; ++i) sent += server.paced_bytes_sent("/pool/s" + std::to_string(i) + "_1_all.deb");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t sent_later = 0;
    for (int i = 0; i < 6; ++i) sent_later += server.paced_bytes_sent("/pool/s" + std::to_string(i) + "_1_all.deb");
    EXPECT_EQ(sent, sent_later);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(vexo::file_exists(packages_dir + "/s" + std::to_string(i) + "_1_all.deb")) << i;
    }
    EXPECT_EQ(manager->get_totals().finished, 0);
}

// A host that refuses HTTP/1.0 refuses axel for every file: once it has, the
// host's other files go straight to aria2c.
TEST_F(DownloadManagerTest, AxelRefusedForHttp10IsFetchedAgainWithAria2c) {
    configure("default-downloader", "axel");
    // One transfer is configured, but files of 100 KiB count as small, so axel runs two at once.
    // That is where the limit of two refusals below comes from.
    configure("parallel-downloads", "1");
    HttpFileServer server;
    server.refuse_http10(true);
    const std::string content = vexo::test::test_content(100 * 1024, 9);
    std::vector<std::shared_ptr<Package>> packages;
    for (int i = 0; i < 8; ++i) {
        const std::string path = "/pool/new" + std::to_string(i) + "_1_all.deb";
        server.add_file(path, content);
        packages.push_back(recorded_package("new" + std::to_string(i), server.url(path), content));
    }
    auto manager = DownloadManager::new_from_packages(packages, packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    for (int i = 0; i < 8; ++i) {
        // Files that never went to axel are reported in the same way: each of the eight has a
        // RETRYING event that names axel and status 426, and finishes as attempt 2 with aria2c. A
        // listener can't tell from the events which ones were really refused.
        const auto retried = recorder.of(i, DownloadStatusType::RETRYING);
        ASSERT_EQ(retried.size(), 1u) << i;
        ASSERT_TRUE(retried[0].status.error_message) << i;
        EXPECT_TRUE(vexo::contains(*retried[0].status.error_message, "426")) << *retried[0].status.error_message;
        EXPECT_EQ(retried[0].status.downloader, "axel") << i;
        const auto finished = recorder.of(i, DownloadStatusType::FINISHED);
        ASSERT_EQ(finished.size(), 1u) << i;
        EXPECT_EQ(finished[0].status.downloader, "aria2c") << i;
        EXPECT_EQ(finished[0].status.attempt, 2) << i;
        EXPECT_EQ(read_file(packages_dir + "/new" + std::to_string(i) + "_1_all.deb"), content) << i;
    }
    // Counts the requests made over HTTP/1.0, which are axel's. Without the memory of the first
    // refusal there would be at least one for each of the eight files.
    size_t refused = 0;
    for (const auto& request : server.requests()) refused += request.http10 ? 1 : 0;
    // At most the two small files that were asked for at once before the first refusal.
    EXPECT_LE(refused, 2u);
}

TEST_F(DownloadManagerTest, Aria2cQueueFetchesRepositoryListsAnew) {
    configure("default-downloader", "aria2c");
    HttpFileServer server;
    const std::string archive = server.url("/ubuntu/");
    auto main = source(archive, "main");
    auto universe = source(archive, "universe");
    // Only the list of "main" is put on the server. The one for "universe" is missing, so that
    // item has to fail.
    const std::string list = vexo::test::test_content(64 * 1024, 5);
    server.add_file("/ubuntu/dists/jammy/main/binary-amd64/Packages.gz", list);
    // A partial list from an earlier attempt is replaced.
    vexo::test::write_file(dir / (*main->get_filename() + ".gz.part"), "stale");
    auto manager =
        DownloadManager::new_from_sources({Source::only_filename("status"), main, universe}, dir.path(), base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    // The source without a link is not counted, so "main" is item 0 and "universe" item 1. Each
    // has exactly one end event, even though the failed one may have been tried twice.
    EXPECT_EQ(recorder.outcomes(), (std::map<int, std::vector<DownloadStatusType>>{{0, {DownloadStatusType::FINISHED}},
                                                                                   {1, {DownloadStatusType::FAILED}}}));
    // No digest is given for a list, so this comparison is what shows that nothing of the stale
    // partial file was kept.
    EXPECT_EQ(read_file(dir / (*main->get_filename() + ".gz")), list);
    // A list's size is known once it has arrived.
    EXPECT_EQ(recorder.of(0, DownloadStatusType::FINISHED).at(0).status.size, std::to_string(list.size()));
}

// A configured program that is not installed fails the first attempt with
// the reason; the built-in downloader, always there, fetches the files.
TEST_F(DownloadManagerTest, AMissingProgramIsNamedAndTheBuiltInDownloaderFetchesTheFiles) {
    HttpFileServer server;
    server.add_file("/pool/a_1_all.deb", "a");
    server.add_file("/pool/b_1_all.deb", "b");
    for (const char* kind : {"axel", "aria2c"}) {
        configure("default-downloader", kind);
        // Neither on the search path nor in the data directory's bin.
        const std::string old_path = g_getenv("PATH") ? g_getenv("PATH") : "";
        TempDir empty;
        // The lookup may happen when the manager is made or when it runs, so the changed path
        // covers both. `empty` has to exist until the queue has ended.
        g_setenv("PATH", empty.path().c_str(), TRUE);
        auto manager = DownloadManager::new_from_packages({recorded_package("a", server.url("/pool/a_1_all.deb"), "a"),
                                                           recorded_package("b", server.url("/pool/b_1_all.deb"), "b")},
                                                          packages_dir, base);
        QueueRecorder recorder(*manager);
        run_queue_bounded(*manager);
        // Restored before the checks: a fatal assertion below leaves the test at once, and later
        // tests would then run without their programs.
        g_setenv("PATH", old_path.c_str(), TRUE);

        for (int i = 0; i < 2; ++i) {
            const auto retried = recorder.of(i, DownloadStatusType::RETRYING);
            ASSERT_EQ(retried.size(), 1u) << kind << " " << i;
            ASSERT_TRUE(retried[0].status.error_message);
            // The reason must name the program, so the user can see what is not installed.
            EXPECT_TRUE(vexo::contains(*retried[0].status.error_message, kind)) << *retried[0].status.error_message;
            const auto finished = recorder.of(i, DownloadStatusType::FINISHED);
            ASSERT_EQ(finished.size(), 1u) << kind << " " << i;
            // For axel the next program would be aria2c, but that can't be found either, so the
            // queue goes straight on to the built-in downloader and still needs only one retry.
            EXPECT_EQ(finished[0].status.downloader, "built-in") << kind;
        }
        EXPECT_EQ(read_file(packages_dir + "/a_1_all.deb"), "a") << kind;
        // The second round fetches the same names and must not find the files of the first.
        g_unlink((packages_dir + "/a_1_all.deb").c_str());
        g_unlink((packages_dir + "/b_1_all.deb").c_str());
    }
}
