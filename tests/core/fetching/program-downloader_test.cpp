// The real axel and aria2c against a loopback server, one table of cases run
// against both: what every program downloader does alike (fetch, fail with the
// cause, stop, replace or resume what an interrupted run left, a missing
// program), with what differs between the two programs named in their rows.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fetching/aria2c-downloader.hpp"
#include "core/fetching/axel-downloader.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"

using vexo::test::DownloaderRecorder;
using vexo::test::HttpFileServer;
using vexo::test::non_decreasing;
using vexo::test::program;
using vexo::test::read_file;
using vexo::test::request_for;
using vexo::test::TempDir;
using Snapshot = DownloaderRecorder::Snapshot;

namespace {

// Whether a request after the first `from` asked for a range that does not start at 0.
bool asked_for_rest(const HttpFileServer& server, size_t from) {
    const auto requests = server.requests();
    for (size_t i = from; i < requests.size(); ++i) {
        const auto& range = requests[i].range;
        if (vexo::starts_with(range, "bytes=") && !vexo::starts_with(range, "bytes=0-")) return true;
    }
    return false;
}

bool has_line_starting(const Snapshot& events, const std::string& start) {
    for (const auto& line : events.output) {
        if (vexo::starts_with(line, start)) return true;
    }
    return false;
}

// One program and what is its own in the cases.
struct ProgramRow {
    std::string name;
    std::function<std::unique_ptr<vexo::ProgramDownloader>(const vexo::DownloadRequest&,
                                                           const vexo::DownloaderSettings&)>
        make;
    // The served file, and the paced one: slow enough to be stopped partway.
    size_t content_size;
    unsigned content_seed;
    size_t paced_chunk;
    unsigned paced_interval_ms;
    // The complete fetch: which file, with which arguments, the size as the
    // program reports it, and what else the program's run shows.
    std::string complete_path;
    std::vector<std::string> complete_arguments;
    std::function<std::string(size_t)> reported_size;
    std::function<void(const Snapshot&)> complete_run_shows;
    // That a failure's message names its cause (a missing file or a refused connection).
    std::function<void(const std::string& message, const std::string& link, bool refused)> names_cause;
    // Whether a run took up what an interrupted run left rather than starting afresh.
    std::function<bool(const Snapshot&, const HttpFileServer&, size_t requests_before)> resumed;
    // A stopped run leaves what a next run resumes from.
    bool stop_leaves_control_file;
    // A line the program prints at once when its transfer begins, if it has one.
    std::string transfer_notice;
    // Lines of its own that are no output either (aria2c's colour reset).
    std::vector<std::string> also_blank;
};

void PrintTo(const ProgramRow& row, std::ostream* out) {
    *out << row.name;
}

template <class Downloader>
auto maker() {
    return [](const vexo::DownloadRequest& request, const vexo::DownloaderSettings& settings) {
        return std::unique_ptr<vexo::ProgramDownloader>(std::make_unique<Downloader>(request, settings));
    };
}

const ProgramRow axel_row{
    "axel",
    maker<vexo::AxelDownloader>(),
    3 * 1024 * 1024,
    1,
    // 4 KiB every 25 ms per connection: seconds for the whole file.
    4096,
    25,
    "/files/big",
    {"-n", "5"},
    [](size_t size) { return std::to_string(size); },
    [](const Snapshot& events) {
        EXPECT_EQ(events.started, 1);
        EXPECT_GE(events.status_changed, 2);
        EXPECT_GT(events.progress.size(), 2u);
    },
    [](const std::string& message, const std::string&, bool refused) {
        if (refused) {
            EXPECT_FALSE(message.empty());
        } else {
            EXPECT_TRUE(vexo::contains(message, "404")) << message;
        }
    },
    [](const Snapshot& events, const HttpFileServer&, size_t) { return has_line_starting(events, "State file found"); },
    false,
    "",
    {},
};

const ProgramRow aria2c_row{
    "aria2c",
    maker<vexo::Aria2cDownloader>(),
    1536 * 1024,
    2,
    // About 400 KB/s: aria2c prints a readout each second.
    8192,
    20,
    // The paced file, so that aria2c shows a readout before the end.
    "/files/slow",
    {},
    [](size_t) { return std::string("1.5MiB"); },
    [](const Snapshot& events) {
        ASSERT_FALSE(events.progress.empty());
        EXPECT_GT(events.progress.front(), 0);
        EXPECT_LT(events.progress.front(), 100);
    },
    [](const std::string& message, const std::string& link, bool) {
        EXPECT_TRUE(vexo::contains(message, "[ERROR]")) << message;
        EXPECT_TRUE(vexo::contains(message, link)) << message;
    },
    [](const Snapshot&, const HttpFileServer& server, size_t requests_before) {
        return asked_for_rest(server, requests_before);
    },
    true,
    "Downloading 1 item(s)",
    {"\x1b[0m\n"},
};

class ProgramDownloadTest : public ::testing::TestWithParam<ProgramRow> {
protected:
    ProgramDownloadTest() : row(GetParam()), content(vexo::test::test_content(row.content_size, row.content_seed)) {
        server.add_file("/files/big", content);
        server.add_slow_file("/files/slow", content, row.paced_chunk, row.paced_interval_ms);
        control_file = row.make({}, {})->control_file_of(dir / "list.gz");
    }

