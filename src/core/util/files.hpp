// File utilities: existence tests, directory listings, atomic writes, copies,
// gzip unpacking, file digests and executable lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace vexo {

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
/// Names of a directory's entries (without "." and ".."), in the file system's
/// order; absent when it cannot be listed, with the reason in `error_message`.
std::optional<std::vector<std::string>> list_directory(const std::string& path, std::string* error_message = nullptr);

enum class DigestType { MD5, SHA256 };
/// The digest of a file's whole content as lowercase hexadecimal digits;
/// absent when the file cannot be opened or read.
std::optional<std::string> file_digest(const std::string& path, DigestType type);

/// A whole file's bytes; absent when it cannot be read, with the reason in `error_message`.
std::optional<std::string> read_file_contents(const std::string& path, std::string* error_message = nullptr);
/// At most the last `max_bytes` of a file, with the file's whole size in
/// `whole_size`; absent when it cannot be read, with the reason in `error_message`.
std::optional<std::string> read_file_tail(const std::string& path, std::size_t max_bytes, std::uint64_t* whole_size,
                                          std::string* error_message = nullptr);

// Writes a whole file through a temporary sibling and a rename, so a reader
// never sees half of it; a failure names the file and the system's reason.
Result write_file_atomically(const std::string& path, std::string_view contents);
/// Removes a directory with everything in it (links are removed, never
/// followed); succeeds when nothing is left.
Result remove_tree(const std::string& path);
/// Adds the execute permission wherever the file has read permission (as
/// `chmod +x` does under the usual umask).
Result make_executable(const std::string& path);

class FileManager {
public:
    /// Copies a file through a temporary sibling and a rename: the destination
    /// is either the previous file or the whole copy. A missing `target` fails
    /// with NOT_FOUND, so callers that copy optional files can tell it apart.
    static Result copy(const std::string& target, const std::string& destination);
    /// Copies the directory's regular files whose names match; fails with the
    /// first failure's reason when a file could not be copied (the others are).
    static Result copy_directory_files(const std::string& target, const std::string& destination,
                                       const std::optional<std::string>& simple_regex_string);
};

class Compressor {
public:
    /// Unpacks a gzip file in place with gzip, then moves the text to `destination`.
    static Result decompress(const std::string& source, const std::string& destination,
                             const std::string& bin_directory);
};

class Which {
public:
    // The program on PATH, else the one in bin_directory (the data directory's own tools) when given.
    static std::optional<std::string> which(const std::string& name, const std::string& bin_directory = "");
};

}  // namespace vexo
