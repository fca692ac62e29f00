#include "server/server-system.hpp"

#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server.hpp"

namespace vexo {

std::string message_data(const std::string& message) {
    return "{\"message\":\"" + json_escape(message) + "\"}";
}

VexoServerSystem::VexoServerSystem() {
    initialize_flags();
}

const std::vector<std::string>& VexoServerSystem::status_flag_names() {
    static const std::vector<std::string> names = {
        "vexo_initialized",       "project_creating",    "project_created",     "project_opened",
        "project_deleting",       "project_deleted",     "repository_scanning", "repository_scanned",
        "repository_downloading", "package_downloading", "package_installing",  "project_updating",
        "system_updating"};
    return names;
}

const std::vector<std::string>& VexoServerSystem::result_names() {
    static const std::vector<std::string> names = {
        "install_success",        "install_message",        "download_success",      "download_message",
        "update_project_success", "update_project_message", "update_system_success", "update_system_message"};
    return names;
}

// ---- flags, results, events -------------------------------------------------

void VexoServerSystem::emit_event(const std::string& event, const std::optional<std::string>& data) {
    event_emitted.emit(event, data);
    if (auto channel = get_ws()) channel->emit(event, data);
}

void VexoServerSystem::initialize_flags() {
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& name : status_flag_names()) flag_status_map[name] = false;
        for (const auto& name : result_names()) flag_result_map[name] = "";
    }
    system_status_changed.emit();
}

void VexoServerSystem::change_system_status(const std::string& status_name, bool status) {
    std::lock_guard lock(state_mutex_);
    flag_status_map[status_name] = status;
}

bool VexoServerSystem::get_system_status(const std::string& status_name) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_status_map.find(status_name);
    return found != flag_status_map.end() && found->second;
}

void VexoServerSystem::set_result(const std::string& key, const std::string& value) {
    std::lock_guard lock(state_mutex_);
    flag_result_map[key] = value;
}

std::string VexoServerSystem::get_result(const std::string& key) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_result_map.find(key);
    return found == flag_result_map.end() ? std::string() : found->second;
}

std::map<std::string, bool> VexoServerSystem::get_flag_status_map() const {
    std::lock_guard lock(state_mutex_);
    return flag_status_map;
}

std::map<std::string, std::string> VexoServerSystem::get_flag_result_map() const {
    std::lock_guard lock(state_mutex_);
    return flag_result_map;
}

std::string VexoServerSystem::get_error_message() const {
    std::lock_guard lock(state_mutex_);
    return error_message;
}

void VexoServerSystem::set_error_message(const std::string& message) {
    std::lock_guard lock(state_mutex_);
    error_message = message;
}

std::shared_ptr<VexoWebsocketConnection> VexoServerSystem::get_ws() const {
    std::lock_guard lock(state_mutex_);
    return ws;
}

void VexoServerSystem::set_ws(std::shared_ptr<VexoWebsocketConnection> connection) {
    std::lock_guard lock(state_mutex_);
    ws = std::move(connection);
}

}  // namespace vexo
