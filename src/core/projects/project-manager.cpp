#include "core/projects/project-manager.hpp"

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr)
    : proj_main_dir_(std::move(project_main_directory)), base_mgr_(std::move(base_mgr)) {}

bool ProjectManager::get_projects() {
    projects_.clear();
    if (!file_exists(proj_main_dir_)) return false;
    std::string error;
    const auto names = list_directory(proj_main_dir_, &error);
    if (!names) {
        log_message(LogLevel::ERROR, "Error : %s\n", error.c_str());
        return false;
    }
    for (const auto& name : *names) {
        auto project = std::make_shared<Project>(name, proj_main_dir_, base_mgr_);
        // Entries without an information file are not projects.
        if (project->open_project()) projects_.push_back(std::move(project));
    }
    return true;
}

}  // namespace vexo
