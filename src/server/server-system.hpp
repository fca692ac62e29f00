// VexoServerSystem: the server-side state of the program (status flags,
// results of the last jobs, the event channel) around the one VexoSystem.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/signal.hpp"
#include "core/vexo-system.hpp"

namespace vexo {

class VexoWebsocketConnection;

class VexoServerSystem : public std::enable_shared_from_this<VexoServerSystem> {
public:
    VexoServerSystem();

    void emitEvent(const std::string& event, const std::optional<std::string>& data = std::nullopt);
    void initialize_flags();
    void change_system_status(const std::string& status_name, bool status);
    bool get_system_status(const std::string& status_name) const;
    void set_result(const std::string& key, const std::string& value);
    std::string get_result(const std::string& key) const;
    bool initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir);

    std::map<std::string, bool> get_flag_status_map() const;
    std::map<std::string, std::string> get_flag_result_map() const;
    std::shared_ptr<VexoSystem> get_vexo() const { return vexo; }
    std::shared_ptr<VexoWebsocketConnection> get_ws() const;
    void set_ws(std::shared_ptr<VexoWebsocketConnection> connection);

    static const std::vector<std::string>& status_flag_names();
    static const std::vector<std::string>& result_names();

    Signal<> system_status_changed;

private:
    std::shared_ptr<VexoSystem> vexo;
    mutable std::mutex state_mutex_;
    std::map<std::string, bool> flag_status_map;
    std::map<std::string, std::string> flag_result_map;
    std::shared_ptr<VexoWebsocketConnection> ws;
};

}  // namespace vexo
