// VexoServerSystem: the server-side state of the program around the one
// VexoSystem: status flags, results of the last jobs, the record of the
// current download, the marked packages, the browser's queries, the event
// channel, and the background jobs that drive the core system.
//
// Its methods live in one file per concern: server-system.cpp (flags,
// results, events), server-system-projects.cpp (the project switch),
// server-job-runner.cpp (claims, workers, starters), one server-job-*.cpp per
// job body, server-download-status.cpp (the download record and its tally),
// server-queries.cpp and server-marks.cpp.
//
// Locking scheme
// - state_mutex_ guards every field below that requests and workers share:
//   both flag maps, the claimed-job set, the worker list, error_message, both marked lists,
//   the download_status pointer and the two query pointers. It is held only
//   for short reads and writes; nothing is called while holding it (no
//   VexoSystem operation, no signal, no event, no child process), so it
//   cannot deadlock with the main loop. The one exception: opening a project
//   calls VexoSystem::switch_project under it, so that the managers and the
//   lists here change in one step; that takes only the managers' lock and
//   calls nothing back, and nothing takes state_mutex_ inside the managers'
//   lock.
// - Opening a project runs on a worker: opening_mutex_ is held across a whole
//   opening (taken before state_mutex_, never inside it), so openings follow
//   one another and the last one to start is the project left open. While one
//   runs, project_opening_ counts as a pending task: jobs and closing are
//   refused, so no job starts on the project being replaced.
// - Jobs go through one helper. A starter claims its job and sets the job's
//   flag in one step under state_mutex_ (JobClaim), refused with the reason
//   when a job of that kind or a conflicting one holds a claim; the body runs
//   on a worker thread the server state registers and joins (join_jobs, and
//   the destructor). The claim's guard gives flag and claim back together, so
//   a request never sees a job ended while it still holds its claim.
// - The two download jobs conflict: they share the one download manager.
// - A job that ends with another job's body (a repository download with a
//   scan) gives its own claim back first and claims the next one in turn.
// - download_status and the queries are published as whole objects: a job
//   builds a new record (or query) and swaps the pointer in, so a request
//   sees either the old object or the new one, never one being filled.
// - A download job's record is filled under its DownloadTally's own mutex
//   while the items report; state_mutex_ is taken inside it only to publish
//   the record, never the other way round.
// - Events go to VexoWebsocketConnection, which queues frames under its own
//   lock and writes them on the main-loop thread in emission order.
// - Child processes of a job report on the main-loop thread while the worker
//   waits (ProcessManager); their listeners take state_mutex_ only briefly,
//   and the worker holds no lock while it waits.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fetching/download-manager.hpp"
#include "core/util/mutex.hpp"
#include "core/util/signal.hpp"
#include "core/vexo-system.hpp"
#include "server/server-download-status.hpp"
#include "server/server-job-runner.hpp"

namespace vexo {

class VexoWebsocketConnection;
class PackageQuery;

enum class MarkPackageType { TO_INSTALL = 0, TO_DOWNLOAD = 1 };

/// The results of the last jobs, which the browser reads by their names
/// (result_key_name); a name is written nowhere else.
enum class ResultKey {
    INSTALL_SUCCESS,
    INSTALL_MESSAGE,
    DOWNLOAD_SUCCESS,
    DOWNLOAD_MESSAGE,
    UPDATE_PROJECT_SUCCESS,
    UPDATE_PROJECT_MESSAGE,
    UPDATE_SYSTEM_SUCCESS,
    UPDATE_SYSTEM_MESSAGE,
    DOWNLOAD_SUCCEEDED_COUNT,
    DOWNLOAD_FAILED_COUNT,
};

const char* result_key_name(ResultKey key);

/// The data of an event that carries one message.
std::string message_data(const std::string& message);
/// The data of a failure event: its message and, beside it, the reason.
std::string failure_data(const std::string& message, const std::string& reason);

class VexoServerSystem : public std::enable_shared_from_this<VexoServerSystem> {
public:
    VexoServerSystem();

    // Flags, results, events
    void emit_event(const std::string& event, const std::optional<std::string>& data = std::nullopt);
    void initialize_flags();
    void change_system_status(const std::string& status_name, bool status);
    bool get_system_status(const std::string& status_name) const;
    void set_result(ResultKey key, const std::string& value);
    std::string get_result(ResultKey key) const;
    std::map<std::string, bool> get_flag_status_map() const;
    std::map<std::string, std::string> get_flag_result_map() const;
    std::string get_error_message() const;
    void set_error_message(const std::string& message);

