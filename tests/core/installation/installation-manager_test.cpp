#include "core/installation/installation-manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "core/deb/package.hpp"
#include "core/util/files.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/host-test-support.hpp"

using vexo::InstallationManager;
using vexo::InstallationResultType;
using vexo::Package;
using namespace vexo::test;

namespace {

// Size, checksums and installed version stay unset. A test whose package file is to pass the check
// against its record adds them with recorded() or the setters; an installed version turns the
// package into an upgrade.
std::shared_ptr<Package> make_package(const std::string& name, const std::string& version,
                                      const std::string& filename) {
    auto package = std::make_shared<Package>();
    package->set_name(name);
    package->set_version(version);
    package->set_filename(filename);
    return package;
}

// The package with its record's size and SHA256 taken from the file at `deb`.
std::shared_ptr<Package> recorded(std::shared_ptr<Package> package, const std::string& deb) {
    package->set_size(std::to_string(read_file(deb).size()));
    package->set_sha256(vexo::file_digest(deb, vexo::DigestType::SHA256).value_or(""));
    // The same object comes back, changed in place, so the call can stand inside an argument list.
    // The file must already be written: size and digest are read at this moment, and a later
    // change to the file makes it differ from its record.
    return package;
}

// Builds a real package with one file, /usr/share/NAME/hello.txt.
void build_deb(const std::string& work, const std::string& name, const std::string& version,
               const std::string& output) {
    // The tree is named by the package alone, so building the same name again writes over the
    // earlier tree. Two versions side by side need build_deb_with.
    const std::string tree = work + "/tree-" + name;
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on
    // with its next line.
    ASSERT_TRUE(make_directories(tree + "/DEBIAN"));
    ASSERT_TRUE(make_directories(tree + "/usr/share/" + name));
    write_file(tree + "/usr/share/" + name + "/hello.txt", "hello from " + name + "\n");
    write_file(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                             "Description: test package\n");
    // --root-owner-group records root as the owner of the files without the test having to be
    // root. Both paths are quoted because the output may lie below a directory whose name is full
    // of shell characters.
    ASSERT_TRUE(run_shell("dpkg-deb --root-owner-group -Zgzip -b " + shell_single_quoted(tree) + " " +
                          shell_single_quoted(output) + " >/dev/null"));
}

// The recording of what the installation manager emitted.
struct Signals {
    int started = 0;
    int finished = 0;
    // The messages are kept rather than counted, so that a test can check both how many failures
    // were signalled and what they said.
    std::vector<std::string> failed;
};

// The fixture for all tests below. GoogleTest makes a new object for each test, so seen starts at
// zero each time, but all managers made within one test add to the same counts.
class InstallationTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        terminal_log = stand_ins + "/terminal.args";
    }

    // A terminal that stays open until its command has ended, as xterm does. One
    // argument after -e goes to a shell, as real terminals do with it.
    void add_waiting_terminal(const std::string& name = "xterm") {
        // Each argument is logged on a line of its own in brackets, so the word boundaries can be
        // checked: -e followed by one argument "a b" gives [-e] and [a b], not three lines. A
        // first argument other than -e ends the script with 2 before any command runs. Because the
        // command runs in the foreground, its result file is already there when the terminal
        // exits.
        write_script(stand_ins + "/" + name, "#!/bin/bash\nprintf '[%s]\\n' \"$@\" >> " +
                                                 shell_single_quoted(terminal_log) +
                                                 "\n[ \"$1\" = -e ] || exit 2\nshift\n"
                                                 "if [ $# -eq 1 ]; then bash -c \"$1\"; else \"$@\"; fi\nexit 0\n");
    }

    // A terminal that returns at once and leaves its command running, as most do;
    // extra runs before the command (for example a process named like the installer).
    void add_returning_terminal(const std::string& name, const std::string& extra = "") {
        // $2 is the command that follows -e. setsid and the redirections detach it from the
        // terminal, so it lives on after the exit and holds no output open. The text in extra runs
        // in the foreground unless it ends in &, so a long-running program there must be put in
        // the background by the caller, or the terminal would not return at once.
        write_script(stand_ins + "/" + name, "#!/bin/bash\nprintf '[%s]\\n' \"$@\" >> " +
                                                 shell_single_quoted(terminal_log) + "\n" + extra +
                                                 "\nsetsid bash -c \"$2\" >/dev/null 2>&1 < /dev/null &\nexit 0\n");
    }

    // Every installer a script may run is pointed away from this machine first:
    // dpkg at an empty throwaway database, apt-get into simulation without locks.
    std::shared_ptr<vexo::BaseManager> base_with_project(const std::string& parent, const std::string& project_name,
                                                         const std::string& root_tool = "#!/bin/bash\nexec \"$@\"\n") {
        // The default root tool merely runs its arguments, so nothing gains rights by it. Tests
        // give another tool to act out a refusal or a call of pkexec.
        base = make_base(parent, root_tool);
        target = dir / "target";
        // dpkg expects these directories and a status file in its database; the empty status file
        // written below stands for a root with no package installed.
        EXPECT_TRUE(make_directories(target + "/var/lib/dpkg/updates"));
        EXPECT_TRUE(make_directories(target + "/var/lib/dpkg/info"));
        write_file(target + "/var/lib/dpkg/status", "");
        // -i has to come last, because the script puts the package files directly after these
        // parameters.
        set_config(base, "dpkg-parameters",
                   "--root=" + target + " --log=" + target +
                       "/dpkg.log --no-force-conflicts --no-force-depends "
                       "--no-force-breaks --no-force-architecture --skip-same-version -i");
        set_config(base, "apt-get-parameters",
                   "--simulate -o Debug::NoLocking=true --assume-yes --no-download --allow-unauthenticated");
        project = create_and_open(base, project_name);
        // A project of another computer is refused with PROHIBITED before anything runs, so a
        // failure here explains the failures that would follow in the test.
        EXPECT_TRUE(project->get_is_original_computer());
        return base;
    }

    // Writes into base, so it can only be called after base_with_project. That method sets the
    // parameters of both installers but leaves the choice between them alone.
    void use_dpkg_target() { set_config(base, "default-installer", "dpkg"); }

    // Needs base and project to be set. The handlers hold this fixture, so the manager must not
    // outlive the test. They are connected before the manager is handed out, and so no signal of a
    // run is missed.
    std::unique_ptr<InstallationManager> manager() {
        auto installer = std::make_unique<InstallationManager>(base, nullptr, project);
        installer->started.connect([this] { ++seen.started; });
        installer->finished.connect([this] { ++seen.finished; });
        installer->failed.connect([this](const std::string& message) { seen.failed.push_back(message); });
        return installer;
    }

    // The whole text of the general failure, for tests that compare it exactly. It has to be built
    // when called, since it contains the temporary directory of the current base.
    std::string failure_message() const {
        return "Failed to install package(s). See " + base->get_temporary_directory() +
               "/install-log.txt file for details.";
    }

    std::string terminal_log;
    std::string target;
    std::shared_ptr<vexo::BaseManager> base;
    std::shared_ptr<vexo::Project> project;
    Signals seen;
};

// ---- Scripts ----

