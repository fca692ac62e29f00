/*
 * Checks the file helpers for copying, atomic writing, unpacking, digesting, listing, reading and
 * marking executable, using real files in a temporary directory. Most tests follow one path: put
 * files in place, call a helper, then read the directory back, so that both the returned result
 * and the state on disk are judged. Failing calls must return a reason as well as false, and
 * existing targets must keep their old content. The full-disk test also needs a small file system
 * of its own and is skipped where none can be had.
 */
#include "core/util/files.hpp"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/small-file-system.hpp"
#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

TEST(FileManager, CopiesMatchingRegularFilesOnly) {
    TempDir dir;
    const std::string from = dir / "from", to = dir / "to";
    // This makes a directory whose name fits the pattern, so only a check of the entry's type can
    // keep it out of the copy. Its parent, the source directory, is created by the same call.
    g_mkdir_with_parents((from + "/x.pref").c_str(), 0755);
    g_mkdir_with_parents(to.c_str(), 0755);
    test::write_file(from + "/a.pref", "A");
    // The pattern must fit the whole name: "a.pref.bak" contains ".pref" but does not end with it.
    test::write_file(from + "/a.pref.bak", "B");
    test::write_file(to + "/a.pref", "old");
    EXPECT_TRUE(FileManager::copy_directory_files(from, to, std::string("*.pref")));
    EXPECT_EQ(test::read_file(to + "/a.pref"), "A");
    EXPECT_FALSE(file_exists(to + "/a.pref.bak"));
    EXPECT_FALSE(file_exists(to + "/x.pref"));
    // With nullopt there is no name filter, so the failure comes from the source directory that
    // cannot be listed, and the message must name that directory.
    const auto unlisted = FileManager::copy_directory_files(dir / "missing", to, std::nullopt);
    EXPECT_FALSE(unlisted);
    EXPECT_NE(unlisted.message().find(dir / "missing"), std::string::npos) << unlisted.message();
    // A missing file is told apart, so optional files can be skipped.
    const auto absent = FileManager::copy(dir / "missing", to + "/y");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.failure().code, vexo::FailureCode::NOT_FOUND);
}

// Each writing helper fails with a reason that names the file and the
// system's cause, and leaves the directory as it found it.
TEST(FileFaults, EveryWriteNamesItsCauseAndLeavesNothingBehind) {
    TempDir dir;
    test::write_file(dir / "source", "text\n");
    test::write_file(dir / "kept", "previous\n");
    ASSERT_EQ(g_mkdir((dir / "a-directory").c_str(), 0755), 0);
    // A file inside makes the directory non-empty, so a copy that cleared or replaced the
    // directory would show up in the checks below.
    test::write_file(dir / "a-directory/inside", "x");
    // 300 bytes is more than the 255 that common Linux file systems allow for one name, so the
    // system itself refuses it.
    const std::string too_long = dir / std::string(300, 'n');
    // One failing call with the two fragments its message must contain. The call is stored as a
    // function so that it runs inside the loop, after the listing of the untouched directory was
    // taken.
    struct Case {
        const char* name;
        std::function<Result()> run;
        std::string path;   // what the reason names
        std::string cause;  // the system's words
    };
    // The lambdas capture by reference, so the directory and the long name must outlive this
    // table. The last case gives the same plain text file as archive and as target, which puts the
    // file's content at risk from both sides.
    const std::vector<Case> cases = {
        {"write into a missing directory", [&] { return write_file_atomically(dir / "missing/file", "x"); },
         dir / "missing/file", "No such file or directory"},
        {"write a name too long", [&] { return write_file_atomically(too_long, "x"); }, too_long, "File name too long"},
        {"copy a missing file", [&] { return FileManager::copy(dir / "absent", dir / "copy"); }, dir / "absent",
         "does not exist"},
        {"copy over a directory", [&] { return FileManager::copy(dir / "source", dir / "a-directory"); },
         dir / "a-directory", "Is a directory"},
        {"copy to a name too long", [&] { return FileManager::copy(dir / "source", too_long); }, too_long,
         "File name too long"},
        {"make a missing file executable", [&] { return make_executable(dir / "absent"); }, dir / "absent",
         "No such file or directory"},
        {"unpack what is not gzip", [&] { return Compressor::decompress(dir / "kept", dir / "kept", ""); },
         dir / "kept", "exit status"},
    };
    // Taken once, after all fixtures exist. Every case is compared with this same listing, so a
    // leftover from one case would also fail the ones after it.
    const auto before = list_directory(dir.path());
    ASSERT_TRUE(before);
    for (const auto& c : cases) {
        const Result done = c.run();
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.message().find(c.path), std::string::npos) << c.name << ": " << done.message();
        EXPECT_NE(done.message().find(c.cause), std::string::npos) << c.name << ": " << done.message();
        auto now = list_directory(dir.path());
        ASSERT_TRUE(now);
        // Directory order is not specified, so both listings are sorted before they are compared.
        std::sort(now->begin(), now->end());
        auto expected = *before;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(*now, expected) << c.name;
        // The names alone would not reveal a truncated or rewritten file, so the contents are
        // compared as well.
        EXPECT_EQ(test::read_file(dir / "kept"), "previous\n") << c.name;
        EXPECT_EQ(test::read_file(dir / "a-directory/inside"), "x") << c.name;
    }
}

