#include "core/projects/configuration-check.hpp"

#include <algorithm>
#include <charconv>

#include "core/util/strings.hpp"

namespace vexo {

namespace {

struct NumberRange {
    long long lowest;
    long long highest;
};

// Entries the program reads as numbers. A port must name one; more files at
// once than this would only open more connections than a mirror allows.
std::optional<NumberRange> range_of(const std::string& key) {
    if (ends_with(key, "-port")) return NumberRange{1, 65535};
    if (key == "parallel-downloads") return NumberRange{1, 64};
    if (key == "download-stall-timeout") return NumberRange{1, 1000000};
    return std::nullopt;
}

std::vector<std::string> listed(const std::string& value) {
    std::vector<std::string> names;
    for (const auto& piece : split(value, ",")) {
        std::string name = trim(piece);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::string value_in(const ConfigurationFile::Map& entries, const std::string& key) {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
}

// The default must be one of the listed programs; the entry named is the one
// the change touched (the default, else the list).
std::optional<ConfigurationRefusal> default_problem(const ConfigurationFile::Map& after,
                                                    const std::vector<std::pair<std::string, std::string>>& changes,
                                                    const std::string& default_key, const std::string& list_key,
                                                    const std::string& what) {
    const std::string chosen = value_in(after, default_key);
    const auto names = listed(value_in(after, list_key));
    if (std::find(names.begin(), names.end(), chosen) != names.end()) return std::nullopt;
    const bool default_changed =
        std::any_of(changes.begin(), changes.end(), [&](const auto& change) { return change.first == default_key; });
    const bool list_changed =
        std::any_of(changes.begin(), changes.end(), [&](const auto& change) { return change.first == list_key; });
    if (!default_changed && !list_changed) return std::nullopt;  // as it was: not this save's doing
    const std::string list_text = join(names, ", ");
    if (default_changed)
        return ConfigurationRefusal{default_key, "'" + chosen + "' is not one of the " + what + " (" + list_text + ")"};
    return ConfigurationRefusal{list_key,
                                "The " + what + " (" + list_text + ") do not include the default '" + chosen + "'"};
}

}  // namespace

std::optional<std::string> configuration_value_problem(const std::string& key, const std::string& value) {
    // A line break would end the "key : value" line early and let the rest be
    // read back as further entries; a NUL would cut the value short.
    if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return "The value must be one line";
    const auto range = range_of(key);
    if (!range) return std::nullopt;
    long long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error == std::errc() && end == value.data() + value.size() && number >= range->lowest &&
        number <= range->highest)
        return std::nullopt;
    return "The value must be a whole number from " + std::to_string(range->lowest) + " to " +
           std::to_string(range->highest);
}

std::optional<ConfigurationRefusal> configuration_change_problem(
    const ConfigurationFile::Map& entries, const std::vector<std::pair<std::string, std::string>>& changes) {
    ConfigurationFile::Map after = entries;
    for (const auto& [key, value] : changes) {
        if (auto problem = configuration_value_problem(key, value)) return ConfigurationRefusal{key, *problem};
        after[key] = value;
    }
    if (auto problem = default_problem(after, changes, "default-downloader", "downloaders", "downloaders"))
        return problem;
    return default_problem(after, changes, "default-installer", "installers", "installers");
}

}  // namespace vexo
