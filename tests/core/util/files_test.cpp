#include "core/util/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base-manager.hpp"
#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

TEST(FileManager, CopiesMatchingRegularFilesOnly) {
    TempDir dir;
    const std::string from = dir / "from", to = dir / "to";
    g_mkdir_with_parents((from + "/x.pref").c_str(), 0755);
    g_mkdir_with_parents(to.c_str(), 0755);
    test::write_file(from + "/a.pref", "A");
    test::write_file(from + "/a.pref.bak", "B");
    test::write_file(to + "/a.pref", "old");
    EXPECT_TRUE(FileManager::copy_directory_files(from, to, std::string("*.pref")));
    EXPECT_EQ(test::read_file(to + "/a.pref"), "A");
    EXPECT_FALSE(file_exists(to + "/a.pref.bak"));
    EXPECT_FALSE(file_exists(to + "/x.pref"));
    EXPECT_FALSE(FileManager::copy_directory_files(dir / "missing", to, std::nullopt));
    EXPECT_FALSE(FileManager::copy(dir / "missing", to + "/y"));
}

TEST(Compressor, UnpacksWithGzipAndReportsFailure) {
    TempDir dir;
    test::write_file(dir / "x_Packages", "Package: a\n");
    ASSERT_EQ(std::system(("gzip '" + (dir / "x_Packages") + "'").c_str()), 0);
    EXPECT_TRUE(Compressor::decompress(dir / "x_Packages.gz", dir / "x_Packages", nullptr));
    EXPECT_EQ(test::read_file(dir / "x_Packages"), "Package: a\n");
    EXPECT_FALSE(file_exists(dir / "x_Packages.gz"));

    test::write_file(dir / "bad.gz", "not gzip");
    test::write_file(dir / "bad", "keep");
    EXPECT_FALSE(Compressor::decompress(dir / "bad.gz", dir / "bad", nullptr));
    EXPECT_EQ(test::read_file(dir / "bad"), "keep");
}

TEST(MD5Sum, DigestsWholeFile) {
    TempDir dir;
    test::write_file(dir / "f", "hello\n");
    EXPECT_EQ(MD5Sum::get_md5(dir / "f"), "b1946ac92492d2347c6235b4d2611184");
    EXPECT_EQ(MD5Sum::get_md5(dir / "none"), std::nullopt);
}

TEST(Which, FallsBackToTheBinDirectory) {
    TempDir dir;
    auto base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
    g_mkdir_with_parents(base->get_bin_directory().c_str(), 0755);
    test::write_file(base->get_bin_directory() + "/vexo-local-tool", "");
    EXPECT_TRUE(Which::which("sh", base).has_value());
    EXPECT_EQ(Which::which("vexo-local-tool", base), base->get_bin_directory() + "/vexo-local-tool");
    EXPECT_EQ(Which::which("vexo-no-such-tool", base), std::nullopt);
}
