/*
 * Exercises how BaseManager lays out a data directory and what it does when one already exists.
 * Most tests go through start(), which runs the set-up steps in order on directories inside a
 * TempDir and hands back the manager, whose configuration files are then queried by key or read
 * straight from disk. The home directory is shared by the fixture's tests, while the data and
 * projects directories belong to one test. Tests about an existing set-up write or change files
 * before they call start(), so that what is kept, added or recreated can be told apart.
 */
#include "core/projects/base-manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"

using vexo::BaseManager;
using vexo::test::TempDir;

namespace {
// Checks the steps with EXPECT because ASSERT only works in a function returning void. A failed
// step is therefore recorded, the later ones still run, and the caller gets a manager in any case.
std::shared_ptr<BaseManager> start(const TempDir& dir) {
    auto base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
    EXPECT_TRUE(base->create_update_base());
    EXPECT_TRUE(base->check_directories());
    EXPECT_TRUE(base->check_configuration_files());
    base->initialize_base();
    return base;
}
}  // namespace

// GLib reads HOME once per process, so all tests here share one.
const TempDir& test_home() {
    // A function-local static is built on the first call and lives until the process ends, so the
    // path put into HOME stays valid for each test that uses it.
    static TempDir home;
    // The initialiser of a static runs once, so HOME is set on the first call only.
    static const bool set = g_setenv("HOME", home.path().c_str(), TRUE);
    (void)set;
    return home;
}

// Binding the home reference calls test_home() while the fixture is being built, so HOME is
// already set when a test body makes its first manager.
class BaseManagerTest : public ::testing::Test {
protected:
    const TempDir& home = test_home();
    TempDir dir;
};

