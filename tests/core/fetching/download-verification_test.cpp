/*
 * Checks how a package record becomes an ExpectedFile and how check_downloaded_file holds a file
 * on disk against it. The first test reads sizes and digests out of a vexo::Package. The second
 * writes one small file and runs a table of expectations over it, where an empty result means a
 * match and a text gives the reason for a mismatch. Size is compared before any digest, so a row
 * with both wrong reports the size.
 */
#include "core/fetching/download-verification.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/deb/package.hpp"
#include "support/temp-dir.hpp"

namespace {

std::string digest_of(GChecksumType type, const std::string& content) {
    gchar* digest = g_compute_checksum_for_string(type, content.data(), static_cast<gssize>(content.size()));
    std::string text(digest);
    g_free(digest);
    return text;
}

}  // namespace

TEST(DownloadVerification, ExpectedFileComesFromTheRecord) {
    vexo::Package record;
    record.set_value("Package", "a");
    record.set_value("Size", "1234");
    // The blanks and capitals are there to be normalised: " ABCDEF " must come out as "abcdef", or
    // a right digest written differently would count as a mismatch.
    record.set_value("SHA256", " ABCDEF ");
    record.set_value("MD5sum", "0123");
    const auto expected = vexo::expected_file_of(record);
    EXPECT_EQ(expected.size, 1234);
    EXPECT_EQ(expected.sha256, "abcdef");
    EXPECT_EQ(expected.md5, "0123");

    // A size that is not wholly a number is no size at all: "12kB" must not be read as 12.
    vexo::Package bad_size;
    bad_size.set_value("Size", "12kB");
    EXPECT_FALSE(vexo::expected_file_of(bad_size).size);
}

std::string upper(std::string text) {
    for (auto& c : text) c = g_ascii_toupper(c);
    return text;
}

// SHA256 decides where the record names it; MD5 only where it names nothing else.
TEST(DownloadVerification, SizeThenTheBestDigestTheRecordNames) {
    vexo::test::TempDir dir;
    // These are 22 bytes, hence "expected 23 bytes, received 22" in the row that asks for size +
    // 1.
    const std::string content = "the bytes of a package";
    const std::string path = dir / "a.deb";
    vexo::test::write_file(path, content);
    const std::string sha256 = digest_of(G_CHECKSUM_SHA256, content);
    const std::string md5 = digest_of(G_CHECKSUM_MD5, content);
    const long long size = static_cast<long long>(content.size());
    struct Case {
        const char* what;
        vexo::ExpectedFile expected;
        std::string reason;  // empty: the file matches
        // The digest of the file as a downloader wrote it, which stands for reading it back.
        std::optional<std::string> known_sha256 = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"nothing known", {}, ""},
        {"size and SHA256", {size, sha256, ""}, ""},
        {"MD5 only", {size, "", md5}, ""},
        {"a wrong MD5 beside a right SHA256", {size, sha256, std::string(32, '0')}, ""},
        {"wrong size", {size + 1, sha256, md5}, "Size mismatch: expected 23 bytes, received 22"},
        {"wrong SHA256", {size, std::string(64, '0'), md5}, "SHA256 mismatch: expected 000"},
        {"wrong MD5 only", {std::nullopt, "", std::string(32, 'f')}, "MD5 mismatch: expected fff"},
        {"known SHA256", {size, sha256, ""}, "", sha256},
        {"known SHA256 in capitals", {size, sha256, ""}, "", upper(sha256)},
        {"known SHA256 of other bytes",
         {size, sha256, ""},
         "SHA256 mismatch: expected " + sha256,
         std::string(64, '1')},
        {"known SHA256, wrong size", {size - 1, sha256, ""}, "Size mismatch", sha256},
        // Without a SHA256 in the record the MD5 is read from the file.
        {"known SHA256, MD5 only", {size, "", std::string(32, 'f')}, "MD5 mismatch", sha256},
    };
    for (const auto& c : cases) {
        const auto reason = vexo::check_downloaded_file(path, c.expected, c.known_sha256);
        if (c.reason.empty()) {
            EXPECT_FALSE(reason) << c.what << ": " << reason.value_or("");
        } else {
            ASSERT_TRUE(reason) << c.what;
            // rfind with position 0 matches only at the very start, so a row need give just the
            // beginning of the message.
            EXPECT_EQ(reason->rfind(c.reason, 0), 0u) << c.what << ": " << *reason;
        }
    }
    // A missing file is a reason of its own, not a size mismatch against 0 bytes.
    const auto missing = vexo::check_downloaded_file(dir / "gone.deb", {size, sha256, ""});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("The downloaded file is missing", 0), 0u);
}
