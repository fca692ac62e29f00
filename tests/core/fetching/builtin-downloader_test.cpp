/*
 * Runs BuiltinDownloader against local HTTP and HTTPS servers and compares three views of each
 * transfer: the signals and results of the downloader, the bytes in a temporary directory, and the
 * requests the server logged. Most tests call start_bounded() and read the results once it
 * returns; the stop test runs start() in the background so that it can interrupt it. Interrupted
 * transfers leave a partial file with a ".resume" control file beside it, and the two together
 * decide whether a later run continues or begins again. The server's log shows which of these
 * happened, since the finished file looks the same either way.
 */
#include "core/fetching/builtin-downloader.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/https-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::BuiltinDownloader;
using vexo::DownloadRequest;
using vexo::test::DownloaderRecorder;
using vexo::test::HttpFileServer;
using vexo::test::HttpsFileServer;
using vexo::test::non_decreasing;
using vexo::test::read_file;
using vexo::test::request_for;
using vexo::test::TempDir;

namespace {

// The defaults give one transfer at a time with a stall time of 0 and no options. Options come
// last, so a case that varies only these passes settings(1, 0, options).
vexo::DownloaderSettings settings(int parallel = 1, int stall_seconds = 0, std::vector<std::string> extra = {}) {
    vexo::DownloaderSettings settings;
    settings.parallel = parallel;
    settings.stall_seconds = stall_seconds;
    settings.extra_arguments = std::move(extra);
    return settings;
}

// Waits until the server has handed out some of `path`'s paced body.
void wait_for_bytes(const HttpFileServer& server, const std::string& path, size_t bytes) {
    // The deadline turns a transfer that never gets going into a failed assertion instead of an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.paced_bytes_sent(path) < bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_GE(server.paced_bytes_sent(path), bytes);
}

}  // namespace

// GoogleTest builds a new object for each test, so every test starts with its own server, request
// log and directory. The members are initialised before the constructor body runs, which is why it
// can already use content and server.
class BuiltinDownloadTest : public ::testing::Test {
protected:
    BuiltinDownloadTest() {
        server.add_file("/dists/big.gz", content);
        // About 400 KB/s: a transfer long enough to report progress or to be stopped.
        server.add_slow_file("/dists/slow.gz", content, 8192, 20);
    }

    const std::string content = vexo::test::test_content(1536 * 1024, 2);
    HttpFileServer server;
    TempDir dir;
};

TEST_F(BuiltinDownloadTest, FetchesAFileCompletelyWithProgress) {
    BuiltinDownloader downloader(request_for(dir.path(), "slow.gz", server.url("/dists/slow.gz")), settings());
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.started, 1);
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(events.status_changed, 1);
    ASSERT_GE(events.progress.size(), 3u);
    EXPECT_TRUE(non_decreasing(events.progress));
    // An early report below 100 shows that progress is raised while the body is still arriving,
    // not only at the end.
    EXPECT_LT(events.progress[1], 100);
    EXPECT_EQ(events.progress.back(), 100);
    // The size is a plain byte count in decimal, here "1572864", without a unit.
    EXPECT_EQ(downloader.get_size(), std::to_string(content.size()));
    ASSERT_TRUE(downloader.get_transfer_rate());
    EXPECT_TRUE(vexo::ends_with(*downloader.get_transfer_rate(), "/s"));
    EXPECT_EQ(read_file(dir / "slow.gz"), content);
    EXPECT_TRUE(downloader.get_result().downloaded);
    EXPECT_EQ(downloader.get_result().filepath, dir / "slow.gz");
    // Hashed on the way: the check on arrival need not read the file back.
    EXPECT_EQ(downloader.get_result().sha256, vexo::test::sha256_of(content));
    // Arrived whole: no control file stays.
    EXPECT_FALSE(vexo::file_exists(dir / "slow.gz.resume"));
    // No external program is run, so a fixed word stands where the other downloaders give their
    // command line.
    EXPECT_EQ(downloader.get_arguments(), std::vector<std::string>{"built-in"});
}

