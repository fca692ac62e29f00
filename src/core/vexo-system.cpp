/*
 * Joins the managers of the open project into one object that scans, resolves dependencies,
 * downloads and installs. Opening a project builds a new set of managers and swaps it in; a rescan
 * then fills the repository and publishes a dependency finder over its maps. managers_mutex_
 * guards the shared pointers: a method copies the ones it needs and works outside the lock, so a
 * job keeps its objects alive while another thread switches projects. The order is initialisation,
 * opening a project, a rescan, then the queries that need the finder. Progress from the managers
 * is passed on through this object's own signals.
 */
#include "core/vexo-system.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/installation/installation-manager.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/project-manager.hpp"
#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/mutex.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// A list that compares packages by name, with an index so that membership
// tests stay cheap on closures of thousands of packages.
class NamedList {
public:
    // Indexes what the list already holds, so names put there by the caller count as present.
    // Packages without a name share the empty key, and only the first of them is added.
    explicit NamedList(PackageList& list) : list_(list) {
        for (const auto& item : list_) names_.insert(std::string(item->name_view().value_or("")));
    }
    void append_new(const std::shared_ptr<Package>& package) {
        // The insertion doubles as the membership test. The first package of a name wins; another
        // one with the same name, whatever its version, is dropped.
        if (names_.insert(std::string(package->name_view().value_or(""))).second) list_.push_back(package);
    }

private:
    // The caller's own list: additions show there at once, and it has to outlive this object.
    PackageList& list_;
    // Follows only append_new(). Something pushed onto the list directly afterwards would not be
    // known here; sorting the list does no harm.
    std::unordered_set<std::string> names_;
};

// A stable sort, so packages that the comparison holds equal keep the order in which they were
// found.
void sort_by_name(PackageList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
                         return Package::compare_function(a, b) < 0;
                     });
}

}  // namespace

// Only the base manager exists from here on. The project manager comes with initialize_system(),
// the others with an opened project or a download.
VexoSystem::VexoSystem(const std::string& base_directory, const std::string& projects_directory)
    : base_manager(std::make_shared<BaseManager>(base_directory, projects_directory)) {}

VexoSystem::~VexoSystem() {
    // The relays hold a pointer to this object, while the project and repository they are
    // connected to may live on with other holders.
    for (auto& disconnect : disconnect_relays_) disconnect();
}

Result VexoSystem::create_and_initialize_system() {
    // Only what is still missing afterwards stops the start; its reason is the one given.
    const Result created = base_manager->create_update_base();
    // Runs even after a failed creation, because it checks for itself what is present and tries
    // again to make the missing parts.
    const Result initialized = initialize_system();
    // When both steps fail, the creation's reason is returned, being the earlier one. When only
    // this step fails, its own reason is returned at the end.
    if (!initialized && !created) return created;
    // Something left out (the root command tool, say) fails later, where its own answer names it.
    if (initialized && !created)
        log_message(LogLevel::WARNING, "Warning : The data directory is not complete: %s\n", created.message().c_str());
    return initialized;
}

Result VexoSystem::initialize_system() {
    Result made;
    if (!base_manager->check_directories()) made = base_manager->create_directories();
    // Files are attempted only when the directories are in order, so `made` keeps the first
    // failure.
    if (made && !base_manager->check_configuration_files()) made = base_manager->create_configuration_files();
    // The state on disk decides, not the reported result: a creation that failed but left
    // everything these checks look for does not stop the start. If they fail although no step
    // reported an error, the general message below is used.
    if (!base_manager->check_directories() || !base_manager->check_configuration_files()) {
        if (!made) return made;
        return Result::fail(FailureCode::IO_ERROR,
                            "The data directory " + base_manager->get_main_directory() + " is incomplete");
    }
    // Connected before initialize_base(), so that its progress reaches the listeners too. Each
    // call that gets this far adds a relay, so this belongs to the start and is meant to run once.
    base_manager->process_progress_changed.connect(
        [this](const std::string& message, int current, int maximum) { relay_progress(message, current, maximum); });
    base_manager->initialize_base();
    // Built and listed before the lock is taken: reading the projects from disk does not hold up
    // the getters, and no one gets a manager that is not filled yet.
    auto projects = std::make_shared<ProjectManager>(base_manager->get_projects_directory(), base_manager);
    // The program still starts: a projects directory that cannot be read now lists nothing.
    if (auto listed = projects->get_projects(); !listed)
        log_message(LogLevel::WARNING, "Warning : The projects are not listed: %s\n", listed.message().c_str());
    std::lock_guard lock(managers_mutex_);
    project_manager = std::move(projects);
    return {};
}