    std::unique_ptr<vexo::ProgramDownloader> downloader(const std::string& path, bool replace = false,
                                                        const vexo::DownloaderSettings& settings = {}) {
        return row.make(request_for(dir.path(), "list.gz", server.url(path), replace), settings);
    }

    // Waits until the server has sent at least `bytes` of the paced file in all.
    bool paced_sent(size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.paced_bytes_sent("/files/slow") < bytes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server.paced_bytes_sent("/files/slow") >= bytes;
    }

    // Leaves a partial file and the program's control file behind, as an
    // interrupted session does: on SIGINT both programs save how far they got.
    void interrupt_partway() {
        const auto interrupted = downloader("/files/slow");
        const size_t sent_before = server.paced_bytes_sent("/files/slow");
        vexo::test::BackgroundRun run([&] { interrupted->start(); }, [&] { interrupted->stop(); });
        ASSERT_TRUE(paced_sent(sent_before + 300 * 1024));
        // Never 0 or less: kill() would signal this whole process group.
        const auto pid = interrupted->get_process_manager()->get_child_pid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGINT);
        ASSERT_TRUE(run.finish());
        ASSERT_TRUE(vexo::file_exists(dir / "list.gz"));
        ASSERT_TRUE(vexo::file_exists(control_file));
    }

    struct FilesAtStart {
        bool file = false;
        bool control_file = false;
    };

    // Runs the downloader to its end, noting which files were there when the program started.
    FilesAtStart run_noting_files(vexo::ProgramDownloader& run) {
        FilesAtStart at_start{true, true};
        run.get_process_manager()->started.connect([&] {
            at_start = {vexo::file_exists(dir / "list.gz"), vexo::file_exists(control_file)};
        });
        vexo::test::start_bounded(run);
        return at_start;
    }

    const ProgramRow row;
    const std::string content;
    HttpFileServer server;
    TempDir dir;
    // The file the program keeps beside the partial download of list.gz.
    std::string control_file;
};

// Blank lines, whatever their blanks, are no output.
TEST_P(ProgramDownloadTest, EmptyLinesRaiseNothing) {
    const auto replay = row.make({}, {});
    DownloaderRecorder recorder(*replay);
    std::vector<std::string> lines = {"\n", "  \n", "   \n", "\t\r\n", ""};
    lines.insert(lines.end(), row.also_blank.begin(), row.also_blank.end());
    for (const auto& line : lines) replay->parse_output(line);
    const auto events = recorder.snapshot();
    EXPECT_TRUE(events.output.empty());
    EXPECT_TRUE(events.progress.empty());
    EXPECT_FALSE(replay->get_output());
}

TEST_P(ProgramDownloadTest, FetchesAFileCompletely) {
    const auto run = downloader(row.complete_path, false, program(row.name, row.complete_arguments));
    DownloaderRecorder recorder(*run);
    vexo::test::start_bounded(*run);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    ASSERT_GE(events.progress.size(), 2u);
    EXPECT_TRUE(non_decreasing(events.progress));
    EXPECT_EQ(events.progress.back(), 100);
    row.complete_run_shows(events);
    EXPECT_EQ(run->get_size(), row.reported_size(content.size()));
    EXPECT_TRUE(run->get_transfer_rate());
    EXPECT_EQ(read_file(dir / "list.gz"), content);
    EXPECT_FALSE(vexo::file_exists(control_file));
}

TEST_P(ProgramDownloadTest, NotFoundAndRefusedFailWithTheirCause) {
    const std::vector<std::pair<std::string, bool>> links = {
        {server.url("/files/missing"), false},
        {"http://127.0.0.1:" + std::to_string(HttpFileServer::closed_port()) + "/files/big", true},
    };
    for (const auto& [link, refused] : links) {
        const auto run = row.make(request_for(dir.path(), "f.gz", link), {});
        DownloaderRecorder recorder(*run);
        vexo::test::start_bounded(*run);

        const auto events = recorder.snapshot();
        EXPECT_EQ(events.finished, 0) << link;
        ASSERT_EQ(events.failed, 1) << link;
        ASSERT_TRUE(events.failure_messages[0]) << link;
        row.names_cause(*events.failure_messages[0], link, refused);
        EXPECT_EQ(run->get_error_message(), events.failure_messages[0]) << link;
    }
}

