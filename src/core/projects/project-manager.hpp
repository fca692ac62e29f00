// ProjectManager: the list of the projects found in the projects directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"

namespace vexo {

class ProjectManager {
public:
    ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr);

    /// A project directory whose creation did not finish, and why it is damaged.
    struct DamagedProject {
        std::string name;
        std::string reason;
    };

    /// Rebuilds the list: one opened Project per entry of the projects
    /// directory that has an information file, in listing order; the remains
    /// of unfinished creations are listed apart as damaged.
    bool get_projects();
    const std::vector<std::shared_ptr<Project>>& get_all_projects() const { return projects_; }
    const std::vector<DamagedProject>& get_damaged_projects() const { return damaged_; }
    /// Removes the directory of a damaged project; false with the reason when
    /// the name is not one (a sound project is never removed here).
    bool remove_damaged_project(const std::string& name, std::string* error_message);
    const std::string& get_main_projects_directory() const { return proj_main_dir_; }

private:
    std::string proj_main_dir_;
    std::vector<std::shared_ptr<Project>> projects_;
    std::vector<DamagedProject> damaged_;
    std::shared_ptr<BaseManager> base_mgr_;
};

}  // namespace vexo
