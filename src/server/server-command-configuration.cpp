/*
 * Answers requests that list, save and reset the main configuration, and starts an editor on the
 * open project's sources list. Each handler reaches what it needs through the request's server
 * system and sends one text answer. Entry keys travel with underscores and are stored with dashes,
 * so listing and saving translate in opposite directions, and a key must itself be free of
 * underscores to survive the round trip. Saving collects the changes first and hands them to the
 * base manager in one call, which reports at most one refusal.
 */
#include "server/server-command-configuration.hpp"

#include <map>
#include <vector>

#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;

namespace {

// For outcomes that carry no reason; refused_result adds the key and the reason.
std::string saved_result(bool success, const std::string& message) {
    return AnswerWriter(listed_layout).boolean("success", success).text("message", message).str();
}

// A refused save: the old answer, with the entry's key as the request named
// it and the reason beside it.
std::string refused_result(const std::string& message, const std::string& key, const std::string& reason) {
    return AnswerWriter(listed_layout)
        .boolean("success", false)
        .text("message", message)
        .text("key", key)
        .text("reason", reason)
        .str();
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

void ServerCommandConfiguration::get_configuration_entries(Request& req, Response& res) {
    // Every entry has always had a blank on each side.
    static constexpr AnswerLayout entries_layout{" {   ", " : ", " , ", "  } ", " {   } "};
    AnswerWriter entries(entries_layout);
    if (auto configuration = req.server_system->get_vexo()->get_base_manager()->get_main_configuration_file()) {
        for (const auto& [key, value] : configuration->get_configuration_map()) {
            // A key "a-b" is sent as "a_b", and save_configuration_entries turns it back before
            // looking it up.
            entries.text(replace_all(key, "-", "_"), value);
        }
    }
    res.send(entries.str(), answer_type);
}

void ServerCommandConfiguration::save_configuration_entries(Request& req, Response& res) {
    const auto base = req.server_system->get_vexo()->get_base_manager();
    const auto configuration = base->get_main_configuration_file();
    // Without the file there is nothing to check the names against, so the save fails before the
    // query is read.
    if (!configuration) {
        res.send(saved_result(false, "Failed to save configuration changes"), answer_type);
        return;
    }
    // Parameters that name no entry (the request's own "location" among them) are left alone.
    std::vector<std::pair<std::string, std::string>> changes;
    // Maps each stored key to the spelling the request used, so that a refusal can name the field
    // the client sent. If both "a_b" and "a-b" arrive, both changes are kept under "a-b" and the
    // later name is remembered.
    std::map<std::string, std::string> sent_as;
    for (const auto& [name, value] : req.query) {
        const std::string key = replace_all(name, "_", "-");
        if (!configuration->get_value(key)) continue;
        changes.emplace_back(key, value);
        sent_as[key] = name;
    }
    // A returned value is a refusal and none means success, so a request without a known entry
    // also ends in "Configuration Saved" unless the save itself is refused.
    if (const auto refused = base->save_main_configuration(changes)) {
        // The key "configuration" stands for the file as a whole, not for an entry, so it has no
        // spelling in sent_as. For an entry sent as "a_b", the message quotes 'a-b' while the
        // "key" field holds "a_b".
        const bool on_disk = refused->key == "configuration";
        const std::string message = on_disk ? std::string("Failed to save configuration changes")
                                            : "Failed to set configuration entry for '" + refused->key + "'";
        const std::string key = on_disk ? refused->key : sent_as[refused->key];
        res.send(refused_result(message, key, refused->reason), answer_type);
        return;
    }
    res.send(saved_result(true, "Configuration Saved"), answer_type);
}

void ServerCommandConfiguration::reset_configuration_entries(Request& req, Response& res) {
    // The result is declared in the condition so that the else branch can still read its message.
    if (const Result reset = req.server_system->get_vexo()->get_base_manager()->reset_configuration_files()) {
        res.send(saved_result(true, "Configuration Reset"), answer_type);
    } else {
        // The old answer, with the reason beside it as a refused save gives it.
        res.send(AnswerWriter(listed_layout)
                     .boolean("success", false)
                     .text("message", "Failed to reset configuration")
                     .text("reason", reset.message())
                     .str(),
                 answer_type);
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
        // Leaves the arguments empty, which is reported below as having no known editor.
        case OperatingSystemType::UNKNOWN:
            break;
    }
    // Success only when an editor was started, with the reason otherwise.
    // Without a project the editor opens with no file, as it always has.
    std::string problem;
    if (arguments.empty()) {
        problem = "No editor is known on this system";
    } else {
        // Copied before the file's path is appended, because push_back may move the strings and
        // the name is still needed for the message.
        const std::string editor = arguments.front();
        if (const auto project = req.server_system->get_vexo()->get_project())
            arguments.push_back(project->get_sources_list_file());
        if (!command::start_detached(arguments)) problem = "The editor " + editor + " could not be started";
    }
    // An empty problem is the success flag. Success means that the editor was started, not that it
    // has opened the file.
    if (problem.empty()) {
        res.send(AnswerWriter(listed_layout).text("success", "true").text("message", "").str(), answer_type);
    } else {
        res.send(
            AnswerWriter(listed_layout).text("success", "false").text("message", problem).text("reason", problem).str(),
            answer_type);
    }
}

}  // namespace vexo