// The apt-get script run for real under stand-ins for apt-get and apt-mark
// that record their arguments: every value (a data directory with quotes,
// "$(…)", backquotes and blanks in its name, hostile options) reaches them as
// the words it was, and nothing in them runs.
TEST_F(InstallationTest, AptScriptPassesEveryValueAsItsOwnWords) {
    base_with_project(dir / hostile_name, "apt");
    // The setting is split at blanks and its quotes have no meaning: "$(touch PWNED4)" must reach
    // apt-get as the two words "$(touch and PWNED4)", quote marks included. If a shell evaluated
    // it, a file PWNED4 would appear instead.
    set_config(base, "apt-get-parameters", "--assume-yes \"$(touch PWNED4)\"");
    const std::string apt_log = dir / "apt-get.args";
    const std::string mark_log = dir / "apt-mark.args";
    auto recorder = [](const std::string& log, const std::string& then) {
        return "#!/bin/bash\nprintf '[%s]\\n' \"$@\" >> " + shell_single_quoted(log) + "\necho >> " +
               shell_single_quoted(log) + "\n" + then;
    };
    write_script(stand_ins + "/apt-get", recorder(apt_log, "exit 0\n"));
    // vexo-tool was installed as a dependency: showauto names it, so the script marks it auto again.
    write_script(stand_ins + "/apt-mark", recorder(mark_log, "[ \"$1\" = showauto ] && echo vexo-tool\nexit 0\n"));
    auto installer = manager();
    // vexo-hello is asked for, vexo-tool is installed at an older version,
    // vexo-lib only a dependency: APT takes it from the files by itself.
    auto upgraded = make_package("vexo-tool", "1:2.0-1", "pool/v/vexo-tool_2.0-1_all.deb");
    // An installed version makes this package an upgrade. It is therefore named in the install
    // command although only vexo-hello is in the set of requested names below.
    upgraded->set_installed_version("1:1.0-1");
    // This only builds the text; no terminal or root tool takes part. The test writes the script
    // to a file and runs it itself.
    const auto script =
        installer->build_apt_script({make_package("vexo-hello", "1.0", "pool/v/vexo-hello_1.0_all.deb"), upgraded,
                                     make_package("vexo-lib", "3", "pool/v/vexo-lib_3_all.deb")},
                                    nullptr, {"vexo-hello"});
    ASSERT_TRUE(script);
    const std::string script_path = dir / "install.sh";
    write_file(script_path, *script);
    // The script starts in the test's directory, so that a command hidden in one of the values
    // would leave its file where the checks below look for it.
    ASSERT_TRUE(run_shell("cd " + shell_single_quoted(dir / "") + " && bash " + shell_single_quoted(script_path) +
                          " >/dev/null 2>&1"));

    const std::string cache = project->get_packages_directory();
    const std::string lists = project->get_list_directory();
    const std::string sources = project->get_sources_directory();
    // The text is compared whole, since the order matters too: the project's directories, then the
    // configured options, then install and the packages. Each package is pinned to its version
    // with the epoch kept, as in vexo-tool=1:2.0-1, and vexo-lib is missing because it was neither
    // asked for nor installed before.
    EXPECT_EQ(read_file(apt_log),
              "[-o]\n[Dir::Cache::Archives=" + cache + "]\n[-o]\n[Dir::State::Lists=" + lists +
                  "]\n[-o]\n[Dir::Etc::SourceList=/dev/null]\n[-o]\n[Dir::Etc::SourceParts=" + sources +
                  "]\n[-o]\n[Dir::Cache::pkgcache=]\n[-o]\n[Dir::Cache::srcpkgcache=]\n"
                  "[--no-download]\n[--assume-yes]\n[\"$(touch]\n[PWNED4)\"]\n[install]\n"
                  "[vexo-hello=1.0]\n[vexo-tool=1:2.0-1]\n\n");
    // Two calls, each ended by an empty line. The script asks about the upgraded package only, so
    // vexo-hello appears in neither, and it sets the mark again because showauto printed the name.
    EXPECT_EQ(read_file(mark_log), "[showauto]\n[vexo-tool]\n\n[auto]\n[vexo-tool]\n\n");
    // Both the directory the script ran in and the data directory are searched, as a planted touch
    // would write to whichever was current.
    for (const char* planted : {"PWNED", "PWNED2", "PWNED4"}) {
        EXPECT_FALSE(vexo::file_exists(dir / planted)) << planted;
        EXPECT_FALSE(vexo::file_exists(dir / hostile_name + "/" + planted)) << planted;
    }
    EXPECT_EQ(read_file(base->get_temporary_directory() + "/install-result.txt"), "Result: 0\n");
    // What the script made in the project's directories for APT it removes again.
    EXPECT_FALSE(vexo::file_exists(cache + "/partial"));
    EXPECT_FALSE(vexo::file_exists(lists + "/partial"));
}

TEST_F(InstallationTest, DpkgScriptQuotesEveryValue) {
    base_with_project(dir / "plain", "dpkg");
    // Shorter parameters than those of the fixture keep the expected text free of the throwaway
    // root's paths.
    set_config(base, "dpkg-parameters", "--skip-same-version -i");
    auto installer = manager();
    const auto script =
        installer->build_dpkg_script({make_package("vexo-hello", "1.0", "pool/v/vexo-hello_1.0_all.deb"),
                                      make_package("vexo-tool", "1:2.0-1", "pool/v/vexo-tool_2.0-1_all.deb")},
                                     nullptr);
    ASSERT_TRUE(script);
    const std::string packages = project->get_packages_directory();
    const std::string temp = base->get_temporary_directory();
    // The file names come from the version, not from the record alone: version 1:2.0-1 with the
    // file vexo-tool_2.0-1_all.deb is looked for as vexo-tool_1%3a2.0-1_all.deb. PIPESTATUS[0] is
    // the status of dpkg; a plain $? would give that of tee, which succeeds even when dpkg fails.
    // The result is written before the tidying up, so rm and rmdir cannot change it.
    const std::string expected =
        "#!/bin/bash\n"
        "cache_dir=\"" +
        packages +
        "\"\n"
        "lock_file=\"$cache_dir/lock\"\n"
        "partial_dir=\"$cache_dir/partial\"\n"
        "\n"
        "dpkg --skip-same-version -i \"" +
        packages + "/vexo-hello_1.0_all.deb\" \"" + packages + "/vexo-tool_1%3a2.0-1_all.deb\" 2>&1 | tee '" + temp +
        "/install-log.txt'\n"
        "echo Result: ${PIPESTATUS[0]} > '" +
        temp +
        "/install-result.txt'\n"
        "\n"
        "if [ -f \"$lock_file\" ] ; then\n"
        "    rm -f \"$lock_file\"\n"
        "fi\n"
        "\n"
        "if [ -d \"$partial_dir\" ] ; then\n"
        "    rmdir \"$partial_dir\"\n"
        "fi\n";
    EXPECT_EQ(*script, expected);
}

// One package with a single bad field, and the installer whose script would carry that field.
struct BadPackageCase {
    std::string installer;
    std::string name;
    std::string version;
    std::string filename;
};

class BadPackageText : public InstallationTest, public ::testing::WithParamInterface<BadPackageCase> {};

