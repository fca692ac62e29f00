// The long descriptions of a Translation-en list, found by their
// Description-md5, in the form the records keep descriptions; and a scan's
// records with only a summary taking them.
#include "core/deb/translation-reader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/deb/index-reader.hpp"
#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

namespace {

const std::string md5_a = "d943033bedada21853d2ae54a2578a7b";
const std::string md5_b = "0123456789abcdef0123456789abcdef";
const std::string md5_c = "ffffffffffffffffffffffffffff0000";

std::string stanza(const std::string& name, const std::string& md5, const std::string& description) {
    return "Package: " + name + "\nDescription-md5: " + md5 + "\nDescription-en: " + description + "\n\n";
}

}  // namespace

TEST(DescriptionTranslationsTest, EachDigestFindsItsWholeDescription) {
    const std::string text =
        stanza("a", md5_a, "summary of a\n first line\n .\n  indented line\n last") +
        // The digest after the text, in capitals, a tab as continuation mark, no empty line at the end.
        "Package: b\nDescription-en: summary of b\n\tonly line\nDescription-MD5: " +
        "0123456789ABCDEF0123456789ABCDEF" + "\n\n" +
        // A stanza without a digest, one with a malformed digest, one without a description.
        "Package: x\nDescription-en: no digest\n line\n\n" + stanza("y", "not-a-digest", "bad digest") +
        "Package: z\nDescription-md5: " + md5_c + "\n\n" +
        // A digest given twice keeps its first text; the other fields' lines are no description.
        stanza("a2", md5_a, "a second text") + "Package: t\nTag: x,\n y\nDescription-md5: " +
        "00000000000000000000000000000001\nDescription-en: tagged\n its line\nTag2: z\n more tag";
    // Read whole, and from a file in stretches of every size on several threads.
    TempDir dir;
    test::write_file(dir / "Translation-en", text);
    std::vector<std::shared_ptr<const DescriptionTranslations>> readings = {DescriptionTranslations::parse(text)};
    for (const size_t part : {size_t{1}, size_t{16}, size_t{50}, size_t{100}, text.size()})
        for (const unsigned readers : {1u, 2u, 3u, 8u})
            readings.push_back(DescriptionTranslations::read(dir / "Translation-en", readers, part));

    struct Case {
        std::string md5;
        std::optional<std::string> description;
    };
    const std::vector<Case> cases = {
        {md5_a, "summary of a\nfirst line\n\n indented line\nlast"},
        {"D943033BEDADA21853D2AE54A2578A7B", "summary of a\nfirst line\n\n indented line\nlast"},
        {md5_b, "summary of b\nonly line"},
        {"00000000000000000000000000000001", "tagged\nits line"},
        {md5_c, std::nullopt},
        {"d943033bedada21853d2ae54a2578a7", std::nullopt},
        {"d943033bedada21853d2ae54a2578a7bb", std::nullopt},
        {"g943033bedada21853d2ae54a2578a7b", std::nullopt},
        {"", std::nullopt},
    };
    for (size_t r = 0; r < readings.size(); ++r) {
        const auto& translations = readings[r];
        ASSERT_TRUE(translations) << r;
        EXPECT_EQ(translations->size(), 3u) << r;
        for (const auto& c : cases) {
            const auto found = translations->find(c.md5);
            EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.description) << c.md5 << ", " << r;
        }
    }
}

TEST(DescriptionTranslationsTest, MissingFilesGiveNoneAndNamesAreApts) {
    TempDir dir;
    EXPECT_EQ(DescriptionTranslations::read(dir / "missing"), nullptr);
    EXPECT_EQ(DescriptionTranslations::read(dir.path()), nullptr);
    EXPECT_EQ(DescriptionTranslations::parse("")->size(), 0u);

    std::set<std::string> made;
    SourceManager::SourceList sources;
    SourceManager::read_source_line("deb http://deb.debian.org/debian bookworm main contrib", "binary-amd64", made,
                                    sources);
    SourceManager::read_source_line("deb [trusted=yes] http://127.0.0.1:8080/flat ./", "binary-amd64", made, sources);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(translation_index_path(*sources[1]), "contrib/i18n/Translation-en");
    EXPECT_EQ(translation_filename(*sources[0]), "deb.debian.org_debian_dists_bookworm_main_i18n_Translation-en");
    // A flat repository has no component and no translations.
    EXPECT_EQ(translation_filename(*sources[2]), std::nullopt);
}

// A record with only a summary and a Description-md5 takes the translated
// text, however the file is cut into stretches; one with lines of its own
// keeps them, and one whose digest is not listed keeps its summary.
TEST(DescriptionTranslationsTest, RecordsTakeTheirLongDescriptionInEveryStretch) {
    TempDir dir;
    std::string translation, packages;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "p" + std::to_string(i);
        char md5[33];
        std::snprintf(md5, sizeof md5, "%032x", i);
        translation += stanza(name, md5, "summary " + name + "\n the long text of " + name + "\n .\n end");
        packages += "Package: " + name + "\nVersion: 1\nDescription: summary " + name + "\n";
        if (i % 5 == 0) packages += " its own line\n";
        // Listed digests, and from 250 on digests the translations lack.
        packages += "Description-md5: " + std::string(i < 250 ? md5 : "ffffffffffffffffffffffffffffffff") + "\n";
        packages += "Section: misc\n\n";
    }
    test::write_file(dir / "Packages", packages);
    const auto translations = DescriptionTranslations::parse(translation);
    for (const size_t part : {size_t{64}, size_t{4096}, packages.size()}) {
        for (const unsigned readers : {1u, 4u}) {
            IndexReader reader(dir / "Packages", std::nullopt);
            reader.set_translations(translations);
            reader.set_min_part_size(part);
            reader.set_max_readers(readers);
            std::vector<std::shared_ptr<Package>> records;
            ASSERT_TRUE(reader.read([&records](std::shared_ptr<Package>&& record) { records.push_back(record); }));
            ASSERT_EQ(records.size(), 300u);
            for (int i = 0; i < 300; ++i) {
                const std::string name = "p" + std::to_string(i);
                const std::string expected = i % 5 == 0 ? "summary " + name + "\nits own line"
                                             : i < 250  ? "summary " + name + "\nthe long text of " + name + "\n\nend"
                                                        : "summary " + name;
                ASSERT_EQ(records[static_cast<size_t>(i)]->get_description(), expected)
                    << name << ", part " << part << ", readers " << readers;
                EXPECT_EQ(records[static_cast<size_t>(i)]->get_section(), "misc");
            }
        }
    }
}
