#include "server/server-command-install.hpp"

#include "core/installation/installation-manager.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;

ServerCommandInstall::ServerCommandInstall() {
    register_commands(
        this, {
                  {"/cmd/install/install-package", &ServerCommandInstall::install_package},
                  {"/cmd/install/install-marked-packages", &ServerCommandInstall::install_marked_packages},
                  {"/cmd/install/get-install-package-result", &ServerCommandInstall::get_install_package_result},
              });
}

void ServerCommandInstall::install_package(Request& req, Response& res) {
    if (const auto refusal = command::project_refusal(*req.server_system, true)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    std::vector<std::string> names;
    if (req.has("package")) names = command::package_names(req.get("package"));
    if (const auto unknown = command::unknown_package_names(*req.server_system, names); !unknown.empty()) {
        res.send(command::unknown_packages_answer(unknown), answer_type);
        return;
    }
    install_named(req, res, names);
}

void ServerCommandInstall::install_marked_packages(Request& req, Response& res) {
    if (const auto refusal = command::project_refusal(*req.server_system, true)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    const auto marked = req.server_system->get_marked_to_install_packages();
    if (marked.empty()) {
        res.send(command::success_answer("false", "No marked packages"), answer_type);
        return;
    }
    install_named(req, res, marked);
}

void ServerCommandInstall::install_named(Request& req, Response& res, const std::vector<std::string>& names) {
    if (const auto refusal = command::project_refusal(*req.server_system, true)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    if (req.server_system->get_system_status("package_installing")) {
        res.send(command::success_answer("false", "Ongoing Installation"), answer_type);
        return;
    }
    const auto packages = req.server_system->packages_to_install(names);
    if (!packages) {
        // The files that are missing or damaged are named after the message.
        std::string message = "Installation Aborted. There are still packages to download";
        const auto installer = req.server_system->get_vexo()->get_installation_manager();
        const std::string missing =
            installer ? installer->describe_missing_files(req.server_system->packages_to_download(names)) : "";
        if (!missing.empty()) message += ": " + missing;
        res.send(command::success_answer("false", message), answer_type);
        return;
    }
    // APT is asked for what was chosen and takes their dependencies as such.
    const JobStart start = req.server_system->thread_install_packages(*packages, names);
    const auto installer = req.server_system->get_vexo()->get_installation_manager();
    const auto root_command = installer ? installer->get_root_command() : std::nullopt;
    if (!start.started || !root_command) {
        res.send(command::job_answer(start, "Installation Started"), answer_type);
        return;
    }
    // Nothing here can ask for the superuser's password: the user runs this, and the job waits for it.
    res.send(command::root_command_answer("Installation Started", *root_command), answer_type);
}

void ServerCommandInstall::get_install_package_result(Request& req, Response& res) {
    res.send(command::success_answer(req.server_system->get_result(ResultKey::INSTALL_SUCCESS),
                                     req.server_system->get_result(ResultKey::INSTALL_MESSAGE)),
             answer_type);
}

}  // namespace vexo
