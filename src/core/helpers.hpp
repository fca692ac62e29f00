// Small stateless helpers shared across the system: size texts, file copies,
// the one-star wildcard matcher, gzip unpacking, MD5 digests, executable
// lookup, and string utilities.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class BaseManager;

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
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Writes a whole file through a temporary sibling and a rename, so a reader
// never sees half of it.
bool write_file_atomically(const std::string& path, std::string_view contents,
                           std::string* error_message = nullptr);

class SizeConverter {
public:
    static std::string convert(const std::optional<std::string>& size);
};

class FileManager {
public:
    static bool copy(const std::string& target, const std::string& destination);
    static bool copy_directory_files(const std::string& target, const std::string& destination,
                                     const std::optional<std::string>& simple_regex_string);
};

class SimpleRegex {
public:
    static bool check(std::string_view simple_regex, std::string_view text);
};

class Compressor {
public:
    static bool decompress(const std::string& source, const std::string& destination,
                           const std::shared_ptr<BaseManager>& base_mgr);
};

class MD5Sum {
public:
    static std::optional<std::string> get_md5(const std::string& filepath);
};

class Which {
public:
    static std::optional<std::string> which(const std::string& app_name,
                                            const std::shared_ptr<BaseManager>& base_mgr);
};

}  // namespace vexo
