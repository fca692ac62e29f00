/*
 * Checks how DownloadManager turns packages and sources into download items, which command line
 * each item gets, and how the queue runs them with axel or aria2c against an HTTP server started
 * by the test. The fixture prepares a fresh base directory and configuration; a test changes
 * settings first, then builds the manager, then attaches a QueueRecorder, and only then starts the
 * queue. start() returns when the queue has ended, and everything in between is seen through
 * item_status_changed. stop() may come before the start or from a handler while an item is
 * running.
 */
#include "core/download-manager.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/aria2c-downloader.hpp"
#include "core/axel-downloader.hpp"
#include "core/base-manager.hpp"
#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::BaseManager;
using vexo::Downloader;
using vexo::DownloadManager;
using vexo::DownloadStatusType;
using vexo::Package;
using vexo::Source;
using vexo::test::HttpFileServer;
using vexo::test::read_file;
using vexo::test::TempDir;

namespace {

// One notification as it was when raised. The error message is copied because the downloader is
// shared and can change afterwards. Holding the downloader keeps it alive, so two items'
// downloaders can be told apart by address later.
struct Event {
    int index;
    DownloadStatusType status_type;
    std::shared_ptr<Downloader> downloader;
    std::optional<std::string> error_message;
};

// Collects the queue's events from whichever thread raises them.
class QueueRecorder {
public:
    // Attach it before the queue starts, or the first events are missed. The handler captures
    // this, so the recorder must stay alive until the queue has ended.
    explicit QueueRecorder(DownloadManager& manager) {
        manager.item_status_changed.connect(
            [this](int index, DownloadStatusType status_type, std::shared_ptr<Downloader> downloader) {
                std::lock_guard lock(mutex_);
                events_.push_back({index, status_type, downloader, downloader->get_error_message()});
            });
    }
    // Returns a copy made under the lock, so a caller can walk it without holding up the thread
    // that raises events.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// The end events (FINISHED or FAILED) by item.
    std::map<int, std::vector<DownloadStatusType>> outcomes() const {
        // Each item maps to a list, not a single value, so an item that ended twice would show two
        // entries. An item that never ended has no key at all.
        std::map<int, std::vector<DownloadStatusType>> result;
        for (const auto& event : events()) {
            if (event.status_type == DownloadStatusType::FINISHED || event.status_type == DownloadStatusType::FAILED) {
                result[event.index].push_back(event.status_type);
            }
        }
        return result;
    }

private:
    // Mutable because the const method events() has to lock it too.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The Filename field takes the whole URL here, and the item's link is expected to be exactly that
// text. No Architecture field is set.
std::shared_ptr<Package> package(const std::string& name, const std::string& version, const std::string& link) {
    auto record = std::make_shared<Package>();
    record->set_value("Package", name);
    record->set_value("Version", version);
    record->set_value("Filename", link);
    return record;
}

// The archive must end in a slash, as "dists/" is joined straight on to it. The component is part
// of the link, so two components of one archive give two different list files.
std::shared_ptr<Source> source(const std::string& archive, const std::string& component) {
    const std::string link = archive + "dists/jammy/" + component + "/binary-amd64/Packages.gz";
    return std::make_shared<Source>("deb " + archive + " jammy " + component, link, archive, "jammy", component);
}

// Hands start() to BackgroundRun as the work and stop() as the way to end it. Callers look at the
// recorded events only after this has returned.
void run_queue_bounded(DownloadManager& manager) {
    vexo::test::BackgroundRun run([&] { manager.start(); }, [&] { manager.stop(); });
    run.finish();
}

}  // namespace

// Gives each test its own HOME and its own base directory, so no settings of the user running the
// tests come in and no test sees files left by another.
class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before HOME is replaced, because the pointer from g_getenv() may not
        // survive a later g_setenv().
        old_home_ = g_getenv("HOME") ? std::optional<std::string>(g_getenv("HOME")) : std::nullopt;
        g_setenv("HOME", home.path().c_str(), TRUE);
        base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
        base->create_update_base();
        base->initialize_base();
        // configure() writes to this file, so it has to be open. A fatal failure here skips the
        // test body, but TearDown() still runs and puts HOME back.
        ASSERT_TRUE(base->get_main_configuration_file()->get_is_open());
        packages_dir = base->get_packages_directory();
    }
    void TearDown() override {
        if (old_home_) g_setenv("HOME", old_home_->c_str(), TRUE);
    }

    // Call it before building the manager whose items should follow the new value. A failed
    // assertion returns from this helper only: the test is marked as failed but goes on.
    void configure(const std::string& key, const std::string& value) {
        ASSERT_TRUE(base->get_main_configuration_file()->set_value(key, value));
    }

    TempDir home;
    TempDir dir;
    // Declared after the temporary directories, so the fixture's reference is released before they
    // are destroyed.
    std::shared_ptr<BaseManager> base;
    std::string packages_dir;

