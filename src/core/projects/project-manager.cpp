#include "core/projects/project-manager.hpp"

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr)
    : proj_main_dir_(std::move(project_main_directory)), base_mgr_(std::move(base_mgr)) {}

std::shared_ptr<Project> ProjectManager::make_project(const std::string& name) const {
    return std::make_shared<Project>(name, proj_main_dir_, base_mgr_, host_);
}

bool ProjectManager::get_projects() {
    std::vector<std::shared_ptr<Project>> found;
    std::vector<DamagedProject> damaged;
    bool listed = false;
    if (file_exists(proj_main_dir_)) {
        std::string error;
        if (const auto names = list_directory(proj_main_dir_, &error); !names) {
            log_message(LogLevel::ERROR, "Error : %s\n", error.c_str());
        } else {
            listed = true;
            for (const auto& name : *names) {
                auto project = make_project(name);
                // Entries without an information file are not projects; those that
                // are a project's unfinished tree are named, so they can be removed.
                if (project->open_project()) {
                    found.push_back(std::move(project));
                } else if (auto damage = Project::damage_of(build_path(proj_main_dir_, name))) {
                    damaged.push_back({name, *damage});
                }
            }
        }
    }
    std::lock_guard lock(mutex_);
    projects_ = std::move(found);
    damaged_ = std::move(damaged);
    return listed;
}

std::vector<std::shared_ptr<Project>> ProjectManager::get_all_projects() const {
    std::lock_guard lock(mutex_);
    return projects_;
}

std::vector<ProjectManager::DamagedProject> ProjectManager::get_damaged_projects() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

void ProjectManager::add_project(std::shared_ptr<Project> project) {
    if (!project) return;
    std::lock_guard lock(mutex_);
    for (auto& listed : projects_) {
        if (listed->get_project_name() == project->get_project_name()) {
            listed = std::move(project);
            return;
        }
    }
    projects_.push_back(std::move(project));
}

bool ProjectManager::remove_damaged_project(const std::string& name, std::string* error_message) {
    const std::string directory = build_path(proj_main_dir_, name);
    if (name.empty() || contains(name, "/") || name == "." || name == ".." || !Project::damage_of(directory)) {
        if (error_message) *error_message = "No damaged project " + name;
        return false;
    }
    if (!remove_tree(directory, error_message)) return false;
    std::lock_guard lock(mutex_);
    std::erase_if(damaged_, [&name](const DamagedProject& damaged) { return damaged.name == name; });
    return true;
}

}  // namespace vexo
