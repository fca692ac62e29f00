#include "server/server-command-install.hpp"

#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::format;

ServerCommandInstall::ServerCommandInstall() {
    register_path("/cmd/install/install-package", [this](Request& q, Response& s) { install_package(q, s); });
    register_path("/cmd/install/install-marked-packages",
                  [this](Request& q, Response& s) { install_marked_packages(q, s); });
    register_path("/cmd/install/get-install-package-result",
                  [this](Request& q, Response& s) { get_install_package_result(q, s); });
}

void ServerCommandInstall::install_package(Request& req, Response& res) {
    if (req.server_system->get_system_status("package_installing")) {
        res.send(command::success_answer("false", "Ongoing Installation"), answer_type);
        return;
    }
    std::vector<std::string> names;
    if (req.has("package")) names = command::package_names(req.get("package"));
    const PackageList requested = command::available_packages_named(*req.server_system, names);
    PackageList to_download, downloaded;
    req.server_system->get_vexo()->get_packages_dependencies(requested, to_download, downloaded);
    if (!downloaded.empty() && to_download.empty()) {
        res.send(command::job_answer(req.server_system->thread_install_packages(downloaded), "Installation Started"),
                 answer_type);
    } else {
        res.send(command::success_answer("false", "Installation Aborted. There are still packages to download"),
                 answer_type);
    }
}

void ServerCommandInstall::install_marked_packages(Request& req, Response& res) {
    const auto marked = req.server_system->get_marked_to_install_packages();
    if (marked.empty()) {
        res.send(command::success_answer("false", "No marked packages"), answer_type);
        return;
    }
    std::string names;
    for (const auto& name : marked) names += name + ";";
    req.query["package"] = names;
    install_package(req, res);
}

void ServerCommandInstall::get_install_package_result(Request& req, Response& res) {
    res.send(command::success_answer(req.server_system->get_result("install_success"),
                                     req.server_system->get_result("install_message")),
             answer_type);
}

}  // namespace vexo