private:
    // Empty when HOME was not set at all, which is not the same as being set to an empty string.
    std::optional<std::string> old_home_;
};

// --- items and argument vectors ---------------------------------------------

TEST_F(DownloadManagerTest, PackageItemsFollowThePackages) {
    auto manager =
        DownloadManager::new_from_packages({package("foo", "1:2.0-3", "http://h/pool/main/f/foo/foo_2.0-3_amd64.deb"),
                                            package("bar", "0.5", "http://h/pool/main/b/bar/bar_0.5_all.deb")},
                                           packages_dir, base);
    const auto& items = manager->get_data_list();
    ASSERT_EQ(items.size(), 2u);
    // The file name is built from the record and not copied from the link: the version's epoch is
    // kept and its colon quoted, so "1:2.0-3" becomes "1%3a2.0-3" although the link has only
    // "2.0-3". The ending "amd64" or "all" follows the link.
    EXPECT_EQ(items[0]->get_filename(), "foo_1%3a2.0-3_amd64.deb");
    EXPECT_EQ(items[0]->get_link(), "http://h/pool/main/f/foo/foo_2.0-3_amd64.deb");
    EXPECT_EQ(items[0]->get_download_path(), packages_dir);
    EXPECT_FALSE(items[0]->get_replace());
    EXPECT_EQ(items[1]->get_filename(), "bar_0.5_all.deb");
    EXPECT_EQ(manager->get_packages().size(), 2u);
    EXPECT_TRUE(manager->get_sources().empty());
}

