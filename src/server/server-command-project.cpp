#include "server/server-command-project.hpp"

#include "core/projects/project-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;

namespace {

// "{ \"name\" : \"p\", ... }": a project in the lists, without the outer blanks of the answers.
constexpr AnswerLayout project_layout{"{ ", " : ", ", ", " }"};

std::string project_object(const Project& project) {
    // The object has always had a blank before the comma after the computer's name.
    return AnswerWriter(project_layout)
        .text("name", project.get_project_name())
        .text("version", project.get_project_version())
        .text("computer_name", project.get_computer_name())
        .then(" , ")
        .text("operating_system", project.get_operating_system())
        .text("distribution", project.get_distribution())
        .text("release", project.get_release())
        .text("codename", project.get_codename())
        .text("upstream_distribution", project.get_upstream_distribution())
        .text("upstream_release", project.get_upstream_release())
        .text("upstream_codename", project.get_upstream_codename())
        .text("architecture", project.get_architecture())
        .text("date_created", project.get_date_created())
        .str();
}

// A project whose creation did not finish: its directory's name, the other
// fields empty, and why it is damaged; it can only be removed.
std::string damaged_object(const ProjectManager::DamagedProject& damaged) {
    AnswerWriter object(project_layout);
    object.text("name", damaged.name).text("version", "").text("computer_name", "").then(" , ");
    for (const char* field : {"operating_system", "distribution", "release", "codename", "upstream_distribution",
                              "upstream_release", "upstream_codename", "architecture", "date_created"}) {
        object.text(field, "");
    }
    return object.boolean("damaged", true).text("reason", damaged.reason).str();
}

std::string result_object(bool success, const std::string& message) {
    return AnswerWriter(spaced_layout).boolean("success", success).text("message", message).str();
}

AnswerWriter open_fields(bool success, const std::string& project, const std::string& message) {
    AnswerWriter answer(spaced_layout);
    answer.boolean("success", success).text("project", project).then(", ").text("message", message);
    return answer;
}

std::string open_result(bool success, const std::string& project, const std::string& message) {
    return open_fields(success, project, message).str();
}

}  // namespace

ServerCommandProject::ServerCommandProject() {
    register_commands(this,
                      {
                          // Both read or write project files; the list and the new project are safe off the loop.
                          {"/cmd/project/get-projects", &ServerCommandProject::get_projects, Runs::on_worker},
                          {"/cmd/project/create-project", &ServerCommandProject::create_project, Runs::on_worker},
                          // Reads the project and lets the previous one go; the switch itself is one
                          // step under the server state's lock.
                          {"/cmd/project/open-project", &ServerCommandProject::open_project, Runs::on_worker},
                          {"/cmd/project/get-current-project", &ServerCommandProject::get_current_project},
                          {"/cmd/project/open-projects-directory", &ServerCommandProject::open_projects_directory},
                          {"/cmd/project/clean-project", &ServerCommandProject::clean_project},
                          {"/cmd/project/close-project", &ServerCommandProject::close_project},
                          {"/cmd/project/remove-damaged-project", &ServerCommandProject::remove_damaged_project},
                      });
}

bool ServerCommandProject::is_valid_project_name(const std::string& name) {
    const std::string trimmed = trim(name);
    // Blanks are looked for after trimming, so "a b" is refused while " ab " passes this line. A
    // name made only of blanks trims to nothing and is refused.
    if (trimmed.empty() || contains(trimmed, " ")) return false;
    if (contains(name, "/") || name == "." || name == "..") return false;
    // A NUL would cut the path short and a line break would split the
    // information file's "key : value" line; neither can be part of a name.
    for (const char c : name) {
        if (c == '\0' || c == '\n' || c == '\r') return false;
    }
    return true;
}

void ServerCommandProject::get_projects(Request& req, Response& res) {
    std::string answer = "[";
    if (auto manager = req.server_system->get_vexo()->get_project_manager()) {
        // The answer is the list alone: a directory that cannot be read lists nothing.
        (void)manager->get_projects();
        std::vector<std::string> items;
        for (const auto& project : manager->get_all_projects()) items.push_back(project_object(*project));
        for (const auto& damaged : manager->get_damaged_projects()) items.push_back(damaged_object(damaged));
        answer += answer_list(items, {"", ",", ""});
    }
    answer += "]";
    res.send(answer, answer_type);
}

void ServerCommandProject::create_project(Request& req, Response& res) {
    if (!req.has("project")) {
        res.send(result_object(false, "No project name received"), answer_type);
        return;
    }
    const std::string name = req.get("project");
    if (!is_valid_project_name(name)) {
        res.send(result_object(false, "Invalid project name"), answer_type);
        return;
    }
    // The reason comes with the call: the shared error message may already be another command's.
    if (const Result created = req.server_system->create_project(name)) {
        res.send(result_object(true, "Project " + name + " created"), answer_type);
    } else {
        res.send(result_object(false, created.message()), answer_type);
    }
}

void ServerCommandProject::open_project(Request& req, Response& res) {
    if (!req.has("project")) {
        res.send(open_result(false, "null", "No project name provided"), answer_type);
        return;
    }
    const std::string name = req.get("project");
    if (!is_valid_project_name(name)) {
        res.send(open_result(false, "null", "Invalid project name"), answer_type);
        return;
    }
    std::string refresh_error;
    if (const Result opened = req.server_system->open_project(name, &refresh_error); !opened) {
        res.send(open_result(false, name, opened.message()), answer_type);
    } else {
        AnswerWriter answer = open_fields(true, name, "Project Opened");
        // Opened with its previous snapshot: the refresh from this computer failed.
        if (!refresh_error.empty()) {
            answer.boolean("refreshed", false).then(", ").text("refresh_error", refresh_error);
        }
        res.send(answer.str(), answer_type);
    }
}

void ServerCommandProject::get_current_project(Request& req, Response& res) {
    const auto project = req.server_system->get_vexo()->get_project();
    res.send(project ? project_object(*project) : std::string(), answer_type);
}

void ServerCommandProject::open_projects_directory(Request& req, Response& res) {
    const std::string directory = req.server_system->get_vexo()->get_base_manager()->get_projects_directory();
    res.send(result_object(command::open_with_default_application(directory), ""), answer_type);
}

void ServerCommandProject::clean_project(Request& req, Response& res) {
    const auto cleaned = req.server_system->get_vexo()->clean_project();
    res.send(cleaned ? result_object(*cleaned, "") : result_object(false, cleaned.failure().message), answer_type);
}

void ServerCommandProject::close_project(Request& req, Response& res) {
    if (const Result closed = req.server_system->close_project()) {
        res.send(result_object(true, "Project Closed"), answer_type);
    } else {
        res.send(result_object(false, closed.message()), answer_type);
    }
}

void ServerCommandProject::remove_damaged_project(Request& req, Response& res) {
    const std::string name = req.get("project");
    const auto manager = req.server_system->get_vexo()->get_project_manager();
    std::string error = "No damaged project " + name;
    if (!manager || !is_valid_project_name(name)) {
        res.send(result_object(false, error), answer_type);
        return;
    }
    (void)manager->get_projects();
    const Result removed = manager->remove_damaged_project(name);
    res.send(result_object(removed.ok(), removed ? "Project " + name + " removed" : removed.message()), answer_type);
}

}  // namespace vexo
