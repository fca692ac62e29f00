// VexoSystem: the facade that owns the data directory, the open project and
// every manager that works on it, and carries out every long operation.
//
// Opening a project replaces the source, repository and installation
// managers; a rescan replaces the dependency finder; a download replaces the
// download queue. The manager pointers are swapped under one small lock and
// handed out as shared pointers, so a job that runs on a worker keeps using
// the managers it started with even if a request replaces them meanwhile.
// No lock is held while an operation runs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fetching/download-manager.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/trust/list-history.hpp"
#include "core/trust/list-updater.hpp"
#include "core/util/mutex.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class DependencyFinder;
class InstallationManager;
class Package;
class Project;
class ProjectManager;
class RepositoryManager;
class Source;
class SourceManager;

using PackageList = std::vector<std::shared_ptr<Package>>;

class VexoSystem {
public:
    VexoSystem(const std::string& base_directory, const std::string& projects_directory);
    ~VexoSystem();

    /// Creates what is missing of the data directory, then initialises; a
    /// failure names the directory or file that could not be made.
    Result create_and_initialize_system();
    Result initialize_system();

    /// Creates the project; on a failure nothing of it is left, and the reason is given.
    Result create_project(const std::string& project_name);
    std::shared_ptr<Project> find_project(const std::string& project_name) const;
    /// Opens the project: switch_project with its new managers, then finish_opening.
    void open_project(const std::shared_ptr<Project>& p);
    /// Drops the open project and every manager of it: commands that need a
    /// project find none afterwards. The previous repository's maps are emptied
    /// for any job still holding it.
    void close_project();

    /// The managers of a project, made before it is opened so that opening
    /// it is one swap.
    struct ProjectManagers {
        std::shared_ptr<Project> project;
        std::shared_ptr<SourceManager> sources;
        std::shared_ptr<RepositoryManager> repository;
        std::shared_ptr<InstallationManager> installer;
        std::shared_ptr<ListUpdater> updater;
    };
    /// Makes the managers of the project, over a new object of it with its
    /// information file read again (`project`; the listed one when that file
    /// cannot be read again); reads its sources. Nothing is opened yet.
    ProjectManagers make_project_managers(const std::shared_ptr<Project>& p) const;
    /// What a switch took out of place. Its holder lets go of it outside any
    /// lock: the last holder of a resolver or a repository frees a whole index.
    struct ReplacedManagers {
        std::shared_ptr<RepositoryManager> repository;
        std::shared_ptr<DependencyFinder> finder;
        std::shared_ptr<DownloadManager> downloads;
    };
    /// Puts the managers in place of the open project's in one step, under
    /// the managers' lock only, and takes out the resolver and the download
    /// queue of the previous project with its repository manager.
    ReplacedManagers switch_project(ProjectManagers managers);
    /// After switch_project: empties the previous repository's maps (for any
    /// job still holding it) and, on the original computer, refreshes the
    /// project's status file; fails with the reason when that refresh failed
    /// (the previous snapshot stays).
    Result finish_opening(const std::shared_ptr<Project>& p, const std::shared_ptr<RepositoryManager>& previous);

    bool scan_repositories();
    bool scan_status_repository();
    bool remark_packages();
    /// Returns once no rescan runs. During one the maps and the resolver are
    /// being replaced, so a closure asked meanwhile would find neither; the
    /// closure queries wait here on their own workers and then answer from the
    /// new lists.
    void wait_for_rescan() const;
    /// How many callers wait in wait_for_rescan now.
    int get_rescan_waiters() const;

    /// The closure of pkg (pkg first); absent without an open project. The
    /// requirements in it that nothing satisfies are added to `unmet` when given.
    std::optional<PackageList> get_dependencies(const std::shared_ptr<Package>& pkg,
                                                PackageList* dependency_list = nullptr,
                                                std::vector<UnmetRequirement>* unmet = nullptr);
    bool get_package_dependencies(const std::shared_ptr<Package>& pkg, PackageList& unsatisfied_dependencies,
                                  PackageList& satisfied_downloaded_dependencies,
                                  PackageList* dependency_list = nullptr,
                                  std::vector<UnmetRequirement>* unmet = nullptr);
    /// The requirements that nothing satisfies in the closures of pkgs (an
    /// installed package has none), each once, in discovery order.
    std::vector<UnmetRequirement> get_unmet_requirements(const PackageList& pkgs);
    bool get_packages_dependencies(const PackageList& pkgs, PackageList& unsatisfied_dependencies,
                                   PackageList& satisfied_dependencies);

