#include "core/fetching/aria2c-downloader.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::Aria2cDownloader;
using vexo::test::DownloaderRecorder;
using vexo::test::HttpFileServer;
using vexo::test::non_decreasing;
using vexo::test::program;
using vexo::test::read_file;
using vexo::test::request_for;
using vexo::test::TempDir;

namespace {

std::string fixture(const std::string& name) {
    return vexo::test::downloader_fixture("aria2c-output", name);
}

// The options every run passes, between the names and the configured arguments.
const std::vector<std::string> kOptions = {
    "--auto-file-renaming=false",    "--file-allocation=none", "--max-tries=1",
    "--enable-http-keep-alive=true", "--summary-interval=0",   "--auto-save-interval=0"};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

// --- argument vector -------------------------------------------------------

TEST(Aria2cArguments, ArgumentVectors) {
    struct Case {
        const char* name;
        std::string filename;
        std::vector<std::string> extra;
        std::vector<std::string> expected;
        std::string filepath;
    };
    const std::vector<Case> cases = {
        {"no file name", "", {}, joined(joined({"/usr/bin/aria2c", "-d", "/d"}, kOptions), {"http://h/f.gz"}), ""},
        {"file name",
         "f.gz",
         {},
         joined(joined({"/usr/bin/aria2c", "-d", "/d", "-o", "f.gz"}, kOptions), {"http://h/f.gz"}),
         "/d/f.gz"},
        {"custom parameters",
         "f.gz",
         {"-x", "4"},
         joined(joined({"/usr/bin/aria2c", "-d", "/d", "-o", "f.gz"}, kOptions), {"-x", "4", "http://h/f.gz"}),
         "/d/f.gz"},
    };
    for (const auto& c : cases) {
        Aria2cDownloader downloader(request_for("/d", c.filename, "http://h/f.gz"),
                                    program("/usr/bin/aria2c", c.extra));
        EXPECT_EQ(downloader.get_arguments(), c.expected) << c.name;
        EXPECT_EQ(downloader.get_result().filepath, c.filepath) << c.name;
    }
}

TEST(Aria2cArguments, StallTimeBecomesTheProgramsTimeout) {
    auto settings = program("aria2c");
    settings.stall_seconds = 7;
    Aria2cDownloader downloader(request_for("/d", "f.gz", "http://h/f.gz"), settings);
    const auto arguments = downloader.get_arguments();
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--timeout=7"), arguments.end());
}

TEST(Aria2cArguments, ManyFilesGoThroughAnInputFileWithOneIdEach) {
    auto settings = program("/usr/bin/aria2c", {"-x", "2"});
    settings.parallel = 4;
    Aria2cDownloader downloader(
        {request_for("/d", "a.deb", "http://h/a.deb"), request_for("/e", "b.deb", "http://h/b.deb")}, settings);
    const auto arguments = downloader.get_arguments();
    ASSERT_GE(arguments.size(), 5u);
    EXPECT_EQ(arguments[0], "/usr/bin/aria2c");
    EXPECT_EQ(arguments[1], "-i");
    EXPECT_EQ(arguments[3], "-j");
    EXPECT_EQ(arguments[4], "4");
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()), (std::vector<std::string>{"-x", "2"}));
    EXPECT_EQ(downloader.input_file_text(),
              "http://h/a.deb\n  dir=/d\n  out=a.deb\n  gid=0000010000000000\n"
              "http://h/b.deb\n  dir=/e\n  out=b.deb\n  gid=0000020000000000\n");
}

// --- output parser -----------------------------------------------------------

namespace {

struct Replay {
    Aria2cDownloader downloader{vexo::DownloadRequest{}, vexo::DownloaderSettings{}};
    DownloaderRecorder recorder{downloader};

    void feed(const std::string& text, int exit_status = 0) {
        for (const auto& line : vexo::test::output_lines(text)) downloader.parse_output(line);
        downloader.process_finished(exit_status);
    }
};

}  // namespace

