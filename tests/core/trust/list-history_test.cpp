/*
 * Checks the file that remembers how the last download of each package list went. Hand-made
 * results are recorded with a time the test chooses and read back as a map keyed by the list's
 * file name, so the comparisons cover the whole way through the stored lines. Recording replaces
 * the entries of the lists it names and leaves the others alone. The file need not exist before
 * the first read, which then gives an empty map.
 */
#include "core/trust/list-history.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "support/temp-dir.hpp"

namespace vexo {
namespace {

// The source is known by its file name alone, which is enough because that name is the key of the
// record.
ListResult outcome(const std::string& file, bool updated, const std::string& reason = "") {
    ListResult result;
    result.source = Source::only_filename(file);
    result.updated = updated;
    result.reason = reason;
    return result;
}

TEST(ListHistory, KeepsTheLastDownloadOfEachListAcrossDownloads) {
    test::TempDir dir;
    const ListHistory history(dir / "list-downloads");
    EXPECT_TRUE(history.read().empty());

    // Tab and line break separate the fields and lines of the stored file, so this reason would
    // break its own line if it were written as it is. Each of the two comes back as one space.
    ASSERT_TRUE(history.record({outcome("a_Packages", true), outcome("b_Packages", false, "404\tNot\nFound")}, 100));
    // A later download of one list replaces its line and keeps the other's.
    ASSERT_TRUE(history.record({outcome("a_Packages", false, "the list does not match its Release")}, 200));

    const auto records = history.read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at("a_Packages").time, 200);
    EXPECT_FALSE(records.at("a_Packages").updated);
    EXPECT_EQ(records.at("a_Packages").reason, "the list does not match its Release");
    EXPECT_EQ(records.at("b_Packages").time, 100);
    // Tabs and line breaks of a reason cannot split its line.
    EXPECT_EQ(records.at("b_Packages").reason, "404 Not Found");
}

TEST(ListHistory, AnUpdatedListWhoseDescriptionsFailedIsAFailureAndBrokenLinesAreSkipped) {
    test::TempDir dir;
    const std::string path = dir / "list-downloads";
    // A line holds name, time, state and reason between tabs, and the reason may be empty. The
    // first line has no tabs and the second is blank, so one record remains.
    ASSERT_TRUE(write_file_atomically(path, "short line\n\nc_Packages\t50\tupdated\t\n"));
    const ListHistory history(path);
    auto records = history.read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.at("c_Packages").updated);
    // The list came, its long descriptions did not: the download is no success.
    ASSERT_TRUE(history.record(
        {outcome("c_Packages", true, "the long descriptions were not updated"), outcome("d_Packages", true)}, 60));
    records = history.read();
    // `updated` was true when recorded, but the reason beside it turns the record into a failure.
    // d_Packages, updated with an empty reason, stays a success.
    EXPECT_FALSE(records.at("c_Packages").updated);
    EXPECT_EQ(records.at("c_Packages").reason, "the long descriptions were not updated");
    EXPECT_EQ(records.at("c_Packages").time, 60);
    EXPECT_TRUE(records.at("d_Packages").updated);
    EXPECT_EQ(records.at("d_Packages").reason, "");
}

}  // namespace
}  // namespace vexo
