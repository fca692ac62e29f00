/*
 * Checks how Aria2cDownloader turns requests and settings into an aria2c command line, and how it
 * reads aria2c's text back into sizes, progress and an outcome. The argument tests only construct
 * a downloader and compare what it would run; they never start it. The parser tests go through
 * Replay, which pairs a downloader with a recorder: feed() takes the text of a whole run,
 * parse_output() a single readout, and the recorder's snapshot and the getters are then compared.
 * Each parser case builds its own Replay, because figures and the last error stay in the
 * downloader from line to line.
 */
#include "core/fetching/aria2c-downloader.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/downloader-recorder.hpp"

using vexo::Aria2cDownloader;
using vexo::test::DownloaderRecorder;
using vexo::test::program;
using vexo::test::request_for;

namespace {

std::string fixture(const std::string& name) {
    return vexo::test::downloader_fixture("aria2c-output", name);
}

// The options every run passes, between the names and the configured arguments.
const std::vector<std::string> kOptions = {
    "--auto-file-renaming=false",    "--file-allocation=none", "--max-tries=1",
    "--enable-http-keep-alive=true", "--summary-interval=0",   "--auto-save-interval=0"};

// Takes head by value, so the shared kOptions list is copied into the result and never changed.
// Nested calls build a vector in three parts: program and names, then kOptions, then the
// configured arguments with the link.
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
    // The order is part of the expectation: -d and -o, the fixed options, the configured
    // arguments, and the link at the very end. With an empty file name there is no -o and the
    // result path is empty too; with "f.gz" in "/d" the path is "/d/f.gz".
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
    // The vectors compared above hold no --timeout, so the option appears only once a stall time
    // is set. Here 7 seconds must give "--timeout=7"; the search accepts it at any position.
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
    // Guards the fixed indexes below. Element 2, the value that follows -i, is left uncompared;
    // the text meant for the input file is checked through input_file_text() instead.
    ASSERT_GE(arguments.size(), 5u);
    EXPECT_EQ(arguments[0], "/usr/bin/aria2c");
    EXPECT_EQ(arguments[1], "-i");
    EXPECT_EQ(arguments[3], "-j");
    EXPECT_EQ(arguments[4], "4");
    // The links are in the input file, so here the configured arguments close the vector instead
    // of standing before a link.
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()), (std::vector<std::string>{"-x", "2"}));
    // Each link is followed by indented options of its own, which is how the two items can go to
    // different directories. The item number, counted from 1, sits in the first six of the gid's
    // sixteen digits (000001, 000002), because a readout shows a gid cut to six, as in "#cc6d61".
    EXPECT_EQ(downloader.input_file_text(),
              "http://h/a.deb\n  dir=/d\n  out=a.deb\n  gid=0000010000000000\n"
              "http://h/b.deb\n  dir=/e\n  out=b.deb\n  gid=0000020000000000\n");
}

// --- output parser -----------------------------------------------------------

using Replay = vexo::test::OutputReplay<Aria2cDownloader>;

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
    // The readout is passed on whole as one output line. Only the escapes are taken out; the gid,
    // the sizes and the brackets stay.
    EXPECT_EQ(events.output[1], "[#cc6d61 192KiB/3.0MiB(6%) CN:1 DL:196KiB ETA:14s]");
}

TEST(Aria2cParserTest, FailuresOfAria2c136) {
    struct Case {
        const char* fixture;
        // A wait status, not a plain exit code: the code sits in the second byte, so 3 << 8 is 768
        // and means exit code 3.
        int exit_status;
        // The whole ERROR line is expected, with its time stamp. Without such a line the failure
        // still has to be raised, but it carries no message.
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
    // Uses the labels SIZE: and SPD:, where the recorded runs have a bare size pair and DL:. Both
    // must fill the same fields, and the rate is kept exactly as printed, "1.2MiBs".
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
    // Progress is taken from the printed percentage and never worked out from the sizes:
    // "1.0MiB/2.0MiB" without a percentage stays at 0, not 50. The pair is read as
    // downloaded/total, so "384KiB/3.8MiB(9%)" gives 384KiB done out of 3.8MiB.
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
        // Each form raises progress exactly once, even when the percentage stays at 0 or no figure
        // could be taken from the line.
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
    // The later of the two kinds of line decides: a completion after an error clears the failure,
    // and an error after a completion brings it back. A run with neither counts as failed. The
    // last case has the word ERROR inside a [NOTICE] line, which must not count as an error.
    const std::vector<Case> cases = {
        {"error then completion", error + complete, true, std::nullopt},
        {"completion then error", complete + error, false, vexo::trim(error)},
        {"neither", "12/22 03:24:04 [NOTICE] Downloading 1 item(s)\n", false, std::nullopt},
        {"notice naming an error", "12/22 03:24:04 [NOTICE] ERROR in Download complete: /d/f\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        Replay replay;
        // No exit status is given, so all cases run with the same default and only the text can
        // make their outcomes differ.
        replay.feed(c.output);
        const auto events = replay.recorder.snapshot();
        EXPECT_EQ(events.finished, c.finished ? 1 : 0) << c.name;
        EXPECT_EQ(events.failed, c.finished ? 0 : 1) << c.name;
        if (!c.finished) {
            // Stops the test before element 0 is read from what could be an empty list.
            ASSERT_EQ(events.failure_messages.size(), 1u) << c.name;
            EXPECT_EQ(events.failure_messages[0], c.message) << c.name;
        }
    }
}

// The real aria2c runs in program-downloader_test, in one table with axel.
