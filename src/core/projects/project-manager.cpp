#include "core/projects/project-manager.hpp"

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr)
    : proj_main_dir_(std::move(project_main_directory)), base_mgr_(std::move(base_mgr)) {}

bool ProjectManager::get_projects() {
    projects_.clear();
    damaged_.clear();
    if (!file_exists(proj_main_dir_)) return false;
    std::string error;
    const auto names = list_directory(proj_main_dir_, &error);
    if (!names) {
        log_message(LogLevel::ERROR, "Error : %s\n", error.c_str());
        return false;
    }
    for (const auto& name : *names) {
        auto project = std::make_shared<Project>(name, proj_main_dir_, base_mgr_);
        // Entries without an information file are not projects; those that
        // are a project's unfinished tree are named, so they can be removed.
        if (project->open_project()) {
            projects_.push_back(std::move(project));
        } else if (auto damage = Project::damage_of(build_path(proj_main_dir_, name))) {
            damaged_.push_back({name, *damage});
        }
    }
    return true;
}

bool ProjectManager::remove_damaged_project(const std::string& name, std::string* error_message) {
    const std::string directory = build_path(proj_main_dir_, name);
    if (name.empty() || contains(name, "/") || name == "." || name == ".." || !Project::damage_of(directory)) {
        if (error_message) *error_message = "No damaged project " + name;
        return false;
    }
    if (!remove_tree(directory, error_message)) return false;
    std::erase_if(damaged_, [&name](const DamagedProject& damaged) { return damaged.name == name; });
    return true;
}

}  // namespace vexo
