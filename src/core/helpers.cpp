/*
 * Wraps GLib, GIO and C library calls for text, files and programs, turning owned C pointers and
 * GError results into standard strings, booleans and optionals. The classes build on the free
 * functions and on each other: directory copying filters names through SimpleRegex, which strips
 * its stars with replace_all, and Compressor finds gzip through Which, runs it with ProcessManager
 * and moves the result into place. Failures come back as return values, and some also print a line
 * to standard output. No state is kept between calls.
 */
#include "core/helpers.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdarg>
#include <cstdio>

#include "core/base-manager.hpp"
#include "core/glib-holders.hpp"
#include "core/process-manager.hpp"
#include "core/system-information.hpp"

namespace vexo {

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An empty text gives one empty piece, not an empty list; "a;;b" split at ";" gives "a", "" and
// "b".
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    // An empty separator would be found at start each time without moving it on, so the loop below
    // would never end.
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    while (true) {
        size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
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

// The search resumes after the match in the input and never looks at the output, so a replacement
// may hold the searched text: replacing "a" by "aa" turns "aba" into "aabaa".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string result;
    size_t start = 0;
    while (true) {
        size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        result.append(text.substr(start, found - start));
        result.append(to);
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    // GLib allocates as much as the filled text needs, so messages have no fixed length limit; the
    // holder frees the buffer after the copy.
    GCharPtr filled(g_strdup_vprintf(pattern, args));
    va_end(args);
    return filled ? std::string(filled.get()) : std::string();
}

long long parse_leading_integer(std::string_view text) {
    // The copy supplies the terminating null that g_ascii_strtoll needs and a view may lack. Text
    // after the digits is ignored, and a number out of range is clamped instead of wrapping.
    std::string copy(text);
    return g_ascii_strtoll(copy.c_str(), nullptr, 10);
}

bool file_exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }
bool is_directory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }
bool is_regular_file(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

// The size is passed explicitly, so contents may hold null bytes. error_message may be null and is
// written only on failure.
bool write_file_atomically(const std::string& path, std::string_view contents, std::string* error_message) {
    GError* raw_error = nullptr;
    if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                             &raw_error)) {
        GErrorPtr error(raw_error);
        if (error_message) *error_message = error ? error->message : "write failed";
        return false;
    }
    return true;
}

// The unit follows from the number of characters, not from the value, so the text should be a
// plain decimal byte count. "1500" has four characters, becomes 1.5 and prints "2 KB"; "2500"
// becomes 2.5 and also prints "2 KB"; "1234567" prints "1 MB".
std::string SizeConverter::convert(const std::optional<std::string>& size) {
    if (!size) return "0 Bytes";
    const std::string& text = *size;
    const size_t length = text.size();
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

// Reads target and replaces whatever file stands at destination. A missing target returns false
// without a message, while a GIO failure also prints one.
bool FileManager::copy(const std::string& target, const std::string& destination) {
    if (!file_exists(target)) return false;
    GObjectPtr<GFile> source(g_file_new_for_path(target.c_str()));
    GObjectPtr<GFile> dest(g_file_new_for_path(destination.c_str()));
    GError* raw_error = nullptr;
    if (!g_file_copy(source.get(), dest.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr,
                     &raw_error)) {
        GErrorPtr error(raw_error);
        std::printf("Error : %s\n", error ? error->message : "copy failed");
        return false;
    }
    return true;
}

// Not recursive: subdirectories are skipped. The filter is tested against the bare file name, and
// without a filter each regular file is copied. True means that the directory could be listed.
bool FileManager::copy_directory_files(const std::string& target, const std::string& destination,
                                       const std::optional<std::string>& simple_regex_string) {
    GError* raw_error = nullptr;
    GDir* dir = g_dir_open(target.c_str(), 0, &raw_error);
    if (!dir) {
        GErrorPtr error(raw_error);
        std::printf("Error : %s\n", error ? error->message : "cannot list directory");
        return false;
    }
    while (const gchar* name = g_dir_read_name(dir)) {
        const std::string source_path = build_path(target, name);
        if (!g_file_test(source_path.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
        if (simple_regex_string && !SimpleRegex::check(*simple_regex_string, name)) continue;
        copy(source_path, build_path(destination, name));
    }
    g_dir_close(dir);
    return true;
}

// Stars count at the ends: "*.deb" tests the suffix, "lib*" the prefix, "*ssl*" looks anywhere,
// and a pattern without a star must equal the text. Case matters.
bool SimpleRegex::check(std::string_view simple_regex, std::string_view text) {
    if (simple_regex == "*") return true;
    const bool leading = simple_regex.starts_with('*');
    const bool trailing = simple_regex.ends_with('*');
    const std::string bare = replace_all(simple_regex, "*", "");
    if (leading && trailing) return contains(text, bare);
    if (leading) return text.ends_with(bare);
    if (trailing) return text.starts_with(bare);
    // A star found only inside, as in "a*b", matches nothing, not even the identical text.
    if (contains(simple_regex, "*")) return false;
    return text == simple_regex;
}

bool Compressor::decompress(const std::string& source, const std::string& destination,
                            const std::shared_ptr<BaseManager>& base_mgr) {
    const auto gzip = Which::which("gzip", base_mgr);
    if (!gzip) return false;
    GCharPtr cwd(g_get_current_dir());
    const auto status = ProcessManager::run_get_status({*gzip, "-d", source}, cwd.get());
    if (!status) return false;
    if (*status != 0) {
        std::printf("External Error : GZIP : %d\n", *status);
        return false;
    }
    // gzip -d puts its output beside the source under the name without the suffix, so
    // "lists/Packages.gz" is now "lists/Packages" and still has to be moved if the caller wants
    // another path.
    const std::string unpacked = trim(replace_all(source, ".gz", ""));
    if (unpacked == destination) return true;
    GObjectPtr<GFile> from(g_file_new_for_path(unpacked.c_str()));
    GObjectPtr<GFile> to(g_file_new_for_path(destination.c_str()));
    GError* raw_error = nullptr;
    if (!g_file_move(from.get(), to.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &raw_error)) {
        GErrorPtr error(raw_error);
        std::printf("Error : %s\n", error ? error->message : "move failed");
        return false;
    }
    return true;
}

std::optional<std::string> MD5Sum::get_md5(const std::string& filepath) {
    FILE* file = std::fopen(filepath.c_str(), "rb");
    if (!file) return std::nullopt;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    std::vector<unsigned char> buffer(1 << 16);
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        g_checksum_update(checksum, buffer.data(), static_cast<gssize>(count));
    }
    // fread returns 0 both at the end and on an error, so only ferror tells them apart, and it
    // must be asked before the file is closed. A partly read file gives no digest.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    std::optional<std::string> digest;
    if (!failed) digest = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return digest;
}

// The search path comes first and the base manager's bin directory second, so an installed program
// wins over a local one. base_mgr may be null, which skips the second step.
std::optional<std::string> Which::which(const std::string& app_name, const std::shared_ptr<BaseManager>& base_mgr) {
    std::string name = app_name;
    if (SystemInformation::get_operating_system_type() == OperatingSystemType::WINDOWS) name += ".exe";
    if (auto found = take_string(g_find_program_in_path(name.c_str()))) return found;
    if (base_mgr) {
        const std::string local = build_path(base_mgr->get_bin_directory(), name);
        if (file_exists(local)) return local;
    }
    return std::nullopt;
}

}  // namespace vexo
