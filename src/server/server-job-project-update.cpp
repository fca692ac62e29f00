#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_update_project(JobClaim& claim) {
    emit_event("update-project-started");
    const bool result = vexo && vexo->update_project();
    if (result) {
        set_result("update_project_success", "true");
        set_result("update_project_message", "Update project successful");
        emit_event("update-project-done");
    } else {
        set_result("update_project_success", "false");
        set_result("update_project_message", "Failed to update project");
        emit_event("update-project-failed", message_data("Failed to update project"));
    }
    claim.release();
    if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, true);
    return result;
}

}  // namespace vexo
