/*
 * Keeps the lists of sound and damaged projects and rebuilds them from the projects directory. A
 * rebuild tries to open each directory entry as a project and sorts it by the outcome; slow file
 * work is done outside the mutex, which guards just the two lists. Projects made here share one
 * HostIdentity, so the computer is not examined again for each of them.
 */
#include "core/projects/project-manager.hpp"

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr)
    : proj_main_dir_(std::move(project_main_directory)), base_mgr_(std::move(base_mgr)) {}

// The project is neither opened nor added to the list; that is left to the caller.
std::shared_ptr<Project> ProjectManager::make_project(const std::string& name) const {
    return std::make_shared<Project>(name, proj_main_dir_, base_mgr_, host_);
}

Result ProjectManager::get_projects() {
    std::vector<std::shared_ptr<Project>> found;
    std::vector<DamagedProject> damaged;
    // This answer stands if the directory is missing. The lists are replaced on failure as well,
    // so they end up empty and not outdated.
    Result listed = Result::fail(FailureCode::NOT_FOUND, proj_main_dir_ + " does not exist");
    if (file_exists(proj_main_dir_)) {
        std::string error;
        if (const auto names = list_directory(proj_main_dir_, &error); !names) {
            listed = Result::fail(FailureCode::IO_ERROR, error);
        } else {
            listed = {};
            for (const auto& name : *names) {
                auto project = make_project(name);
                // Entries without an information file are not projects; those that
                // are a project's unfinished tree are named, so they can be removed.
                if (project->open_project().ok()) {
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

// The vector is a copy, but its pointers lead to the same Project objects the list holds.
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
            // Replacing in place keeps the project's position in the list.
            listed = std::move(project);
            return;
        }
    }
    projects_.push_back(std::move(project));
}

Result ProjectManager::remove_damaged_project(const std::string& name) {
    const std::string directory = build_path(proj_main_dir_, name);
    // The name becomes a path that is deleted with its contents, so it must be a direct child: an
    // empty name would mean the projects directory itself and ".." its parent. Damage is checked
    // on disk again, as the list may be older than a creation that has since finished.
    if (name.empty() || contains(name, "/") || name == "." || name == ".." || !Project::damage_of(directory))
        return Result::fail(FailureCode::INVALID_INPUT, "No damaged project " + name);
    if (auto removed = remove_tree(directory); !removed) return removed;
    std::lock_guard lock(mutex_);
    std::erase_if(damaged_, [&name](const DamagedProject& damaged) { return damaged.name == name; });
    return {};
}

}  // namespace vexo
