/*
 * Checks the command line AxelDownloader builds and how it reads axel's output. The argument tests
 * compare vectors without starting a program; the parser tests feed recorded or hand-written text
 * through a Replay and look at the recorded signals and the getters. Size, file path, rate and
 * outcome come from different lines, so most cases feed just the lines that matter to one of them.
 * The outcome rests on the text first: a summary line finishes the download, and the exit status
 * counts only where there is none.
 */
#include "core/fetching/axel-downloader.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"

using vexo::AxelDownloader;
using vexo::test::DownloaderRecorder;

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
        // Unset stands for a request without a name; value_or("") turns it into the empty string
        // the request and the result path use.
        std::optional<std::string> filename;
        std::vector<std::string> extra;
        std::vector<std::string> expected;
        std::optional<std::string> filepath;
    };
    // Here -o takes the full path, directory included, since there is no separate directory
    // option. The configured arguments stand between the path and the link. An escape in a name,
    // such as "%3a", must reach the command line and the result path unchanged.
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
    // Default settings hold neither a program path nor extra arguments, and the empty name leaves
    // out -o, so just the bare program name and the link remain.
    AxelDownloader downloader(request_for("/d", "", "http://h/f.deb"), {});
    EXPECT_EQ(downloader.get_arguments(), (std::vector<std::string>{"axel", "http://h/f.deb"}));
}

// --- output parser on recorded output of axel 2.17 --------------------------

using Replay = vexo::test::OutputReplay<AxelDownloader>;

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
    // This path is read from the output-file line of the recording. The replayed request has no
    // name of its own: in SingleLines the path stays empty unless such a line is fed.
    EXPECT_EQ(replay.downloader.get_result().filepath, "/tmp/vexo-dl/pool/big.bin");
    EXPECT_EQ(replay.downloader.get_progress(), 100);
    // The rate of the last progress line. The average in the closing summary, 27903.65 KB/s, must
    // not replace it.
    EXPECT_EQ(replay.downloader.get_transfer_rate(), "2227.4KB/s");
    ASSERT_FALSE(events.progress.empty());
    EXPECT_TRUE(non_decreasing(events.progress));
    EXPECT_EQ(events.progress.back(), 100);
    EXPECT_EQ(replay.downloader.get_output(), "Downloaded 3 Megabyte(s) in 0 second(s). (27903.65 KB/s)");
}

TEST(AxelParserTest, OutcomesOfRecordedRuns) {
    struct Case {
        const char* fixture;
        // A wait status: 256 is 1 << 8, a normal exit with code 1.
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
            // In a run whose banner comes after the error, simply taking the last line would
            // report the banner. The signal and get_error_message() must both give the error line.
            EXPECT_EQ(events.failure_messages[0], c.message) << c.fixture;
            EXPECT_EQ(replay.downloader.get_error_message(), c.message) << c.fixture;
        }
    }
}

TEST(AxelParserTest, ProgressLineRaisesProgressOncePerPiece) {
    Replay replay;
    // The brackets cut the line into five pieces, and progress is raised after each one. The
    // recorder stores the rate known at each of these moments, so rates[i] belongs to progress[i]:
    // piece 1 sets 45 while the rate is still unset, and piece 3 brings 127.6KB/s.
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
    // The size is the number before "bytes", also when megabytes come first: 5000000 / 1048576 is
    // the 4.76837 of the second line. A path runs to the end of its line, so the blank in "a
    // b.deb" belongs to it. A line that matches nothing changes no field and raises neither
    // signal.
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
        // Every line is passed on once and without its newline, whether or not it was understood.
        EXPECT_EQ(events.output, std::vector<std::string>{vexo::trim(c.line)}) << c.line;
    }
}

TEST(AxelParserTest, SummaryLineFinishesWhateverTheExitStatus) {
    Replay replay;
    // The status 256 alone would mean failure. The summary line overrides it and also sets
    // progress to 100, although no percentage was ever printed.
    replay.feed("Downloaded 3 Megabyte(s) in 1 second(s). (3000.00 KB/s)\n", 256);
    const auto events = replay.recorder.snapshot();
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(replay.downloader.get_progress(), 100);
}

TEST(AxelParserTest, FailureCarriesTheLastOutputLine) {
    Replay replay;
    // Neither line is marked as an error, so the message falls back to the last one printed, not
    // the first.
    replay.feed("Initializing download: http://127.0.0.1:1/f.deb\nUnable to connect to server 127.0.0.1:1\n", 256);
    const auto events = replay.recorder.snapshot();
    ASSERT_EQ(events.failed, 1);
    EXPECT_EQ(events.failure_messages[0], "Unable to connect to server 127.0.0.1:1");
}

TEST(AxelParserTest, FailureWithoutAnyOutputStillExplainsItself) {
    // axel killed by SIGPIPE on a refused connection before it flushed a line.
    Replay replay;
    // A raw signal number as wait status means the process was killed by that signal; an exit code
    // would be shifted up by eight bits. SIGPIPE is 13, the number the message has to name.
    replay.feed("", SIGPIPE);
    const auto events = replay.recorder.snapshot();
    ASSERT_EQ(events.failed, 1);
    // The optional is dereferenced in the next lines, so an unset message has to end the test
    // here.
    ASSERT_TRUE(events.failure_messages[0]);
    EXPECT_TRUE(vexo::starts_with(*events.failure_messages[0], "Download failed")) << *events.failure_messages[0];
    EXPECT_TRUE(vexo::contains(*events.failure_messages[0], "13")) << *events.failure_messages[0];
}

// The real axel runs in program-downloader_test, in one table with aria2c.