TEST_P(BadPackageText, NothingIsWrittenOrRun) {
    const auto& c = GetParam();
    base_with_project(dir / "bad", "bad");
    // A working terminal is provided on purpose: without it, the missing log would prove nothing
    // about the check on the package texts.
    add_waiting_terminal();
    set_config(base, "default-installer", c.installer);
    auto installer = manager();
    testing::internal::CaptureStdout();
    // A good package comes first in the list, so the case also shows that one bad entry stops the
    // whole installation and not just its own part.
    const auto result = installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb"),
                                                       make_package(c.name, c.version, c.filename)});
    // The text is not needed, but this call also ends the capture, and GoogleTest allows only one
    // capture of standard output at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::FAILED);
    EXPECT_FALSE(vexo::file_exists(installer->get_script_file()));
    EXPECT_FALSE(vexo::file_exists(terminal_log));
    // The refusal comes before the started signal, so a listener sees failed without a started
    // before it.
    EXPECT_EQ(seen.started, 0);
    ASSERT_EQ(seen.failed.size(), 1u);
    EXPECT_TRUE(seen.failed[0].starts_with("Invalid package name, version or file name: ")) << seen.failed[0];
}

// The apt-get rows spoil the name or the version, which form the NAME=VERSION words; an empty one
// would leave a word such as =1.0 or foo=. The dpkg rows spoil the file name, which ends up inside
// double quotes in the script, where a quote mark, a command substitution or a line break would
// change its meaning.
INSTANTIATE_TEST_SUITE_P(Table, BadPackageText,
                         ::testing::Values(BadPackageCase{"apt-get", "foo;reboot", "1.0", "pool/foo_1.0_all.deb"},
                                           BadPackageCase{"apt-get", "foo", "1.0$(reboot)", "pool/foo_1.0_all.deb"},
                                           BadPackageCase{"apt-get", "foo bar", "1.0", "pool/foo_1.0_all.deb"},
                                           BadPackageCase{"apt-get", "", "1.0", "pool/foo_1.0_all.deb"},
                                           BadPackageCase{"apt-get", "foo", "", "pool/foo_1.0_all.deb"},
                                           BadPackageCase{"dpkg", "foo", "1.0", "pool/foo_1.0_all\".deb"},
                                           BadPackageCase{"dpkg", "foo", "1.0", "pool/$(reboot)_1.0_all.deb"},
                                           BadPackageCase{"dpkg", "foo", "1.0", "pool/foo_1.0_all.deb\n"}));

// ---- Reading the result ----

struct ResultCase {
    // No value means that the result file does not exist, which is not the same as an empty file.
    std::optional<std::string> contents;
    InstallationResultType expected;
    std::string message_start;
};

class ResultFile : public InstallationTest, public ::testing::WithParamInterface<ResultCase> {};

// read_result_file is called directly, without a run, because it both returns the outcome and
// emits the finished or failed signal that goes with it.
TEST_P(ResultFile, DecidesTheOutcome) {
    const auto& c = GetParam();
    base_with_project(dir / "result", "result");
    auto installer = manager();
    if (c.contents) write_file(installer->get_result_file(), *c.contents);
    EXPECT_EQ(installer->read_result_file(), c.expected);
    // Exactly one of the two signals may come. INCOMPLETE counts as a failure here: it differs
    // from FAILED in the returned value and in the start of the message.
    if (c.expected == InstallationResultType::SUCCESS) {
        EXPECT_EQ(seen.finished, 1);
        EXPECT_TRUE(seen.failed.empty());
    } else {
        EXPECT_EQ(seen.finished, 0);
        ASSERT_EQ(seen.failed.size(), 1u);
        EXPECT_TRUE(seen.failed[0].starts_with(c.message_start)) << seen.failed[0];
        EXPECT_TRUE(seen.failed[0].ends_with("/install-log.txt file for details.")) << seen.failed[0];
    }
}

// The rows fix which line wins. Incomplete comes first, even beside a status of 100 and an Error
// line; Error then turns a status of 0 into a failure; otherwise only status 0 is a success.
// Blanks around the number do not matter, and a missing file is a failure, never a success by
// default.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultFile,
    ::testing::Values(ResultCase{"Result: 0\nIncomplete\n", InstallationResultType::INCOMPLETE, "More packages"},
                      ResultCase{"Result: 0\n", InstallationResultType::SUCCESS, ""},
                      ResultCase{"Result: 100\n", InstallationResultType::FAILED, "Failed to install"},
                      ResultCase{"Result: 0\nError\n", InstallationResultType::FAILED, "Failed to install"},
                      ResultCase{"Result: 100\nIncomplete\nError\n", InstallationResultType::INCOMPLETE,
                                 "More packages"},
                      ResultCase{"Result:  0 \n", InstallationResultType::SUCCESS, ""},
                      ResultCase{std::nullopt, InstallationResultType::FAILED, "Failed to install"}));

// ---- Whole runs ----

TEST_F(InstallationTest, ProjectOfAnotherComputerIsProhibited) {
    // The user name is changed between making the project and opening it again, which makes it a
    // project of another computer. base_with_project cannot be used, since it expects the project
    // to belong here.
    set_user("the-original-user");
    base = make_base(dir / "carried");
    create_and_open(base, "carried");
    set_user("tester");
    // A second Project object opens the same project as the new user, in place of the one that the
    // first user created.
    project = std::make_shared<vexo::Project>("carried", base->get_projects_directory(), base);
    ASSERT_TRUE(project->open_project());
    add_waiting_terminal();
    auto installer = manager();
    EXPECT_EQ(installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb")}),
              InstallationResultType::PROHIBITED);
    EXPECT_EQ(seen.started, 0);
    // PROHIBITED is told through the return value alone. No signal is emitted, so a caller who
    // listens only for failed would not learn of it.
    EXPECT_TRUE(seen.failed.empty());
    EXPECT_FALSE(vexo::file_exists(installer->get_script_file()));
    EXPECT_FALSE(vexo::file_exists(terminal_log));
}

