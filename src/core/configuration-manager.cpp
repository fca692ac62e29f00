#include "core/configuration-manager.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/util/glib-holders.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ConfigurationFile::ConfigurationFile(std::string config_name, std::string config_directory)
    : _config_name(std::move(config_name)), _config_dir(std::move(config_directory)) {}

std::string ConfigurationFile::get_path() const { return build_path(_config_dir, _config_name); }

bool ConfigurationFile::open_configuration() {
    const std::string path = get_path();
    if (!is_regular_file(path) && !file_exists(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("Error : %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    Map entries;
    std::vector<std::string> headers;
    std::string line;
    while (std::getline(in, line)) {
        std::string trimmed = trim(line);
        if (trimmed.starts_with('#')) {
            headers.push_back(std::move(trimmed));
            continue;
        }
        // Only the first colon separates, so values may hold more: "start : 12:30" gives the key
        // "start" and the value "12:30". Lines without a colon are dropped, and of two equal keys
        // the later one wins.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        entries[trim(std::string_view(line).substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
    }
    // Parsing filled locals without the lock; exchanging both members under it means a reader sees
    // the old contents or the new, but no mix.
    std::lock_guard lock(mutex_);
    if (in.bad()) {
        // Keep what was read before the failure, as a partial read is still the best knowledge.
        std::printf("Error : %s: read error\n", path.c_str());
        _headers = std::move(headers);
        _config_map = std::move(entries);
        return false;
    }
    _headers = std::move(headers);
    _config_map = std::move(entries);
    _is_open = true;
    return true;
}

bool ConfigurationFile::create_configuration(const std::vector<std::string>& headers, Map config_map) {
    {
        // The inner scope releases the mutex before save_configuration() locks it again;
        // std::mutex is not recursive, so holding on would deadlock.
        std::lock_guard lock(mutex_);
        _headers = headers;
        _config_map = std::move(config_map);
    }
    return save_configuration();
}

std::optional<std::string> ConfigurationFile::get_value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // create_configuration() does not set _is_open, so on a new object its values cannot be read
    // here until open_configuration() has succeeded.
    if (!_is_open || _config_map.empty()) return std::nullopt;
    auto found = _config_map.find(key);
    if (found == _config_map.end()) return std::nullopt;
    return found->second;
}

bool ConfigurationFile::set_value(const std::string& key, const std::string& val) {
    std::lock_guard lock(mutex_);
    if (_is_open) _config_map[key] = val;
    return true;
}

bool ConfigurationFile::save_configuration() {
    std::string contents;
    {
        std::lock_guard lock(mutex_);
        for (const auto& header : _headers) {
            contents += header;
            contents += '\n';
        }
        // The map has no order, so entries may be written in a different sequence from the one
        // they were read in. Headers, wherever they stood, end up on top.
        for (const auto& [key, value] : _config_map) {
            contents += key;
            contents += " : ";
            contents += value;
            contents += '\n';
        }
    }
    // Written through a temporary file and a rename: an interrupted save never
    // leaves a half-written configuration behind.
    std::string error;
    if (!write_file_atomically(get_path(), contents, &error)) {
        std::printf("Error : %s", error.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

bool ConfigurationFile::get_is_open() const {
    std::lock_guard lock(mutex_);
    return _is_open;
}

ConfigurationFile::Map ConfigurationFile::get_configuration_map() const {
    std::lock_guard lock(mutex_);
    return _config_map;
}

std::vector<std::string> ConfigurationFile::get_headers() const {
    std::lock_guard lock(mutex_);
    return _headers;
}

}  // namespace vexo
