/*
 * Checks ShellInABox from the command line it builds up to a live browser session. The table cases
 * only construct the object and compare get_arguments(), so they need no server; the HostTest
 * cases call run() and look at the launcher script, the status and what is left running. In the
 * session test run() blocks the main thread while a client and a watchdog work beside it, and a
 * second server is the control that must survive.
 */
#include "core/installation/shellinabox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/host-test-support.hpp"

using vexo::ShellInABox;
using vexo::ShellScript;
using namespace vexo::test;

namespace {

// The $1, $2, $HOME and id calls are literal text here, left for the shell that runs the launcher
// to expand. The trailing space counts, because each expected tail is appended directly.
const std::string kTemplate =
    "exec setsid \"$1\" -t -d --service='/shell':\"$(id -u)\":\"$(id -g)\":\"$HOME\":\"$2\" --localhost-only ";

struct CommandLineCase {
    // An absent port, an empty one and a blank one give the same default, 4200, in the table.
    std::optional<std::string> port;
    std::optional<std::string> parameters;
    std::string expected_tail;
};

class ShellInABoxCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ShellInABoxCommandLine, EndsWithParametersAndPort) {
    const auto& c = GetParam();
    ShellInABox terminal("/usr/bin/shellinaboxd", "/tmp", c.port, c.parameters);
    EXPECT_EQ(terminal.get_arguments(), kTemplate + c.expected_tail);
}

// Surrounding blanks are trimmed, so "  8022 " becomes -p 8022, and a trailing blank in the
// parameters does not double the separator. Plain words stay bare; quotes appear around a word
// that the shell would otherwise interpret.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellInABoxCommandLine,
    ::testing::Values(CommandLineCase{std::nullopt, std::nullopt, "-p 4200 "}, CommandLineCase{"", "", "-p 4200 "},
                      CommandLineCase{"   ", std::nullopt, "-p 4200 "},
                      CommandLineCase{"  8022 ", std::nullopt, "-p 8022 "},
                      CommandLineCase{std::nullopt, "--no-beep", "--no-beep -p 4200 "},
                      CommandLineCase{std::nullopt, "--no-beep ", "--no-beep -p 4200 "},
                      CommandLineCase{std::nullopt, "--no-beep --disable-ssl-menu",
                                      "--no-beep --disable-ssl-menu -p 4200 "},
                      // Configured text stays text: it can neither run a command nor add words.
                      CommandLineCase{std::nullopt, "--css=$(reboot)", "'--css=$(reboot)' -p 4200 "},
                      CommandLineCase{"4200; reboot", std::nullopt, "-p '4200; reboot' "}));

class ShellInABoxTest : public HostTest {};

TEST_F(ShellInABoxTest, LeftoverLauncherIsReplaced) {
    const std::string temp = dir / "temp";
    ASSERT_TRUE(make_directories(temp));
    write_file(temp + "/shellinabox.sh", "#!/bin/bash\necho stale launcher\n");
    // Mode 0400 leaves the old file neither writable nor executable for its owner, so the content
    // and the mode checked below both have to come from run().
    chmod((temp + "/shellinabox.sh").c_str(), 0400);

    // A server program that does not exist: the launcher runs and fails at once.
    ShellInABox terminal(dir / "no-such-shellinaboxd", temp, std::nullopt, std::nullopt);
    const auto status = terminal.run("true");
    ASSERT_TRUE(status) << status.failure().message;
    // Starting the launcher already counts as success of run(); the server's failure shows only as
    // a non-zero value.
    EXPECT_NE(*status, 0);
    EXPECT_EQ(read_file(temp + "/shellinabox.sh"), "#!/bin/bash\n" + terminal.get_arguments());
    struct stat info {};
    ASSERT_EQ(stat((temp + "/shellinabox.sh").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
}

TEST_F(ShellInABoxTest, UnwritableLauncherFailsWithTheReason) {
    ShellInABox terminal("shellinaboxd", dir / "missing-directory", std::nullopt, std::nullopt);
    const auto status = terminal.run("true");
    ASSERT_FALSE(status);
    EXPECT_NE(status.failure().message.find("launcher was not written"), std::string::npos);
    EXPECT_NE(status.failure().message.find("missing-directory"), std::string::npos) << status.failure().message;
}

// The real server, a browser session over HTTP, and a command at a path that
// no shell may misread: the command runs whole, the server stops once the
// session is done, and another user's server on the same machine survives.
TEST_F(ShellInABoxTest, RunsTheCommandInABrowserSessionAndStopsOnlyItsOwnServer) {
    const auto shellinaboxd = vexo::Which::which("shellinaboxd");
    ASSERT_TRUE(shellinaboxd) << "shellinaboxd is needed for this test";

    // Somebody else's browser terminal, started apart from the object under test.
    const int other_port = free_loopback_port();
    const std::string other_pid_file = dir / "other.pid";
    // setsid, started as a background job of this shell, execs in place, so $! stays the pid of
    // the server and can be killed at the end.
    ASSERT_TRUE(run_shell("setsid " + *shellinaboxd + " -t -q --localhost-only -p " + std::to_string(other_port) +
                          " --service=/shell:$(id -u):$(id -g):HOME:true >/dev/null 2>&1 & echo $! > " +
                          shell_single_quoted(other_pid_file)));
    const pid_t other_pid = static_cast<pid_t>(vexo::parse_leading_integer(read_file(other_pid_file)));
    for (int i = 0; i < 100 && !port_is_open(other_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_is_open(other_port));

    const std::string work = dir / hostile_name;
    ASSERT_TRUE(make_directories(work));
    const std::string command_file = work + "/say hello.sh";
    // Writing $# beside $1 tells one argument kept whole from one split into words: the file must
    // begin with "1:".
    write_script(command_file,
                 "#!/bin/bash\nsleep 1\necho \"$#:$1\" > \"$(dirname \"$0\")/ran\"\necho hello from the terminal\n");
    const std::string temp = dir / "temp";
    ASSERT_TRUE(make_directories(temp));

    const int port = free_loopback_port();
    ShellInABox terminal(*shellinaboxd, temp, std::to_string(port), std::nullopt);
    std::atomic<int> finished{0};
    terminal.finished.connect([&] { ++finished; });

    TerminalBrowser browser(port);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // 600 steps of 100 ms give the session about a minute before stop() ends it. done has to
        // be set before the join, or the join would wait out that minute.
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) terminal.stop();
    });
    const auto status = terminal.run("bash " + ShellInABox::quote_argument(command_file) + " " +
                                     ShellInABox::quote_argument("one $x \\ 'y' ${home}\n2"));
    done = true;
    watchdog.join();
    browser.join();

    ASSERT_TRUE(status) << status.failure().message;
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(browser.got_session());
    EXPECT_NE(browser.output().find("hello from the terminal"), std::string::npos) << browser.output();
    // The command ran to its end (after its sleep) before the server went.
    EXPECT_EQ(read_file(work + "/ran"), "1:one $x \\ 'y' ${home}\n2\n");
    EXPECT_FALSE(vexo::file_exists(dir / "PWNED"));
    EXPECT_FALSE(vexo::file_exists(work + "/PWNED"));
    EXPECT_FALSE(port_is_open(port));
    // The $ ties the port to the end of the command line. It keeps a longer port number from
    // matching, and also the shell that runs this pgrep, whose own command line goes on after the
    // pattern.
    EXPECT_FALSE(run_shell("pgrep -f -- 'shellinaboxd.*-p " + std::to_string(port) + "$' >/dev/null"));

    EXPECT_TRUE(port_is_open(other_port));
    ::kill(other_pid, SIGTERM);
}

}  // namespace