// Real packages really installed by dpkg into a throwaway root, with every
// path of the program and the project name full of shell specials.
TEST_F(InstallationTest, DpkgInstallsRealPackagesThroughTerminalAndRootTool) {
    // The project name is itself a command substitution, so any place that lets a shell evaluate
    // it would leave a file PWNED3.
    base_with_project(dir / hostile_name, "$(touch PWNED3)");
    use_dpkg_target();
    add_waiting_terminal();
    const std::string packages = project->get_packages_directory();
    build_deb(dir.path(), "vexo-hello", "1.0", packages + "/vexo-hello_1.0_all.deb");
    // The file is stored under the name with %3a for the colon of the epoch, while the record
    // below gives vexo-epoch_2.0_all.deb. The installation works only if the manager derives the
    // stored name from the version 1:2.0.
    build_deb(dir.path(), "vexo-epoch", "1:2.0", packages + "/vexo-epoch_1%3a2.0_all.deb");
    // A partial directory and a lock file are put in place so that the end of the script has
    // something to remove.
    ASSERT_TRUE(make_directories(packages + "/partial"));
    write_file(packages + "/lock", "");

    auto installer = manager();
    testing::internal::CaptureStdout();
    const auto result = installer->start_installation(
        {recorded(make_package("vexo-hello", "1.0", "pool/main/v/vexo-hello/vexo-hello_1.0_all.deb"),
                  packages + "/vexo-hello_1.0_all.deb"),
         recorded(make_package("vexo-epoch", "1:2.0", "pool/main/v/vexo-epoch/vexo-epoch_2.0_all.deb"),
                  packages + "/vexo-epoch_1%3a2.0_all.deb")});
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, InstallationResultType::SUCCESS) << read_file(installer->get_log_file());
    EXPECT_EQ(seen.started, 1);
    EXPECT_EQ(seen.finished, 1);
    EXPECT_TRUE(seen.failed.empty());
    EXPECT_EQ(read_file(target + "/usr/share/vexo-hello/hello.txt"), "hello from vexo-hello\n");
    EXPECT_EQ(read_file(target + "/usr/share/vexo-epoch/hello.txt"), "hello from vexo-epoch\n");
    // The status file of the throwaway root is read, which shows that dpkg recorded the package
    // there and finished configuring it, not merely unpacked it.
    EXPECT_NE(read_file(target + "/var/lib/dpkg/status").find("Package: vexo-epoch\nStatus: install ok installed"),
              std::string::npos);
    EXPECT_EQ(read_file(installer->get_result_file()), "Result: 0\n");
    EXPECT_NE(read_file(installer->get_log_file()).find("Setting up vexo-hello (1.0)"), std::string::npos);
    // The script leaves the packages directory as it was.
    EXPECT_FALSE(vexo::file_exists(packages + "/lock"));
    EXPECT_FALSE(vexo::file_exists(packages + "/partial"));
    // The terminal got -e and the script path as one double-quoted word.
    EXPECT_EQ(read_file(terminal_log),
              "[-e]\n[\"" +
                  vexo::replace_all(
                      vexo::replace_all(vexo::replace_all(vexo::replace_all(installer->get_script_file(), "\\", "\\\\"),
                                                          "\"", "\\\""),
                                        "$", "\\$"),
                      "`", "\\`") +
                  "\"]\n");
    // The whole test directory is searched, as the planted commands could have run in any working
    // directory. -name compares the complete file name, so a directory whose name merely contains
    // such a command is no match. run_shell gives false when grep gets no line to read.
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name " + pwned + " | grep -q ."))
            << pwned;
    }
}

TEST_F(InstallationTest, BrokenPackageFails) {
    base_with_project(dir / "broken", "broken");
    use_dpkg_target();
    add_waiting_terminal();
    write_file(project->get_packages_directory() + "/vexo-broken_1.0_all.deb", "this is not a package");
    auto installer = manager();
    testing::internal::CaptureStdout();
    // The record is taken from the damaged file itself, so size and digest agree and the check
    // before the run lets it pass. It is dpkg that rejects the file, which is why started is 1
    // here.
    const auto result =
        installer->start_installation({recorded(make_package("vexo-broken", "1.0", "pool/vexo-broken_1.0_all.deb"),
                                                project->get_packages_directory() + "/vexo-broken_1.0_all.deb")});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::FAILED);
    EXPECT_EQ(seen.started, 1);
    EXPECT_EQ(seen.finished, 0);
    EXPECT_EQ(seen.failed, std::vector<std::string>{failure_message()});
    // The 1 is the exit status of dpkg, not that of tee behind it.
    EXPECT_EQ(read_file(installer->get_result_file()), "Result: 1\n");
}

// A .deb that is not the file its record names stops the installation before
// any script is written or run, and the message names the file.
TEST_F(InstallationTest, PackageFileThatDiffersFromItsRecordStopsTheInstallation) {
    // The change gets both the file and its package, so a row can spoil either side of the
    // comparison.
    struct Case {
        const char* name;
        std::function<void(const std::string& deb, Package& package)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"same size, other bytes",
         [](const std::string& deb, Package&) {
             std::string bytes = read_file(deb);
             // Flipping one bit keeps the length the same, so only the digest can tell the
             // difference. The next row drops the first byte; its digest is wrong as well, but the
             // size is compared first and names the reason.
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(deb, bytes);
         },
         "SHA256 mismatch"},
        {"cut short", [](const std::string& deb, Package&) { write_file(deb, read_file(deb).substr(1)); },
         "Size mismatch"},
        {"a record without digests",
         [](const std::string&, Package& package) {
             package.set_sha256(std::nullopt);
             package.set_md5sum(std::nullopt);
         },
         "its package record has no checksum"},
    };
    base_with_project(dir / "altered", "altered");
    use_dpkg_target();
    add_waiting_terminal();
    const std::string deb = project->get_packages_directory() + "/vexo-hello_1.0_all.deb";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a freshly built file, because the row before may have altered it.
        // The record is taken before the change is made, so it describes the file as it was.
        build_deb(dir.path(), "vexo-hello", "1.0", deb);
        auto package = recorded(make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb"), deb);
        c.change(deb, *package);
        // The signals and the terminal log are carried over from row to row, so both are cleared
        // before the next run; otherwise the counts below would add up.
        seen = {};
        g_remove(terminal_log.c_str());
        auto installer = manager();
        testing::internal::CaptureStdout();
        const auto result = installer->start_installation({package});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, InstallationResultType::FAILED);
        EXPECT_EQ(seen.started, 0);
        ASSERT_EQ(seen.failed.size(), 1u);
        // The message holds the file name, a colon and then the reason, so a user with many
        // packages can see which file to fetch again.
        EXPECT_NE(seen.failed[0].find("vexo-hello_1.0_all.deb: "), std::string::npos) << seen.failed[0];
        EXPECT_NE(seen.failed[0].find(c.reason), std::string::npos) << seen.failed[0];
        EXPECT_FALSE(vexo::file_exists(terminal_log)) << "no terminal ran";
        EXPECT_FALSE(vexo::file_exists(installer->get_script_file()));
        EXPECT_FALSE(vexo::file_exists(target + "/usr/share/vexo-hello/hello.txt"));
    }
}

// A result file left by an earlier run is never read as this run's result.
TEST_F(InstallationTest, ResultOfAnEarlierRunIsNotReused) {
    base_with_project(dir / "stale", "stale");
    // A terminal that closes without running its command.
    write_script(stand_ins + "/xterm", "#!/bin/bash\nexit 0\n");
    auto installer = manager();
    // This text would be read as SUCCESS, as the result table above shows, if it were still there
    // after the run.
    write_file(installer->get_result_file(), "Result: 0\n");
    write_file(installer->get_log_file(), "old log\n");
    testing::internal::CaptureStdout();
    const auto result =
        installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb")});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::FAILED);
    // The terminal ran nothing, so no script could have removed or rewritten these files: the
    // manager itself cleared them before it started the terminal.
    EXPECT_FALSE(vexo::file_exists(installer->get_result_file()));
    EXPECT_FALSE(vexo::file_exists(installer->get_log_file()));
}

// apt-get in simulation mode against the project's packages directory, reading a
// small repository through its own configuration file: nothing on this machine
// changes.
struct AptCase {
    // Whether the package file lies in the packages directory. The list file offers the package in
    // both cases.
    bool deb_present;
    // The version that is asked for; the list offers 1.0 only.
    std::string version;
    InstallationResultType expected;
};

