/*
 * Holds the named status flags and job results that the browser reads, and sends events out. Both
 * maps sit behind state_mutex_; setters and getters lock it for one access, and getters hand back
 * copies, so no caller keeps a reference into shared state. Events take another path: first the
 * in-process signal, then the WebSocket connection if one is set. The constructor fills both maps,
 * so the listed names exist before a job writes to them.
 */
#include "server/server-system.hpp"

#include "core/util/strings.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-router.hpp"
#include "server/server.hpp"

namespace vexo {

std::string message_data(const std::string& message) {
    return AnswerWriter(event_layout).text("message", message).str();
}

std::string failure_data(const std::string& message, const std::string& reason) {
    return AnswerWriter(event_layout).text("message", message).then(",").text("reason", reason).str();
}

// The signal that initialize_flags emits reaches nobody here, since no listener can connect before
// the object exists.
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

namespace {

// Every result's name, in the order of ResultKey; the first ones are listed
// (empty) from the start and after every open or close, the download counts
// only once a package download set them.
struct ResultName {
    ResultKey key;
    const char* name;
    bool listed_from_start;
};

constexpr ResultName result_table[] = {
    {ResultKey::INSTALL_SUCCESS, "install_success", true},
    {ResultKey::INSTALL_MESSAGE, "install_message", true},
    {ResultKey::DOWNLOAD_SUCCESS, "download_success", true},
    {ResultKey::DOWNLOAD_MESSAGE, "download_message", true},
    {ResultKey::UPDATE_PROJECT_SUCCESS, "update_project_success", true},
    {ResultKey::UPDATE_PROJECT_MESSAGE, "update_project_message", true},
    {ResultKey::UPDATE_SYSTEM_SUCCESS, "update_system_success", true},
    {ResultKey::UPDATE_SYSTEM_MESSAGE, "update_system_message", true},
    {ResultKey::DOWNLOAD_SUCCEEDED_COUNT, "download_succeeded_count", false},
    {ResultKey::DOWNLOAD_FAILED_COUNT, "download_failed_count", false},
};

}  // namespace

// Looks the key up by value, so the table's row order does not affect the result.
const char* result_key_name(ResultKey key) {
    for (const auto& entry : result_table) {
        if (entry.key == key) return entry.name;
    }
    // Reached only by a key with no row in result_table. All such keys would share this one name
    // and overwrite each other's results, so a new ResultKey needs its row.
    return "";
}

const std::vector<std::string>& VexoServerSystem::result_names() {
    // The lambda runs once, on the first call, and keeps eight of the ten rows: the two download
    // counts are left out.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> listed;
        for (const auto& entry : result_table) {
            if (entry.listed_from_start) listed.emplace_back(entry.name);
        }
        return listed;
    }();
    return names;
}

// ---- flags, results, events -------------------------------------------------

void VexoServerSystem::emit_event(const std::string& event, const std::optional<std::string>& data) {
    event_emitted.emit(event, data);
    // get_ws returns its own shared pointer and has released state_mutex_ by then, so the
    // connection outlives this call even if set_ws replaces it meanwhile.
    if (auto channel = get_ws()) channel->emit(event, data);
}

// Resets the listed names only and clears neither map, so an entry added under another name, such
// as a download count, keeps its value.
void VexoServerSystem::initialize_flags() {
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& name : status_flag_names()) flag_status_map[name] = false;
        for (const auto& name : result_names()) flag_result_map[name] = "";
    }
    // Emitted after the block above has released the lock, so a listener can call the getters,
    // which take it again.
    system_status_changed.emit();
}

void VexoServerSystem::change_system_status(const std::string& status_name, bool status) {
    std::lock_guard lock(state_mutex_);
    // An unlisted name is added as a new flag, not refused.
    flag_status_map[status_name] = status;
}

bool VexoServerSystem::get_system_status(const std::string& status_name) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_status_map.find(status_name);
    // A name that was never set reads as false, and looking it up does not add it.
    return found != flag_status_map.end() && found->second;
}

void VexoServerSystem::set_result(ResultKey key, const std::string& value) {
    std::lock_guard lock(state_mutex_);
    flag_result_map[result_key_name(key)] = value;
}

std::string VexoServerSystem::get_result(ResultKey key) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_result_map.find(result_key_name(key));
    return found == flag_result_map.end() ? std::string() : found->second;
}

std::map<std::string, bool> VexoServerSystem::get_flag_status_map() const {
    std::lock_guard lock(state_mutex_);
    // One copy under one lock shows all flags at the same moment, which separate get_system_status
    // calls could not promise.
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
