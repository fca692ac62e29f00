#include "server/server-command-configuration.hpp"

#include <charconv>
#include <vector>

#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;
using command::format;

namespace {

std::string saved_result(bool success, const std::string& message) {
    return format(" { \"success\" : %s, \"message\" : \"%s\" } ", bool_word(success), json_escape(message).c_str());
}

// A line break would end the "key : value" line early and let the rest be
// read back as further entries; a NUL would cut the value short.
bool is_single_line(const std::string& value) {
    for (const char c : value) {
        if (c == '\n' || c == '\r' || c == '\0') return false;
    }
    return true;
}

}  // namespace

ServerCommandConfiguration::ServerCommandConfiguration() {
    register_commands(
        this,
        {
            {"/cmd/configuration/get-configuration-entries", &ServerCommandConfiguration::get_configuration_entries},
            {"/cmd/configuration/save-configuration-entries", &ServerCommandConfiguration::save_configuration_entries},
            {"/cmd/configuration/reset-configuration-entries",
             &ServerCommandConfiguration::reset_configuration_entries},
            {"/cmd/configuration/open-sources-list-file", &ServerCommandConfiguration::open_sources_list_file},
        });
}

// Entries the program reads as numbers: a port must name one, a count or a time must be
// positive; anything else would only fail later, when the server or a download starts.
bool is_valid_number_entry(const std::string& key, const std::string& value) {
    long long lowest = 0, highest = 0;
    if (ends_with(key, "-port")) {
        lowest = 1;
        highest = 65535;
    } else if (key == "parallel-downloads" || key == "download-stall-timeout") {
        lowest = 1;
        highest = 1000000;
    } else {
        return true;
    }
    long long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    return error == std::errc() && end == value.data() + value.size() && number >= lowest && number <= highest;
}

void ServerCommandConfiguration::get_configuration_entries(Request& req, Response& res) {
    std::vector<std::string> entries;
    if (auto configuration = req.server_system->get_vexo()->get_base_manager()->get_main_configuration_file()) {
        for (const auto& [key, value] : configuration->get_configuration_map()) {
            entries.push_back(format(" \"%s\" : \"%s\" ", json_escape(replace_all(key, "-", "_")).c_str(),
                                     json_escape(value).c_str()));
        }
    }
    res.send(" { " + std::string(" ") + command::join_items(entries) + " } ", answer_type);
}

void ServerCommandConfiguration::save_configuration_entries(Request& req, Response& res) {
    const auto configuration = req.server_system->get_vexo()->get_base_manager()->get_main_configuration_file();
    if (!configuration) {
        res.send(saved_result(false, "Failed to save configuration changes"), answer_type);
        return;
    }
    for (const auto& [name, value] : req.query) {
        const std::string key = replace_all(name, "_", "-");
        if (!configuration->get_value(key)) continue;
        if (!is_single_line(value) || !is_valid_number_entry(key, value) || !configuration->set_value(key, value)) {
            res.send(saved_result(false, "Failed to set configuration entry for '" + key + "'"), answer_type);
            return;
        }
    }
    if (!configuration->save_configuration()) {
        res.send(saved_result(false, "Failed to save configuration changes"), answer_type);
        return;
    }
    if (!configuration->open_configuration()) {
        res.send(saved_result(false, "Failed to re-open configuration file"), answer_type);
        return;
    }
    res.send(saved_result(true, "Configuration Saved"), answer_type);
}

void ServerCommandConfiguration::reset_configuration_entries(Request& req, Response& res) {
    if (req.server_system->get_vexo()->get_base_manager()->reset_configuration_files()) {
        res.send(saved_result(true, "Configuration Reset"), answer_type);
    } else {
        res.send(saved_result(false, "Failed to reset configuration"), answer_type);
    }
}

void ServerCommandConfiguration::open_sources_list_file(Request& req, Response& res) {
    std::vector<std::string> arguments;
    switch (SystemInformation::get_operating_system_type()) {
        case OperatingSystemType::LINUX:
            arguments.push_back("gedit");
            break;
        case OperatingSystemType::WINDOWS:
            arguments.push_back("explorer");
            break;
        case OperatingSystemType::UNKNOWN:
            break;
    }
    if (!arguments.empty()) {
        if (const auto project = req.server_system->get_vexo()->get_project()) {
            arguments.push_back(project->get_sources_list_file());
        }
        command::start_detached(arguments);
    }
    res.send(format(" { \"success\" : \"%s\", \"message\" : \"%s\" } ", "true", ""), answer_type);
}

}  // namespace vexo