// Runs the real apt-get through the complete path of script, root tool and terminal, so the
// outcome depends on how its output and exit status are read.
class AptSimulation : public InstallationTest, public ::testing::WithParamInterface<AptCase> {};

TEST_P(AptSimulation, ResultFollowsApt) {
    const auto& c = GetParam();
    base_with_project(dir / hostile_name, "apt");
    add_waiting_terminal();
    const std::string apt = dir / "apt";
    for (const char* sub : {"etc/sources.list.d", "etc/preferences.d", "lists/partial", "cache/archives/partial"}) {
        ASSERT_TRUE(make_directories(apt + "/" + sub));
    }
    const std::string deb = project->get_packages_directory() + "/vexo-hello_1.0_all.deb";
    // The package is built even for the case without a file, since the list needs its true size
    // and MD5. Only then is the file removed.
    build_deb(dir.path(), "vexo-hello", "1.0", deb);
    const std::string size = std::to_string(read_file(deb).size());
    const std::string md5 = vexo::file_digest(deb, vexo::DigestType::MD5).value_or("");
    if (!c.deb_present) {
        ASSERT_EQ(g_remove(deb.c_str()), 0);
    }
    // The script reads the project's lists and sources.
    write_file(project->get_sources_list_file(), "deb [trusted=yes] http://deb.example.invalid/debian stable main\n");
    // APT derives the name of a list from the source line, with slashes turned into underscores.
    // The two must agree, or apt-get would not find the package at all. The source is marked as
    // trusted because there is no signed release file beside it.
    write_file(project->get_list_directory() + "/deb.example.invalid_debian_dists_stable_main_binary-amd64_Packages",
               "Package: vexo-hello\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
               "Installed-Size: 1\nFilename: pool/main/v/vexo-hello/vexo-hello_1.0_all.deb\nSize: " +
                   size + "\nMD5sum: " + md5 + "\nDescription: test package\n\n");
    // The only installed package is an unrelated one, so vexo-hello is a new installation for
    // apt-get.
    write_file(apt + "/status",
               "Package: vexo-base\nStatus: install ok installed\nPriority: required\n"
               "Maintainer: Test <test@example.invalid>\nArchitecture: all\nVersion: 1\n"
               "Description: installed test package\n\n");
    // Every path APT would otherwise take from the machine is set here. The lists directory named
    // here stays empty; the script's own -o options take precedence over this file and point to
    // the project's lists and sources.
    write_file(apt + "/apt.conf", "Dir::State::status \"" + apt +
                                      "/status\";\n"
                                      "Dir::State::Lists \"" +
                                      apt +
                                      "/lists\";\n"
                                      "Dir::Etc::SourceList \"" +
                                      apt +
                                      "/etc/sources.list\";\n"
                                      "Dir::Etc::SourceParts \"" +
                                      apt +
                                      "/etc/sources.list.d\";\n"
                                      "Dir::Etc::Preferences \"" +
                                      apt +
                                      "/etc/preferences\";\n"
                                      "Dir::Etc::PreferencesParts \"" +
                                      apt +
                                      "/etc/preferences.d\";\n"
                                      "Dir::Cache \"" +
                                      apt +
                                      "/cache\";\n"
                                      "Debug::NoLocking \"true\";\n"
                                      "APT::Architecture \"amd64\";\n");
    // apt-get inherits this variable through the terminal and the script, so it has to stay set
    // until start_installation has returned.
    ScopedEnvironment apt_config("APT_CONFIG", apt + "/apt.conf");
    // The real apt-get is about to run, so the test stops here if the simulation option has been
    // lost from the settings.
    ASSERT_TRUE(vexo::contains(base->get_config_value("apt-get-parameters"), "--simulate"));

    auto installer = manager();
    testing::internal::CaptureStdout();
    auto package = make_package("vexo-hello", c.version, "pool/main/v/vexo-hello/vexo-hello_1.0_all.deb");
    package->set_md5sum(md5);
    // Only an MD5 is recorded. With the file missing, the run still gets as far as apt-get, whose
    // report makes the result INCOMPLETE; with the file present, that MD5 has to match.
    const auto result = installer->start_installation({package});
    testing::internal::GetCapturedStdout();
    const std::string log = read_file(installer->get_log_file());
    EXPECT_EQ(result, c.expected) << log;
    if (c.expected == InstallationResultType::SUCCESS) {
        // Simulation prints an Inst line for each package it would install, which shows that
        // apt-get accepted the request and did not just end with 0.
        EXPECT_NE(log.find("Inst vexo-hello (1.0"), std::string::npos) << log;
    }
    if (c.expected == InstallationResultType::INCOMPLETE) {
        EXPECT_NE(log.find("Unable to fetch some archives"), std::string::npos) << log;
    }
    EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name 'PWNED*' | grep -q ."));
}

INSTANTIATE_TEST_SUITE_P(Table, AptSimulation,
                         ::testing::Values(AptCase{true, "1.0", InstallationResultType::SUCCESS},
                                           AptCase{false, "1.0", InstallationResultType::INCOMPLETE},
                                           // apt-get's own failure, not tee's success, is the result.
                                           AptCase{true, "9.9", InstallationResultType::FAILED}));

// ---- The offline install against plain APT ----

// A fixture root of its own for apt-get and dpkg: its own status, APT state
// (the automatic marks), cache and configuration; dpkg installs below it.
struct AptRoot {
    std::string root;
    std::string config;

    // The automatic marks are written before any package is installed. They take effect once dpkg
    // has put the named packages into this root.
    AptRoot(const std::string& path, const std::string& installed_status, const std::string& auto_marks) : root(path) {
        for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
                                "state/lists/partial", "cache", "parts"}) {
            EXPECT_TRUE(make_directories(root + "/" + sub));
        }
        // dpkg keeps its installed packages in this file, while APT keeps the automatic marks
        // apart in extended_states. The two can therefore be prepared and checked independently.
        write_file(root + "/var/lib/dpkg/status", installed_status);
        write_file(root + "/state/extended_states", auto_marks);
        config = root + "/apt.conf";
        // An empty parts directory keeps the machine's own APT settings and preferences out, and
        // the sources are left to the -o options of each run. The dpkg options send the
        // installation below root and let it run as an ordinary user.
        write_file(config, "Dir::State \"" + root + "/state\";\nDir::State::status \"" + root +
                               "/var/lib/dpkg/status\";\nDir::Cache \"" + root + "/cache\";\nDir::Etc::Parts \"" +
                               root + "/parts\";\nDir::Etc::Preferences \"/dev/null\";\nDir::Etc::PreferencesParts \"" +
                               root + "/parts\";\nDir::Etc::SourceList \"/dev/null\";\nDir::Etc::SourceParts \"" +
                               root +
                               "/parts\";\nDebug::NoLocking \"true\";\nAPT::Architecture \"amd64\";\n"
                               "DPkg::Options { \"--root=" +
                               root + "\"; \"--force-not-root\"; \"--log=" + root + "/dpkg.log\"; };\n");
    }

    // "name version" of each installed package, in the status file's order.
    std::set<std::string> installed() const {
        // A set, so that two roots compare equal whatever the order in which their packages were
        // installed.
        std::set<std::string> found;
        std::string name;
        for (const auto& line : vexo::split(read_file(root + "/var/lib/dpkg/status"), "\n")) {
            // Both prefixes are nine characters long, hence substr(9). The name is kept until the
            // Version line of the same entry follows, so "Package: app" and "Version: 1.0" give
            // "app 1.0".
            if (vexo::starts_with(line, "Package: ")) name = line.substr(9);
            if (vexo::starts_with(line, "Version: ")) found.insert(name + " " + line.substr(9));
        }
        return found;
    }

    // The command's standard output; its errors go to a file of their own.
    std::string shell(const std::string& command) const {
        const std::string out = root + "/out.txt";
        const std::string errors = root + "/errors.txt";
        // The assignment in front holds for one simple command only; in a list or a pipeline, the
        // later parts would run with the machine's configuration. The caller quotes the arguments.
        // Each call writes over the output files of the one before, and a failing command prints
        // both.
        EXPECT_TRUE(run_shell("APT_CONFIG=" + shell_single_quoted(config) + " " + command + " > " +
                              shell_single_quoted(out) + " 2> " + shell_single_quoted(errors)))
            << command << "\n"
            << read_file(out) << read_file(errors);
        return read_file(out);
    }

    std::set<std::string> auto_marked() const {
        std::set<std::string> names;
        for (const auto& line : vexo::split(shell("apt-mark showauto"), "\n")) {
            // Splitting leaves an empty piece after the last line break, which must not become a
            // name.
            if (!vexo::trim(line).empty()) names.insert(vexo::trim(line));
        }
        return names;
    }
};

