/*
 * Checks how the reader cuts a file into lines, by writing known bytes and collecting what next()
 * yields until it returns false. Since false marks both the end and an error, the tests then ask
 * failed() to tell them apart.
 */
#include "core/util/line-reader.hpp"

#include <gtest/gtest.h>

#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

namespace {
// Each line is copied into its own string, because the view is assigned anew by every call of
// next().
std::vector<std::string> lines_of(LineReader& reader) {
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    return lines;
}
}  // namespace

TEST(LineReader, SplitsAtLineFeedsOnly) {
    TempDir dir;
    const char raw[] = "one\r\n\ntwo\0half\n \nlast";
    // The size is given so that the embedded zero byte stays; subtracting one drops only the
    // literal's terminator.
    test::write_file(dir / "f", std::string(raw, sizeof raw - 1));
    LineReader reader(dir / "f");
    ASSERT_TRUE(reader.is_open());
    EXPECT_EQ(lines_of(reader), (std::vector<std::string>{"one\r", "", std::string("two\0half", 8), " ", "last"}));
    EXPECT_FALSE(reader.failed());
    EXPECT_TRUE(reader.close());
}

TEST(LineReader, LinesLongerThanTheBufferArriveWhole) {
    TempDir dir;
    const std::string long_line(3u << 20, 'x');  // several buffer refills
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    text += long_line + "\nafter\n";
    test::write_file(dir / "f", text);
    LineReader reader(dir / "f");
    const auto lines = lines_of(reader);
    // 2000 numbered lines, the long one and "after".
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_EQ(lines[1999], "line 1999");
    EXPECT_EQ(lines[2000], long_line);
    EXPECT_EQ(lines[2001], "after");
}

TEST(LineReader, SkipsLinesBeyondTheLimit) {
    TempDir dir;
    const std::string huge(LineReader::max_line_length + 10, 'y');
    // The oversized line occurs twice, once followed by another line and once at the end without a
    // line feed. Both are dropped without counting as a failure.
    test::write_file(dir / "f", "before\n" + huge + "\nafter\n" + huge);
    LineReader reader(dir / "f");
    EXPECT_EQ(lines_of(reader), (std::vector<std::string>{"before", "after"}));
    EXPECT_FALSE(reader.failed());
}

TEST(LineReader, ReadsAStretchOfAFile) {
    TempDir dir;
    test::write_file(dir / "f", "a\nbb\nccc\ndddd\n");
    // The offsets are bytes, with the end excluded: "bb" starts at 2, "ccc" at 5 and "dddd" at 9.
    // An end past the 14 bytes of the file, as below, simply stops at its end.
    LineReader middle(dir / "f", 2, 9);
    EXPECT_EQ(lines_of(middle), (std::vector<std::string>{"bb", "ccc"}));
    LineReader tail(dir / "f", 9, 100);
    EXPECT_EQ(lines_of(tail), std::vector<std::string>{"dddd"});
    LineReader empty(dir / "f", 5, 5);
    EXPECT_TRUE(lines_of(empty).empty());
}

TEST(LineReader, ReportsOpenAndReadFailures) {
    TempDir dir;
    LineReader missing(dir / "missing");
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.get_error_message().empty());
    std::string_view line;
    EXPECT_FALSE(missing.next(line));

    // A directory opens but cannot be read.
    LineReader directory(dir.path());
    ASSERT_TRUE(directory.is_open());
    EXPECT_FALSE(directory.next(line));
    EXPECT_TRUE(directory.failed());
    EXPECT_NE(directory.get_error_message().find("Could not read file"), std::string::npos);

    TempDir empty_dir;
    test::write_file(empty_dir / "empty", "");
    LineReader empty(empty_dir / "empty");
    EXPECT_FALSE(empty.next(line));
    EXPECT_FALSE(empty.failed());
}