// Each getter returns a shared pointer copied under the lock, so the object lives on for the
// caller even when a switch replaces it meanwhile. Two getters called in turn may fall on either
// side of a switch; code that needs the same object throughout keeps its first copy.
#define VEXO_GETTER(type, name, field)               \
    std::shared_ptr<type> VexoSystem::name() const { \
        std::lock_guard lock(managers_mutex_);       \
        return field;                                \
    }
VEXO_GETTER(SourceManager, get_source_manager, source_manager)
VEXO_GETTER(RepositoryManager, get_repository_manager, repository_manager)
VEXO_GETTER(DependencyFinder, get_dependency_finder, dependency_finder)
VEXO_GETTER(ProjectManager, get_project_manager, project_manager)
VEXO_GETTER(DownloadManager, get_download_manager, download_manager)
VEXO_GETTER(InstallationManager, get_installation_manager, installation_manager)
VEXO_GETTER(ListUpdater, get_list_updater, list_updater)
VEXO_GETTER(Project, get_project, project)
#undef VEXO_GETTER

void VexoSystem::set_download_manager(std::shared_ptr<DownloadManager> manager) {
    bool stopped = false;
    {
        // Publishing the manager and reading the flag form one step. A stop_downloads() on another
        // thread thus comes either before it, and its flag is seen here, or after it, and finds
        // this manager to stop.
        std::lock_guard lock(managers_mutex_);
        download_manager = manager;
        stopped = downloads_stopped_;
    }
    // Outside the lock, so that anything stop() sets off may use the getters, which lock the same
    // mutex.
    if (stopped && manager) manager->stop();
}

void VexoSystem::stop_downloads() {
    std::shared_ptr<DownloadManager> current;
    {
        std::lock_guard lock(managers_mutex_);
        // Stopping the current manager alone would not be enough: a list update makes a new one
        // for each Release file and another for the lists. The flag makes set_download_manager()
        // stop those as well, until allow_downloads() clears it.
        downloads_stopped_ = true;
        current = download_manager;
    }
    if (current) current->stop();
}

void VexoSystem::allow_downloads() {
    std::lock_guard lock(managers_mutex_);
    // Clears the flag for managers still to come; one that was already stopped is not started
    // again.
    downloads_stopped_ = false;
}

Result VexoSystem::create_project(const std::string& project_name) {
    auto projects = get_project_manager();
    if (!projects) return Result::fail(FailureCode::NOT_READY, "The data directory is not initialised");
    // Not in the list yet: add_project() follows only once the project was written and read back,
    // so a failure up to there leaves no half-made entry.
    auto created = projects->make_project(project_name);
    if (auto made = created->create_project(); !made) {
        // A failed creation may leave a damaged tree to list.
        (void)projects->get_projects();
        return made;
    }
    // Opening it reads back what was written, as the listing would; only the
    // new project joins the list, the others are not read again.
    if (auto opened = created->open_project(); !opened) {
        return Result::fail(opened.failure().code,
                            "Could not read the new project's information file: " + opened.message());
    }
    projects->add_project(created);
    std::lock_guard lock(managers_mutex_);
    // Only the current project changes here. The managers that work on it come from open_project()
    // or its separate steps.
    project = std::move(created);
    return {};
}

std::shared_ptr<Project> VexoSystem::find_project(const std::string& project_name) const {
    auto projects = get_project_manager();
    if (!projects) return nullptr;
    for (const auto& candidate : projects->get_all_projects()) {
        // The name must match exactly, and the first match is returned. Null stands both for no
        // match and for a system that is not initialised.
        if (candidate->get_project_name() == project_name) return candidate;
    }
    return nullptr;
}

