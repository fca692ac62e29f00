/*
 * Parses a text file of "key : value" lines into a map, keeps it in memory and writes it back
 * whole. Until open_configuration has succeeded once, get_value finds nothing and set_value
 * changes nothing. set_value touches memory only, so save_configuration must follow to store the
 * value, while save_changes does both in one step. The entries, header lines and open flag share
 * one mutex; the path is fixed at construction and needs none.
 */
#include "core/projects/configuration-manager.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ConfigurationFile::ConfigurationFile(std::string config_name, std::string config_directory)
    : config_name_(std::move(config_name)), config_dir_(std::move(config_directory)) {}

std::string ConfigurationFile::get_path() const {
    return build_path(config_dir_, config_name_);
}

Result ConfigurationFile::open_configuration() {
    const std::string path = get_path();
    if (!is_regular_file(path) && !file_exists(path))
        return Result::fail(FailureCode::NOT_FOUND, path + " does not exist");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Result::fail(FailureCode::IO_ERROR, "cannot read " + path + ": " + std::strerror(errno));
    // Parsed into locals without the lock, so readers of the current entries do not wait for the
    // disk.
    Map entries;
    std::vector<std::string> headers;
    std::string line;
    // Lines starting with "#" are collected wherever they stand, and a save puts them all at the
    // top. Blank lines and lines without a colon are not kept.
    while (std::getline(in, line)) {
        std::string trimmed = trim(line);
        if (trimmed.starts_with('#')) {
            headers.push_back(std::move(trimmed));
            continue;
        }
        // The first colon separates, later ones belong to the value: "Date Created : 01/02/24
        // 10:30:00" gives "01/02/24 10:30:00". A key that occurs twice keeps its last value.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        entries[trim(std::string_view(line).substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
    }
    std::lock_guard lock(mutex_);
    // The end of the file also stops getline, but only a real read error sets bad(). This path
    // leaves is_open_ as it was.
    if (in.bad()) {
        // Keep what was read before the failure, as a partial read is still the best knowledge.
        headers_ = std::move(headers);
        config_map_ = std::move(entries);
        return Result::fail(FailureCode::IO_ERROR, "cannot read " + path + ": read error");
    }
    headers_ = std::move(headers);
    config_map_ = std::move(entries);
    is_open_ = true;
    return {};
}

Result ConfigurationFile::create_configuration(const std::vector<std::string>& headers, Map config_map) {
    {
        // The lock ends with this block because save_configuration takes the same mutex.
        std::lock_guard lock(mutex_);
        headers_ = headers;
        config_map_ = std::move(config_map);
    }
    return save_configuration();
}

std::optional<std::string> ConfigurationFile::get_value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (!is_open_ || config_map_.empty()) return std::nullopt;
    auto found = config_map_.find(key);
    if (found == config_map_.end()) return std::nullopt;
    return found->second;
}

bool ConfigurationFile::set_value(const std::string& key, const std::string& val) {
    std::lock_guard lock(mutex_);
    if (is_open_) config_map_[key] = val;
    return true;
}

namespace {

std::string file_text(const std::vector<std::string>& headers, const ConfigurationFile::Map& entries) {
    std::string contents;
    for (const auto& header : headers) {
        contents += header;
        contents += '\n';
    }
    // The map is unordered, so the entries come out in no fixed order.
    for (const auto& [key, value] : entries) {
        contents += key;
        contents += " : ";
        contents += value;
        contents += '\n';
    }
    return contents;
}

}  // namespace

Result ConfigurationFile::save_configuration() {
    std::string contents;
    {
        std::lock_guard lock(mutex_);
        contents = file_text(headers_, config_map_);
    }
    // Written through a temporary file and a rename: an interrupted save never
    // leaves a half-written configuration behind.
    return write_file_atomically(get_path(), contents);
}

Result ConfigurationFile::save_changes(const Map& changes) {
    // One lock around the write and the swap: two saves cannot interleave, and
    // a reader sees the entries before or after, never a file it was not given.
    std::lock_guard lock(mutex_);
    // Changes add or overwrite keys and never remove one.
    Map changed = config_map_;
    for (const auto& [key, value] : changes) changed[key] = value;
    auto written = write_file_atomically(get_path(), file_text(headers_, changed));
    if (written) config_map_ = std::move(changed);
    return written;
}

bool ConfigurationFile::get_is_open() const {
    std::lock_guard lock(mutex_);
    return is_open_;
}

ConfigurationFile::Map ConfigurationFile::get_configuration_map() const {
    std::lock_guard lock(mutex_);
    return config_map_;
}

std::vector<std::string> ConfigurationFile::get_headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}

}  // namespace vexo
