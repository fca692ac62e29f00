/*
 * Turns a package's record into the size and digests its file must have, then checks a fetched
 * file against them. The record's text is normalised first, so the check can compare digests as
 * plain strings. The cheap size test comes before the digest, and the first mismatch ends the
 * check.
 */
#include "core/fetching/download-verification.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include "core/deb/package.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Accepts digits only: "2048" gives 2048, while "2 kB", "-1" or an empty text gives no size, which
// skips the size test.
std::optional<long long> byte_count(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return g_ascii_strtoll(text->c_str(), nullptr, 10);
}

std::string lower(std::string text) {
    for (auto& c : text) c = g_ascii_tolower(c);
    return text;
}

}  // namespace

ExpectedFile expected_file_of(const Package& package) {
    ExpectedFile expected;
    expected.size = byte_count(package.get_size());
    expected.sha256 = lower(trim(package.get_sha256().value_or("")));
    expected.md5 = lower(trim(package.get_md5sum().value_or("")));
    return expected;
}

// Returns nothing when the file passes, otherwise the message saying why it failed.
std::optional<std::string> check_downloaded_file(const std::string& path, const ExpectedFile& expected,
                                                 const std::optional<std::string>& known_sha256) {
    GStatBuf info;
    if (g_stat(path.c_str(), &info) != 0) return "The downloaded file is missing: " + path;
    const auto size = static_cast<long long>(info.st_size);
    if (expected.size && *expected.size != size) {
        return format("Size mismatch: expected %lld bytes, received %lld", *expected.size, size);
    }
    // SHA256 where the record has it; MD5 only where it has nothing better.
    const bool use_sha256 = !expected.sha256.empty();
    const std::string& wanted = use_sha256 ? expected.sha256 : expected.md5;
    if (wanted.empty()) return std::nullopt;
    // A SHA256 already known spares reading the file again; it cannot stand in when the record has
    // only an MD5.
    const auto digest = use_sha256 && known_sha256
                            ? std::optional<std::string>(lower(*known_sha256))
                            : file_digest(path, use_sha256 ? DigestType::SHA256 : DigestType::MD5);
    if (!digest) return "The downloaded file cannot be read: " + path;
    if (*digest != wanted) {
        return format("%s mismatch: expected %s, received %s", use_sha256 ? "SHA256" : "MD5", wanted.c_str(),
                      digest->c_str());
    }
    return std::nullopt;
}

}  // namespace vexo