// First of the three steps of opening. It builds the whole set without touching the current one,
// so the slow reading needs no lock and the old project stays usable meanwhile. A null project
// gives an empty set, which switch_project() ignores.
VexoSystem::ProjectManagers VexoSystem::make_project_managers(const std::shared_ptr<Project>& p) const {
    ProjectManagers made;
    if (!p) return made;
    // Read again: the list may have been read on another computer, or by
    // another user, than the one opening it now; into a new object, because
    // requests may be reading the listed one meanwhile. One that cannot be
    // read again keeps what was read when it was listed.
    auto opened = p->reopened();
    if (!opened) opened = p;
    made.project = opened;
    // Made first, because the repository and the installer share this one source manager.
    made.sources =
        std::make_shared<SourceManager>(opened->get_sources_directory(), opened->get_architecture().value_or(""));
    made.repository = std::make_shared<RepositoryManager>(base_manager, made.sources, opened->get_list_directory());
    made.installer = std::make_shared<InstallationManager>(base_manager, made.sources, opened);
    made.updater = std::make_shared<ListUpdater>(std::make_shared<KeyringManager>(opened->get_keyrings_directory()),
                                                 opened->get_list_directory(), opened->get_list_temp_directory(),
                                                 bin_directory_of(base_manager));
    return made;
}

// Second step: puts the new set in place under one lock, so no getter sees a mixture while it
// happens. The replaced repository, finder and downloads go back to the caller, whose copies let
// them be freed after the lock is released.
VexoSystem::ReplacedManagers VexoSystem::switch_project(ProjectManagers managers) {
    ReplacedManagers replaced;
    if (!managers.project) return replaced;
    {
        std::lock_guard lock(managers_mutex_);
        // The previous project and repository must stop reporting here, or a job still running on
        // them would mix its progress with the new project's. Signal::emit() calls slots without
        // holding its own lock, so taking the signals' locks under this one cannot deadlock with a
        // slot that uses a getter.
        for (auto& disconnect : disconnect_relays_) disconnect();
        disconnect_relays_.clear();
        project = managers.project;
        source_manager = managers.sources;
        replaced.repository = std::exchange(repository_manager, managers.repository);
        installation_manager = managers.installer;
        list_updater = managers.updater;
        // Both work on the previous project's maps and packages.
        replaced.finder = std::exchange(dependency_finder, nullptr);
        // Exchanged instead of overwritten: if this was the last holder, overwriting would destroy
        // the object under the lock and make every getter wait.
        replaced.downloads = std::exchange(download_manager, nullptr);
        auto relay = [this](const std::string& message, int current, int maximum) {
            relay_progress(message, current, maximum);
        };
        const auto project_handle = managers.project->process_progress_changed.connect(relay);
        const auto repository_handle = managers.repository->process_progress_changed.connect(relay);
        // The disconnect functions stay stored until the next switch or close. Weak pointers keep
        // them from holding the project and repository alive; when one is gone, there is nothing
        // left to disconnect.
        std::weak_ptr<Project> weak_project = managers.project;
        std::weak_ptr<RepositoryManager> weak_repository = managers.repository;
        disconnect_relays_.push_back([weak_project, project_handle] {
            if (auto held = weak_project.lock()) held->process_progress_changed.disconnect(project_handle);
        });
        disconnect_relays_.push_back([weak_repository, repository_handle] {
            if (auto held = weak_repository.lock()) held->process_progress_changed.disconnect(repository_handle);
        });
    }
    return replaced;
}

// Third step, meant to follow switch_project() with the repository it returned. By then new
// requests get the new repository, so emptying the old one reaches only those who took it earlier.
Result VexoSystem::finish_opening(const std::shared_ptr<Project>& p,
                                  const std::shared_ptr<RepositoryManager>& previous) {
    // A job that still holds the previous manager sees its maps empty.
    if (previous) previous->reset_all();
    // Off the original computer the snapshot is that computer's and stays as it is.
    if (!p || !p->get_is_original_computer() ||
        SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX)
        return {};
    // The only failure that can come back from here. The new managers are already in place by now,
    // so it does not undo the opening.
    return p->update_project_status_file();
}

void VexoSystem::open_project(const std::shared_ptr<Project>& p) {
    auto managers = make_project_managers(p);
    if (!managers.project) return;
    // Kept aside, because moving the set into switch_project() leaves its pointers empty.
    auto opened = managers.project;
    // The project is open either way; a status file that could not be
    // refreshed leaves the previous snapshot, which is still sound.
    const ReplacedManagers replaced = switch_project(std::move(managers));
    (void)finish_opening(opened, replaced.repository);
}

