// ConfigurationFile: reader and writer of the small "key : value" text files
// (the data directory's three configuration files and each project's
// information file).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/mutex.hpp"
#include "core/util/result.hpp"

namespace vexo {

class ConfigurationFile {
public:
    using Map = std::unordered_map<std::string, std::string>;

    ConfigurationFile(std::string config_name, std::string config_directory);

    /// Reads the file; a missing file fails with NOT_FOUND, an unreadable one
    /// with the reason (keeping what was read before a read error).
    Result open_configuration();
    Result create_configuration(const std::vector<std::string>& headers, Map config_map);
    std::optional<std::string> get_value(const std::string& key) const;
    bool set_value(const std::string& key, const std::string& val);
    Result save_configuration();
    /// Writes the entries with `changes` applied and takes them in only once
    /// the file is written whole: on a failure (a full disk, say) the entries
    /// in force stay as they were, and the reason is given.
    Result save_changes(const Map& changes);
    bool get_is_open() const;
    /// A copy of the entries, taken under the lock so a reader on another
    /// thread never sees a map being changed.
    Map get_configuration_map() const;
    std::vector<std::string> get_headers() const;
    std::string get_path() const;

private:
    std::string config_name_;
    std::string config_dir_;
    bool is_open_ GUARDED_BY(mutex_) = false;
    Map config_map_ GUARDED_BY(mutex_);
    std::vector<std::string> headers_ GUARDED_BY(mutex_);
    mutable Mutex mutex_;
};

}  // namespace vexo