TEST_F(BaseManagerTest, FirstStartCreatesTheWholeTree) {
    auto base = start(dir);
    for (const char* sub : {"bin", "config", "logs/error", "logs/debug", "logs/info", "packages", "temp",
                            "resources/icons", "resources/themes"}) {
        // The / binds tighter than the +, so the path of data/ is formed first and sub is then
        // appended to it as text.
        EXPECT_TRUE(vexo::is_directory(dir / "data/" + sub)) << sub;
    }
    EXPECT_TRUE(vexo::is_directory(dir / "projects"));
    EXPECT_TRUE(vexo::is_directory(home / ".vexo-server"));
    const std::string config = vexo::test::read_file(dir / "data/config/config.vexo");
    EXPECT_TRUE(config.starts_with("#VexoGet Main Configuration File\n"));
    EXPECT_NE(config.find("server-port : 8080\n"), std::string::npos);
    // A key with an empty value is still written out, with its separator and the space after it.
    EXPECT_NE(config.find("aria2c-downloader-parameters : \n"), std::string::npos);
    // Installs need no unauthenticated packages: every .deb is checked against its verified record.
    EXPECT_NE(config.find("apt-get-parameters : --assume-yes --no-download\n"), std::string::npos);
    EXPECT_NE(config.find("parallel-downloads : 8\n"), std::string::npos);
    EXPECT_NE(config.find("download-stall-timeout : 60\n"), std::string::npos);
    // The entry count of a new configuration; MissingKeysAreAddedAndPresentOnesKept reaches 18 by
    // adding one key of its own.
    EXPECT_EQ(base->get_main_configuration_file()->get_configuration_map().size(), 17u);
    EXPECT_EQ(base->get_section_configuration_file()->get_value("web"), "World Wide Web");
    // Both the key and the value contain an equals sign, which is plain text here because entries
    // are split at a colon.
    EXPECT_EQ(base->get_app_share_configuration_file()->get_value("Elementary OS=Ubuntu"), "0.2.1=12.04");

    struct stat info {};
    ASSERT_EQ(stat(base->get_root_command_file().c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    const std::string tool = vexo::test::read_file(base->get_root_command_file());
    EXPECT_TRUE(tool.starts_with("#!/bin/bash\n"));
    EXPECT_FALSE(tool.ends_with("\n"));
}

TEST_F(BaseManagerTest, RootToolPassesArgumentsWithSpacesAsOneWord) {
    auto base = start(dir);
    // pkexec stands in here: it prints each argument on its own line.
    vexo::test::write_file(dir / "pkexec", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    chmod((dir / "pkexec").c_str(), 0755);
    // Copied into a string because the pointer from g_getenv may no longer be valid once the
    // variable is changed.
    const std::string path = std::string(g_getenv("PATH"));
    // The test directory goes in front, so its pkexec is found before an installed one; the old
    // entries stay behind it for other programs.
    g_setenv("PATH", (dir.path() + ":" + path).c_str(), TRUE);
    const auto output = vexo::ProcessManager::run_get_output({base->get_root_command_file(), "ls", "/a b/c"}, ".");
    // Restored before the checks, since a failing ASSERT_TRUE leaves the function at once and
    // would leak the changed PATH into later tests.
    g_setenv("PATH", path.c_str(), TRUE);
    ASSERT_TRUE(output);
    // An argument split at its space would print [/a] and [b/c] on two lines and not match.
    EXPECT_NE(output->find("[ls]\n[/a b/c]"), std::string::npos) << *output;
}

TEST_F(BaseManagerTest, MissingKeysAreAddedAndPresentOnesKept) {
    // The file has to exist before start(), otherwise the manager would write a complete new one
    // and there would be nothing to keep.
    g_mkdir_with_parents((dir / "data/config").c_str(), 0755);
    vexo::test::write_file(dir / "data/config/config.vexo",
                           "#old\nserver-port : 9999\nmy-key : mine\n"
                           "apt-get-parameters : --assume-yes --no-download --allow-unauthenticated\n");
    auto base = start(dir);
    auto config = base->get_main_configuration_file();
    EXPECT_EQ(config->get_value("server-port"), "9999");
    EXPECT_EQ(config->get_value("my-key"), "mine");
    EXPECT_EQ(config->get_value("apt-get-parameters"), "--assume-yes --no-download --allow-unauthenticated");
    // A configuration that named no downloader ran axel, and still does.
    EXPECT_EQ(config->get_value("default-downloader"), "axel");
    EXPECT_EQ(config->get_value("downloaders"), "axel,aria2c,built-in");
    // The 17 standard keys plus my-key, which the manager does not know but leaves in place.
    EXPECT_EQ(config->get_configuration_map().size(), 18u);

    config->set_value("server-port", "1");
    config->set_value("default-downloader", "aria2c");
    ASSERT_TRUE(base->reset_configuration_files());
    // A second manager reads the files from disk, which shows that the reset was saved and not
    // just applied in memory.
    BaseManager reread(dir / "data", dir / "projects");
    reread.initialize_base();
    EXPECT_EQ(reread.get_main_configuration_file()->get_value("server-port"), "8080");
    // The reset gives the default of a new directory, not the axel that is filled in for an
    // existing configuration without this key.
    EXPECT_EQ(reread.get_main_configuration_file()->get_value("default-downloader"), "built-in");
    EXPECT_EQ(reread.get_main_configuration_file()->get_value("my-key"), "mine");
}

// A new data directory downloads with the built-in downloader; an existing
// configuration keeps the downloader it chose and is offered the built-in one.
TEST_F(BaseManagerTest, TheBuiltInDownloaderIsTheDefaultOfANewDataDirectoryOnly) {
    struct Case {
        const char* label;
        std::optional<std::string> stored;  // the configuration before the start; none: a new directory
        std::string downloader;
        std::string downloaders;
    };
    // The built-in downloader is appended to the list axel,aria2c, but a list the user cut down to
    // aria2c alone stays as it is.
    const std::vector<Case> cases = {
        {"new", std::nullopt, "built-in", "built-in,axel,aria2c"},
        {"former default", "default-downloader : axel\ndownloaders : axel,aria2c\n", "axel", "axel,aria2c,built-in"},
        {"aria2c chosen", "default-downloader : aria2c\ndownloaders : axel,aria2c\n", "aria2c", "axel,aria2c,built-in"},
        {"own list", "default-downloader : aria2c\ndownloaders : aria2c\n", "aria2c", "aria2c"},
    };
    for (const auto& c : cases) {
        // Each case gets its own root, so a configuration stored for one case is not found by the
        // next.
        TempDir root;
        if (c.stored) {
            g_mkdir_with_parents((root / "data/config").c_str(), 0755);
            vexo::test::write_file(root / "data/config/config.vexo", *c.stored);
        }
        auto config = start(root)->get_main_configuration_file();
        EXPECT_EQ(config->get_value("default-downloader"), c.downloader) << c.label;
        EXPECT_EQ(config->get_value("downloaders"), c.downloaders) << c.label;
        EXPECT_EQ(config->get_value("built-in-downloader-parameters"), "") << c.label;
    }
}

TEST_F(BaseManagerTest, SecondStartChangesNothingAndRecreatesOnlyWhatIsMissing) {
    start(dir);
    const std::string root = dir / "data/bin/root";
    // Text that no start would generate, so finding it again proves that an existing root tool is
    // left alone.
    vexo::test::write_file(root, "custom");
    const std::string sections = vexo::test::read_file(dir / "data/config/sections.vexo");
    vexo::test::write_file(dir / "data/config/config.vexo",
                           vexo::test::read_file(dir / "data/config/config.vexo") + "");
    g_remove((dir / "data/config/app-share.vexo").c_str());
    struct stat before {};
    // Replacing a file by renaming a new one over it changes its inode number, so equal numbers
    // before and after rule out such a rewrite even if the text were the same.
    stat((dir / "data/config/config.vexo").c_str(), &before);
    start(dir);
    struct stat after {};
    stat((dir / "data/config/config.vexo").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // complete file: not rewritten
    EXPECT_EQ(vexo::test::read_file(root), "custom");
    EXPECT_EQ(vexo::test::read_file(dir / "data/config/sections.vexo"), sections);
    EXPECT_TRUE(vexo::file_exists(dir / "data/config/app-share.vexo"));
}
