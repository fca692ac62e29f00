#include "core/fetching/axel-downloader.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::AxelDownloader;
using vexo::test::DownloaderRecorder;
using vexo::test::HttpFileServer;
using vexo::test::read_file;
using vexo::test::TempDir;
using vexo::test::write_file;

using vexo::test::non_decreasing;
using vexo::test::program;
using vexo::test::request_for;

namespace {

std::string fixture(const std::string& name) {
    return vexo::test::downloader_fixture("axel-output", name);
}

}  // namespace

// --- argument vector -------------------------------------------------------

TEST(AxelArguments, ArgumentVectors) {
    struct Case {
        const char* name;
        std::optional<std::string> filename;
        std::vector<std::string> extra;
        std::vector<std::string> expected;
        std::optional<std::string> filepath;
    };
    const std::vector<Case> cases = {
        {"no file name", std::nullopt, {}, {"/usr/bin/axel", "http://h/f.deb"}, std::nullopt},
        {"file name", "f.deb", {}, {"/usr/bin/axel", "-o", "/d/f.deb", "http://h/f.deb"}, "/d/f.deb"},
        {"default parameters",
         "f.deb",
         {"-n", "5"},
         {"/usr/bin/axel", "-o", "/d/f.deb", "-n", "5", "http://h/f.deb"},
         "/d/f.deb"},
        {"custom parameters",
         "f_1%3a2.0_all.deb",
         {"-a", "-n", "10", "--no-proxy"},
         {"/usr/bin/axel", "-o", "/d/f_1%3a2.0_all.deb", "-a", "-n", "10", "--no-proxy", "http://h/f.deb"},
         "/d/f_1%3a2.0_all.deb"},
    };
    for (const auto& c : cases) {
        AxelDownloader downloader(request_for("/d", c.filename.value_or(""), "http://h/f.deb"),
                                  program("/usr/bin/axel", c.extra));
        EXPECT_EQ(downloader.get_arguments(), c.expected) << c.name;
        EXPECT_EQ(downloader.get_result().filepath, c.filepath.value_or("")) << c.name;
    }
}

TEST(AxelArguments, WithoutAProgramPathAxelIsLookedUpOnThePath) {
    AxelDownloader downloader(request_for("/d", "", "http://h/f.deb"), {});
    EXPECT_EQ(downloader.get_arguments(), (std::vector<std::string>{"axel", "http://h/f.deb"}));
}

// --- output parser on recorded output of axel 2.17 --------------------------

namespace {

struct Replay {
    AxelDownloader downloader{vexo::DownloadRequest{}, vexo::DownloaderSettings{}};
    DownloaderRecorder recorder{downloader};

    void feed(const std::string& text, int exit_status) {
        for (const auto& line : vexo::test::output_lines(text)) downloader.parse_output(line);
        downloader.process_finished(exit_status);
    }
};

}  // namespace

TEST(AxelParserTest, CompleteDownload) {
    Replay replay;
    replay.feed(fixture("complete.txt"), 0);
    const auto events = replay.recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(events.started, 1);
    // The size line and the output-file line.
    EXPECT_EQ(events.status_changed, 2);
    // Axel 2.17 names the size in megabytes first; the byte count is what counts.
    EXPECT_EQ(replay.downloader.get_size(), "3145728");
    EXPECT_EQ(replay.downloader.get_result().filepath, "/tmp/vexo-dl/pool/big.bin");
    EXPECT_EQ(replay.downloader.get_progress(), 100);
    EXPECT_EQ(replay.downloader.get_transfer_rate(), "2227.4KB/s");
    ASSERT_FALSE(events.progress.empty());
    EXPECT_TRUE(non_decreasing(events.progress));
    EXPECT_EQ(events.progress.back(), 100);
    EXPECT_EQ(replay.downloader.get_output(), "Downloaded 3 Megabyte(s) in 0 second(s). (27903.65 KB/s)");
}

