// VexoServerSystem: the server-side state of the program around the one
// VexoSystem: status flags, results of the last jobs, the record of the
// current download, the marked packages, the browser's queries, the event
// channel, and the background jobs that drive the core system.
//
// Locking scheme
// - state_mutex_ guards every field below that requests and workers share:
//   both flag maps, the claimed-job set, error_message, both marked lists,
//   the download_status pointer and the two query pointers. It is held only
//   for short reads and writes; nothing is called while holding it (no
//   VexoSystem operation, no signal, no event, no child process), so it never
//   nests with another lock and cannot deadlock with the main loop.
// - A job of one kind runs at most once at a time: its claim (the claimed-job
//   set) is tested and taken under state_mutex_ in one step, before the
//   worker thread starts. The visible flags follow the job's steps.
// - A scan sets its flag together with its claim and gives both back in one
//   step at its end, so a request never sees "not scanning" while a scan
//   still holds the claim (it would start nothing yet answer that it did).
// - download_status and the queries are published as whole objects: a job
//   builds a new record (or query) and swaps the pointer in, so a request
//   sees either the old object or the new one, never one being filled.
// - Events go to VexoWebsocketConnection, which queues frames under its own
//   lock and writes them on the main-loop thread in emission order.
// - Child processes of a job report on the main-loop thread while the worker
//   waits (ProcessManager); their listeners take state_mutex_ only briefly,
//   and the worker holds no lock while it waits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/download-manager.hpp"
#include "core/util/signal.hpp"
#include "core/vexo-system.hpp"

namespace vexo {

class VexoWebsocketConnection;
class PackageQuery;

enum class DownloadType { PACKAGE = 0, REPOSITORY = 1 };
enum class MarkPackageType { TO_INSTALL = 0, TO_DOWNLOAD = 1 };

/// Record of the current or last download job; published as a whole.
struct DownloadStatus {
    DownloadType download_type = DownloadType::PACKAGE;
    int index = 0;
    std::vector<std::shared_ptr<Package>> packages;
    std::vector<std::shared_ptr<Source>> sources;
    std::vector<int> progress;
    std::vector<DownloadStatusType> status_type;
    int overall_progress_success = 0;
    int overall_progress_failed = 0;
    std::vector<std::optional<std::string>> transfer_rate;
    std::vector<std::optional<std::string>> size;
    std::vector<std::optional<std::string>> error_message;
    std::optional<std::string> main_package;
};

class VexoServerSystem : public std::enable_shared_from_this<VexoServerSystem> {
public:
    VexoServerSystem();

    // Flags, results, events
    void emit_event(const std::string& event, const std::optional<std::string>& data = std::nullopt);
    void initialize_flags();
    void change_system_status(const std::string& status_name, bool status);
    bool get_system_status(const std::string& status_name) const;
    void set_result(const std::string& key, const std::string& value);
    std::string get_result(const std::string& key) const;
    std::map<std::string, bool> get_flag_status_map() const;
    std::map<std::string, std::string> get_flag_result_map() const;
    std::string get_error_message() const;
    void set_error_message(const std::string& message);

    bool initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir);
    bool create_project(const std::string& project);
    bool open_project(const std::string& project);
    bool close_project();

    // Background jobs: each starter returns at once.
    void thread_scan_repositories(bool status_file_only);
    bool thread_download_packages(const PackageList& packages, const std::optional<std::string>& main_package);
    bool thread_download_repositories(const std::optional<std::string>& ppa);
    bool thread_install_packages(const PackageList& packages);
    bool thread_update_project();
    bool thread_update_system();
    bool run_thread(std::function<void()> run);
    bool download_stop();

    // Job bodies, run on the worker thread (public so tests can run them directly).
    /// Also ends a claim of the scan job, in the same step that clears its flag.
    bool scan_repositories(bool status_file_only);
    void download_packages(const PackageList& packages, const std::optional<std::string>& main_package);
    void download_repositories(const std::optional<std::string>& ppa);
    bool install_packages(const PackageList& packages);
    bool update_project();
    bool update_system();

    // Queries and marks
    void get_previous_query(std::vector<std::string>& bkup_query, int& curr_index) const;
    void set_previous_query(std::vector<std::string>& bkup_query, int curr_index);
    void mark_package(MarkPackageType type, const std::string& name);
    void unmark_package(MarkPackageType type, const std::string& name);
    void clear_marked_packages(MarkPackageType type);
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
    bool claim_job(const std::string& job);
    void release_job(const std::string& job);
    void publish_download_status(const DownloadStatus& status);
    /// Replaces both queries with empty ones of the same kinds before a full scan.
    void let_go_of_queries();
    std::vector<std::string>* marked_list(MarkPackageType type);

    std::shared_ptr<VexoSystem> vexo;
    mutable std::mutex state_mutex_;
    std::map<std::string, bool> flag_status_map;
    std::map<std::string, std::string> flag_result_map;
    std::set<std::string> claimed_jobs_;
    std::string error_message;
    std::vector<std::string> marked_to_install_packages;
    std::vector<std::string> marked_to_download_packages;
    std::shared_ptr<const DownloadStatus> download_status;
    std::map<DownloadType, std::shared_ptr<const DownloadStatus>> download_status_by_type_;
    std::shared_ptr<PackageQuery> package_query;
    std::shared_ptr<PackageQuery> current_query;
    std::shared_ptr<VexoWebsocketConnection> ws;
};

}  // namespace vexo