// A real package with one file and the given control lines.
void build_deb_with(const std::string& work, const std::string& name, const std::string& version,
                    const std::string& control, const std::string& output) {
    // The version is part of the tree's name, because lib-c and tool are built in two versions and
    // a shared tree would put the files of both into the second package. The control text must be
    // empty or end with a line break, since the description follows it directly.
    const std::string tree = work + "/tree-" + name + "-" + version;
    ASSERT_TRUE(make_directories(tree + "/DEBIAN"));
    ASSERT_TRUE(make_directories(tree + "/usr/share/" + name));
    write_file(tree + "/usr/share/" + name + "/" + version + ".txt", name + " " + version + "\n");
    write_file(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n" +
                                             control + "Description: test package\n");
    ASSERT_TRUE(run_shell("dpkg-deb --root-owner-group -Zgzip -b " + shell_single_quoted(tree) + " " +
                          shell_single_quoted(output) + " >/dev/null"));
}

// The script installs what plain `apt-get install --no-download` installs for
// the same request on the same lists and files, and leaves the same
// automatic marks, with the upgraded packages that were automatic still so.
TEST_F(InstallationTest, OfflineInstallMatchesPlainApt) {
    if (!run_shell("command -v apt-get >/dev/null && command -v dpkg-scanpackages >/dev/null"))
        GTEST_SKIP() << "needs apt-get and dpkg-dev";
    base_with_project(dir / "offline", "offline");
    // This replaces the simulation of the fixture: apt-get really installs here. What keeps it off
    // the machine is the configuration of an AptRoot, passed in APT_CONFIG.
    set_config(base, "apt-get-parameters", "--assume-yes");
    add_waiting_terminal();
    const std::string pool = dir / "pool";
    ASSERT_TRUE(make_directories(pool));
    struct Deb {
        std::string name, version, control;
    };
    // app asks for a choice, a newer lib-c than the installed one, and
    // nothing of tool, whose installed version the closure upgrades all the same.
    const std::vector<Deb> debs = {{"app", "1.0", "Depends: lib-a | lib-b, lib-c (>= 2.0)\n"},
                                   {"lib-a", "1.0", ""},
                                   {"lib-b", "1.0", ""},
                                   {"lib-c", "1.0", ""},
                                   {"lib-c", "2.0", ""},
                                   {"tool", "1.0", ""},
                                   {"tool", "2.0", "Depends: lib-a\n"}};
    for (const auto& deb : debs)
        build_deb_with(dir.path(), deb.name, deb.version, deb.control,
                       pool + "/" + deb.name + "_" + deb.version + "_all.deb");
    // -m lists every version of a package, so that both lib-c 1.0 and 2.0 are offered. sed turns
    // the ./ of the file names into pool/, the form that the records below use as well.
    ASSERT_TRUE(run_shell("cd " + shell_single_quoted(pool) + " && dpkg-scanpackages -m . /dev/null 2>/dev/null | " +
                          "sed 's|^Filename: ./|Filename: pool/|' > " +
                          shell_single_quoted(project->get_list_directory() + "/fixture.invalid_._Packages")));
    write_file(project->get_sources_list_file(), "deb [trusted=yes] http://fixture.invalid/ ./\n");

    const std::string installed_status = "";
    const std::string auto_marks =
        "Package: lib-c\nArchitecture: all\nAuto-Installed: 1\n\n"
        "Package: tool\nArchitecture: all\nAuto-Installed: 1\n\n";
    AptRoot offline(dir / "root-offline", installed_status, auto_marks);
    AptRoot plain(dir / "root-plain", installed_status, auto_marks);
    // Both roots begin with lib-c 1.0 and tool 1.0 installed by dpkg itself, so any difference at
    // the end comes from the way of installing.
    for (const AptRoot* root : {&offline, &plain}) {
        root->shell("dpkg --root=" + shell_single_quoted(root->root) + " --force-not-root -i " +
                    shell_single_quoted(pool + "/lib-c_1.0_all.deb") + " " +
                    shell_single_quoted(pool + "/tool_1.0_all.deb"));
    }

    // The closure as downloaded: the choice, the upgrades and their needs.
    vexo::InstallationManager::PackageList closure;
    // An empty third value means that the package is new. lib-b is left out, as lib-a already
    // satisfies the choice in app's dependencies; lib-c and tool carry the installed version 1.0
    // and so count as upgrades.
    for (const auto& [name, version, installed] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"app", "1.0", ""}, {"lib-a", "1.0", ""}, {"lib-c", "2.0", "1.0"}, {"tool", "2.0", "1.0"}}) {
        const std::string file = name + "_" + version + "_all.deb";
        // Both installations read their package files from this directory: the script from the
        // project, and plain apt-get through its archives option.
        ASSERT_TRUE(run_shell("cp " + shell_single_quoted(pool + "/" + file) + " " +
                              shell_single_quoted(project->get_packages_directory())));
        auto package = recorded(make_package(name, version, "pool/" + file), pool + "/" + file);
        if (!installed.empty()) package->set_installed_version(installed);
        closure.push_back(package);
    }
    {
        // The block limits the variable to the run of the manager. The plain root sets its own
        // configuration for each command.
        ScopedEnvironment apt_config("APT_CONFIG", offline.config);
        auto installer = manager();
        testing::internal::CaptureStdout();
        // Only app is asked for. tool still has to reach 2.0, because the manager names upgraded
        // packages as well.
        const auto result = installer->start_installation(closure, {"app"});
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, InstallationResultType::SUCCESS) << read_file(installer->get_log_file());
    }
    // tool has to be named here because no dependency of app would bring its upgrade. lib-c 2.0
    // needs no naming: app asks for at least that version.
    plain.shell("apt-get -o Dir::Cache::Archives=" + shell_single_quoted(project->get_packages_directory()) +
                " -o Dir::State::Lists=" + shell_single_quoted(project->get_list_directory()) +
                " -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=" +
                shell_single_quoted(project->get_sources_directory()) +
                " --no-download --assume-yes install app=1.0 tool=2.0");

    const std::set<std::string> expected = {"app 1.0", "lib-a 1.0", "lib-c 2.0", "tool 2.0"};
    EXPECT_EQ(offline.installed(), expected);
    EXPECT_EQ(plain.installed(), expected);
    // Plain APT marks tool as installed by hand because it was named; the
    // script gives it back its automatic mark.
    EXPECT_EQ(plain.auto_marked(), (std::set<std::string>{"lib-a", "lib-c"}));
    EXPECT_EQ(offline.auto_marked(), (std::set<std::string>{"lib-a", "lib-c", "tool"}));
    // apt-get's own directories in the project are left as they were.
    EXPECT_FALSE(vexo::is_directory(project->get_list_directory() + "/partial"));
}

