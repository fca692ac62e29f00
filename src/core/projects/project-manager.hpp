// ProjectManager: the list of the projects found in the projects directory,
// and the identity of this computer that they share (read once per process).
//
// Threads: the lists are read and replaced under mutex_; the getters return
// copies, so a request may list the projects while another rebuilds the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/mutex.hpp"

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
    /// of unfinished creations are listed apart as damaged. Only the
    /// projects' own files are read. A directory that cannot be listed leaves
    /// the list empty and gives the reason.
    Result get_projects();
    std::vector<std::shared_ptr<Project>> get_all_projects() const;
    std::vector<DamagedProject> get_damaged_projects() const;
    /// Puts a project just made into the list, in place of one of the same name.
    void add_project(std::shared_ptr<Project> project);
    /// A new project object for the name, sharing this computer's identity.
    std::shared_ptr<Project> make_project(const std::string& name) const;
    /// Removes the directory of a damaged project; fails with the reason when
    /// the name is not one (a sound project is never removed here).
    Result remove_damaged_project(const std::string& name);
    const std::string& get_main_projects_directory() const { return proj_main_dir_; }
    const std::shared_ptr<HostIdentity>& get_host_identity() const { return host_; }

private:
    std::string proj_main_dir_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Project>> projects_ GUARDED_BY(mutex_);
    std::vector<DamagedProject> damaged_ GUARDED_BY(mutex_);
    std::shared_ptr<BaseManager> base_mgr_;
    std::shared_ptr<HostIdentity> host_ = std::make_shared<HostIdentity>();
};

}  // namespace vexo