TEST(Compressor, UnpacksWithGzipAndReportsFailure) {
    TempDir dir;
    test::write_file(dir / "x_Packages", "Package: a\n");
    // gzip replaces its input with x_Packages.gz, so the plain file is gone and the text read
    // below can only come from unpacking. The quotes keep a path with spaces in one argument.
    ASSERT_EQ(std::system(("gzip '" + (dir / "x_Packages") + "'").c_str()), 0);
    EXPECT_TRUE(Compressor::decompress(dir / "x_Packages.gz", dir / "x_Packages", ""));
    EXPECT_EQ(test::read_file(dir / "x_Packages"), "Package: a\n");
    // A successful unpacking consumes the archive.
    EXPECT_FALSE(file_exists(dir / "x_Packages.gz"));

    test::write_file(dir / "bad.gz", "not gzip");
    // The target exists before the failing call, which must neither empty nor remove it.
    test::write_file(dir / "bad", "keep");
    const auto unpacked = Compressor::decompress(dir / "bad.gz", dir / "bad", "");
    EXPECT_FALSE(unpacked);
    // The message carries the decoded exit code 1, not the raw wait status, which would be 256.
    EXPECT_EQ(unpacked.message(), "gzip could not unpack " + (dir / "bad.gz") + " (exit status 1)");
    EXPECT_EQ(test::read_file(dir / "bad"), "keep");
}

