// How the built program ends while a job waits on a child that never ends by
// itself: "/cmd/bye", SIGTERM and SIGINT each end the program, abandon the job
// and end every process it started (the root tool's tree, the browser
// terminal's server).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/host-test-support.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using vexo::test::read_file;
using vexo::test::TempDir;
using vexo::test::VexoProcess;
using vexo::test::write_script;

namespace {

// Whether the process is gone: no such pid, or one that has exited and waits
// for its new parent to reap it.
bool process_ended(pid_t pid) {
    // The kernel puts the whole record on one line, so one getline is enough. A pid that no longer
    // exists has no such file, the read fails, and that counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may hold spaces or a ')' itself, so the search
    // runs from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at
    // 12.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Checks first and sleeps afterwards, so a condition that already holds costs no delay. The limit
// counts the 20 ms sleeps alone: the default allows 1000 of them, and time spent inside the
// condition comes on top.
template <typename Condition>
bool wait_until(Condition condition, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (condition()) return true;
        g_usleep(20000);
    }
    // One more look after the last sleep, for a condition that came true during it.
    return condition();
}

pid_t pid_in(const std::string& path) {
    return static_cast<pid_t>(vexo::parse_leading_integer(vexo::trim(read_file(path))));
}

// case_name uses these values as indexes, so their order must match its table. The suffix is
// needed because SIGTERM and SIGINT are macros and cannot serve as enumerator names.
enum class Ending { BYE, SIGTERM_SIGNAL, SIGINT_SIGNAL };
enum class Waiter { ROOT_TOOL, BROWSER_TERMINAL };

struct Case {
    Ending ending;
    Waiter waiter;
};

// GoogleTest wants unique names without spaces or punctuation; SIGINT_SIGNAL with BROWSER_TERMINAL
// becomes "SigintWithBrowserTerminal".
std::string case_name(const testing::TestParamInfo<Case>& info) {
    const char* endings[] = {"Bye", "Sigterm", "Sigint"};
    return std::string(endings[static_cast<int>(info.param.ending)]) +
           (info.param.waiter == Waiter::ROOT_TOOL ? "WithRootTool" : "WithBrowserTerminal");
}

class EndingWhileAJobWaits : public testing::TestWithParam<Case> {};

TEST_P(EndingWhileAJobWaits, EndsTheProgramAndEveryChild) {
    const Case c = GetParam();
    TempDir work;
    const std::string host = work / "host";
    ASSERT_TRUE(vexo::test::copy_fixture_quoted("host-basic", host));
    VexoProcess::Options options;
    options.environment["VEXO_HOST_ROOT"] = host;
    VexoProcess vexo(options);
    // A root tool that never answers (a password dialog nobody fills), with a
    // child of its own.
    const std::string tool_pid = work / "tool.pid", sleeper_pid = work / "sleeper.pid";
    ASSERT_EQ(std::system(("mkdir -p " + vexo::ShellScript::quote(vexo.data_dir() + "/bin")).c_str()), 0);
    // The script's own pid goes to a ".new" file that is renamed after the child's pid is written.
    // Once tool.pid exists, both files are therefore complete. The final wait keeps the script
    // alive as long as its child.
    write_script(vexo.data_dir() + "/bin/root",
                 "#!/bin/bash\necho $$ > " + vexo::ShellScript::quote(tool_pid) + ".new\nsleep 600 &\necho $! > " +
                     vexo::ShellScript::quote(sleeper_pid) + "\nmv " + vexo::ShellScript::quote(tool_pid) + ".new " +
                     vexo::ShellScript::quote(tool_pid) + "\nwait\n");
    ASSERT_TRUE(vexo.start()) << vexo.output();
    const int terminal_port = vexo::test::free_loopback_port();
    if (c.waiter == Waiter::BROWSER_TERMINAL) {
        if (!vexo::Which::which("shellinaboxd")) GTEST_SKIP() << "shellinaboxd is not installed";
        ASSERT_NE(vexo.get("/cmd/configuration/save-configuration-entries",
                           {{"enable_shellinabox", "true"}, {"shellinabox_port", std::to_string(terminal_port)}})
                      .body.find("Configuration Saved"),
                  std::string::npos);
    }
    ASSERT_NE(vexo.get("/cmd/project/create-project", {{"project", "ending"}}).body.find("created"), std::string::npos)
        << vexo.output();
    ASSERT_NE(vexo.get("/cmd/project/open-project", {{"project", "ending"}}).body.find("Project Opened"),
              std::string::npos);
    ASSERT_NE(vexo.get("/cmd/update/update-system").body.find("true"), std::string::npos) << vexo.output();
    // The child must be running before the ending is sent; otherwise the checks at the end would
    // pass with nothing to end.
    if (c.waiter == Waiter::ROOT_TOOL) {
        ASSERT_TRUE(wait_until([&] { return vexo::file_exists(tool_pid); })) << vexo.output();
    } else {
        ASSERT_TRUE(wait_until([&] { return vexo::test::port_is_open(terminal_port); })) << vexo.output();
    }

    switch (c.ending) {
        case Ending::BYE:
            vexo.get("/cmd/bye");
            break;
        case Ending::SIGTERM_SIGNAL:
            ASSERT_EQ(kill(vexo.pid(), SIGTERM), 0);
            break;
        case Ending::SIGINT_SIGNAL:
            ASSERT_EQ(kill(vexo.pid(), SIGINT), 0);
            break;
    }
    // Any exit value but -1 is accepted here, since the case is about ending at all.
    EXPECT_NE(vexo.wait_exit(), -1) << "the program did not end\n" << vexo.output();
    if (c.waiter == Waiter::ROOT_TOOL) {
        // A child may outlive the program by a moment, so its end is polled, not checked once.
        EXPECT_TRUE(wait_until([&] { return process_ended(pid_in(tool_pid)); })) << "the root tool is still running";
        EXPECT_TRUE(wait_until([&] { return process_ended(pid_in(sleeper_pid)); })) << "its child is still running";
    } else {
        EXPECT_TRUE(wait_until([&] { return !vexo::test::port_is_open(terminal_port); }))
            << "the browser terminal still serves its port";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingWhileAJobWaits,
                         testing::Values(Case{Ending::BYE, Waiter::ROOT_TOOL},
                                         Case{Ending::SIGTERM_SIGNAL, Waiter::ROOT_TOOL},
                                         Case{Ending::SIGINT_SIGNAL, Waiter::ROOT_TOOL},
                                         Case{Ending::BYE, Waiter::BROWSER_TERMINAL},
                                         Case{Ending::SIGTERM_SIGNAL, Waiter::BROWSER_TERMINAL},
                                         Case{Ending::SIGINT_SIGNAL, Waiter::BROWSER_TERMINAL}),
                         case_name);

}  // namespace