TEST_F(BuiltinDownloadTest, FailuresNameTheirReason) {
    server.add_status("/dists/broken.gz", 500);
    struct Case {
        std::string link;
        std::vector<std::string> options;
        std::string reason;
    };
    // The cases cover answers from the server, a connection that is never made, a link that cannot
    // be parsed and an option the downloader does not know. Reasons are matched as parts of the
    // message, so the text around them is free to differ.
    const std::vector<Case> cases = {
        {server.url("/dists/missing.gz"), {}, "HTTP 404 Not Found"},
        {server.url("/dists/broken.gz"), {}, "HTTP 500 Internal Server Error"},
        {"http://127.0.0.1:" + std::to_string(HttpFileServer::closed_port()) + "/dists/big.gz", {}, "refused"},
        {"not a link", {}, "Invalid link: not a link"},
        {server.url("/dists/big.gz"), {"-n", "3"}, "built-in: unknown option -n"},
    };
    for (const auto& c : cases) {
        BuiltinDownloader downloader(request_for(dir.path(), "f.gz", c.link), settings(1, 0, c.options));
        DownloaderRecorder recorder(downloader);
        vexo::test::start_bounded(downloader);

        const auto events = recorder.snapshot();
        EXPECT_EQ(events.finished, 0) << c.link;
        ASSERT_EQ(events.failed, 1) << c.link;
        ASSERT_TRUE(events.failure_messages[0]) << c.link;
        EXPECT_TRUE(vexo::contains(*events.failure_messages[0], c.reason)) << *events.failure_messages[0];
        EXPECT_EQ(downloader.get_error_message(), events.failure_messages[0]);
        EXPECT_FALSE(downloader.get_result().downloaded);
        // An error page is no part of the file.
        EXPECT_FALSE(vexo::file_exists(dir / "f.gz")) << c.link;
    }
}

// A file that was to be replaced but cannot be deleted fails its item with the
// reason; the download never appends to it, and the other items still arrive.
TEST_F(BuiltinDownloadTest, AnOldFileThatCannotBeReplacedFailsOnlyItsItem) {
    // Puts a directory with an entry in it where the file should go. Neither unlink nor rmdir can
    // remove that, whatever user runs the test.
    ASSERT_EQ(g_mkdir_with_parents((dir / "stuck.gz/inside").c_str(), 0755), 0);
    // The last argument of each request asks for an existing file to be replaced. The two items
    // share one downloader, so the failure of the first could reach the second if errors were not
    // kept per item.
    BuiltinDownloader downloader({request_for(dir.path(), "stuck.gz", server.url("/dists/big.gz"), true),
                                  request_for(dir.path(), "free.gz", server.url("/dists/big.gz"), true)},
                                 settings(2));
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_TRUE(vexo::contains(*events.failure_messages[0], dir / "stuck.gz")) << *events.failure_messages[0];
    EXPECT_TRUE(vexo::file_exists(dir / "stuck.gz/inside"));
    EXPECT_EQ(read_file(dir / "free.gz"), content);
}

// Many files share one session: the parallel count of kept-alive connections
// to the host, whatever the number of files; HTTP/1.1 where 1.0 is refused.
TEST_F(BuiltinDownloadTest, ManyFilesShareTheParallelCountOfKeptAliveConnections) {
    server.refuse_http10(true);
    std::vector<DownloadRequest> requests;
    for (int i = 0; i < 24; ++i) {
        const std::string path = "/pool/f" + std::to_string(i) + ".deb";
        // Each file is 64 KiB sent in pieces of 16 KiB, so a transfer takes several steps and can
        // overlap with others. The index i goes into both the served and the expected content,
        // which ties every file to its own link.
        server.add_slow_file(path, vexo::test::test_content(64 * 1024, i), 16 * 1024, 2);
        requests.push_back(request_for(dir.path(), "f" + std::to_string(i) + ".deb", server.url(path)));
    }
    BuiltinDownloader downloader(requests, settings(3));
    // Starts every item at STARTED, which the check below does not accept, so an item whose end is
    // never signalled fails the test. at() throws on an index outside the list instead of writing
    // past it.
    std::vector<vexo::DownloadStatusType> ends(requests.size(), vexo::DownloadStatusType::STARTED);
    downloader.item_ended.connect([&](size_t item, vexo::DownloadStatusType type) { ends.at(item) = type; });
    vexo::test::start_bounded(downloader);

    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(ends[i], vexo::DownloadStatusType::FINISHED)
            << i << ": " << downloader.get_result(i).error_message.value_or("");
        EXPECT_EQ(read_file(dir / ("f" + std::to_string(i) + ".deb")), vexo::test::test_content(64 * 1024, i)) << i;
        EXPECT_EQ(downloader.get_result(i).sha256, vexo::test::sha256_of(vexo::test::test_content(64 * 1024, i))) << i;
    }
    // Connections open at the same time have different client ports, so the set counts the
    // connections used. With 24 requests on at most three ports, connections must have been used
    // again.
    std::set<unsigned> connections;
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.http10);
        connections.insert(request.client_port);
    }
    EXPECT_LE(connections.size(), 3u);
    EXPECT_LE(server.max_concurrent_paths(), 3u);
    // The upper limit alone would also hold if the files were fetched one by one. At least two
    // paths served at once shows that transfers really overlap.
    EXPECT_GE(server.max_concurrent_paths(), 2u);
}