TEST(Aria2cParserTest, CompleteDownloadOfAria2c136) {
    Replay replay;
    replay.feed(fixture("complete.txt"));
    const auto events = replay.recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    // aria2c 1.36 writes "[#gid 192KiB/3.0MiB(6%) CN:1 DL:196KiB ETA:14s]".
    EXPECT_EQ(events.progress, (std::vector<int>{6, 12, 18, 25, 100}));
    EXPECT_EQ(events.rates.front(), "196KiB");
    EXPECT_EQ(replay.downloader.get_size(), "3.0MiB");
    EXPECT_EQ(replay.downloader.get_size_downloaded(), "3.0MiB");
    EXPECT_EQ(replay.downloader.get_eta(), "00s");
    EXPECT_EQ(replay.downloader.get_progress(), 100);
    // Colour escapes are gone from what is shown.
    for (const auto& line : events.output) EXPECT_FALSE(vexo::contains(line, "\x1b")) << line;
    EXPECT_EQ(events.output[1], "[#cc6d61 192KiB/3.0MiB(6%) CN:1 DL:196KiB ETA:14s]");
}

TEST(Aria2cParserTest, FailuresOfAria2c136) {
    struct Case {
        const char* fixture;
        int exit_status;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"not-found.txt", 3 << 8,
         "12/22 03:24:04 [ERROR] CUID#7 - Download aborted. URI=http://127.0.0.1:37923/missing.bin"},
        {"refused.txt", 1 << 8, "12/22 03:24:04 [ERROR] CUID#7 - Download aborted. URI=http://127.0.0.1:59067/big.bin"},
        // Interrupted: only notices, no ERROR line.
        {"interrupted.txt", 7 << 8, std::nullopt},
    };
    for (const auto& c : cases) {
        Replay replay;
        replay.feed(fixture(c.fixture), c.exit_status);
        const auto events = replay.recorder.snapshot();
        EXPECT_EQ(events.finished, 0) << c.fixture;
        ASSERT_EQ(events.failed, 1) << c.fixture;
        EXPECT_EQ(events.failure_messages[0], c.message) << c.fixture;
    }
}

TEST(Aria2cParserTest, LabelledReadout) {
    Replay replay;
    replay.downloader.parse_output("[#1 SIZE:5.0MiB/10.0MiB(50%) CN:1 SPD:1.2MiBs ETA:4s]\n");
    EXPECT_EQ(replay.downloader.get_size_downloaded(), "5.0MiB");
    EXPECT_EQ(replay.downloader.get_size(), "10.0MiB");
    EXPECT_EQ(replay.downloader.get_progress(), 50);
    EXPECT_EQ(replay.downloader.get_transfer_rate(), "1.2MiBs");
    EXPECT_EQ(replay.downloader.get_eta(), "4s");
    EXPECT_EQ(replay.recorder.snapshot().progress, std::vector<int>{50});
}

