// The rules a change of the main configuration must follow before it is
// stored: every value one line, numbers in their ranges, the default
// downloader and installer among the programs listed for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/projects/configuration-manager.hpp"

namespace vexo {

/// A change of the configuration that is refused: the entry's key and why.
struct ConfigurationRefusal {
    std::string key;
    std::string reason;
};

/// Why `value` cannot be stored under `key` on its own; absent when it can.
std::optional<std::string> configuration_value_problem(const std::string& key, const std::string& value);

/// The first change (in the order given) that is refused, checked each on its
/// own and then against the entries as they would be once all are stored.
std::optional<ConfigurationRefusal> configuration_change_problem(
    const ConfigurationFile::Map& entries, const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace vexo
