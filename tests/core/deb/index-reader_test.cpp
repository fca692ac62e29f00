#include "core/deb/index-reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

namespace {

// Every kept field of each record, in the order the records were handed out.
std::string dump(const std::vector<std::shared_ptr<Package>>& records) {
    std::string text;
    for (const auto& record : records) {
        for (const auto& key : IndexReader::package_keys())
            if (const auto value = record->get_value(key)) text += key + "=" + *value + ";";
        text += "\n";
    }
    return text;
}

struct Reading {
    bool ok = false;
    std::vector<std::shared_ptr<Package>> records;
};

Reading read_all(const IndexReader& reader) {
    Reading reading;
    reading.ok = reader.read([&reading](std::shared_ptr<Package>&& record) { reading.records.push_back(record); });
    return reading;
}

}  // namespace

TEST(IndexReaderTest, KeepsTheScanFieldsAndPrefixesTheFilename) {
    TempDir dir;
    const std::string path = dir.path() + "/Packages";
    test::write_file(path,
                     "Package: a\nVersion: 1.0\nInstalled-Size: 12\nHomepage: https://a.example\n"
                     "Description: short\n long text\n .\n  verbatim\nTag: x,\n y\nFilename: pool/a_1.0_all.deb\n"
                     "Section: main/utils\n\n"
                     "Architecture: all\n\n"  // a nameless stanza goes on into the next one
                     "Package: b\nSHA256: 835f4bcf60e5cd96f4d8bb9d05a3f75ca68c5cc285e205b247cce0d566f1b30b\n\n"
                     "Package: c\nVersion: 3");  // no blank line after it: read all the same, as APT does
    const auto reading = read_all(IndexReader(path, std::string("http://deb.example/debian/")));
    ASSERT_TRUE(reading.ok);
    ASSERT_EQ(reading.records.size(), 3u);
    EXPECT_EQ(reading.records[2]->get_name(), "c");
    EXPECT_EQ(reading.records[2]->get_version(), "3");
    const Package& a = *reading.records[0];
    EXPECT_EQ(a.get_filename(), "http://deb.example/debian/pool/a_1.0_all.deb");
    // The long description follows the summary (" ." an empty line, a deeper line kept indented);
    // the continuation of another field is not part of it.
    EXPECT_EQ(a.get_description(), "short\nlong text\n\n verbatim");
    EXPECT_EQ(a.get_section(), "utils");
    EXPECT_EQ(a.get_installed_size(), std::nullopt);
    EXPECT_EQ(reading.records[1]->get_sha256(), "835f4bcf60e5cd96f4d8bb9d05a3f75ca68c5cc285e205b247cce0d566f1b30b");

    const auto status = read_all(IndexReader(path, std::nullopt));
    ASSERT_EQ(status.records.size(), 3u);
    EXPECT_EQ(status.records[0]->get_filename(), "pool/a_1.0_all.deb");
}

TEST(IndexReaderTest, FilesThatCannotBeReadAnswerFalse) {
    TempDir dir;
    for (const std::string& path : {dir.path() + "/missing", dir.path()}) {
        const auto reading = read_all(IndexReader(path, std::nullopt));
        EXPECT_FALSE(reading.ok) << path;
        EXPECT_TRUE(reading.records.empty()) << path;
    }
    test::write_file(dir.path() + "/empty", "");
    EXPECT_TRUE(read_all(IndexReader(dir.path() + "/empty", std::nullopt)).ok);
}

// However a file is cut into stretches, and however many threads read them,
// the records are those of one pass, in the same order: nameless stanzas
// carry their fields across the ends of stretches, and stanzas spread over
// several blank-line-free stretches stay whole.
TEST(IndexReaderTest, StretchesGiveTheRecordsOfOnePass) {
    TempDir dir;
    const std::string path = dir.path() + "/Packages";
    std::string text;
    for (int i = 0; i < 400; ++i) {
        if (i % 7 == 0) text += "Section: games\nDepends: from-nameless-" + std::to_string(i) + "\n\n";
        if (i % 11 == 0) text += "\n\n\n";
        text += "Package: p" + std::to_string(i) + "\nVersion: " + std::to_string(i) + ".0\n";
        text += "Description: record " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i % 5) * 40, 'x') +
                "\n";
        if (i % 3 == 0) text += "Provides: v" + std::to_string(i % 4) + "\n";
        text += i % 13 == 0 ? "\t\n" : "\n";
    }
    // A nameless end is no record; a named last stanza without an empty line
    // after it is one, whichever stretch reads it.
    for (const auto& [ending, last] :
         {std::pair<std::string, std::string>{"Section: trailing\n", "p399"}, {"Package: last\nVersion: 9", "last"}}) {
        test::write_file(path, text + ending);
        IndexReader one_pass(path, std::string("http://x/"));
        const auto expected = read_all(one_pass);
        ASSERT_TRUE(expected.ok);
        ASSERT_GT(expected.records.size(), 390u);
        EXPECT_EQ(expected.records.back()->get_name(), last);
        const std::string expected_text = dump(expected.records);
        for (const size_t part : {size_t{1}, size_t{64}, size_t{1000}, text.size() / 3, text.size() / 2}) {
            for (const unsigned readers : {1u, 2u, 4u}) {
                IndexReader reader(path, std::string("http://x/"));
                reader.set_min_part_size(part);
                reader.set_max_readers(readers);
                const auto reading = read_all(reader);
                EXPECT_TRUE(reading.ok);
                EXPECT_EQ(dump(reading.records), expected_text) << "part " << part << ", readers " << readers;
            }
        }
    }
}
