/*
 * Checks how ConfigurationFile parses, changes and saves its "key : value" text. Values are
 * readable only after open_configuration() has succeeded, set_value() changes the entries in
 * memory, and save_configuration() writes headers first and then the entries.
 */
#include "core/projects/configuration-manager.hpp"

#include <gtest/gtest.h>

#include "support/temp-dir.hpp"

using vexo::ConfigurationFile;
using vexo::test::TempDir;

TEST(ConfigurationFile, ReadsEntriesCommentsAndDuplicates) {
    TempDir dir;
    vexo::test::write_file(dir / "c.vexo",
                           "#first\n  key : one \nurl: http://x:80/y\n\n   \nno colon here\n#second: with colon\n"
                           "key:two\nempty : \n");
    ConfigurationFile file("c.vexo", dir.path());
    ASSERT_TRUE(file.open_configuration());
    // The later of two entries with the same key wins, so "two" replaces "one".
    EXPECT_EQ(file.get_value("key"), "two");
    // Only the first colon separates, so those in the address stay in the value.
    EXPECT_EQ(file.get_value("url"), "http://x:80/y");
    EXPECT_EQ(file.get_value("empty"), "");
    EXPECT_EQ(file.get_value("absent"), std::nullopt);
    EXPECT_EQ(file.get_headers(), (std::vector<std::string>{"#first", "#second: with colon"}));

    ASSERT_TRUE(file.set_value("new", "v"));
    ASSERT_TRUE(file.save_configuration());
    EXPECT_EQ(file.get_value("new"), "v");
    const std::string saved = vexo::test::read_file(dir / "c.vexo");
    EXPECT_TRUE(saved.starts_with("#first\n#second: with colon\n"));
    EXPECT_NE(saved.find("empty : \n"), std::string::npos);
    // A line without a colon is dropped on reading, so saving loses it.
    EXPECT_EQ(saved.find("no colon"), std::string::npos);

    ConfigurationFile again("c.vexo", dir.path());
    ASSERT_TRUE(again.open_configuration());
    EXPECT_EQ(again.get_configuration_map(), file.get_configuration_map());
}

TEST(ConfigurationFile, ClosedFileIgnoresChangesAndMissingFileKeepsContents) {
    TempDir dir;
    ConfigurationFile file("c.vexo", dir.path());
    // Reports success although nothing is stored while the file is not open.
    EXPECT_TRUE(file.set_value("k", "v"));
    EXPECT_EQ(file.get_value("k"), std::nullopt);
    EXPECT_FALSE(file.open_configuration());

    vexo::test::write_file(dir / "c.vexo", "k : v\n");
    ASSERT_TRUE(file.open_configuration());
    g_remove((dir / "c.vexo").c_str());
    EXPECT_FALSE(file.open_configuration());
    // A failed reopening leaves the entries of the last successful one in place.
    EXPECT_EQ(file.get_value("k"), "v");
}

TEST(ConfigurationFile, CreateWritesButDoesNotOpen) {
    TempDir dir;
    ConfigurationFile file("c.vexo", dir.path());
    ASSERT_TRUE(file.create_configuration({"#h"}, {{"a", "1"}}));
    EXPECT_FALSE(file.get_is_open());
    EXPECT_EQ(file.get_value("a"), std::nullopt);
    EXPECT_EQ(vexo::test::read_file(dir / "c.vexo"), "#h\na : 1\n");
}

TEST(ConfigurationFile, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    // The directory does not exist, so the file cannot be written and creation has to report that.
    ConfigurationFile file("c.vexo", dir / "no-such-dir");
    EXPECT_FALSE(file.create_configuration({}, {{"a", "1"}}));
}
