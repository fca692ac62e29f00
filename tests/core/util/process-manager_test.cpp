/*
 * Runs small real programs and checks what the process runner reports through its signals and its
 * static shortcuts. A started child gives the started signal, then its output line by line, then
 * finished with the raw wait status; a child that cannot be started gives only spawn_failed. The
 * runs here return after the child has ended, so results are read right after the call. The later
 * tests cover ending a child early, waiting from worker threads and changing the child's
 * environment.
 */
#include "core/util/process-manager.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "core/util/log.hpp"
#include "support/temp-dir.hpp"

using vexo::ProcessManager;

TEST(ProcessManager, DeliversEachLineWithItsLineFeed) {
    ProcessManager runner;
    std::vector<std::string> lines;
    int finished = -1;
    bool started = false;
    runner.output_changed.connect([&](const std::string& line) { lines.push_back(line); });
    runner.started.connect([&] { started = true; });
    runner.finished.connect([&](int status) { finished = status; });
    runner.run({"printf", "one\ntwo\n"}, ".", true);
    EXPECT_TRUE(started);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(ProcessManager, LastLineWithoutLineFeedArrivesAsIs) {
    ProcessManager runner;
    std::vector<std::string> lines;
    runner.output_changed.connect([&](const std::string& line) { lines.push_back(line); });
    runner.run({"printf", "a\nb"}, ".", true);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b"}));
}

TEST(ProcessManager, OutputShortcuts) {
    // The shortcut drops the final line feed but keeps the one between the lines.
    EXPECT_EQ(ProcessManager::run_get_output({"printf", "one\ntwo\n"}, "."), "one\ntwo");
    // A program that succeeds without printing gives nullopt, not an empty string.
    EXPECT_EQ(ProcessManager::run_get_output({"true"}, "."), std::nullopt);
    // A program that cannot be started printed nothing: its error is no output.
    EXPECT_EQ(ProcessManager::run_get_output({"no-such-program-vexo"}, "."), std::nullopt);
    EXPECT_EQ(ProcessManager::run_get_status({"no-such-program-vexo"}, "."), std::nullopt);
    // The status is the raw wait status, with the exit code in the high byte: 2 * 256 = 512.
    EXPECT_EQ(ProcessManager::run_get_status({"sh", "-c", "exit 2"}, "."), 512);
    // What the child writes to standard error counts as output too.
    EXPECT_EQ(ProcessManager::run_get_output({"sh", "-c", "echo err >&2"}, "."), "err");
}

TEST(ProcessManager, StartFailureIsReportedApartFromTheOutput) {
    vexo::LogCapture log;
    ProcessManager runner;
    std::vector<std::string> lines, failures;
    int started = 0, finished = 0;
    runner.output_changed.connect([&](const std::string& line) { lines.push_back(line); });
    runner.spawn_failed.connect([&](const std::string& message) { failures.push_back(message); });
    runner.started.connect([&] { ++started; });
    runner.finished.connect([&](int) { ++finished; });
    runner.run({"no-such-program-vexo"}, ".", true);
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("no-such-program-vexo"), std::string::npos) << failures[0];
    EXPECT_EQ(started, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(log.text(), "[ProcMgr] Error : " + failures[0] + "\n");

    // An empty argument list takes the same path as a program that cannot be started: a message,
    // not a crash or a silent return.
    runner.run({}, ".", true);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1], "no program given");
}

TEST(ProcessManager, ArgumentListKeepsEmptyItems) {
    ProcessManager runner;
    std::string output;
    runner.output_changed.connect([&](const std::string& line) { output += line; });
    // The "sh" after the script becomes $0, so the shell counts "x", the empty item and "z". A
    // list that lost the empty item would print 2.
    runner.run_arglist({"sh", "-c", "echo $#", "sh", "x", "", "z"}, ".");
    EXPECT_EQ(output, "3\n");
}

TEST(ProcessManager, SilentRunDoesNotStallOnLargeOutput) {
    // Far more than a pipe holds; with nothing reading it the child would block.
    EXPECT_EQ(ProcessManager::run_get_status({"sh", "-c", "head -c 5000000 /dev/zero"}, "."), 0);
}

