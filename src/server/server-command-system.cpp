#include "server/server-command-system.hpp"

#include <vector>

#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/projects/vexo-information.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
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

ServerCommandSystem::ServerCommandSystem() {
    register_commands(this, {
                                {"/cmd/system/get-environment-data", &ServerCommandSystem::get_environment_data},
                                {"/cmd/system/get-vexo-data", &ServerCommandSystem::get_vexo_data},
                                {"/cmd/system/get-status", &ServerCommandSystem::get_status},
                                {"/cmd/system/get-result", &ServerCommandSystem::get_result},
                            });
}

namespace {

// " { \"operating_system\" : ... }  ": two blanks at the end.
constexpr AnswerLayout environment_layout{" { ", " : ", ", ", " }  "};
// "{\"a\" : true ,\"b\" : false }": the flags; and the groups of get-status
// ("{ \"system\" : {...} ,\"download\" : {...}  }") and the results of
// get-result, each field followed by a blank.
constexpr AnswerLayout flags_layout{"{", " : ", " ,", " }", "{}"};
constexpr AnswerLayout groups_layout{"{ ", " : ", " ,", "  }", "{  }"};

}  // namespace

void ServerCommandSystem::get_environment_data(Request& req, Response& res) {
    const OperatingSystemType type = SystemInformation::get_operating_system_type();
    const char* name = "UNKNOWN";
    if (type == OperatingSystemType::LINUX) name = "LINUX";
    if (type == OperatingSystemType::WINDOWS) name = "WINDOWS";
    const auto project = req.server_system->get_vexo()->get_project();
    const bool original = project && type == OperatingSystemType::LINUX && project->get_is_original_computer();
    res.send(
        AnswerWriter(environment_layout).text("operating_system", name).boolean("original_computer", original).str(),
        answer_type);
}

void ServerCommandSystem::get_vexo_data(Request&, Response& res) {
    const auto names = [](const std::vector<std::string>& people) {
        std::vector<std::string> items;
        for (const auto& person : people) items.push_back(AnswerWriter(listed_layout).text("name", person).str());
        return answer_list(items);
    };
    res.send(AnswerWriter(listed_layout)
                 .text("application_name", VexoInformation::application_name)
                 .text("application_series", VexoInformation::application_series)
                 .text("application_version", VexoInformation::application_version)
                 .text("description", VexoInformation::description)
                 .text("short_description", VexoInformation::short_description)
                 .raw("authors", names(VexoInformation::authors()))
                 .raw("translators", names(VexoInformation::translators()))
                 .text("launchpad_url", VexoInformation::project_page_url)
                 .text("facebook_url", VexoInformation::social_page_url)
                 .text("documentation_url", VexoInformation::documentation_url)
                 .text("license", VexoInformation::license())
                 .str(),
             answer_type);
}

void ServerCommandSystem::get_status(Request& req, Response& res) {
    const auto flag_map = req.server_system->get_flag_status_map();
    AnswerWriter flags(flags_layout);
    for (const auto& [name, value] : flag_map) flags.boolean(name, value);
    AnswerWriter groups(groups_layout);
    groups.raw("system", flags.str());
    const auto flag = [&](const char* name) {
        auto found = flag_map.find(name);
        return found != flag_map.end() && found->second;
    };
    if (flag("package_downloading") || flag("repository_downloading")) {
        if (const auto fields = ServerCommandDownload::status_fields(*req.server_system)) {
            groups.raw("download", "{" + *fields + "}");
        }
    }
    res.send(groups.str(), answer_type);
}

void ServerCommandSystem::get_result(Request& req, Response& res) {
    AnswerWriter results(groups_layout);
    for (const auto& [key, value] : req.server_system->get_flag_result_map()) results.text(key, value);
    res.send(results.str(), answer_type);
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
