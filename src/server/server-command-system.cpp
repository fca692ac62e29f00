#include "server/server-command-system.hpp"

#include <vector>

#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/projects/vexo-information.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-command-configuration.hpp"
#include "server/server-command-details.hpp"
#include "server/server-command-download.hpp"
#include "server/server-command-install.hpp"
#include "server/server-command-project.hpp"
#include "server/server-command-repository.hpp"
#include "server/server-command-source.hpp"
#include "server/server-command-update.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;
using command::format;

ServerCommandSystem::ServerCommandSystem() {
    register_commands(this, {
                                {"/cmd/system/get-environment-data", &ServerCommandSystem::get_environment_data},
                                {"/cmd/system/get-vexo-data", &ServerCommandSystem::get_vexo_data},
                                {"/cmd/system/get-status", &ServerCommandSystem::get_status},
                                {"/cmd/system/get-result", &ServerCommandSystem::get_result},
                            });
}

void ServerCommandSystem::get_environment_data(Request& req, Response& res) {
    const OperatingSystemType type = SystemInformation::get_operating_system_type();
    const char* name = "UNKNOWN";
    if (type == OperatingSystemType::LINUX) name = "LINUX";
    if (type == OperatingSystemType::WINDOWS) name = "WINDOWS";
    const auto project = req.server_system->get_vexo()->get_project();
    const bool original = project && type == OperatingSystemType::LINUX && project->get_is_original_computer();
    res.send(format(" { \"operating_system\" : \"%s\", \"original_computer\" : %s }  ", name, bool_word(original)),
             answer_type);
}

void ServerCommandSystem::get_vexo_data(Request&, Response& res) {
    std::vector<std::string> authors, translators;
    for (const auto& author : VexoInformation::authors()) {
        authors.push_back(format(" { \"name\" : \"%s\" } ", json_escape(author).c_str()));
    }
    for (const auto& translator : VexoInformation::translators()) {
        translators.push_back(format(" { \"name\" : \"%s\" } ", json_escape(translator).c_str()));
    }
    res.send(format(" { \"application_name\" : \"%s\", \"application_series\" : \"%s\", \"application_version\" : "
                    "\"%s\", \"description\" : \"%s\", \"short_description\" : \"%s\", \"authors\" : [%s], "
                    "\"translators\" : [%s], \"launchpad_url\" : \"%s\", \"facebook_url\" : \"%s\", "
                    "\"documentation_url\" : \"%s\", \"license\" : \"%s\" } ",
                    json_escape(VexoInformation::application_name).c_str(),
                    json_escape(VexoInformation::application_series).c_str(),
                    json_escape(VexoInformation::application_version).c_str(),
                    json_escape(VexoInformation::description).c_str(),
                    json_escape(VexoInformation::short_description).c_str(), command::join_items(authors).c_str(),
                    command::join_items(translators).c_str(), json_escape(VexoInformation::project_page_url).c_str(),
                    json_escape(VexoInformation::social_page_url).c_str(),
                    json_escape(VexoInformation::documentation_url).c_str(),
                    json_escape(VexoInformation::license()).c_str()),
             answer_type);
}

void ServerCommandSystem::get_status(Request& req, Response& res) {
    std::vector<std::string> flags;
    const auto flag_map = req.server_system->get_flag_status_map();
    for (const auto& [name, value] : flag_map) {
        flags.push_back(format("\"%s\" : %s ", json_escape(name).c_str(), bool_word(value)));
    }
    std::string groups = format("\"system\" : {%s} ", command::join_items(flags).c_str());
    const auto flag = [&](const char* name) {
        auto found = flag_map.find(name);
        return found != flag_map.end() && found->second;
    };
    if (flag("package_downloading") || flag("repository_downloading")) {
        if (const auto fields = ServerCommandDownload::status_fields(*req.server_system)) {
            groups += format(",\"download\" : {%s} ", fields->c_str());
        }
    }
    res.send("{ " + groups + " }", answer_type);
}

void ServerCommandSystem::get_result(Request& req, Response& res) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : req.server_system->get_flag_result_map()) {
        entries.push_back(format("\"%s\" : \"%s\" ", json_escape(key).c_str(), json_escape(value).c_str()));
    }
    res.send("{ " + command::join_items(entries) + " }", answer_type);
}

void add_command_classes(VexoServerRouter& router) {
    router.add_router_class(std::make_shared<ServerCommandSystem>());
    router.add_router_class(std::make_shared<ServerCommandProject>());
    router.add_router_class(std::make_shared<ServerCommandRepository>());
    router.add_router_class(std::make_shared<ServerCommandDownload>());
    router.add_router_class(std::make_shared<ServerCommandInstall>());
    router.add_router_class(std::make_shared<ServerCommandUpdate>());
    router.add_router_class(std::make_shared<ServerCommandSource>());
    router.add_router_class(std::make_shared<ServerCommandConfiguration>());
    router.add_router_class(std::make_shared<ServerCommandDetails>());
}

}  // namespace vexo
