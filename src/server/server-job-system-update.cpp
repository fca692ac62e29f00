/*
 * Runs a claimed system update: it announces the start, passes the root commands the project asks
 * for on as events while the update runs, stores the outcome and then announces it, and gives the
 * claim back last.
 */
#include <optional>

#include "core/projects/project.hpp"
#include "core/util/signal.hpp"
#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_update_system(JobClaim& claim) {
    emit_event("update-system-started");
    const auto project = vexo ? vexo->get_project() : nullptr;
    // Declared outside the if so that the connection still stands while update_system runs.
    std::optional<ScopedConnection<const std::string&>> on_root_command;
    if (project) {
        on_root_command.emplace(project->root_command_needed, [this](const std::string& command) {
            emit_event("update-system-root-command", "{\"command\":\"" + json_escape(command) + "\"}");
        });
    }
    const Result result = vexo ? vexo->update_system() : Result::fail(FailureCode::NOT_READY, "No project is open");
    if (result) {
        set_result(ResultKey::UPDATE_SYSTEM_SUCCESS, "true");
        set_result(ResultKey::UPDATE_SYSTEM_MESSAGE, "Update system successful");
        emit_event("update-system-done");
    } else {
        // The cause goes after the text the browser has always shown.
        set_result(ResultKey::UPDATE_SYSTEM_SUCCESS, "false");
        set_result(ResultKey::UPDATE_SYSTEM_MESSAGE, "Failed to update system; " + result.message());
        emit_event("update-system-failed", failure_data("Failed to update", result.message()));
    }
    // Both outcomes come through here, after the results are stored, so whoever sees the job ended
    // finds this run's results.
    claim.release();
    return result.ok();
}

}  // namespace vexo
