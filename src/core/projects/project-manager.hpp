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

    /// Rebuilds the list: one opened Project per entry of the projects
    /// directory that has an information file, in listing order.
    bool get_projects();
    const std::vector<std::shared_ptr<Project>>& get_all_projects() const { return projects_; }
    const std::string& get_main_projects_directory() const { return proj_main_dir_; }

private:
    std::string proj_main_dir_;
    std::vector<std::shared_ptr<Project>> projects_;
    std::shared_ptr<BaseManager> base_mgr_;
};

}  // namespace vexo