TEST(FileDigest, DigestsWholeFileByEachType) {
    TempDir dir;
    test::write_file(dir / "f", "hello\n");
    test::write_file(dir / "large", std::string(200000, 'x'));  // more than one read buffer
    const struct {
        const char* name;
        DigestType type;
        // A file that cannot be read has no digest at all; it must not be mistaken for an empty
        // file, which does have one.
        std::optional<std::string> digest;
    } cases[] = {
        {"f", DigestType::MD5, "b1946ac92492d2347c6235b4d2611184"},
        {"f", DigestType::SHA256, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"},
        {"large", DigestType::MD5, "4b98146705d4b0b98b758a78ff6fb73f"},
        {"large", DigestType::SHA256, "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b"},
        {"none", DigestType::MD5, std::nullopt},
        {"none", DigestType::SHA256, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_digest(dir / c.name, c.type), c.digest) << c.name;
}

TEST(ListDirectory, NamesEveryEntryOrSaysWhyNot) {
    TempDir dir;
    test::write_file(dir / "a", "");
    // A subdirectory must be listed like a file, while "." and ".." must not appear.
    g_mkdir_with_parents((dir / "sub").c_str(), 0755);
    auto names = list_directory(dir.path());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));

    std::string error;
    EXPECT_FALSE(list_directory(dir / "missing", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(ReadFileContents, GivesEveryByteOrSaysWhyNot) {
    TempDir dir;
    // The explicit length keeps all six bytes: three letters, a zero byte, 0xff and a line feed.
    // Without it the string would end at the zero byte after "key".
    const std::string bytes("key\0\xff\n", 6);
    test::write_file(dir / "binary", bytes);
    EXPECT_EQ(read_file_contents(dir / "binary"), bytes);
    std::string error;
    EXPECT_FALSE(read_file_contents(dir / "missing", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(MakeExecutable, AddsExecuteWhereReadIsAllowed) {
    TempDir dir;
    // Each read bit brings the execute bit of the same class. For 0640 the read bits are 0440,
    // shifted right by two they give 0110, and the result is 0750. A mode without read bits, 0200,
    // stays unchanged, and the set-user-ID bit of 04644 survives.
    const struct {
        int before;
        int after;
    } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0755, 0755}, {0200, 0200}, {04644, 04755}};
    for (const auto& c : cases) {
        const std::string path = dir / "script";
        // The same file is rewritten for each case. That works because every mode in the table
        // leaves the owner's write bit set.
        test::write_file(path, "#!/bin/sh\n");
        ASSERT_EQ(g_chmod(path.c_str(), c.before), 0);
        EXPECT_TRUE(make_executable(path)) << std::oct << c.before;
        GStatBuf status;
        ASSERT_EQ(g_stat(path.c_str(), &status), 0);
        // The mask drops the file type but keeps the set-ID and sticky bits, which a mask of 0777
        // would hide.
        EXPECT_EQ(static_cast<int>(status.st_mode & 07777), c.after) << std::oct << c.before;
    }
    const auto missing = make_executable(dir / "missing");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.message().find("missing"), std::string::npos) << missing.message();
}

TEST(Which, FallsBackToTheBinDirectory) {
    TempDir dir;
    const std::string bin = dir / "bin";
    g_mkdir_with_parents(bin.c_str(), 0755);
    test::write_file(bin + "/vexo-local-tool", "");
    // The directory holds no "sh", so this one must come from the normal search path.
    EXPECT_TRUE(Which::which("sh", bin).has_value());
    EXPECT_EQ(Which::which("vexo-local-tool", bin), bin + "/vexo-local-tool");
    EXPECT_EQ(Which::which("vexo-no-such-tool", bin), std::nullopt);
    // Without the extra directory the tool is not found, which proves that the hit above came from
    // there.
    EXPECT_EQ(Which::which("vexo-local-tool"), std::nullopt);
}

TEST(FileManager, CopyOnAFullDiskKeepsThePreviousFileWhole) {
    vexo::test::SmallFileSystem disk(256 * 1024);
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    TempDir dir;
    test::write_file(dir / "status", std::string(64 * 1024, 's'));
    // Both targets must be written before the disk is filled, since afterwards there is no room
    // for them.
    test::write_file(disk / "status", "previous snapshot\n");
    test::write_file(disk / "other", "previous other\n");
    disk.fill();

    const auto copied = FileManager::copy(dir / "status", disk / "status");
    EXPECT_FALSE(copied);
    EXPECT_NE(copied.message().find("No space left on device"), std::string::npos) << copied.message();
    EXPECT_EQ(test::read_file(disk / "status"), "previous snapshot\n");

    // The source directory now holds "status" and "other", both with an older counterpart on the
    // full disk, so copying the whole directory has to fail too.
    test::write_file(dir / "other", std::string(64 * 1024, 'o'));
    const auto copied_all = FileManager::copy_directory_files(dir.path(), disk.path(), std::nullopt);
    EXPECT_FALSE(copied_all);
    EXPECT_FALSE(copied_all.message().empty());
    EXPECT_EQ(test::read_file(disk / "other"), "previous other\n");
    // No temporary sibling is left behind.
    const auto names = list_directory(disk.path());
    ASSERT_TRUE(names);
    EXPECT_EQ(std::count_if(
                  names->begin(), names->end(),
                  [](const std::string& name) { return name.starts_with(".status.") || name.starts_with(".other."); }),
              0);

    // The same copy succeeds once there is room, so the earlier failure was due to space and left
    // nothing that blocks a later attempt.
    disk.make_room();
    EXPECT_TRUE(FileManager::copy(dir / "status", disk / "status"));
    EXPECT_EQ(test::read_file(disk / "status"), std::string(64 * 1024, 's'));
}

TEST(FileManager, CopyKeepsTheSourcesPermissions) {
    TempDir dir;
    test::write_file(dir / "script", "#!/bin/sh\n");
    g_chmod((dir / "script").c_str(), 0755);
    test::write_file(dir / "copy", "old");
    // The old target starts with a different mode, so the 0755 found at the end can only have come
    // from the source.
    g_chmod((dir / "copy").c_str(), 0600);
    ASSERT_TRUE(FileManager::copy(dir / "script", dir / "copy"));
    GStatBuf status;
    ASSERT_EQ(g_stat((dir / "copy").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}