    bool initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir);
    Result create_project(const std::string& project);
    /// Opens the project; `refresh_error` gets why its status file could not
    /// be refreshed from this computer (the previous snapshot stayed), and is
    /// empty when it could.
    Result open_project(const std::string& project, std::string* refresh_error = nullptr);
    Result close_project();

    // Background jobs: each starter returns at once, having started its job on
    // a worker thread or refused it with the reason.
    JobStart thread_scan_repositories(bool status_file_only);
    JobStart thread_download_packages(const PackageList& packages, const std::optional<std::string>& main_package);
    JobStart thread_download_repositories(const std::optional<std::string>& ppa);
    /// `requested`: the names the user chose; the others are their dependencies.
    JobStart thread_install_packages(const PackageList& packages, const std::vector<std::string>& requested = {});
    JobStart thread_update_project();
    JobStart thread_update_system();
    bool download_stop();
    /// The refusal a job of this kind would get now, or nothing when it can start.
    std::optional<JobStart> job_refusal(JobKind kind) const;
    /// Refuses new jobs, stops the downloads and waits for every worker to end
    /// (an installation runs to its end).
    /// Called at shutdown, before the core system goes away.
    void join_jobs();
    ~VexoServerSystem();

    // Job bodies run on the calling thread, with the job claimed as a starter
    // would (false, starting nothing, when it is refused). Public so tests can
    // run a job to its end without a worker.
    bool scan_repositories(bool status_file_only);
    void download_packages(const PackageList& packages, const std::optional<std::string>& main_package);
    void download_repositories(const std::optional<std::string>& ppa);
    bool install_packages(const PackageList& packages);
    bool update_project();
    bool update_system();

    /// The requirements nothing satisfies in some closures, and the names asked
    /// for that no repository offers.
    struct UnmetReport {
        std::vector<UnmetRequirement> unmet;
        std::vector<std::string> unknown;
    };

    // The packages the commands act on
    /// The available packages of the names, in the names' order, each once;
    /// names that no available package has are left out.
    PackageList available_packages_named(const std::vector<std::string>& names) const;
    /// What a download of the named packages fetches: those among them and
    /// their dependencies that are not downloaded yet.
    PackageList packages_to_download(const std::vector<std::string>& names) const;
    /// The downloaded packages an installation of the named ones needs, or
    /// nothing when some still have to be downloaded or none is needed.
    std::optional<PackageList> packages_to_install(const std::vector<std::string>& names) const;
    /// The downloaded packages whose dependencies are all downloaded or
    /// installed and whose requirements can all be met, in package order.
    PackageList satisfied_downloaded_packages() const;
    /// The unmet requirements in the closures of the named packages, or of
    /// every marked package (to download, then to install) without names.
    UnmetReport unmet_requirements(const std::optional<std::vector<std::string>>& names) const;

    // Queries and marks
    void get_previous_query(std::vector<std::string>& bkup_query, int& curr_index) const;
    void set_previous_query(std::vector<std::string>& bkup_query, int curr_index);
    void mark_package(MarkPackageType type, const std::string& name);
    void unmark_package(MarkPackageType type, const std::string& name);
    void clear_marked_packages(MarkPackageType type);
    /// Marks every downloaded package to install (TO_INSTALL), or every
    /// upgradable one to download (TO_DOWNLOAD).
    void mark_all(MarkPackageType type);
    void refresh_marked_packages();
    std::vector<std::string> get_marked_to_install_packages() const;
    std::vector<std::string> get_marked_to_download_packages() const;
    std::shared_ptr<PackageQuery> get_package_query() const;
    std::shared_ptr<PackageQuery> get_current_query() const;
    void set_current_query(std::shared_ptr<PackageQuery> query);

    std::shared_ptr<const DownloadStatus> get_download_status() const;
    /// The latest record of a download of that kind (packages or lists), so one
    /// kind's result survives a later download of the other kind.
    std::shared_ptr<const DownloadStatus> get_download_status(DownloadType type) const;
    std::shared_ptr<VexoSystem> get_vexo() const { return vexo; }
    std::shared_ptr<VexoWebsocketConnection> get_ws() const;
    void set_ws(std::shared_ptr<VexoWebsocketConnection> connection);