// Each byte that is not UTF-8 becomes U+FFFD in its own line; the lines after it
// still arrive (a program that logs raw chunks can cut a character in two, and
// what follows may be the line a caller waits for), and the run ends.
TEST(ProcessManager, InvalidUtf8IsReplacedAndTheLinesAfterItArrive) {
    ProcessManager runner;
    int status = -1;
    std::vector<std::string> lines;
    runner.output_changed.connect([&](const std::string& line) { lines.push_back(line); });
    runner.finished.connect([&](int s) { status = s; });
    // The first bad line holds two bytes that never occur in UTF-8; the second holds the first two
    // bytes of a three-byte character. Each gives two replacement characters. The long run of "x"
    // then puts a lot of data between the bad bytes and the last line.
    runner.run({"sh", "-c",
                "printf 'ok\\n\\377\\376\\n\\342\\200 cut\\n'; head -c 300000 /dev/zero | tr '\\0' 'x'; "
                "printf '\\nafter \\342\\200\\230q\\342\\200\\231\\n'"},
               ".", true);
    EXPECT_EQ(status, 0);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ok\n");
    EXPECT_EQ(lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD\n");
    EXPECT_EQ(lines[2], "\xEF\xBF\xBD\xEF\xBF\xBD cut\n") << "each stray byte of a cut character";
    EXPECT_EQ(lines.back(), "after \xE2\x80\x98q\xE2\x80\x99\n") << "valid text stays as it is";
    for (const auto& line : lines) EXPECT_TRUE(g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr));
}

TEST(ProcessManager, KillBeforeAnyRunFails) {
    ProcessManager runner;
    EXPECT_FALSE(runner.kill("sleep"));
}

TEST(ProcessManager, KillEndsOnlyTheOwnChild) {
    ProcessManager runner;
    int status = -1;
    // run() blocks until the child has ended, so the kill has to come from a handler that is
    // called during the run.
    runner.started.connect([&] { runner.kill("sleep"); });
    runner.finished.connect([&](int s) { status = s; });
    runner.run({"sleep", "30"}, ".", true);
    // The initial -1 counts as neither signalled nor exited, so a finished signal that never came
    // fails here as well.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Asked to end, a child that handles the request ends by itself; one that
// ignores it is killed once the grace time has passed.
TEST(ProcessManager, TerminateAsksFirstAndKillsAfterTheGraceTime) {
    struct Case {
        const char* script;
        bool killed;
    };
    // "ready" is printed after the trap is set, so the request cannot arrive while the default
    // action still holds. The shell handles the signal between commands, and the sleeps of 50 ms
    // let it do so well within the 300 ms grace time. The second script ignores the signal, so
    // only the kill can end it.
    const std::vector<Case> cases = {
        {"trap 'exit 3' TERM; echo ready; while :; do sleep 0.05; done", false},
        {"trap '' TERM; echo ready; while :; do sleep 0.05; done", true},
    };
    for (const auto& c : cases) {
        ProcessManager runner;
        int status = -1;
        runner.output_changed.connect([&](const std::string& line) {
            if (line == "ready\n") runner.terminate("sh", std::chrono::milliseconds(300));
        });
        runner.finished.connect([&](int s) { status = s; });
        runner.run({"sh", "-c", c.script}, ".", true);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.script << ": " << status;
            EXPECT_EQ(WTERMSIG(status), SIGKILL) << c.script;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.script << ": " << status;
            EXPECT_EQ(WEXITSTATUS(status), 3) << c.script;
        }
    }
}

TEST(ProcessManager, WorkerWaitsWhileMainThreadServesTheContext) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<bool> done = false;
    std::optional<std::string> output;
    std::thread worker([&] {
        // The short sleep gives the main thread time to enter its loop; a quit that came before
        // the loop runs would have no effect.
        output = ProcessManager::run_get_output({"sh", "-c", "sleep 0.2; echo from-child"}, ".");
        done = true;
        g_main_loop_quit(loop);
    });
    // Ends the loop after 20 seconds if the worker has not done so, so that the main thread does
    // not serve it forever.
    guint timeout = g_timeout_add_seconds(
        20,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    // The output is written by the worker without a lock, so it is read only after the join.
    worker.join();
    g_source_remove(timeout);
    g_main_loop_unref(loop);
    EXPECT_TRUE(done);
    EXPECT_EQ(output, "from-child");
}

// No thread runs a main loop here, so each worker must see its own child through to the end. The
// runs overlap and the second child ends first, yet each result must go to the worker that asked
// for it.
TEST(ProcessManager, TwoWorkersWithoutMainLoop) {
    std::optional<std::string> first, second;
    std::thread a([&] { first = ProcessManager::run_get_output({"sh", "-c", "sleep 0.3; echo a"}, "."); });
    std::thread b([&] { second = ProcessManager::run_get_output({"sh", "-c", "sleep 0.1; echo b"}, "."); });
    a.join();
    b.join();
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
}

TEST(ProcessManager, ChildEnvironmentOverride) {
    ProcessManager runner;
    runner.set_child_environment("LC_ALL", "C");
    runner.set_child_environment("VEXO_PROBE", "one");
    // Setting a name again replaces its earlier value.
    runner.set_child_environment("VEXO_PROBE", "two");
    std::string output;
    runner.output_changed.connect([&](const std::string& line) { output += line; });
    runner.run({"sh", "-c", "echo \"$LC_ALL $VEXO_PROBE\""}, ".", true);
    EXPECT_EQ(output, "C two\n");
}
