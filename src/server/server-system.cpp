#include "server/server-system.hpp"

#include "server/server.hpp"

namespace vexo {

VexoServerSystem::VexoServerSystem() { initialize_flags(); }

const std::vector<std::string>& VexoServerSystem::status_flag_names() {
    static const std::vector<std::string> names = {
        "vexo_initialized",     "project_creating",      "project_created",     "project_opened",
        "project_deleting",     "project_deleted",       "repository_scanning", "repository_scanned",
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

void VexoServerSystem::emitEvent(const std::string& event, const std::optional<std::string>& data) {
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

std::shared_ptr<VexoWebsocketConnection> VexoServerSystem::get_ws() const {
    std::lock_guard lock(state_mutex_);
    return ws;
}

void VexoServerSystem::set_ws(std::shared_ptr<VexoWebsocketConnection> connection) {
    std::lock_guard lock(state_mutex_);
    ws = std::move(connection);
}

bool VexoServerSystem::initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir) {
    change_system_status("vexo_initialized", false);
    emitEvent("initialize-started");
    vexo = std::make_shared<VexoSystem>(data_dir, projs_dir);
    if (!vexo->create_and_initialize_system()) {
        emitEvent("initialize-failed");
        return false;
    }
    change_system_status("vexo_initialized", true);
    emitEvent("initialize-done");
    return true;
}

}  // namespace vexo