TEST_F(BuiltinDownloadTest, AStalledTransferEndsAfterTheStallTimeAndKeepsItsPart) {
    server.add_stalling_file("/dists/stall.gz", content, 64 * 1024);
    // The second argument sets a stall time of one second. The server stops after 64 KiB, so the
    // transfer can end only through that limit.
    BuiltinDownloader downloader(request_for(dir.path(), "stall.gz", server.url("/dists/stall.gz")), settings(1, 1));
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "No data for 1 seconds");
    // The 65536 bytes that arrived stay on disk, and the control file checked next is what lets a
    // later run continue from them.
    EXPECT_EQ(read_file(dir / "stall.gz"), content.substr(0, 64 * 1024));
    EXPECT_TRUE(vexo::file_exists(dir / "stall.gz.resume"));
}

// A stop ends every transfer at once, the ones still waiting for a
// connection too; the partial file and its control file stay, and the next
// run asks only for the rest.
TEST_F(BuiltinDownloadTest, StopEndsEveryTransferAndTheNextRunResumes) {
    std::vector<DownloadRequest> requests = {request_for(dir.path(), "slow.gz", server.url("/dists/slow.gz")),
                                             request_for(dir.path(), "big.gz", server.url("/dists/big.gz"))};
    // With a parallel count of 1, big.gz has to wait while slow.gz is being sent. That is why the
    // server must have seen no request for it by the end.
    BuiltinDownloader downloader(requests, settings(1));
    DownloaderRecorder recorder(downloader);
    // start() returns only when the items have ended, so it runs in the background while this
    // thread waits for data and then calls stop().
    vexo::test::BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    // Stopping before any data had come would leave nothing to resume. 100 KiB take about a
    // quarter of a second at this pace.
    ASSERT_NO_FATAL_FAILURE(wait_for_bytes(server, "/dists/slow.gz", 100 * 1024));
    downloader.stop();
    ASSERT_TRUE(run.finish());

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 2);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(events.failure_messages[1], "Stopped");
    EXPECT_EQ(downloader.get_error_message(), "Stopped");
    // The connection is closed: the server stops sending long before the end.
    size_t sent = 0;
    // Waits until two readings 100 ms apart are equal, for at most 100 rounds. A server still
    // sending would add about 40 KB between readings, so equal values mean it has stopped.
    for (int i = 0; i < 100 && server.paced_bytes_sent("/dists/slow.gz") != sent; ++i) {
        sent = server.paced_bytes_sent("/dists/slow.gz");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(sent, content.size() / 2);
    EXPECT_EQ(server.get_count("/dists/big.gz"), 0u);
    const std::string part = read_file(dir / "slow.gz");
    ASSERT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), content.size());
    // The part must be an exact beginning of the content; otherwise adding the rest would give a
    // damaged file.
    EXPECT_EQ(part, content.substr(0, part.size()));
    ASSERT_TRUE(vexo::file_exists(dir / "slow.gz.resume"));

    // Remembers the length of the log, so that the second run can be shown to make exactly one
    // more request.
    const size_t requests_before = server.requests().size();
    BuiltinDownloader again(request_for(dir.path(), "slow.gz", server.url("/dists/slow.gz")), settings());
    DownloaderRecorder again_recorder(again);
    vexo::test::start_bounded(again);
    EXPECT_EQ(again_recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "slow.gz"), content);
    // The digest covers the part from before the stop too.
    EXPECT_EQ(again.get_result().sha256, vexo::test::sha256_of(content));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), requests_before + 1);
    // The range starts at the length of the part and has no end: with 122880 bytes on disk it
    // would be "bytes=122880-".
    EXPECT_EQ(seen.back().range, "bytes=" + std::to_string(part.size()) + "-");
    EXPECT_FALSE(vexo::file_exists(dir / "slow.gz.resume"));
}