TEST(AxelParserTest, OutcomesOfRecordedRuns) {
    struct Case {
        const char* fixture;
        int exit_status;
        bool finished;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        // axel writes the error to standard error at once and its first
        // standard-output line only at exit, so the banner comes last.
        {"not-found.txt", 256, false, "ERROR 404: Not Found."},
        {"no-state-file.txt", 256, false, "No state file, cannot resume!"},
        {"resumed.txt", 0, true, std::nullopt},
        // Interrupted by SIGINT, axel still prints its "Downloaded" summary and
        // exits with 0: the program itself cannot be told from a complete run.
        {"interrupted.txt", 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        Replay replay;
        replay.feed(fixture(c.fixture), c.exit_status);
        const auto events = replay.recorder.snapshot();
        EXPECT_EQ(events.finished, c.finished ? 1 : 0) << c.fixture;
        EXPECT_EQ(events.failed, c.finished ? 0 : 1) << c.fixture;
        if (!c.finished) {
            ASSERT_EQ(events.failure_messages.size(), 1u) << c.fixture;
            EXPECT_EQ(events.failure_messages[0], c.message) << c.fixture;
            EXPECT_EQ(replay.downloader.get_error_message(), c.message) << c.fixture;
        }
    }
}

TEST(AxelParserTest, ProgressLineRaisesProgressOncePerPiece) {
    Replay replay;
    replay.downloader.parse_output("[ 45%]  .......... .......... ..........  [ 127.6KB/s]\n");
    const auto events = replay.recorder.snapshot();
    // "", " 45%", the dots, " 127.6KB/s", "".
    ASSERT_EQ(events.progress.size(), 5u);
    EXPECT_EQ(events.progress.back(), 45);
    EXPECT_EQ(events.rates.back(), "127.6KB/s");
    EXPECT_EQ(events.progress[0], 0);  // the empty piece before the percent
    EXPECT_EQ(events.progress[1], 45);
    EXPECT_FALSE(events.rates[1]);  // the rate comes later in the line
    EXPECT_EQ(replay.downloader.get_progress(), 45);
    EXPECT_EQ(replay.downloader.get_transfer_rate(), "127.6KB/s");
}

TEST(AxelParserTest, SingleLines) {
    struct Case {
        const char* line;
        std::optional<std::string> size;
        std::optional<std::string> filename;
        int status_changed;
        int started;
    };
    const std::vector<Case> cases = {
        {"File size: 4000000 bytes\n", "4000000", std::nullopt, 1, 0},
        {"File size: 4.76837 Megabyte(s) (5000000 bytes)\n", "5000000", std::nullopt, 1, 0},
        {"Opening output file /srv/pool/a b.deb\n", std::nullopt, "/srv/pool/a b.deb", 1, 0},
        {"Starting download\n", std::nullopt, std::nullopt, 0, 1},
        {"Initializing download: http://h/f.deb\n", std::nullopt, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        Replay replay;
        replay.downloader.parse_output(c.line);
        const auto events = replay.recorder.snapshot();
        EXPECT_EQ(replay.downloader.get_size(), c.size) << c.line;
        EXPECT_EQ(replay.downloader.get_result().filepath, c.filename.value_or("")) << c.line;
        EXPECT_EQ(events.status_changed, c.status_changed) << c.line;
        EXPECT_EQ(events.started, c.started) << c.line;
        EXPECT_EQ(events.output, std::vector<std::string>{vexo::trim(c.line)}) << c.line;
    }
}

TEST(AxelParserTest, EmptyLinesRaiseNothing) {
    Replay replay;
    for (const char* line : {"\n", "   \n", "\t\r\n", ""}) replay.downloader.parse_output(line);
    const auto events = replay.recorder.snapshot();
    EXPECT_TRUE(events.output.empty());
    EXPECT_TRUE(events.progress.empty());
    EXPECT_FALSE(replay.downloader.get_output());
}

TEST(AxelParserTest, SummaryLineFinishesWhateverTheExitStatus) {
    Replay replay;
    replay.feed("Downloaded 3 Megabyte(s) in 1 second(s). (3000.00 KB/s)\n", 256);
    const auto events = replay.recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(replay.downloader.get_progress(), 100);
}

TEST(AxelParserTest, FailureCarriesTheLastOutputLine) {
    Replay replay;
    replay.feed("Initializing download: http://127.0.0.1:1/f.deb\nUnable to connect to server 127.0.0.1:1\n", 256);
    const auto events = replay.recorder.snapshot();
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Unable to connect to server 127.0.0.1:1");
}

TEST(AxelParserTest, FailureWithoutAnyOutputStillExplainsItself) {
    // axel killed by SIGPIPE on a refused connection before it flushed a line.
    Replay replay;
    replay.feed("", SIGPIPE);
    const auto events = replay.recorder.snapshot();
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_TRUE(vexo::starts_with(*events.failure_messages[0], "Download failed")) << *events.failure_messages[0];
    EXPECT_TRUE(vexo::contains(*events.failure_messages[0], "13")) << *events.failure_messages[0];
}

// --- the real axel against a loopback server --------------------------------

class AxelDownloadTest : public ::testing::Test {
protected:
    AxelDownloadTest() {
        server.add_file("/pool/big.bin", content);
        // 4 KiB every 25 ms per connection: seconds for the whole file.
        server.add_slow_file("/pool/slow.bin", content, 4096, 25);
    }

    const std::string content = vexo::test::test_content(3 * 1024 * 1024);
    HttpFileServer server;
    TempDir dir;
};

TEST_F(AxelDownloadTest, FetchesAFileCompletely) {
    AxelDownloader downloader(request_for(dir.path(), "big.bin", server.url("/pool/big.bin")),
                              program("axel", {"-n", "5"}));
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(events.started, 1);
    EXPECT_GE(events.status_changed, 2);
    ASSERT_GT(events.progress.size(), 2u);
    EXPECT_TRUE(non_decreasing(events.progress));
    EXPECT_EQ(events.progress.back(), 100);
    EXPECT_EQ(downloader.get_size(), std::to_string(content.size()));
    EXPECT_TRUE(downloader.get_transfer_rate());
    EXPECT_EQ(read_file(dir / "big.bin"), content);
    EXPECT_FALSE(vexo::file_exists(dir / "big.bin.st"));
}

TEST_F(AxelDownloadTest, NotFoundFails) {
    AxelDownloader downloader(request_for(dir.path(), "missing.bin", server.url("/pool/missing.bin")), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_TRUE(vexo::contains(*events.failure_messages[0], "404")) << *events.failure_messages[0];
}

TEST_F(AxelDownloadTest, RefusedConnectionFails) {
    const std::string link = "http://127.0.0.1:" + std::to_string(HttpFileServer::closed_port()) + "/f.bin";
    AxelDownloader downloader(request_for(dir.path(), "f.bin", link), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_FALSE(events.failure_messages[0]->empty());
    EXPECT_EQ(downloader.get_error_message(), events.failure_messages[0]);
}

TEST_F(AxelDownloadTest, StopFromAnotherThreadFailsWithStopped) {
    AxelDownloader downloader(request_for(dir.path(), "slow.bin", server.url("/pool/slow.bin")), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    ASSERT_TRUE(recorder.wait_for([](const auto& s) { return !s.progress.empty() && s.progress.back() > 0; }));
    downloader.stop();
    ASSERT_TRUE(run.finish());

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(downloader.get_output(), "Stopped");
    EXPECT_EQ(downloader.get_error_message(), "Stopped");
    EXPECT_NE(read_file(dir / "slow.bin"), content);
}

TEST_F(AxelDownloadTest, StopBeforeStartFailsWithoutRunningTheProgram) {
    AxelDownloader downloader(request_for(dir.path(), "big.bin", server.url("/pool/big.bin")), {});
    DownloaderRecorder recorder(downloader);
    downloader.stop();
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(server.get_count("/pool/slow.bin") + server.get_count("/pool/big.bin"), 0u);
}

namespace {

// Leaves a partial file and axel's state file behind, as an interrupted
// session does: SIGINT makes axel save its state.
void interrupt_partway(const vexo::DownloadRequest& request) {
    AxelDownloader downloader(request, {});
    DownloaderRecorder recorder(downloader);
    vexo::test::BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    ASSERT_TRUE(recorder.wait_for([](const auto& s) { return !s.progress.empty() && s.progress.back() >= 10; }));
    ::kill(downloader.get_process_manager()->get_child_pid(), SIGINT);
    ASSERT_TRUE(run.finish());
}

struct FilesAtStart {
    bool file = false;
    bool control_file = false;
};

}  // namespace

TEST_F(AxelDownloadTest, ReplaceRemovesOldFileAndStateFileBeforeTheProgramStarts) {
    ASSERT_NO_FATAL_FAILURE(interrupt_partway(request_for(dir.path(), "slow.bin", server.url("/pool/slow.bin"))));
    ASSERT_TRUE(vexo::file_exists(dir / "slow.bin"));
    ASSERT_TRUE(vexo::file_exists(dir / "slow.bin.st"));

    AxelDownloader downloader(request_for(dir.path(), "slow.bin", server.url("/pool/big.bin"), true), {});
    DownloaderRecorder recorder(downloader);
    FilesAtStart at_start{true, true};
    downloader.get_process_manager()->started.connect([&] {
        at_start = {vexo::file_exists(dir / "slow.bin"), vexo::file_exists(dir / "slow.bin.st")};
    });
    vexo::test::start_bounded(downloader);

    EXPECT_FALSE(at_start.file);
    EXPECT_FALSE(at_start.control_file);
    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    for (const auto& line : events.output) EXPECT_FALSE(vexo::starts_with(line, "State file found")) << line;
    EXPECT_EQ(read_file(dir / "slow.bin"), content);
}

TEST_F(AxelDownloadTest, WithoutReplaceTheOldFilesStayAndTheDownloadResumes) {
    ASSERT_NO_FATAL_FAILURE(interrupt_partway(request_for(dir.path(), "slow.bin", server.url("/pool/slow.bin"))));
    ASSERT_TRUE(vexo::file_exists(dir / "slow.bin.st"));

    AxelDownloader downloader(request_for(dir.path(), "slow.bin", server.url("/pool/big.bin")), {});
    DownloaderRecorder recorder(downloader);
    FilesAtStart at_start;
    downloader.get_process_manager()->started.connect([&] {
        at_start = {vexo::file_exists(dir / "slow.bin"), vexo::file_exists(dir / "slow.bin.st")};
    });
    vexo::test::start_bounded(downloader);

    EXPECT_TRUE(at_start.file);
    EXPECT_TRUE(at_start.control_file);
    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    bool resumed = false;
    for (const auto& line : events.output) resumed = resumed || vexo::starts_with(line, "State file found");
    EXPECT_TRUE(resumed);
    EXPECT_EQ(read_file(dir / "slow.bin"), content);
}

TEST_F(AxelDownloadTest, ReplaceWithoutOldFilesJustDownloads) {
    AxelDownloader downloader(request_for(dir.path(), "big.bin", server.url("/pool/big.bin"), true), {});
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);
    EXPECT_EQ(recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "big.bin"), content);
}

TEST_F(AxelDownloadTest, MissingProgramFailsWithTheStartError) {
    AxelDownloader downloader(request_for(dir.path(), "big.bin", server.url("/pool/big.bin")),
                              program(dir / "no-such-axel"));
    DownloaderRecorder recorder(downloader);
    vexo::test::start_bounded(downloader);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_NE(events.failure_messages[0]->find("no-such-axel"), std::string::npos) << *events.failure_messages[0];
    EXPECT_EQ(downloader.get_error_message(), events.failure_messages[0]);
    // The start error is no output of the program.
    EXPECT_TRUE(events.output.empty());
    EXPECT_EQ(server.requests().size(), 0u);
}