void VexoSystem::close_project() {
    // Declared outside the locked block, so that the last references end with the function and not
    // under the lock.
    std::shared_ptr<RepositoryManager> previous;
    std::shared_ptr<Project> closed;
    std::shared_ptr<DependencyFinder> previous_finder;
    std::shared_ptr<DownloadManager> previous_downloads;
    {
        std::lock_guard lock(managers_mutex_);
        // From here to the end of the block this mirrors switch_project() with nothing to put in.
        // Afterwards the getters for the project and its managers return null, and operations that
        // need them report that instead of working; the project manager stays for the next
        // opening.
        for (auto& disconnect : disconnect_relays_) disconnect();
        disconnect_relays_.clear();
        closed = std::exchange(project, nullptr);
        source_manager.reset();
        previous = std::exchange(repository_manager, nullptr);
        installation_manager.reset();
        list_updater.reset();
        previous_finder = std::exchange(dependency_finder, nullptr);
        previous_downloads = std::exchange(download_manager, nullptr);
    }
    // Freed here, outside the lock, when these were the last holders.
    if (previous) previous->reset_all();
}

bool VexoSystem::rescan(bool status_only) {
    // This copy is used to the end, so a switch during the scan does not change which repository
    // is being filled.
    auto repository = get_repository_manager();
    if (!repository) return false;
    // Whatever way the rescan ends, the closure queries waiting for it go on.
    struct Running {
        VexoSystem& system;
        explicit Running(VexoSystem& running) : system(running) {
            std::lock_guard lock(system.managers_mutex_);
            // A count and not a flag, since rescans may overlap: with two running, the first to
            // end lowers it to 1 and the waiters stay until the second brings it to 0.
            ++system.rescans_running_;
        }
        ~Running() {
            {
                // Lowered under the mutex the waiters use, so none can read the old count and fall
                // asleep just after the notification. Notifying after the unlock lets a woken
                // thread take the mutex at once.
                std::lock_guard lock(system.managers_mutex_);
                --system.rescans_running_;
            }
            system.rescan_ended_.notify_all();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(*this);
    // The short way rereads the status only and leaves the previous finder in place until the new
    // one replaces it.
    if (status_only) {
        repository->scan_status_repository();
    } else {
        // The resolver over the previous maps goes first: the repository shows
        // empty maps until the scan ends anyway, and with no one holding the
        // previous index it is freed before the new one is read, so a rescan
        // reuses that memory instead of adding to it.
        {
            std::lock_guard lock(managers_mutex_);
            dependency_finder.reset();
        }
        repository->scan_repositories();
    }
    // Before the finder is published, so that whoever waited for the rescan meets packages that
    // are already marked.
    remark_packages();
    // Built without the lock, over the maps the scan has just filled; requests may go on using the
    // getters meanwhile.
    auto finder =
        std::make_shared<DependencyFinder>(repository->get_available_packages(), repository->get_installed_packages(),
                                           repository->get_provided_packages());
    if (const auto open = get_project()) finder->set_native_architecture(open->get_architecture().value_or(""));
    // Declared after `running`, so it is released first; that guard's destructor locks the same
    // mutex. This order also means waiters are let go only after the finder is in place. If the
    // repository was replaced, the finder is dropped and the result is still true.
    std::lock_guard lock(managers_mutex_);
    // A project opened meanwhile has a resolver of its own to come.
    if (repository_manager == repository) dependency_finder = std::move(finder);
    return true;
}

void VexoSystem::wait_for_rescan() const {
    // The wait gives the mutex up while it sleeps, so the rescan can publish its finder and lower
    // the count. The condition is tested again after each wake-up, and with no rescan running the
    // call returns at once.
    std::unique_lock lock(managers_mutex_);
    ++rescan_waiters_;
    while (rescans_running_ > 0) rescan_ended_.wait(lock);
    --rescan_waiters_;
}

int VexoSystem::get_rescan_waiters() const {
    std::lock_guard lock(managers_mutex_);
    return rescan_waiters_;
}

bool VexoSystem::scan_repositories() {
    return rescan(false);
}
bool VexoSystem::scan_status_repository() {
    return rescan(true);
}

bool VexoSystem::remark_packages() {
    auto repository = get_repository_manager();
    auto open = get_project();
    if (!repository || !open) return false;
    // The old marks are cleared before new ones are set, so that a package whose state has changed
    // does not keep an earlier one. The downloaded ones come last, from the open project's
    // packages directory.
    repository->reset_mark_packages();
    repository->mark_packages();
    repository->mark_downloaded_packages(open->get_packages_directory());
    process_progress_changed.emit("Marking Packages...", 3, 3);
    return true;
}

std::optional<PackageList> VexoSystem::get_dependencies(const std::shared_ptr<Package>& pkg,
                                                        PackageList* dependency_list,
                                                        std::vector<UnmetRequirement>* unmet) {
    // Absent means there was nothing to ask: no open repository or no package. A missing finder is
    // no failure; the list then holds just what was passed in and the package itself.
    if (!get_repository_manager() || !pkg) return std::nullopt;
    auto finder = get_dependency_finder();
    // Starts from the caller's list, which lets several calls build up one closure: passing {a}
    // and asking for b gives a and b, followed by whatever the walk adds.
    PackageList list = dependency_list ? *dependency_list : PackageList{};
    list.push_back(pkg);
    if (finder) {
        // The finder is shared between requests: the switch is set on a private copy.
        DependencyFinder walk(*finder);
        walk.set_enable_reverse_dependency_check(true);
        walk.get_dependencies(pkg, list, unmet);
    }
    if (dependency_list) *dependency_list = list;
    return list;
}

bool VexoSystem::get_package_dependencies(const std::shared_ptr<Package>& pkg, PackageList& unsatisfied_dependencies,
                                          PackageList& satisfied_downloaded_dependencies, PackageList* dependency_list,
                                          std::vector<UnmetRequirement>* unmet) {
    if (!get_repository_manager() || !pkg) return false;
    // An installed package needs nothing, so this is a success that leaves both lists as they
    // were.
    if (pkg->get_status() == PackageStatusType::INSTALLED) return true;
    const auto closure = get_dependencies(pkg, dependency_list, unmet);
    if (!closure) return false;
    NamedList satisfied(satisfied_downloaded_dependencies);
    // The closure includes the package itself, and whatever the caller's dependency_list already
    // held, so these are sorted into the two lists as well. Any status other than DOWNLOADED
    // counts as unsatisfied.
    for (const auto& item : *closure) {
        if (item->get_status() == PackageStatusType::DOWNLOADED) {
            satisfied.append_new(item);
        } else {
            unsatisfied_dependencies.push_back(item);
        }
    }
    sort_by_name(unsatisfied_dependencies);
    sort_by_name(satisfied_downloaded_dependencies);
    return true;
}

std::vector<UnmetRequirement> VexoSystem::get_unmet_requirements(const PackageList& pkgs) {
    std::vector<UnmetRequirement> unmet;
    for (const auto& pkg : pkgs) {
        if (!pkg || pkg->get_status() == PackageStatusType::INSTALLED) continue;
        std::vector<UnmetRequirement> found;
        // Null packages were skipped above, so an absent result means the repository has gone, as
        // after closing the project. What was found so far is returned.
        if (!get_dependencies(pkg, nullptr, &found)) break;
        for (auto& requirement : found) {
            // Two packages that lack the same thing report it once, in the order of first
            // discovery. The search is linear, which suits a short list of problems.
            if (std::find(unmet.begin(), unmet.end(), requirement) == unmet.end())
                unmet.push_back(std::move(requirement));
        }
    }
    return unmet;
}

bool VexoSystem::get_packages_dependencies(const PackageList& pkgs, PackageList& unsatisfied_dependencies,
                                           PackageList& satisfied_dependencies) {
    if (!get_repository_manager()) return false;
    NamedList all_unsatisfied(unsatisfied_dependencies);
    NamedList all_satisfied(satisfied_dependencies);
    for (const auto& pkg : pkgs) {
        // Fresh lists for each package, merged by name below: a library that two packages need
        // appears once. A null or installed package leaves them empty and adds nothing, which is
        // why the return value is not needed.
        PackageList unsatisfied, satisfied;
        get_package_dependencies(pkg, unsatisfied, satisfied);
        for (const auto& item : unsatisfied) all_unsatisfied.append_new(item);
        for (const auto& item : satisfied) all_satisfied.append_new(item);
    }
    sort_by_name(unsatisfied_dependencies);
    sort_by_name(satisfied_dependencies);
    return true;
}

namespace {

// "InRelease: fetched with aria2c after axel failed: ERROR 426 Upgrade Required"
std::string retry_note(const std::string& link, const std::string& downloader, const std::string& failure) {
    // The part behind the last slash names the file, so dists/stable/InRelease gives InRelease. A
    // link without a slash is used whole.
    const auto slash = link.rfind('/');
    const std::string file = slash == std::string::npos ? link : link.substr(slash + 1);
    return file + ": fetched with " + downloader + " after " + failure;
}

// Each source's result names the retries of its own Release files and list.
void name_retries(std::vector<ListResult>& results, const std::map<std::string, std::string>& retries) {
    for (auto& result : results) {
        if (!result.source) continue;
        // A source without a release link gives an empty base, which every link starts with; the
        // test for it below keeps such a source from collecting foreign notes.
        const std::string base = result.source->get_release_link().value_or("");
        // A Release file lies directly under the base: with "r/stable/", the link
        // "r/stable/InRelease" belongs, while "r/stable/main/Packages" has a further slash and
        // counts only if it is the source's own link. Sources that share a base each get the note.
        for (const auto& [link, note] : retries) {
            const bool own_release =
                !base.empty() && link.starts_with(base) && link.find('/', base.size()) == std::string::npos;
            if (own_release || link == result.source->get_link()) result.retries.push_back(note);
        }
    }
}

}  // namespace

// The updater leads and calls back for the transfers: fetch_release_file() for single Release
// files, fetch_lists for the lists together. Both add to `retries`, which is read once the updater
// has returned. Without an open project the result is empty and no progress is sent.
std::vector<ListResult> VexoSystem::download_repositories(const std::vector<std::shared_ptr<Source>>& sources) {
    auto open = get_project();
    auto updater = get_list_updater();
    if (!open || !updater) return {};
    const int count = static_cast<int>(sources.size());
    // The lists whose Release passed are fetched by the configured downloader
    // in one queue; its events carry each list's position among `sources`.
    // What came only through a retry, by link, named in the results.
    std::map<std::string, std::string> retries;
    auto fetch_lists = [this, &sources, count, &retries](const std::vector<ListUpdater::ListRequest>& requests) {
        // Translates the queue's numbering into that of `sources`. If only the first and third of
        // three sources are requested, this holds {0, 2}, and an event for queue item 1 is
        // reported as source 2.
        std::vector<int> position;
        std::vector<std::shared_ptr<Source>> wanted;
        std::vector<DownloadRequest> downloads;
        for (const auto& request : requests) {
            const auto found = std::find(sources.begin(), sources.end(), request.source);
            position.push_back(static_cast<int>(found - sources.begin()));
            wanted.push_back(request.source);
            GCharPtr directory(g_path_get_dirname(request.path.c_str()));
            GCharPtr name(g_path_get_basename(request.path.c_str()));
            downloads.push_back({request.link, directory.get(), name.get(), true});
        }
        auto manager = DownloadManager::new_from_sources(wanted, "", base_manager, downloads);
        // Before start(), so that stop_downloads() can reach this queue, and one already requested
        // takes effect here.
        set_download_manager(manager);
        // Every entry begins as a failure, so a list for which no final event arrives, as after a
        // stop, is not mistaken for a fetched one.
        std::vector<ListUpdater::Fetched> fetched(wanted.size(), ListUpdater::Fetched{"", "not downloaded"});
        std::map<std::string, std::string> first_failures;
        // Guards the outcomes and the retry notes, which the slot changes from whichever thread
        // reports an item.
        Mutex fetched_mutex;
        {
            // The slot refers to local variables, while the manager lives on as the current one.
            // The inner block disconnects it before those variables go.
            ScopedConnection relay(
                manager->item_status_changed,
                [this, &position, &fetched, &fetched_mutex, count, &wanted, &requests, &retries, &first_failures](
                    int index, DownloadStatusType status, const DownloadItemStatus& d) {
                    if (index < 0 || static_cast<size_t>(index) >= position.size()) return;
                    const int at = position[static_cast<size_t>(index)];
                    // Both events go out before the lock is taken, so a slow listener does not
                    // hold up the bookkeeping of another item.
                    process_progress_changed.emit("Downloading Repositories...", at, count);
                    download_item_status_changed.emit(at, status, d);
                    std::lock_guard lock(fetched_mutex);
                    auto& outcome = fetched[static_cast<size_t>(index)];
                    const std::string& link = *wanted[static_cast<size_t>(index)]->get_link();
                    // The first downloader's name and message are known only now; by the time the
                    // item finishes, the event carries the one that succeeded. The note is written
                    // only then, so a list that fails to the end gets none.
                    if (status == DownloadStatusType::RETRYING) {
                        first_failures[link] = d.downloader + " failed: " + d.get_error_message().value_or("");
                    } else if (status == DownloadStatusType::FINISHED && first_failures.contains(link)) {
                        // Named by the source's own link, noted with the address that was fetched.
                        retries[link] =
                            retry_note(requests[static_cast<size_t>(index)].link, d.downloader, first_failures[link]);
                    }
                    if (status == DownloadStatusType::FINISHED) {
                        outcome = {requests[static_cast<size_t>(index)].path, ""};
                    } else if (status == DownloadStatusType::FAILED) {
                        outcome.error = d.get_error_message().value_or("the downloader failed");
                    }
                });
            manager->start();
        }
        std::lock_guard lock(fetched_mutex);
        return fetched;
    };
    auto results = updater->update(
        sources,
        [this, &retries](const std::string& link, const std::string& path) {
            return fetch_release_file(link, path, retries);
        },
        fetch_lists);
    name_retries(results, retries);
    process_progress_changed.emit("Downloading Repositories Complete...", count, count);
    // The outcome outlives the job: the sources' page tells it after a restart.
    // The lists themselves are in place either way; only the page's history of them misses this run.
    if (const auto recorded = ListHistory(build_path(open->get_project_directory(), ListHistory::file_name))
                                  .record(results, g_get_real_time() / G_USEC_PER_SEC);
        !recorded)
        log_message(LogLevel::WARNING, "Warning : The list downloads were not recorded: %s\n",
                    recorded.message().c_str());
    return results;
}

// Returns an empty text for success and the reason otherwise; the updater receives this value as
// it is.
std::string VexoSystem::fetch_release_file(const std::string& link, const std::string& path,
                                           std::map<std::string, std::string>& retries) {
    // The configured downloader with its parameters (a proxy, certificates)
    // fetches the Release files too; their signature is what makes them safe.
    GCharPtr directory(g_path_get_dirname(path.c_str()));
    GCharPtr name(g_path_get_basename(path.c_str()));
    auto manager = DownloadManager::new_from_sources({}, directory.get(), base_manager);
    set_download_manager(manager);
    const FileFetch fetch = manager->fetch_file({link, directory.get(), name.get(), true});
    const DownloadResult& result = fetch.result;
    // Both must hold: a downloader that reports success without leaving a regular file at the path
    // counts as failed.
    if (result.downloaded && is_regular_file(path)) {
        if (fetch.retry_reason) {
            retries[link] =
                retry_note(link, fetch.downloader, fetch.first_downloader + " failed: " + *fetch.retry_reason);
        }
        return {};
    }
    // Whatever a failed transfer left is removed, so that a partial file is not read later as the
    // real one.
    g_unlink(path.c_str());
    const std::string error = result.error_message.value_or("");
    // An empty reason would read as success to the caller, so a failure without a message gets
    // this text.
    return error.empty() ? "not downloaded" : error;
}

std::map<std::string, ListDownloadRecord> VexoSystem::get_list_downloads() const {
    auto open = get_project();
    if (!open) return {};
    return ListHistory(build_path(open->get_project_directory(), ListHistory::file_name)).read();
}

ListTrust VexoSystem::get_list_trust(const Source& source) const {
    auto updater = get_list_updater();
    if (!updater) return {ListTrustState::MISSING, "no project is open"};
    return updater->stored_trust(source);
}

// True means that the queue was run, not that every package arrived; the outcome of single items
// travels through download_item_status_changed. Unlike with the lists, the queue's index is passed
// on without translation.
bool VexoSystem::download_packages(const PackageList& pkgs) {
    auto open = get_project();
    auto repository = get_repository_manager();
    if (!open || !repository) return false;
    auto manager = DownloadManager::new_from_packages(pkgs, open->get_packages_directory(), base_manager);
    set_download_manager(manager);
    const int count = static_cast<int>(pkgs.size());
    {
        ScopedConnection relay(manager->item_status_changed,
                               [this, count](int index, DownloadStatusType status, const DownloadItemStatus& d) {
                                   process_progress_changed.emit("Downloading Packages...", index, count);
                                   download_item_status_changed.emit(index, status, d);
                               });
        manager->start();
    }
    process_progress_changed.emit("Downloading Packages Finished...", count, count);
    // The files the queue has just checked against their records are not read again.
    repository->mark_downloaded_packages(open->get_packages_directory(), manager->get_verified_paths());
    return true;
}

std::vector<std::string> VexoSystem::get_unverified_lists() const {
    std::vector<std::string> unverified;
    auto sources = get_source_manager();
    if (!sources) return unverified;
    for (const auto& source : sources->get_sources()) {
        // A source without a link has no list to judge. Lists in a state other than UNVERIFIED,
        // missing ones included, are left out as well.
        if (!source || !source->get_link()) continue;
        const auto trust = get_list_trust(*source);
        if (trust.state == ListTrustState::UNVERIFIED)
            unverified.push_back(source->get_name().value_or("") + ": " + trust.detail);
    }
    return unverified;
}

bool VexoSystem::install_packages(const PackageList& pkgs, const std::vector<std::string>& requested) {
    auto installer = get_installation_manager();
    auto open = get_project();
    if (!installer || !open) return false;
    // Unverified lists are only logged; the installation goes ahead regardless.
    for (const auto& line : get_unverified_lists())
        log_message(LogLevel::WARNING, "Warning : The package list is not verified: %s\n", line.c_str());
    process_progress_changed.emit("Installing Packages...", 0, 1);
    const auto result = installer->start_installation(pkgs, requested);
    // Even a failed installation may have changed some packages; the
    // installation's own result is what the caller is told.
    if (const auto refreshed = open->update_project_status_file(); !refreshed)
        log_message(LogLevel::WARNING, "Warning : The project's status file was not refreshed: %s\n",
                    refreshed.message().c_str());
    if (result == InstallationResultType::SUCCESS) {
        process_progress_changed.emit("Installation Complete...", 1, 1);
        return true;
    }
    process_progress_changed.emit("Installation Failed...", 1, 1);
    return false;
}

Result VexoSystem::update_project() {
    auto open = get_project();
    if (!open) return Result::fail(FailureCode::NOT_READY, "No project is open");
    return open->update_project();
}

Result VexoSystem::update_system() {
    auto open = get_project();
    if (!open) return Result::fail(FailureCode::NOT_READY, "No project is open");
    return open->update_system();
}

// Has three results: false when there was nothing to clean, true when all files are gone, and a
// failure naming each file that could not be deleted. An Outcome that holds false still tests as
// true, so a caller has to read its value to tell the first two apart.
Outcome<bool> VexoSystem::clean_project() {
    auto repository = get_repository_manager();
    if (!repository || repository->get_cleanup_packages_count() == 0) return false;
    std::vector<std::string> failures;
    // Goes on after a failed deletion, so that one stubborn file does not keep the others in
    // place.
    for (const auto& path : repository->get_cleanup_package_paths()) {
        GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        GErrorHolder error;
        // A file already gone (by an earlier clean that failed part-way) is done.
        if (!g_file_delete(file.get(), nullptr, error.out()) && !error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
            failures.push_back(error.message("cannot delete " + path));
    }
    // Returns before the reset, so the paths stay listed and the next call tries them again; those
    // deleted this time then count as done.
    if (!failures.empty()) return Failure{FailureCode::IO_ERROR, join(failures, "; ")};
    repository->reset_cleanup_packages();
    return true;
}

}  // namespace vexo
