// String utilities shared across the system: white-space trimming, splitting
// and joining, printf-style formatting, locale-independent number parsing,
// size texts and the one-star wildcard matcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

inline bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view text);
// The same without a copy, for hot paths.
inline std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}
inline std::string_view trim_end_view(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);
// Splits at every occurrence of the separator; empty pieces are kept.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
/// Fills a printf-style template (messages and answer templates).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Leading decimal integer of a text, 0 when there is none (locale-independent).
long long parse_leading_integer(std::string_view text);

class SizeConverter {
public:
    static std::string convert(const std::optional<std::string>& size);
};

class SimpleRegex {
public:
    static bool check(std::string_view simple_regex, std::string_view text);
};

}  // namespace vexo
