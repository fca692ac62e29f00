/*
 * Checks ReleaseFile against short texts held in memory: one well-formed release, a table of
 * broken ones and a table of dates. A refused text gives an empty result and puts its reason into
 * the caller's string, so the tests look at both. Expiry is judged against a time the caller
 * passes in, which keeps the results independent of the clock.
 */
#include "core/deb/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vexo::ReleaseFile;

namespace {

// The MD5Sum list names a path that the SHA256 list names too, and one SHA256 digest is in
// capitals with a single space after it, where the others are padded.
const std::string release_text =
    "Origin: Debian\n"
    "Suite: stable\n"
    "Date: Sat, 10 Jun 2023 09:00:00 UTC\n"
    "Valid-Until: Sat, 17 Jun 2023 09:00:00 UTC\n"
    "MD5Sum:\n"
    " d538426e46a4d6fe7f30c8c3c503181b              111 main/binary-amd64/Packages\n"
    "SHA256:\n"
    " 7a6c92beeacafc17b1ea9bdbced57b151d18e4b956cffa2c0bfae0067041792f              111 main/binary-amd64/Packages\n"
    " ADF6A5CB16F719A6DEC3980C38A9C83B25EF593D278DAC15F4E8C9D35C193493 129 main/binary-amd64/Packages.gz\n";

TEST(ReleaseFileTest, ReadsFieldsAndSha256Entries) {
    std::string error;
    const auto release = ReleaseFile::parse(release_text, &error);
    ASSERT_TRUE(release) << error;
    // The text writes "Suite", so field names have to match whatever their case.
    EXPECT_EQ(release->field("suite"), "stable");
    EXPECT_EQ(release->field("Origin"), "Debian");
    ASSERT_TRUE(release->find("main/binary-amd64/Packages.gz"));
    EXPECT_EQ(release->find("main/binary-amd64/Packages.gz")->size, 129u);
    // Digests compare in lower case whatever the file wrote.
    EXPECT_EQ(release->find("main/binary-amd64/Packages.gz")->sha256,
              "adf6a5cb16f719a6dec3980c38a9c83b25ef593d278dac15f4e8c9d35c193493");
    EXPECT_EQ(release->find("main/binary-amd64/Packages")->size, 111u);
    // A path that is not listed gives a null pointer, so a caller must test the result before
    // using it.
    EXPECT_EQ(release->find("main/binary-i386/Packages"), nullptr);
    EXPECT_EQ(release->get_entries().size(), 2u);  // the MD5 list does not count
    const auto until = ReleaseFile::parse_date("Sat, 17 Jun 2023 09:00:00 UTC");
    ASSERT_TRUE(until);
    EXPECT_EQ(release->get_valid_until(), until);
    EXPECT_FALSE(release->is_expired(*until - 1));
    EXPECT_TRUE(release->is_expired(*until + 1));
}

TEST(ReleaseFileTest, RefusesBrokenReleases) {
    // Each pair is a text and a fragment its error must contain. The size "-1" must be refused,
    // not wrapped into a huge unsigned number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Suite: stable\nMD5Sum:\n d538426e46a4d6fe7f30c8c3c503181b 111 main/binary-amd64/Packages\n", "no SHA256"},
        {"SHA256:\n 7a6c 111 main/binary-amd64/Packages\n", "malformed SHA256"},
        {"SHA256:\n 7a6c92beeacafc17b1ea9bdbced57b151d18e4b956cffa2c0bfae0067041792f x1 Packages\n", "malformed size"},
        {"SHA256:\n 7a6c92beeacafc17b1ea9bdbced57b151d18e4b956cffa2c0bfae0067041792f -1 Packages\n", "malformed size"},
        {"Valid-Until: tomorrow\nSHA256:\n", "Valid-Until"},
        {"Suite stable\nSHA256:\n", "malformed line"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(ReleaseFile::parse(text, &error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
    }
}

TEST(ReleaseFileTest, ReadsDatesAsReleaseFilesWriteThem) {
    const gint64 base = 1686387600;  // Sat, 10 Jun 2023 09:00:00 UTC
    // An offset is taken off to reach UTC: 10:30 at +0130 and 07:00 at -0200 are both 09:00. The
    // weekday may be missing, but the seconds may not.
    const std::vector<std::pair<std::string, std::optional<gint64>>> cases = {
        {"Sat, 10 Jun 2023 09:00:00 UTC", base},
        {"10 Jun 2023 09:00:00 GMT", base},
        {"Sat, 10 Jun 2023 10:30:00 +0130", base},
        {"Sat, 10 Jun 2023 07:00:00 -0200", base},
        {"Sat, 10 jun 2023 09:00:00 Z", base},
        {"Sat, 10 Foo 2023 09:00:00 UTC", std::nullopt},
        {"Sat, 32 Jun 2023 09:00:00 UTC", std::nullopt},
        {"Sat, 10 Jun 2023 09:00 UTC", std::nullopt},
        {"Sat, 10 Jun 2023 09:00:00 CEST", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ReleaseFile::parse_date(text), expected) << text;
}

}  // namespace
