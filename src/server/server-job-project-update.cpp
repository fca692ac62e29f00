#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_update_project(JobClaim& claim) {
    emit_event("update-project-started");
    const Result result = vexo ? vexo->update_project() : Result::fail(FailureCode::NOT_READY, "No project is open");
    if (result) {
        set_result(ResultKey::UPDATE_PROJECT_SUCCESS, "true");
        set_result(ResultKey::UPDATE_PROJECT_MESSAGE, "Update project successful");
        emit_event("update-project-done");
    } else {
        // The cause goes after the text the browser has always shown.
        set_result(ResultKey::UPDATE_PROJECT_SUCCESS, "false");
        set_result(ResultKey::UPDATE_PROJECT_MESSAGE, "Failed to update project; " + result.message());
        emit_event("update-project-failed", failure_data("Failed to update project", result.message()));
    }
    claim.release();
    if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, true);
    return result.ok();
}

}  // namespace vexo
