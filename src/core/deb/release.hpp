// ReleaseFile: the index of one suite of an APT archive, as "Release" holds
// it (or the signed text of "InRelease"): its dates and the size and SHA256
// of every index file below the suite, which the package lists are checked
// against before they are unpacked.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

struct ReleaseEntry {
    std::string sha256;  ///< lower-case hexadecimal
    unsigned long long size = 0;
};

class ReleaseFile {
public:
    /// Reads a Release text; absent (with the reason) when it has no SHA256
    /// list, a malformed SHA256 line or a Valid-Until that is not a date.
    static std::optional<ReleaseFile> parse(std::string_view text, std::string* error_message);

    /// The value of a single-line field (names compare without case).
    std::optional<std::string> field(std::string_view name) const;
    /// The entry of a path below the suite ("main/binary-amd64/Packages.gz").
    const ReleaseEntry* find(std::string_view path) const;
    /// Valid-Until in seconds since the epoch; absent when the file has none.
    std::optional<gint64> get_valid_until() const { return valid_until_; }
    /// Date in seconds since the epoch; absent when the file has none or it is not a date.
    std::optional<gint64> get_date() const { return date_; }
    /// True when Valid-Until lies before `now` (seconds since the epoch).
    bool is_expired(gint64 now) const { return valid_until_ && *valid_until_ < now; }
    const std::map<std::string, ReleaseEntry, std::less<>>& get_entries() const { return entries_; }

    /// A date as Release files write it ("Sat, 26 Dec 2026 10:00:00 UTC",
    /// also with "+0000" or "GMT"), in seconds since the epoch.
    static std::optional<gint64> parse_date(std::string_view text);

private:
    std::map<std::string, std::string, std::less<>> fields_;  // lower-case names
    std::map<std::string, ReleaseEntry, std::less<>> entries_;
    std::optional<gint64> valid_until_;
    std::optional<gint64> date_;
};

/// Size and SHA256 of a file, to compare with an entry; absent (with the
/// reason) when it cannot be read.
std::optional<ReleaseEntry> file_entry(const std::string& path, std::string* error_message);

}  // namespace vexo