TEST_P(ProgramDownloadTest, StopFromAnotherThreadFailsWithStopped) {
    const auto run = downloader("/files/slow");
    DownloaderRecorder recorder(*run);
    vexo::test::BackgroundRun background([&] { run->start(); }, [&] { run->stop(); });
    // The program's notice and the server show that the transfer runs (aria2c
    // holds its readouts back while its output is a pipe).
    if (!row.transfer_notice.empty()) {
        ASSERT_TRUE(recorder.wait_for([&](const Snapshot& s) {
            for (const auto& line : s.output) {
                if (vexo::contains(line, row.transfer_notice)) return true;
            }
            return false;
        }));
    }
    ASSERT_TRUE(paced_sent(1));
    if (row.stop_leaves_control_file) {
        // Bytes the server sent may still sit in the socket: only once the program
        // reports bytes of its own does its control file hold a point to resume from.
        ASSERT_TRUE(recorder.wait_for([](const Snapshot& s) {
            return std::any_of(s.progress.begin(), s.progress.end(), [](int percent) { return percent > 0; });
        }));
    }
    run->stop();
    ASSERT_TRUE(background.finish());

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(run->get_output(), "Stopped");
    EXPECT_EQ(run->get_error_message(), "Stopped");
    EXPECT_NE(read_file(dir / "list.gz"), content);
    if (!row.stop_leaves_control_file) return;
    // Asked to end, the program left its control file: the next run fetches only the rest.
    EXPECT_TRUE(vexo::file_exists(control_file));
    const size_t requests_before = server.requests().size();
    const auto again = downloader("/files/big");
    DownloaderRecorder again_recorder(*again);
    vexo::test::start_bounded(*again);
    EXPECT_EQ(again_recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "list.gz"), content);
    EXPECT_TRUE(row.resumed(again_recorder.snapshot(), server, requests_before));
}

TEST_P(ProgramDownloadTest, StopBeforeStartFailsWithoutRunningTheProgram) {
    const auto run = downloader("/files/big");
    DownloaderRecorder recorder(*run);
    run->stop();
    vexo::test::start_bounded(*run);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Stopped");
    EXPECT_EQ(server.requests().size(), 0u);
}

// After an interrupted run, a replacing run removes the partial file and the
// control file before the program starts and fetches afresh; any other run
// finds them and takes up the rest.
TEST_P(ProgramDownloadTest, AfterAnInterruptionReplaceStartsAfreshAndOtherwiseTheDownloadResumes) {
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replace" : "resume");
        // Each case from an empty directory: the first leaves the whole file.
        g_remove((dir / "list.gz").c_str());
        ASSERT_NO_FATAL_FAILURE(interrupt_partway());
        const size_t requests_before = server.requests().size();

        const auto run = downloader("/files/big", replace);
        DownloaderRecorder recorder(*run);
        const FilesAtStart at_start = run_noting_files(*run);

        EXPECT_EQ(at_start.file, !replace);
        EXPECT_EQ(at_start.control_file, !replace);
        const auto events = recorder.snapshot();
        EXPECT_EQ(events.finished, 1);
        EXPECT_EQ(row.resumed(events, server, requests_before), !replace);
        EXPECT_EQ(read_file(dir / "list.gz"), content);
        // Not renamed aside.
        EXPECT_FALSE(vexo::file_exists(dir / "list.1.gz"));
    }
}

TEST_P(ProgramDownloadTest, ReplaceWithoutOldFilesJustDownloads) {
    const auto run = downloader("/files/big", true);
    DownloaderRecorder recorder(*run);
    vexo::test::start_bounded(*run);
    EXPECT_EQ(recorder.snapshot().finished, 1);
    EXPECT_EQ(read_file(dir / "list.gz"), content);
}

TEST_P(ProgramDownloadTest, MissingProgramFailsWithTheStartError) {
    const std::string missing = "no-such-" + row.name;
    const auto run = downloader("/files/big", false, program(dir / missing));
    DownloaderRecorder recorder(*run);
    vexo::test::start_bounded(*run);

    const auto events = recorder.snapshot();
    EXPECT_EQ(events.finished, 0);
    ASSERT_EQ(events.failed, 1);
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_NE(events.failure_messages[0]->find(missing), std::string::npos) << *events.failure_messages[0];
    EXPECT_EQ(run->get_error_message(), events.failure_messages[0]);
    // The start error is no output of the program.
    EXPECT_TRUE(events.output.empty());
    EXPECT_EQ(server.requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramDownloadTest, ::testing::Values(axel_row, aria2c_row),
                         [](const ::testing::TestParamInfo<ProgramRow>& info) { return info.param.name; });

}  // namespace
