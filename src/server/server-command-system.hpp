// RouterClass, the interface of every command class, and ServerCommandSystem,
// the commands that describe the running system.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "server/server-router.hpp"

namespace vexo {

class RouterClass {
public:
    virtual ~RouterClass() = default;

    const RouterMappings& get_mappings() const { return mappings; }
    void set_mappings(RouterMappings map) { mappings = std::move(map); }
    /// Adds an exact path; the handler usually forwards to a member function.
    void register_path(const std::string& location, Handler handler) {
        mappings[location] = std::make_shared<RouterHandler>(std::move(handler), nullptr);
    }

protected:
    /// Where a command runs: quick ones on the main loop; heavy ones (closures,
    /// searches, lists built over the whole index, file reads) on a worker,
    /// with handlers that only use objects safe off the main-loop thread;
    /// closures on workers of their own.
    enum class Runs { on_loop, on_worker, on_closure_worker };

    /// One line of a command class's table: a path, the member that answers it, where it runs.
    template <class Command>
    struct CommandEntry {
        const char* path;
        void (Command::*method)(Request& req, Response& res);
        Runs runs = Runs::on_loop;
    };

    /// Registers a command class's table, each path answered by its member of `self`.
    template <class Command>
    void register_commands(Command* self, std::initializer_list<CommandEntry<Command>> table) {
        for (const auto& entry : table) {
            register_path(entry.path,
                          [self, method = entry.method](Request& req, Response& res) { (self->*method)(req, res); });
            mappings[entry.path]->on_worker = entry.runs != Runs::on_loop;
            mappings[entry.path]->heavy = entry.runs == Runs::on_closure_worker;
        }
    }

    RouterMappings mappings;
};

/// The /cmd/system/... commands: the kind of computer, the application
/// record, and every status flag (with the current download) and result entry.
class ServerCommandSystem : public RouterClass {
public:
    ServerCommandSystem();

    void get_environment_data(Request& req, Response& res);
    void get_vexo_data(Request& req, Response& res);
    void get_status(Request& req, Response& res);
    void get_result(Request& req, Response& res);
};

/// Adds every command class to the router, in the order the program registers them.
void add_command_classes(VexoServerRouter& router);

}  // namespace vexo
