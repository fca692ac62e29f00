#include "server/server-command-update.hpp"

#include "core/projects/project.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;

ServerCommandUpdate::ServerCommandUpdate() {
    register_commands(this,
                      {
                          {"/cmd/update/update-project", &ServerCommandUpdate::update_project},
                          {"/cmd/update/get-update-project-result", &ServerCommandUpdate::get_update_project_result},
                          {"/cmd/update/update-system", &ServerCommandUpdate::update_system},
                          {"/cmd/update/get-update-system-result", &ServerCommandUpdate::get_update_system_result},
                      });
}

void ServerCommandUpdate::update_project(Request& req, Response& res) {
    if (const auto refusal = command::project_refusal(*req.server_system, true)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    if (req.server_system->get_system_status("project_updating")) {
        res.send(command::success_answer("false", "Ongoing Project Update"), answer_type);
        return;
    }
    res.send(command::job_answer(req.server_system->thread_update_project(), ""), answer_type);
}

void ServerCommandUpdate::get_update_project_result(Request& req, Response& res) {
    res.send(command::success_answer(req.server_system->get_result(ResultKey::UPDATE_PROJECT_SUCCESS),
                                     req.server_system->get_result(ResultKey::UPDATE_PROJECT_MESSAGE)),
             answer_type);
}

void ServerCommandUpdate::update_system(Request& req, Response& res) {
    if (const auto refusal = command::project_refusal(*req.server_system, true)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    if (req.server_system->get_system_status("system_updating")) {
        res.send(command::success_answer("false", "Ongoing System Update"), answer_type);
        return;
    }
    const JobStart start = req.server_system->thread_update_system();
    const auto project = req.server_system->get_vexo()->get_project();
    const auto root_command = project ? project->get_update_system_root_command() : std::nullopt;
    if (!start.started || !root_command) {
        res.send(command::job_answer(start, "Updating system"), answer_type);
        return;
    }
    res.send(command::root_command_answer("Updating system", *root_command), answer_type);
}

void ServerCommandUpdate::get_update_system_result(Request& req, Response& res) {
    res.send(command::success_answer(req.server_system->get_result(ResultKey::UPDATE_SYSTEM_SUCCESS),
                                     req.server_system->get_result(ResultKey::UPDATE_SYSTEM_MESSAGE)),
             answer_type);
}

}  // namespace vexo
