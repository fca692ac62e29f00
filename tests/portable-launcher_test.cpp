// The portable tree's launcher, as laid out in build/portable, in a small tree
// of its own whose loader is a stand-in that records how it was started.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using vexo::test::TempDir;

namespace {

struct Outcome {
    int status = -1;
    std::string error;
};

// Runs the command in the directory, with PATH set to `path` (searched for
// the command when it has no slash).
Outcome run_in(const std::string& directory, const std::vector<std::string>& command, const std::string& record,
               const std::string& path = "/usr/bin:/bin") {
    std::vector<char*> argv;
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string path_entry = "PATH=" + path;
    const std::string record_entry = "RECORD=" + record;
    char* envp[] = {const_cast<char*>(path_entry.c_str()), const_cast<char*>(record_entry.c_str()), nullptr};
    Outcome run;
    gchar* error = nullptr;
    gint status = 0;
    if (g_spawn_sync(directory.c_str(), argv.data(), envp, G_SPAWN_SEARCH_PATH_FROM_ENVP, nullptr, nullptr, nullptr,
                     &error, &status, nullptr)) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.error = error ? error : "";
    }
    g_free(error);
    return run;
}

std::string real(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved ? resolved : path;
    free(resolved);
    return result;
}

}  // namespace

// Wherever it is started from and however it is reached (a path relative to
// another directory, links, a chain of relative links, PATH, blanks in the
// tree's path), it starts the tree's program through the tree's loader with
// the tree as the parent directory, and passes the arguments through as given.
TEST(PortableLauncher, StartsTheTreesProgramThroughTheTreesLoader) {
    TempDir dir;
    const std::string tree = dir / "a tree with blanks";
    const std::string glibc = tree + "/vexo-system/lib/glibc";
    ASSERT_EQ(g_mkdir_with_parents(glibc.c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((dir / "elsewhere/links").c_str(), 0755), 0);
    const std::string launcher = tree + "/vexo-get";
    const auto program = vexo::read_file_contents(std::string(VEXO_BINARY_DIR) + "/portable/vexo-get");
    ASSERT_TRUE(program) << "no launcher in build/portable";
    ASSERT_TRUE(vexo::write_file_atomically(launcher, *program));
    ASSERT_TRUE(vexo::make_executable(launcher));
    vexo::test::write_script(glibc + "/ld-linux-x86-64.so.2",
                             "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$RECORD\"\n");
    ASSERT_EQ(symlink(launcher.c_str(), (dir / "elsewhere/links/absolute").c_str()), 0);
    ASSERT_EQ(symlink("../../a tree with blanks/vexo-get", (dir / "elsewhere/links/relative").c_str()), 0);
    ASSERT_EQ(symlink("relative", (dir / "elsewhere/links/vexo-get").c_str()), 0);

    const std::string t = real(tree);
    const std::vector<std::string> expected_start = {t + "/vexo-system/lib/glibc/ld-linux-x86-64.so.2",
                                                     "--library-path", t + "/vexo-system/lib/glibc",
                                                     t + "/vexo-system/bin/vexo-get", "--parent-directory=" + t};
    struct Case {
        std::string label;
        std::string directory;
        std::string command;
        std::string path = "/usr/bin:/bin";
    };
    const std::vector<Case> cases = {
        {"by its full path", "/", launcher},
        {"relative to another directory", dir / "elsewhere", "../a tree with blanks/vexo-get"},
        {"from its own directory", tree, "./vexo-get"},
        {"through a link", "/", dir / "elsewhere/links/absolute"},
        {"through a chain of relative links", dir / "elsewhere", "links/vexo-get"},
        {"found on PATH", "/", "vexo-get", dir / "elsewhere/links" + ":/usr/bin:/bin"},
    };
    const std::string record = dir / "record.txt";
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        const Outcome run =
            run_in(c.directory, {c.command, "--api-mode", "an argument with blanks", ""}, record, c.path);
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.error;
        std::vector<std::string> expected = expected_start;
        expected.insert(expected.end(), {"--api-mode", "an argument with blanks", ""});
        std::string joined;
        for (const auto& line : expected) joined += line + "\n";
        EXPECT_EQ(vexo::test::read_file(record), joined) << c.label;
    }

    // Without the loader it says what it could not start and fails.
    ::unlink((glibc + "/ld-linux-x86-64.so.2").c_str());
    const Outcome missing = run_in("/", {launcher}, record);
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.error.find("cannot start " + t + "/vexo-system/lib/glibc/ld-linux-x86-64.so.2"),
              std::string::npos)
        << missing.error;
}