TEST_F(InstallationTest, TerminalListEntriesAreTrimmedAndTriedInOrder) {
    base_with_project(dir / "order", "order");
    add_waiting_terminal("second-terminal");
    add_waiting_terminal("third-terminal");
    // The first name does not exist, and the second is found although two blanks stand before it.
    // The third exists too, but comes too late: the order of the list decides.
    set_config(base, "terminals", "first-terminal ;  second-terminal ;third-terminal");
    EXPECT_EQ(manager()->find_terminal(), stand_ins + "/second-terminal");
    set_config(base, "terminals", " third-terminal ");
    EXPECT_EQ(manager()->find_terminal(), stand_ins + "/third-terminal");
}

TEST_F(InstallationTest, CancelledAuthenticationFails) {
    // This root tool ends without running its arguments. 126 is also the status that pkexec gives
    // when its dialog is dismissed.
    base_with_project(dir / "cancel", "cancel", "#!/bin/bash\n# the password dialog was dismissed\nexit 126\n");
    add_waiting_terminal();
    auto installer = manager();
    const auto result =
        installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb")});
    EXPECT_EQ(result, InstallationResultType::FAILED);
    EXPECT_EQ(seen.failed, std::vector<std::string>{failure_message()});
    // The terminal was there but is started behind the root tool, so a refusal there keeps it from
    // opening at all.
    EXPECT_FALSE(vexo::file_exists(terminal_log));
}

// Only gnome-terminal of the default list is there; it returns at once, so
// the installer waits while a process named like the installer runs.
TEST_F(InstallationTest, ReturningTerminalIsWaitedFor) {
    base_with_project(dir / "waiting", "waiting");
    use_dpkg_target();
    // A distinctive installer name keeps other dpkg runs on this machine out of the wait.
    set_config(base, "default-installer", "vexoinstaller");
    // A copy of sleep under the installer's name gives a process that the manager takes for a
    // running installer, for exactly as long as the test wants.
    ASSERT_TRUE(run_shell("cp \"$(command -v sleep)\" " + shell_single_quoted(stand_ins + "/vexoinstaller")));
    // The process runs for two seconds in the background, so the terminal itself returns while
    // something named like the installer is still there.
    add_returning_terminal("gnome-terminal", "vexoinstaller 2 &");
    build_deb(dir.path(), "vexo-hello", "1.0", project->get_packages_directory() + "/vexo-hello_1.0_all.deb");
    // No terminal of this machine may answer for the default list.
    ScopedEnvironment path("PATH", stand_ins + ":" + path_without(dir / "tools", terminal_programs));
    auto installer = manager();
    ASSERT_EQ(installer->find_terminal(), stand_ins + "/gnome-terminal");
    installer->set_wait_limits(2, 120);

    testing::internal::CaptureStdout();
    const auto result =
        installer->start_installation({recorded(make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb"),
                                                project->get_packages_directory() + "/vexo-hello_1.0_all.deb")});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::SUCCESS) << printed;
    // Without this line the success could be a matter of luck: the script may have finished before
    // the result was read, with no wait at all.
    EXPECT_NE(printed.find("[Server] Waiting for vexoinstaller to finish.\n"), std::string::npos) << printed;
    EXPECT_EQ(read_file(target + "/usr/share/vexo-hello/hello.txt"), "hello from vexo-hello\n");
}

TEST_F(InstallationTest, WaitGivesUpAfterItsBound) {
    base_with_project(dir / "giveup", "giveup");
    set_config(base, "default-installer", "vexoinstaller");
    set_config(base, "terminals", "gnome-terminal");
    ASSERT_TRUE(run_shell("cp \"$(command -v sleep)\" " + shell_single_quoted(stand_ins + "/vexoinstaller")));
    const std::string pid_file = dir / "installer.pid";
    add_returning_terminal("gnome-terminal", "vexoinstaller 60 & echo $! > " + shell_single_quoted(pid_file));
    auto installer = manager();
    installer->set_wait_limits(2, 3);

    testing::internal::CaptureStdout();
    const auto result =
        installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb")});
    const std::string printed = testing::internal::GetCapturedStdout();
    // An unread pid would be 0, and kill(0) signals this test's whole process group.
    const auto installer_pid = vexo::parse_leading_integer(read_file(pid_file));
    ASSERT_GT(installer_pid, 0);
    ::kill(static_cast<pid_t>(installer_pid), SIGTERM);
    EXPECT_EQ(result, InstallationResultType::FAILED);
    EXPECT_NE(printed.find("[Server] Stopped waiting for vexoinstaller after 3 seconds.\n"), std::string::npos)
        << printed;
    // Giving up has a message of its own in place of the general one, and it is the only failure
    // signalled.
    ASSERT_EQ(seen.failed.size(), 1u);
    EXPECT_TRUE(seen.failed[0].starts_with("Gave up waiting for vexoinstaller to finish.")) << seen.failed[0];
}

// Where no terminal, no pkexec behind the root tool, or no browser terminal
// is there, the user gets the command to run as root; the installation ends
// when the script has left its result. Here the command is run as given, with
// a stand-in sudo, from the signal.
enum class NoWay { NO_TERMINAL, NO_PKEXEC, NO_BROWSER_TERMINAL };

// Each situation takes away a different thing, yet all of them must lead to the same command and
// the same end.
class RootCommandInstallation : public InstallationTest, public ::testing::WithParamInterface<NoWay> {};