// Without its control file, or asked to replace, a partial file is fetched whole.
TEST_F(BuiltinDownloadTest, APartialFileIsResumedOnlyBesideItsControlFile) {
    struct Case {
        const char* label;
        bool control_file;
        bool replace;
        std::string link;  // the control file's
        bool resumed;
    };
    // Only the first case meets all the conditions: a control file is there, it names the
    // requested link, and no replacement is asked for. Each of the others breaks one of them and
    // must fetch the file whole.
    const std::vector<Case> cases = {
        {"own control file", true, false, server.url("/dists/big.gz"), true},
        {"no control file", false, false, "", false},
        {"replace", true, true, server.url("/dists/big.gz"), false},
        {"another link", true, false, server.url("/dists/other.gz"), false},
    };
    for (const auto& c : cases) {
        // The resumed case gets the true first 1000 bytes, so appending the rest gives the right
        // file. The others get "junk", which would spoil both content and digest if anything were
        // appended to it.
        vexo::test::write_file(dir / "list.gz", c.control_file && c.resumed ? content.substr(0, 1000) : "junk");
        if (c.control_file) {
            vexo::test::write_file(dir / "list.gz.resume", c.link + "\n\n");
        } else {
            // The cases share one directory, so a control file left from an earlier case has to
            // go. If there is none the call fails, which does no harm here.
            g_unlink((dir / "list.gz.resume").c_str());
        }
        const size_t before = server.requests().size();
        BuiltinDownloader downloader(request_for(dir.path(), "list.gz", server.url("/dists/big.gz"), c.replace),
                                     settings());
        vexo::test::start_bounded(downloader);
        EXPECT_TRUE(downloader.get_result().downloaded) << c.label;
        EXPECT_EQ(read_file(dir / "list.gz"), content) << c.label;
        EXPECT_EQ(downloader.get_result().sha256, vexo::test::sha256_of(content)) << c.label;
        const auto requests = server.requests();
        // One request per run: the choice between resuming and starting again is made from the
        // files on disk, without asking the server first.
        ASSERT_EQ(requests.size(), before + 1) << c.label;
        // A resumed run asks for everything from byte 1000 on, the length of the part. In the
        // other cases the recorded range is empty.
        EXPECT_EQ(requests.back().range, c.resumed ? "bytes=1000-" : "") << c.label;
    }
}

// https through GIO's TLS: the server's own certificate is trusted only when
// the downloader is told to trust it.
TEST(BuiltinHttpsTest, HttpsWithATestCertificate) {
    // Without what the HTTPS server needs, the test is skipped with the reason given, not failed.
    if (const auto why = HttpsFileServer::unavailable_reason()) GTEST_SKIP() << *why;
    HttpsFileServer server;
    ASSERT_NE(server.port(), 0u) << server.start_error();
    const std::string content = vexo::test::test_content(300 * 1024, 4);
    server.add_file("/pool/secure.deb", content);
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        bool arrives;
    };
    // The server's certificate is accepted if it is named as a CA file or if checking is turned
    // off with --insecure. The system's certificates alone do not cover it. A CA file that does
    // not exist must fail the download, not fall back to accepting the server.
    const std::vector<Case> cases = {
        {{"--ca-certificate=" + server.certificate_file()}, true},
        {{}, false},
        {{"--insecure"}, true},
        {{"--ca-certificate=" + (dir / "none.pem")}, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.options.empty() ? "system certificates" : c.options[0];
        // Asks for replacement, because an earlier case may have left a complete secure.deb that
        // could pass for a new arrival.
        BuiltinDownloader downloader(request_for(dir.path(), "secure.deb", server.url("/pool/secure.deb"), true),
                                     settings(1, 0, c.options));
        vexo::test::start_bounded(downloader);
        EXPECT_EQ(downloader.get_result().downloaded, c.arrives)
            << label << ": " << downloader.get_result().error_message.value_or("");
        if (c.arrives) {
            EXPECT_EQ(read_file(dir / "secure.deb"), content) << label;
        } else {
            EXPECT_TRUE(downloader.get_result().error_message) << label;
            // The first case leaves a complete file and the second one fails, so its absence shows
            // that the old file is removed even when no new one arrives.
            EXPECT_FALSE(vexo::file_exists(dir / "secure.deb")) << label;
        }
    }
}
