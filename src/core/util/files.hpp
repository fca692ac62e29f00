// File utilities: existence tests, atomic writes, copies, gzip unpacking,
// MD5 digests and executable lookup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

class BaseManager;

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Writes a whole file through a temporary sibling and a rename, so a reader
// never sees half of it.
bool write_file_atomically(const std::string& path, std::string_view contents, std::string* error_message = nullptr);

class FileManager {
public:
    static bool copy(const std::string& target, const std::string& destination);
    static bool copy_directory_files(const std::string& target, const std::string& destination,
                                     const std::optional<std::string>& simple_regex_string);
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
    static std::optional<std::string> which(const std::string& app_name, const std::shared_ptr<BaseManager>& base_mgr);
};

}  // namespace vexo
