#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_update_system(JobClaim& claim) {
    emit_event("update-system-started");
    std::string failures;
    const bool result = vexo && vexo->update_system(&failures);
    if (result) {
        set_result("update_system_success", "true");
        set_result("update_system_message", "Update system successful");
        emit_event("update-system-done");
    } else {
        set_result("update_system_success", "false");
        // Each copy that failed is named after the message, one per "; ".
        set_result("update_system_message",
                   "Failed to update system" + (failures.empty() ? "" : "; " + replace_all(failures, "\n", "; ")));
        emit_event("update-system-failed", message_data("Failed to update"));
    }
    claim.release();
    return result;
}

}  // namespace vexo
