/*
 * Turns the text of a Release file into a lookup table of expected hashes and sizes, and measures
 * files on disk into the same form so that the two can be compared. The parser walks the text line
 * by line, collecting fields and, under the SHA256 field, index entries; the two dates are
 * converted only after that walk, from the stored fields. Field names are lower-cased both when
 * stored and when looked up, which makes the lookup case-blind. Failure is an absent value, and
 * parse and file_entry add a reason when the caller passes somewhere to put it.
 */
#include "core/deb/release.hpp"

#include <glib/gstdio.h>

#include <cerrno>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = g_ascii_tolower(c);
    return result;
}

// A SHA256 digest is 32 bytes, hence 64 hexadecimal digits; both letter cases pass.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!g_ascii_isxdigit(c)) return false;
    }
    return true;
}

// The words are views into `line`, so its text must outlive them. Runs of spaces yield no empty
// words.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && is_ascii_space(line[position])) ++position;
        const size_t start = position;
        while (position < line.size() && !is_ascii_space(line[position])) ++position;
        if (position > start) words.push_back(line.substr(start, position - start));
    }
    return words;
}

// Four digits at most keep the result at 9999 or below, so it cannot overflow. Signs and spaces
// are refused, and `value` is written only on success.
bool parse_number(std::string_view text, int& value, int low, int high) {
    if (text.empty() || text.size() > 4) return false;
    int result = 0;
    for (const char c : text) {
        if (!g_ascii_isdigit(c)) return false;
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) return false;
    value = result;
    return true;
}

}  // namespace

std::optional<gint64> ReleaseFile::parse_date(std::string_view text) {
    auto words = words_of(text);
    // The day name is optional and followed by a comma.
    if (!words.empty() && words.front().ends_with(',')) words.erase(words.begin());
    // What remains must be day, month, year, clock and zone.
    if (words.size() != 5) return std::nullopt;
    static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!parse_number(words[0], day, 1, 31) || !parse_number(words[2], year, 1970, 9999)) return std::nullopt;
    const std::string month_name = lower(words[1]);
    // The whole word has to match: "Dec" gives 12, while "December" matches nothing and leaves 0.
    for (int i = 0; i < 12; ++i) {
        if (month_name == months[i]) month = i + 1;
    }
    if (month == 0) return std::nullopt;
    const auto clock = split(words[3], ":");
    if (clock.size() != 3 || !parse_number(clock[0], hour, 0, 23) || !parse_number(clock[1], minute, 0, 59) ||
        !parse_number(clock[2], second, 0, 60))
        return std::nullopt;
    const std::string zone = lower(words[4]);
    int offset_minutes = 0;
    if (zone == "utc" || zone == "gmt" || zone == "z" || zone == "ut") {
        offset_minutes = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int hours = 0, minutes = 0;
        if (!parse_number(zone.substr(1, 2), hours, 0, 23) || !parse_number(zone.substr(3, 2), minutes, 0, 59))
            return std::nullopt;
        // "+0530" gives 330 and "-0800" gives -480.
        offset_minutes = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
    } else {
        // An unknown zone is refused instead of being read as UTC, which could shift the moment by
        // hours.
        return std::nullopt;
    }
    const GDateTimePtr moment(g_date_time_new_utc(year, month, day, hour, minute, second));
    // The day was only checked against 31, so a date such as 31 Feb is caught here.
    if (!moment) return std::nullopt;
    const gint64 seconds = g_date_time_to_unix(moment.get());
    // A zone ahead of UTC reaches the same clock time earlier, so its offset is subtracted: 10:00
    // at "+0200" is 36000 - 7200 = 28800 seconds into the day, or 08:00 UTC.
    return seconds - static_cast<gint64>(offset_minutes) * 60;
}

std::optional<ReleaseFile> ReleaseFile::parse(std::string_view text, std::string* error_message) {
    auto fail = [error_message](const std::string& reason) -> std::optional<ReleaseFile> {
        if (error_message) *error_message = reason;
        return std::nullopt;
    };
    ReleaseFile release;
    std::string current;  // lower-case name of the field the continuation lines belong to
    bool has_sha256 = false;
    for (const auto& raw_line : split(text, "\n")) {
        // Only the end is trimmed, because leading space is what marks a continuation line below.
        const std::string_view line = trim_end_view(raw_line);
        if (line.empty()) {
            // The Release text is one stanza; a blank line ends it.
            if (!release.fields_.empty() || has_sha256) break;
            continue;
        }
        if (is_ascii_space(line.front())) {
            // Continuation lines of other fields are dropped, so a stored field holds just the
            // text beside its name.
            if (current != "sha256") continue;
            const auto words = words_of(line);
            if (words.size() != 3 || !is_hex_digest(words[0])) return fail("malformed SHA256 line in Release");
            gchar* end = nullptr;
            // g_ascii_strtoull needs a terminated string, which a view into the line is not.
            const std::string size_text(words[1]);
            // Cleared first because the conversion sets errno on overflow but does not reset it on
            // success.
            errno = 0;
            const guint64 size = g_ascii_strtoull(size_text.c_str(), &end, 10);
            // The first-digit test refuses "-5", which the conversion would accept and wrap to a
            // huge number; the `*end` test refuses trailing text as in "12kb".
            if (errno != 0 || !end || *end != '\0' || size_text.empty() || !g_ascii_isdigit(size_text[0]))
                return fail("malformed size in Release");
            // A path listed twice keeps its last entry.
            release.entries_[std::string(words[2])] = ReleaseEntry{lower(words[0]), size};
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("malformed line in Release");
        current = lower(trim_view(line.substr(0, colon)));
        if (current == "sha256") has_sha256 = true;
        // Unlike the assignment for entries, emplace keeps the first value when a field is
        // repeated.
        release.fields_.emplace(current, trim(line.substr(colon + 1)));
    }
    if (!has_sha256) return fail("Release lists no SHA256 hashes");
    if (const auto valid_until = release.field("Valid-Until")) {
        release.valid_until_ = parse_date(*valid_until);
        // Ignoring an unreadable value would leave valid_until_ absent, and is_expired would then
        // report false forever.
        if (!release.valid_until_) return fail("Release has an unreadable Valid-Until: " + *valid_until);
    }
    // An unreadable Date merely stays absent, since no check here depends on it.
    if (const auto date = release.field("Date")) release.date_ = parse_date(*date);
    return release;
}

std::optional<std::string> ReleaseFile::field(std::string_view name) const {
    const auto found = fields_.find(lower(name));
    if (found == fields_.end()) return std::nullopt;
    return found->second;
}

// Paths match exactly, including case. The pointer refers into this object's map, so it must not
// outlive the ReleaseFile.
const ReleaseEntry* ReleaseFile::find(std::string_view path) const {
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

std::optional<ReleaseEntry> file_entry(const std::string& path, std::string* error_message) {
    GStatBuf info;
    if (g_stat(path.c_str(), &info) != 0) {
        if (error_message) *error_message = path + ": " + g_strerror(errno);
        return std::nullopt;
    }
    auto digest = file_digest(path, DigestType::SHA256);
    if (!digest) {
        if (error_message) *error_message = path + ": read error";
        return std::nullopt;
    }
    return ReleaseEntry{std::move(*digest), static_cast<unsigned long long>(info.st_size)};
}

}  // namespace vexo