    /// Refreshes the open project's lists of the sources: each list is taken
    /// only when its signed Release vouches for it (see ListUpdater), else the
    /// previous list stays. One result per source, in order; empty without an
    /// open project.
    std::vector<ListResult> download_repositories(const std::vector<std::shared_ptr<Source>>& sources);
    /// Whether the stored Release files vouch for the open project's list of the source.
    ListTrust get_list_trust(const Source& source) const;
    /// The last download of each of the open project's lists, by list file name.
    std::map<std::string, ListDownloadRecord> get_list_downloads() const;
    /// "SOURCE: why" for each list of the open project that is on disk but
    /// that no stored Release vouches for (and whose source is not trusted).
    std::vector<std::string> get_unverified_lists() const;
    bool download_packages(const PackageList& pkgs);
    /// Installs the packages; `requested` names those the user chose, the
    /// others being what they need (all are requested when it is empty).
    bool install_packages(const PackageList& pkgs, const std::vector<std::string>& requested = {});
    /// The open project's update (see Project); fails when no project is open.
    Result update_project();
    Result update_system();
    /// Deletes the packages marked for clean-up: whether there were any, or a
    /// failure naming each file that could not be deleted (the list is then
    /// kept, so a second clean tries them again).
    Outcome<bool> clean_project();

    std::shared_ptr<BaseManager> get_base_manager() const { return base_manager; }
    std::shared_ptr<SourceManager> get_source_manager() const;
    std::shared_ptr<RepositoryManager> get_repository_manager() const;
    std::shared_ptr<DependencyFinder> get_dependency_finder() const;
    std::shared_ptr<ProjectManager> get_project_manager() const;
    std::shared_ptr<DownloadManager> get_download_manager() const;
    /// Sets the manager a stop reaches; a manager set after a stop is stopped at once.
    void set_download_manager(std::shared_ptr<DownloadManager> manager);
    /// Stops the running transfers and every one the current download job would start
    /// after them (a list download fetches Release files and lists one manager after another).
    void stop_downloads();
    /// Lets a new download job start transfers again after a stop.
    void allow_downloads();
    std::shared_ptr<InstallationManager> get_installation_manager() const;
    std::shared_ptr<ListUpdater> get_list_updater() const;
    std::shared_ptr<Project> get_project() const;

    Signal<const std::string&, int, int> process_progress_changed;
    Signal<int, DownloadStatusType, const DownloadItemStatus&> download_item_status_changed;

private:
    void relay_progress(const std::string& message, int current, int maximum) {
        process_progress_changed.emit(message, current, maximum);
    }
    bool rescan(bool status_only);
    // Fetches one Release file with the configured downloader; empty when it
    // arrived, else the reason.
    std::string fetch_release_file(const std::string& link, const std::string& path,
                                   std::map<std::string, std::string>& retries);

    std::shared_ptr<BaseManager> base_manager;
    mutable Mutex managers_mutex_;
    std::shared_ptr<SourceManager> source_manager GUARDED_BY(managers_mutex_);
    std::shared_ptr<RepositoryManager> repository_manager GUARDED_BY(managers_mutex_);
    std::shared_ptr<DependencyFinder> dependency_finder GUARDED_BY(managers_mutex_);
    std::shared_ptr<ProjectManager> project_manager GUARDED_BY(managers_mutex_);
    std::shared_ptr<DownloadManager> download_manager GUARDED_BY(managers_mutex_);
    bool downloads_stopped_ GUARDED_BY(managers_mutex_) = false;
    // Rescans under way, and the closure queries waiting for them to end.
    int rescans_running_ GUARDED_BY(managers_mutex_) = 0;
    mutable int rescan_waiters_ GUARDED_BY(managers_mutex_) = 0;
    mutable std::condition_variable_any rescan_ended_;
    std::shared_ptr<InstallationManager> installation_manager GUARDED_BY(managers_mutex_);
    std::shared_ptr<ListUpdater> list_updater GUARDED_BY(managers_mutex_);
    std::shared_ptr<Project> project GUARDED_BY(managers_mutex_);
    // Relay connections to the managers of the open project, dropped when they are replaced.
    std::vector<std::function<void()>> disconnect_relays_ GUARDED_BY(managers_mutex_);
};

}  // namespace vexo