TEST_F(DownloadManagerTest, ArgumentVectorOfAPackageItemPerConfiguration) {
    const std::string link = "http://h/pool/main/f/foo/foo_2.0-3_amd64.deb";
    // The expected program is the path that the lookup finds on this machine, so the test does not
    // depend on where it is installed.
    const std::string axel = vexo::Which::which("axel", base).value_or("");
    const std::string aria2c = vexo::Which::which("aria2c", base).value_or("");
    const std::string path = packages_dir + "/foo_1%3a2.0-3_amd64.deb";
    struct Case {
        const char* downloader;
        const char* axel_parameters;
        const char* aria2c_parameters;
        std::vector<std::string> expected;
        bool aria2c_downloader;
    };
    // axel takes the full target path in one option, while aria2c takes the directory and the name
    // apart. Parameters are split at spaces and empty pieces dropped, so "-n  3 -a " gives "-n",
    // "3" and "-a". The link stays last. The fallback rows expect the bare name "axel" and no "-n
    // 5", since the configured parameters are not used there.
    const std::vector<Case> cases = {
        {"axel", "-n 5", "", {axel, "-o", path, "-n", "5", link}, false},
        {"axel", "", "", {axel, "-o", path, link}, false},
        {"axel", "-n  3 -a ", "", {axel, "-o", path, "-n", "3", "-a", link}, false},
        {"aria2c", "-n 5", "", {aria2c, "-d", packages_dir, "-o", "foo_1%3a2.0-3_amd64.deb", link}, true},
        {"aria2c",
         "-n 5",
         "-x 2 --summary-interval=1",
         {aria2c, "-d", packages_dir, "-o", "foo_1%3a2.0-3_amd64.deb", "-x", "2", "--summary-interval=1", link},
         true},
        // Unknown programs fall back to axel with its initial values.
        {"wget", "-n 5", "", {"axel", "-o", path, link}, false},
        {"", "-n 5", "", {"axel", "-o", path, link}, false},
    };
    for (const auto& c : cases) {
        configure("default-downloader", c.downloader);
        configure("axel-downloader-parameters", c.axel_parameters);
        configure("aria2c-downloader-parameters", c.aria2c_parameters);
        // A new manager is needed for every row, because an item's record belongs to the program
        // that was configured when it was made.
        auto manager = DownloadManager::new_from_packages({package("foo", "1:2.0-3", link)}, packages_dir, base);
        auto data = manager->get_data_list().at(0);
        data->initialize_arguments();
        EXPECT_EQ(data->get_arguments(), c.expected) << c.downloader << " / " << c.axel_parameters;
        auto downloader = manager->create_init_downloader(data);
        // Both casts are checked, so the downloader must be of the expected type and also not of
        // the other one.
        EXPECT_EQ(std::dynamic_pointer_cast<vexo::Aria2cDownloader>(downloader) != nullptr, c.aria2c_downloader)
            << c.downloader;
        EXPECT_EQ(std::dynamic_pointer_cast<vexo::AxelDownloader>(downloader) != nullptr, !c.aria2c_downloader)
            << c.downloader;
    }
}

TEST_F(DownloadManagerTest, DefaultConfigurationRunsAxelWithFiveConnections) {
    auto manager =
        DownloadManager::new_from_packages({package("foo", "2.0", "http://h/foo_2.0_all.deb")}, packages_dir, base);
    auto data = manager->get_data_list().at(0);
    data->initialize_arguments();
    // Nothing was configured in this test, so "-n 5" comes from the configuration file that
    // SetUp() created.
    EXPECT_EQ(data->get_arguments(),
              (std::vector<std::string>{vexo::Which::which("axel", base).value_or(""), "-o",
                                        packages_dir + "/foo_2.0_all.deb", "-n", "5", "http://h/foo_2.0_all.deb"}));
}

TEST_F(DownloadManagerTest, ADownloaderChangeAfterTheQueueWasBuiltKeepsEachRecordWithItsProgram) {
    auto manager =
        DownloadManager::new_from_packages({package("foo", "2.0", "http://h/foo_2.0_all.deb")}, packages_dir, base);
    // This record is made while axel is still configured. create_init_downloader() has to go by
    // the record's type and not by the current setting, or an axel record would be handed to an
    // aria2c downloader.
    auto axel_data = manager->get_data_list().at(0);
    configure("default-downloader", "aria2c");
    EXPECT_TRUE(std::dynamic_pointer_cast<vexo::AxelDownloader>(manager->create_init_downloader(axel_data)));
    // Records made after the change are aria2c's.
    auto aria2c_data = manager->create_init_downloader_data();
    EXPECT_TRUE(std::dynamic_pointer_cast<vexo::Aria2cData>(aria2c_data));
    // The same rule the other way round: the aria2c record keeps its program after the setting
    // goes back to axel.
    configure("default-downloader", "axel");
    EXPECT_TRUE(std::dynamic_pointer_cast<vexo::Aria2cDownloader>(manager->create_init_downloader(aria2c_data)));
}

