#include "core/installation/installation-manager.hpp"
#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

bool VexoServerSystem::run_install(JobClaim& claim, const PackageList& packages,
                                   const std::vector<std::string>& requested) {
    auto installer = vexo ? vexo->get_installation_manager() : nullptr;
    if (!installer) return false;
    // The installer reports where its child processes are watched, possibly
    // after this function returned: the handlers share the claim, not this stack.
    auto shared_claim = std::make_shared<JobClaim>(std::move(claim));
    // Lists that nothing vouches for are named before the installer runs.
    const auto unverified = vexo->get_unverified_lists();
    const std::string warning =
        unverified.empty() ? "" : "These package lists are not verified: " + join(unverified, "; ");
    bool result = false;
    {
        ScopedConnection on_started(installer->started, [this, warning] {
            change_system_status("package_installing", true);
            if (warning.empty()) {
                emit_event("install-package-started");
            } else {
                emit_event("install-package-started", message_data(warning));
            }
        });
        ScopedConnection on_finished(installer->finished, [this, shared_claim] {
            set_result(ResultKey::INSTALL_SUCCESS, "true");
            set_result(ResultKey::INSTALL_MESSAGE, "Installation Successful");
            shared_claim->release();
            emit_event("install-package-done");
        });
        ScopedConnection on_failed(installer->failed, [this, shared_claim](const std::string& message) {
            set_result(ResultKey::INSTALL_SUCCESS, "false");
            set_result(ResultKey::INSTALL_MESSAGE, message);
            shared_claim->release();
            emit_event("install-package-failed", message_data(message));
        });
        // Where nothing here can run the script as root, the page shows the command for the user to run.
        ScopedConnection on_root_command(installer->root_command_needed, [this](const std::string& command) {
            emit_event("install-package-root-command", "{\"command\":\"" + json_escape(command) + "\"}");
        });
        result = vexo->install_packages(packages, requested);
    }
    shared_claim->release();
    if (result) {
        const Result updated = vexo->update_project();
        result = updated.ok();
        if (result) {
            if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, true);
        } else {
            // The packages are installed; it is the project's snapshot of them that is behind.
            set_result(ResultKey::UPDATE_PROJECT_SUCCESS, "false");
            set_result(ResultKey::UPDATE_PROJECT_MESSAGE, "Failed to update project; " + updated.message());
            emit_event("update-project-failed", failure_data("Failed to update project", updated.message()));
        }
    }
    return result;
}

}  // namespace vexo