    static const std::vector<std::string>& status_flag_names();
    static const std::vector<std::string>& result_names();

    Signal<> system_status_changed;
    /// Every event as it is emitted (name, data), whether or not a WebSocket is attached.
    Signal<const std::string&, const std::optional<std::string>&> event_emitted;

private:
    friend class JobClaim;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    /// Claims a job and sets its flag in one step, or gives the reason it cannot start.
    JobClaim claim_job(JobKind kind, JobStart* refusal = nullptr);
    /// The refusal of a job of this kind, if it cannot start; state_mutex_ held.
    std::optional<JobStart> refusal_of(JobKind kind) const REQUIRES(state_mutex_);
    void end_claim(JobKind kind, bool scanned);
    /// Claims the job and runs `body` on a registered worker thread that owns the claim.
    JobStart start_job(JobKind kind, std::function<void(JobClaim&)> body);
    void reap_finished_workers();

    bool run_scan(JobClaim& claim, bool status_file_only);
    void run_package_download(JobClaim& claim, const PackageList& packages,
                              const std::optional<std::string>& main_package);
    void run_repository_download(JobClaim& claim, const std::optional<std::string>& ppa);
    bool run_install(JobClaim& claim, const PackageList& packages, const std::vector<std::string>& requested);
    bool run_update_project(JobClaim& claim);
    bool run_update_system(JobClaim& claim);
    /// The set-up both download jobs share: publishes `record`, records every
    /// item report of the core system in it (the downloader's fields and the
    /// finished and failed counts), lets `step` add the job's own figures and
    /// event, calls `started` and then `download`, lets `settle` correct the
    /// record by what the job learnt after the transfers (under the tally's
    /// lock); returns the failed count.
    int run_download(DownloadStatus record, const DownloadStep& step, const std::function<void()>& started,
                     const std::function<void()>& download,
                     const std::function<void(DownloadFigures&)>& settle = nullptr);

    void publish_download_status(const DownloadStatus& status);
    /// A job runs or is claimed; state_mutex_ held.
    bool has_pending_tasks() const REQUIRES(state_mutex_);
    /// What the lists of the open project held, let go outside the lock.
    struct ProjectLists {
        std::shared_ptr<PackageQuery> main_query;
        std::shared_ptr<PackageQuery> current_query;
        std::shared_ptr<const DownloadStatus> download;
        std::map<DownloadType, std::shared_ptr<const DownloadStatus>> downloads;
    };
    /// Empties the queries, the marked lists and the download records;
    /// state_mutex_ held.
    ProjectLists take_project_lists() REQUIRES(state_mutex_);
    /// Replaces both queries with empty ones of the same kinds before a full scan.
    void let_go_of_queries();
    std::vector<std::string>* marked_list(MarkPackageType type) REQUIRES(state_mutex_);

    // Set once by initialize_vexo_system before any job or request uses it.
    std::shared_ptr<VexoSystem> vexo;
    // Held across a whole opening; taken before state_mutex_, never inside it.
    Mutex opening_mutex_;
    mutable Mutex state_mutex_;
    // Every member below is guarded by state_mutex_.
    bool project_opening_ GUARDED_BY(state_mutex_) = false;
    std::map<std::string, bool> flag_status_map GUARDED_BY(state_mutex_);
    std::map<std::string, std::string> flag_result_map GUARDED_BY(state_mutex_);
    std::set<JobKind> claimed_jobs_ GUARDED_BY(state_mutex_);
    bool accepting_jobs_ GUARDED_BY(state_mutex_) = true;
    std::vector<Worker> workers_ GUARDED_BY(state_mutex_);
    std::string error_message GUARDED_BY(state_mutex_);
    std::vector<std::string> marked_to_install_packages GUARDED_BY(state_mutex_);
    std::vector<std::string> marked_to_download_packages GUARDED_BY(state_mutex_);
    std::shared_ptr<const DownloadStatus> download_status GUARDED_BY(state_mutex_);
    std::map<DownloadType, std::shared_ptr<const DownloadStatus>> download_status_by_type_ GUARDED_BY(state_mutex_);
    std::shared_ptr<PackageQuery> package_query GUARDED_BY(state_mutex_);
    std::shared_ptr<PackageQuery> current_query GUARDED_BY(state_mutex_);
    std::shared_ptr<VexoWebsocketConnection> ws;
};

}  // namespace vexo