TEST_F(DownloadManagerTest, SourceItemsCountOnlyLinkedSources) {
    auto first = source("http://mirror/ubuntu/", "main");
    auto second = source("http://mirror/ubuntu/", "universe");
    // The source in the middle has no link and gives no item, but it stays in get_sources(). Item
    // numbers are therefore not positions in that list: "universe" is source 2 and item 1.
    auto manager =
        DownloadManager::new_from_sources({first, Source::only_filename("status"), second}, dir / "tmp", base);
    const auto& items = manager->get_data_list();
    ASSERT_EQ(items.size(), 2u);
    // A source's filename has no ".gz", so it is added for the compressed file that is fetched.
    EXPECT_EQ(items[0]->get_filename(), *first->get_filename() + ".gz");
    EXPECT_EQ(items[0]->get_link(), first->get_link());
    EXPECT_EQ(items[1]->get_filename(), *second->get_filename() + ".gz");
    for (const auto& item : items) {
        // Lists may overwrite a file already there, because a newer index comes under the same
        // name. Package items have this switched off.
        EXPECT_TRUE(item->get_replace());
        EXPECT_EQ(item->get_download_path(), dir / "tmp");
    }
    EXPECT_EQ(manager->get_sources().size(), 3u);
}

TEST_F(DownloadManagerTest, AnEmptyQueueReturnsWithoutNotifications) {
    // A queue can be empty in two ways: no packages given, or sources of which none has a link.
    // Neither may raise an event or create a downloader.
    for (auto manager : {DownloadManager::new_from_packages({}, packages_dir, base),
                         DownloadManager::new_from_sources({Source::only_filename("status")}, dir / "tmp", base)}) {
        QueueRecorder recorder(*manager);
        run_queue_bounded(*manager);
        EXPECT_TRUE(recorder.events().empty());
        EXPECT_FALSE(manager->get_downloader());
    }
}

TEST_F(DownloadManagerTest, StopBeforeStartRunsNothing) {
    HttpFileServer server;
    server.add_file("/pool/a_1_all.deb", "a");
    auto manager =
        DownloadManager::new_from_packages({package("a", "1", server.url("/pool/a_1_all.deb"))}, packages_dir, base);
    QueueRecorder recorder(*manager);
    // The stop has to be remembered: start() must not clear it, or the item would still be
    // fetched.
    manager->stop();
    run_queue_bounded(*manager);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(server.get_count("/pool/a_1_all.deb"), 0u);
}

// --- real queues ---------------------------------------------------------------

