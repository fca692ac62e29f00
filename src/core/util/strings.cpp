/*
 * Holds the text helpers that other code builds on: searching, splitting, joining and replacing,
 * printf-style filling, and number parsing that ignores the locale. The size texts and the
 * wildcard matcher at the end are built from them. Nothing here keeps state between calls.
 */
#include "core/util/strings.hpp"

#include <glib.h>

#include <cstdarg>
#include <cstdio>

#include "core/util/glib-holders.hpp"

namespace vexo {

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    // find() reports an empty separator at every position without moving on, so the loop below
    // would not end.
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    while (true) {
        size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            // The rest is added even when empty: "a,,b" gives "a", "" and "b", and an empty text
            // gives one empty piece.
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) result += separator;
        result += pieces[i];
    }
    return result;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string result;
    size_t start = 0;
    while (true) {
        size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        result.append(text.substr(start, found - start));
        result.append(to);
        // Continues behind the match, so inserted text is not searched again: replacing "aa" by
        // "b" in "aaa" gives "ba".
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    GCharPtr filled(g_strdup_vprintf(pattern, args));
    va_end(args);
    return filled ? std::string(filled.get()) : std::string();
}

long long parse_leading_integer(std::string_view text) {
    // A view need not end in a zero byte, which the C parser requires. It stops at the first
    // non-digit, so "12abc" gives 12.
    std::string copy(text);
    return g_ascii_strtoll(copy.c_str(), nullptr, 10);
}

std::string SizeConverter::convert(const std::optional<std::string>& size) {
    if (!size) return "0 Bytes";
    const std::string& text = *size;
    const size_t length = text.size();
    // The unit follows from the number of characters, not the value: up to three are bytes, up to
    // six KB, up to nine MB, more GB. So "999999" prints as "1000 KB".
    if (length <= 3) return trim(text + " bytes");
    const double value = g_ascii_strtod(text.c_str(), nullptr);
    double divisor = 1e9;
    const char* unit = "GB";
    if (length <= 6) {
        divisor = 1000.0;
        unit = "KB";
    } else if (length <= 9) {
        divisor = 1000000.0;
        unit = "MB";
    }
    // printf's rounding (halves to even) is the documented behaviour; "%.0f" does exactly that.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%0.00f %s", value / divisor, unit);
    return trim(buffer);
}

bool SimpleRegex::check(std::string_view simple_regex, std::string_view text) {
    if (simple_regex == "*") return true;
    const bool leading = simple_regex.starts_with('*');
    const bool trailing = simple_regex.ends_with('*');
    const std::string bare = replace_all(simple_regex, "*", "");
    // A star at both ends asks for the text anywhere, at the front alone for an ending, at the
    // back alone for a beginning. "lib*" accepts "libc6"; "lib*dev", with its star only inside,
    // matches nothing.
    if (leading && trailing) return contains(text, bare);
    if (leading) return text.ends_with(bare);
    if (trailing) return text.starts_with(bare);
    if (contains(simple_regex, "*")) return false;
    return text == simple_regex;
}

}  // namespace vexo