TEST_P(RootCommandInstallation, TheUserRunsTheGivenCommand) {
    const NoWay situation = GetParam();
    // The tool itself exists and can be run, but it relies on pkexec, which the PATH set below
    // does not offer.
    const std::string pkexec_tool = "#!/bin/bash\npkexec env DISPLAY=\"$DISPLAY\" \"$@\"\n";
    base_with_project(dir / hostile_name, "manual",
                      situation == NoWay::NO_PKEXEC ? pkexec_tool : "#!/bin/bash\nexec \"$@\"\n");
    // The dpkg script; a distinctive installer name keeps other dpkg runs on this machine out of the wait.
    set_config(base, "default-installer", "vexoinstaller");
    // Where the missing thing is not the terminal, a working one is added. The check at the end
    // that its log does not exist then shows that it was passed over and not just absent.
    switch (situation) {
        case NoWay::NO_TERMINAL:
            set_config(base, "terminals", "no-such-terminal-one ; no-such-terminal-two;");
            break;
        case NoWay::NO_PKEXEC:
            add_waiting_terminal();
            break;
        case NoWay::NO_BROWSER_TERMINAL:
            add_waiting_terminal();
            set_config(base, "enable-shellinabox", "true");
            break;
    }
    write_script(stand_ins + "/sudo", sudo_stand_in);
    ScopedEnvironment path("PATH", stand_ins + ":" + path_without(dir / "tools", {"shellinaboxd", "pkexec", "sudo"}));
    const std::string deb = project->get_packages_directory() + "/vexo-hello_1.0_all.deb";
    build_deb(dir.path(), "vexo-hello", "1.0", deb);
    auto installer = manager();
    const std::string expected = "sudo bash " + vexo::ShellScript::quote(installer->get_script_file());
    // The command can be asked for before the script exists. Its form depends on whether sudo is
    // found, so PATH must be set by now.
    EXPECT_EQ(installer->get_root_command(), expected);
    std::vector<std::string> given;
    // The handler runs the command before it returns, so the script has finished by the time the
    // signal call is over and the wait finds a result.
    installer->root_command_needed.connect([&given](const std::string& command) {
        given.push_back(command);
        EXPECT_TRUE(run_shell(command + " >/dev/null 2>&1"));
    });
    installer->set_wait_limits(1, 120);

    testing::internal::CaptureStdout();
    const auto result = installer->start_installation(
        {recorded(make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb"), deb)});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::SUCCESS) << printed;
    // The list has one entry: the command is given once, not again on each look for the result,
    // and it is the same text that get_root_command returned.
    EXPECT_EQ(given, std::vector<std::string>{expected});
    EXPECT_EQ(seen.finished, 1);
    EXPECT_EQ(read_file(target + "/usr/share/vexo-hello/hello.txt"), "hello from vexo-hello\n");
    EXPECT_FALSE(vexo::file_exists(terminal_log)) << "no terminal is tried";
    EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name 'PWNED*' | grep -q ."));
}

INSTANTIATE_TEST_SUITE_P(Situations, RootCommandInstallation,
                         ::testing::Values(NoWay::NO_TERMINAL, NoWay::NO_PKEXEC, NoWay::NO_BROWSER_TERMINAL));

// Without sudo the command goes through su; nobody runs it here, so the wait
// gives up and says what was to be run.
TEST_F(InstallationTest, AnUnrunRootCommandFailsAfterTheWait) {
    base_with_project(dir / hostile_name, "unrun");
    set_config(base, "terminals", "no-such-terminal");
    ScopedEnvironment path("PATH", stand_ins + ":" + path_without(dir / "tools", {"sudo"}));
    auto installer = manager();
    const std::string script = installer->get_script_file();
    // Two shells read this text, so the path is quoted twice: the outer quoting is undone by the
    // user's shell, the inner one by the shell that su starts. With a single quoting, a blank in
    // the path would split it in the second shell.
    const std::string expected = "su -c " + vexo::ShellScript::quote("bash " + vexo::ShellScript::quote(script));
    EXPECT_EQ(installer->get_root_command(), expected);
    // The su form is one argument that su hands to a shell: it reads back as bash and the script's path.
    EXPECT_TRUE(run_shell("eval \"set -- $(printf '%s' " + shell_single_quoted(expected) +
                          " | sed 's/^su -c //')\"; eval \"set -- $1\"; [ \"$1\" = bash ] && [ \"$2\" = " +
                          shell_single_quoted(script) + " ]"));
    // Nothing is connected to root_command_needed, so no result can appear and the bound of two
    // seconds ends the run.
    installer->set_wait_limits(1, 2);
    testing::internal::CaptureStdout();
    const auto result =
        installer->start_installation({make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb")});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, InstallationResultType::FAILED);
    // The message repeats the complete command, so the user can still run it after the
    // installation has given up.
    EXPECT_EQ(seen.failed, std::vector<std::string>{"The installation script was not run. Run " + expected +
                                                    " as root, then install again."});
}

class BrowserInstallation : public InstallationTest, public ::testing::WithParamInterface<bool> {};

// The real browser terminal runs the script with (a stand-in) sudo; a refused
// sudo leaves no result, which is a failure.
TEST_P(BrowserInstallation, RunsTheScriptWithSudo) {
    const bool sudo_allows = GetParam();
    const std::string session_tools = dir / "session-tools";
    ASSERT_TRUE(make_directories(session_tools));
    // The refusing sudo prints its message and ends with 1 without touching the script, so no
    // result file is written.
    write_script(session_tools + "/sudo",
                 sudo_allows ? sudo_stand_in : "#!/bin/bash\necho 'Sorry, try again.' >&2\nexit 1\n");
    std::string why;
    if (!cover_session_path_with(session_tools, &why)) GTEST_SKIP() << why;

    base_with_project(dir / hostile_name, "browser");
    use_dpkg_target();
    add_waiting_terminal();
    build_deb(dir.path(), "vexo-hello", "1.0", project->get_packages_directory() + "/vexo-hello_1.0_all.deb");
    const int port = free_loopback_port();
    set_config(base, "enable-shellinabox", "true");
    set_config(base, "shellinabox-port", std::to_string(port));

    auto installer = manager();
    // Both helpers are made before the installation starts, because start_installation does not
    // return until the browser session is over, and something has to open that session meanwhile.
    TerminalBrowser browser(port);
    // A bound of 90 seconds for a server that never ends. If it fired, the run did not end by
    // itself, so the check below treats that as a failure.
    ServerWatchdog watchdog(port, 90);
    testing::internal::CaptureStdout();
    const auto result =
        installer->start_installation({recorded(make_package("vexo-hello", "1.0", "pool/vexo-hello_1.0_all.deb"),
                                                project->get_packages_directory() + "/vexo-hello_1.0_all.deb")});
    testing::internal::GetCapturedStdout();
    // The browser's output and its session flag are read only after its work has ended.
    browser.join();
    EXPECT_FALSE(watchdog.fired()) << browser.output();
    EXPECT_TRUE(browser.got_session());
    // The terminal server must be gone once the installation has returned; an open port would mean
    // that it still serves a shell.
    EXPECT_FALSE(port_is_open(port));
    EXPECT_FALSE(vexo::file_exists(terminal_log)) << "the browser terminal replaces the terminal window";
    if (sudo_allows) {
        EXPECT_EQ(result, InstallationResultType::SUCCESS) << browser.output();
        EXPECT_EQ(read_file(target + "/usr/share/vexo-hello/hello.txt"), "hello from vexo-hello\n");
    } else {
        EXPECT_EQ(result, InstallationResultType::FAILED);
        // The return value could be wrong by itself, so the target is checked as well: the refused
        // script must have installed nothing.
        EXPECT_FALSE(vexo::file_exists(target + "/usr/share/vexo-hello/hello.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(SudoAllowsOrRefuses, BrowserInstallation, ::testing::Bool());

}  // namespace