TEST(Aria2cParserTest, ReadoutForms) {
    struct Case {
        const char* line;
        int percent;
        std::optional<std::string> size;
        std::optional<std::string> size_downloaded;
    };
    const std::vector<Case> cases = {
        {"[#1 SIZE:0B/0B CN:1 SPD:0Bs]", 0, "0B", "0B"},
        {"[#1 SIZE:1.0MiB/2.0MiB CN:1]", 0, "2.0MiB", "1.0MiB"},
        {"[#ab12cd 0B/0B CN:1 DL:0B]", 0, "0B", "0B"},
        {"[#ab12cd 384KiB/3.8MiB(9%) CN:1 DL:390KiB ETA:9s]", 9, "3.8MiB", "384KiB"},
        // A percentage with no size pair leaves the figures as they are.
        {"[#ab12cd 45% CN:1]", 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Replay replay;
        replay.downloader.parse_output(c.line);
        EXPECT_EQ(replay.downloader.get_progress(), c.percent) << c.line;
        EXPECT_EQ(replay.downloader.get_size(), c.size) << c.line;
        EXPECT_EQ(replay.downloader.get_size_downloaded(), c.size_downloaded) << c.line;
        EXPECT_EQ(replay.recorder.snapshot().progress.size(), 1u) << c.line;
    }
}

TEST(Aria2cParserTest, OrderOfErrorAndCompletion) {
    struct Case {
        const char* name;
        std::string output;
        bool finished;
        std::optional<std::string> message;
    };
    const std::string error = "12/22 03:24:04 [ERROR] CUID#7 - Download aborted. URI=http://h/f\n";
    const std::string complete = "12/22 03:24:05 [NOTICE] Download complete: /d/f\n";
    const std::vector<Case> cases = {
        {"error then completion", error + complete, true, std::nullopt},
        {"completion then error", complete + error, false, vexo::trim(error)},
        {"neither", "12/22 03:24:04 [NOTICE] Downloading 1 item(s)\n", false, std::nullopt},
        {"notice naming an error", "12/22 03:24:04 [NOTICE] ERROR in Download complete: /d/f\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        Replay replay;
        replay.feed(c.output);
        const auto events = replay.recorder.snapshot();
        EXPECT_EQ(events.finished, c.finished ? 1 : 0) << c.name;
        EXPECT_EQ(events.failed, c.finished ? 0 : 1) << c.name;
        if (!c.finished) {
            ASSERT_EQ(events.failure_messages.size(), 1u) << c.name;
            EXPECT_EQ(events.failure_messages[0], c.message) << c.name;
        }
    }
}

TEST(Aria2cParserTest, EmptyLinesRaiseNothing) {
    Replay replay;
    for (const char* line : {"\n", "  \n", "\x1b[0m\n", ""}) replay.downloader.parse_output(line);
    const auto events = replay.recorder.snapshot();
    EXPECT_TRUE(events.output.empty());
    EXPECT_FALSE(replay.downloader.get_output());
}

// --- the real aria2c against a loopback server ------------------------------

// Whether a request after the first `from` asked for a range that does not start at 0.
bool asked_for_rest(const HttpFileServer& server, size_t from) {
    const auto requests = server.requests();
    for (size_t i = from; i < requests.size(); ++i) {
        const auto& range = requests[i].range;
        if (vexo::starts_with(range, "bytes=") && !vexo::starts_with(range, "bytes=0-")) return true;
    }
    return false;
}

class Aria2cDownloadTest : public ::testing::Test {
protected:
    Aria2cDownloadTest() {
        server.add_file("/dists/big.gz", content);
        // About 400 KB/s: aria2c prints a readout each second.
        server.add_slow_file("/dists/slow.gz", content, 8192, 20);
    }

    const std::string content = vexo::test::test_content(1536 * 1024, 2);
    HttpFileServer server;
    TempDir dir;
};

TEST_F(Aria2cDownloadTest, FetchesAFileCompletelyWithProgress) {
    Aria2cDownloader downloader(request_for(dir.path(), "slow.gz", server.url("/dists/slow.gz")), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    ASSERT_GE(events.progress.size(), 2u);
    EXPECT_TRUE(non_decreasing(events.progress));
    EXPECT_GT(events.progress.front(), 0);
    EXPECT_LT(events.progress.front(), 100);
    EXPECT_EQ(events.progress.back(), 100);
    EXPECT_EQ(downloader.get_size(), "1.5MiB");
    EXPECT_TRUE(downloader.get_transfer_rate());
    EXPECT_EQ(read_file(dir / "slow.gz"), content);
    EXPECT_FALSE(vexo::file_exists(dir / "slow.gz.aria2"));
}

TEST_F(Aria2cDownloadTest, NotFoundAndRefusedFailWithTheErrorLine) {
    const std::vector<std::string> links = {
        server.url("/dists/missing.gz"),
        "http://127.0.0.1:" + std::to_string(HttpFileServer::closed_port()) + "/dists/big.gz",
    };
    for (const auto& link : links) {
        Aria2cDownloader downloader(request_for(dir.path(), "f.gz", link), {});
        DownloaderRecorder recorder(downloader);
        vexo::test::start_bounded(downloader);

        const auto events = recorder.snapshot();
        EXPECT_EQ(events.finished, 0) << link;
        ASSERT_EQ(events.failed, 1) << link;
        ASSERT_TRUE(events.failure_messages[0]) << link;
        EXPECT_TRUE(vexo::contains(*events.failure_messages[0], "[ERROR]")) << *events.failure_messages[0];
        EXPECT_TRUE(vexo::contains(*events.failure_messages[0], link)) << *events.failure_messages[0];
    }
}

TEST_F(Aria2cDownloadTest, StopFromAnotherThreadFailsWithStopped) {
    Aria2cDownloader downloader(request_for(dir.path(), "slow.gz", server.url("/dists/slow.gz")), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    // aria2c holds its readouts back while its output is a pipe; its notices
    // come at once, and the server shows that the transfer runs.
    ASSERT_TRUE(recorder.wait_for([](const auto& s) {
        for (const auto& line : s.output) {
            if (vexo::contains(line, "Downloading 1 item(s)")) return true;
        }
        return false;
    }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.paced_bytes_sent("/dists/slow.gz") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    downloader.stop();
    ASSERT_TRUE(run.finish());

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(downloader.get_output(), "Stopped");
    EXPECT_EQ(downloader.get_error_message(), "Stopped");
    EXPECT_NE(read_file(dir / "slow.gz"), content);
    // Asked to end, aria2c left its control file: the next run fetches only the rest.
    EXPECT_TRUE(vexo::file_exists(dir / "slow.gz.aria2"));
    const size_t requests_before = server.requests().size();
    Aria2cDownloader again(request_for(dir.path(), "slow.gz", server.url("/dists/big.gz")), {});
    DownloaderRecorder again_recorder(again);
    vexo::test::start_bounded(again);
    EXPECT_EQ(again_recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "slow.gz"), content);
    EXPECT_TRUE(asked_for_rest(server, requests_before));
}

namespace {

// Leaves a partial file and aria2c's control file behind, as an interrupted
// session does: on SIGINT aria2c saves how far it got.
void interrupt_partway(const vexo::DownloadRequest& request, const HttpFileServer& server, const std::string& path) {
    Aria2cDownloader downloader(request, {});
    vexo::test::BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.paced_bytes_sent(path) < 300 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server.paced_bytes_sent(path), 300u * 1024);
    ::kill(downloader.get_process_manager()->get_child_pid(), SIGINT);
    ASSERT_TRUE(run.finish());
}

struct FilesAtStart {
    bool file = false;
    bool control_file = false;
};

}  // namespace

TEST_F(Aria2cDownloadTest, ReplaceRemovesOldFileAndControlFileBeforeTheProgramStarts) {
    ASSERT_NO_FATAL_FAILURE(
        interrupt_partway(request_for(dir.path(), "list.gz", server.url("/dists/slow.gz")), server, "/dists/slow.gz"));
    ASSERT_TRUE(vexo::file_exists(dir / "list.gz"));
    ASSERT_TRUE(vexo::file_exists(dir / "list.gz.aria2"));

    Aria2cDownloader downloader(request_for(dir.path(), "list.gz", server.url("/dists/big.gz"), true), {});
    DownloaderRecorder recorder(downloader);
    FilesAtStart at_start{true, true};
    downloader.get_process_manager()->started.connect([&] {
        at_start = {vexo::file_exists(dir / "list.gz"), vexo::file_exists(dir / "list.gz.aria2")};
    });
    vexo::test::start_bounded(downloader);

    EXPECT_FALSE(at_start.file);
    EXPECT_FALSE(at_start.control_file);
    EXPECT_EQ(recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "list.gz"), content);
    // Not renamed aside: the old file was gone.
    EXPECT_FALSE(vexo::file_exists(dir / "list.1.gz"));
}

TEST_F(Aria2cDownloadTest, WithoutReplaceTheOldFilesStayAndTheDownloadResumes) {
    ASSERT_NO_FATAL_FAILURE(
        interrupt_partway(request_for(dir.path(), "list.gz", server.url("/dists/slow.gz")), server, "/dists/slow.gz"));
    ASSERT_TRUE(vexo::file_exists(dir / "list.gz.aria2"));
    const size_t requests_before = server.requests().size();

    Aria2cDownloader downloader(request_for(dir.path(), "list.gz", server.url("/dists/big.gz")), {});
    DownloaderRecorder recorder(downloader);
    FilesAtStart at_start;
    downloader.get_process_manager()->started.connect([&] {
        at_start = {vexo::file_exists(dir / "list.gz"), vexo::file_exists(dir / "list.gz.aria2")};
    });
    vexo::test::start_bounded(downloader);

    EXPECT_TRUE(at_start.file);
    EXPECT_TRUE(at_start.control_file);
    EXPECT_EQ(recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "list.gz"), content);
    // The resumed transfer asks only for the rest.
    EXPECT_TRUE(asked_for_rest(server, requests_before));
}

TEST_F(Aria2cDownloadTest, MissingProgramFailsWithTheStartError) {
    Aria2cDownloader downloader(request_for(dir.path(), "big.gz", server.url("/dists/big.gz")),
                                program(dir / "no-such-aria2c"));
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_NE(events.failure_messages[0]->find("no-such-aria2c"), std::string::npos) << *events.failure_messages[0];
    EXPECT_EQ(downloader.get_error_message(), events.failure_messages[0]);
    // The start error is no output of the program.
    EXPECT_TRUE(events.output.empty());
}