TEST_F(DownloadManagerTest, AxelQueueFetchesEachItemAndGoesOnAfterAFailure) {
    HttpFileServer server;
    const std::string a = vexo::test::test_content(2 * 1024 * 1024, 3);
    const std::string c = vexo::test::test_content(256 * 1024, 4);
    server.add_file("/pool/a_1_all.deb", a);
    server.add_file("/pool/c_1_all.deb", c);
    // Package "b" is not on the server, so the middle item fails with 404 and the item after it
    // shows that the queue goes on.
    auto manager = DownloadManager::new_from_packages(
        {package("a", "1", server.url("/pool/a_1_all.deb")), package("b", "1", server.url("/pool/b_1_all.deb")),
         package("c", "1", server.url("/pool/c_1_all.deb"))},
        packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    const auto outcomes = recorder.outcomes();
    // Exactly one end event is expected for each item, the failed one included.
    EXPECT_EQ(outcomes, (std::map<int, std::vector<DownloadStatusType>>{{0, {DownloadStatusType::FINISHED}},
                                                                        {1, {DownloadStatusType::FAILED}},
                                                                        {2, {DownloadStatusType::FINISHED}}}));
    const auto events = recorder.events();
    // Raw pointers are enough as keys, since the recorded events keep the downloaders alive during
    // the comparison.
    std::map<int, std::set<Downloader*>> downloaders;
    std::set<DownloadStatusType> kinds;
    for (const auto& event : events) {
        downloaders[event.index].insert(event.downloader.get());
        kinds.insert(event.status_type);
        if (event.index == 1 && event.status_type == DownloadStatusType::FAILED) {
            ASSERT_TRUE(event.error_message);
            EXPECT_TRUE(vexo::contains(*event.error_message, "404")) << *event.error_message;
        }
    }
    // Every event of an item carries that item's one downloader.
    ASSERT_EQ(downloaders.size(), 3u);
    for (const auto& [index, set] : downloaders) EXPECT_EQ(set.size(), 1u) << index;
    EXPECT_NE(*downloaders[0].begin(), *downloaders[2].begin());
    EXPECT_TRUE(kinds.contains(DownloadStatusType::STARTED));
    EXPECT_TRUE(kinds.contains(DownloadStatusType::PROGRESS_CHANGED));
    EXPECT_TRUE(kinds.contains(DownloadStatusType::STATUS_CHANGED));
    // Output changes are not passed on as queue events, though the other kinds are.
    EXPECT_FALSE(kinds.contains(DownloadStatusType::OUTPUT_CHANGED));
    // Events come in queue order.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1].index, events[i].index);
    // After the end, get_downloader() still returns the last item's downloader, so its result can
    // be read then.
    EXPECT_EQ(manager->get_downloader().get(), *downloaders[2].begin());
    EXPECT_EQ(read_file(packages_dir + "/a_1_all.deb"), a);
    EXPECT_EQ(read_file(packages_dir + "/c_1_all.deb"), c);
}

TEST_F(DownloadManagerTest, Aria2cQueueFetchesRepositoryLists) {
    // Set before the manager is built, so that the items are made as aria2c records.
    configure("default-downloader", "aria2c");
    HttpFileServer server;
    const std::string archive = server.url("/ubuntu/");
    auto main = source(archive, "main");
    auto universe = source(archive, "universe");
    const std::string list = vexo::test::test_content(64 * 1024, 5);
    // Only the "main" list is served, so the "universe" item has to fail.
    server.add_file("/ubuntu/dists/jammy/main/binary-amd64/Packages.gz", list);
    // A partial list from an earlier attempt is replaced.
    vexo::test::write_file(dir / (*main->get_filename() + ".gz"), "stale");
    auto manager =
        DownloadManager::new_from_sources({Source::only_filename("status"), main, universe}, dir.path(), base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);

    // The status source is skipped, which makes "main" item 0 and "universe" item 1.
    EXPECT_EQ(recorder.outcomes(), (std::map<int, std::vector<DownloadStatusType>>{{0, {DownloadStatusType::FINISHED}},
                                                                                   {1, {DownloadStatusType::FAILED}}}));
    EXPECT_EQ(read_file(dir / (*main->get_filename() + ".gz")), list);
    EXPECT_TRUE(std::dynamic_pointer_cast<vexo::Aria2cDownloader>(manager->get_downloader()));
}

TEST_F(DownloadManagerTest, StopDuringTheSecondOfFiveItemsEndsItAndStartsNoOther) {
    HttpFileServer server;
    const std::string content = vexo::test::test_content(3 * 1024 * 1024, 6);
    server.add_file("/pool/p0_1_all.deb", content);
    std::vector<std::shared_ptr<Package>> packages = {package("p0", "1", server.url("/pool/p0_1_all.deb"))};
    // The first package is served at full speed and the others slowly, so that the second item is
    // still running when the stop arrives.
    for (int i = 1; i < 5; ++i) {
        const std::string path = "/pool/p" + std::to_string(i) + "_1_all.deb";
        server.add_slow_file(path, content, 4096, 25);
        packages.push_back(package("p" + std::to_string(i), "1", server.url(path)));
    }
    auto manager = DownloadManager::new_from_packages(packages, packages_dir, base);
    QueueRecorder recorder(*manager);

    // As in the server: the main loop runs on this thread, the queue on a
    // worker, and the stop comes from a handler on the main thread.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Lets the handler stop the queue only once. It is read again after the worker has been
    // joined.
    bool stopped = false;
    manager->item_status_changed.connect([&](int index, DownloadStatusType status_type, std::shared_ptr<Downloader>) {
        if (index == 1 && status_type == DownloadStatusType::STARTED && !stopped) {
            stopped = true;
            manager->stop();
        }
    });
    // start() blocks this thread until the queue has ended. The quit is then posted as an idle
    // callback, because a direct g_main_loop_quit() would be lost if the main loop had not begun
    // to run yet.
    std::thread worker([&] {
        manager->start();
        g_idle_add(
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    // The timeout callback gets a single pointer, so the loop and the flag travel together. The
    // object stays on this stack frame, which outlasts the loop.
    struct Limit {
        GMainLoop* loop;
        bool reached = false;
    } limit{loop};
    const guint timeout = g_timeout_add_seconds(
        120,
        [](gpointer data) -> gboolean {
            auto* limit = static_cast<Limit*>(data);
            limit->reached = true;
            g_main_loop_quit(limit->loop);
            return G_SOURCE_REMOVE;
        },
        &limit);
    g_main_loop_run(loop);
    // When the limit was reached, the callback has already removed its own source by returning
    // G_SOURCE_REMOVE, so only the other branch may remove it. Here the queue is stopped, so that
    // start() can return and the join below does not wait forever.
    if (limit.reached) {
        ADD_FAILURE() << "the queue did not end";
        manager->stop();
    } else {
        g_source_remove(timeout);
    }
    // Join before releasing the loop and reading the results: the worker passes the loop pointer
    // on as its last step.
    worker.join();
    g_main_loop_unref(loop);

    EXPECT_TRUE(stopped);
    // A stopped item ends as FAILED, told apart from a real failure by its message "Stopped".
    // Items 2 to 4 have no end event, because they were never started.
    EXPECT_EQ(recorder.outcomes(), (std::map<int, std::vector<DownloadStatusType>>{{0, {DownloadStatusType::FINISHED}},
                                                                                   {1, {DownloadStatusType::FAILED}}}));
    for (const auto& event : recorder.events()) {
        EXPECT_LE(event.index, 1);
        if (event.status_type == DownloadStatusType::FAILED) {
            EXPECT_EQ(event.error_message, "Stopped");
        }
    }
    // The request counts show it from the server's side as well: nothing was asked for after the
    // stop.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(server.get_count("/pool/p" + std::to_string(i) + "_1_all.deb"), 0u) << i;
}

TEST_F(DownloadManagerTest, MissingProgramFailsEachItemAndTheQueueGoesOn) {
    HttpFileServer server;
    server.add_file("/pool/a_1_all.deb", "a");
    server.add_file("/pool/b_1_all.deb", "b");
    // Neither on the search path nor in the data directory's bin.
    const std::string old_path = g_getenv("PATH") ? g_getenv("PATH") : "";
    TempDir empty;
    // The empty PATH stays in place from before the manager is built until the queue has ended, so
    // the lookup fails whether it happens while building the items or while starting them.
    g_setenv("PATH", empty.path().c_str(), TRUE);
    auto manager = DownloadManager::new_from_packages(
        {package("a", "1", server.url("/pool/a_1_all.deb")), package("b", "1", server.url("/pool/b_1_all.deb"))},
        packages_dir, base);
    QueueRecorder recorder(*manager);
    run_queue_bounded(*manager);
    // Restored before the checks, since a fatal assertion would leave the test here and later
    // tests would not find their programs.
    g_setenv("PATH", old_path.c_str(), TRUE);

    using Outcomes = std::map<int, std::vector<DownloadStatusType>>;
    EXPECT_EQ(recorder.outcomes(), (Outcomes{{0, {DownloadStatusType::FAILED}}, {1, {DownloadStatusType::FAILED}}}));
    // A program that was not found leaves the path empty.
    EXPECT_FALSE(manager->get_data_list().at(0)->get_downloader_path());
    // The last item was tried too: its downloader holds the start error, not as output.
    ASSERT_TRUE(manager->get_downloader());
    const auto reason = manager->get_downloader()->get_error_message();
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->empty());
    EXPECT_FALSE(manager->get_downloader()->get_output());
    // The items failed before any connection was made, although the server had both files.
    EXPECT_TRUE(server.requests().empty());
}
