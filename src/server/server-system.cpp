#include "server/server-system.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/installation/installation-manager.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server.hpp"

namespace vexo {

namespace {

// The flag each job keeps set while it holds its claim, the command's answer
// to a request that finds the job claimed, and how a refusal names the job
// that holds the claim.
struct JobInfo {
    const char* flag;
    const char* refusal;
    const char* running;
};

JobInfo job_info(JobKind kind) {
    switch (kind) {
        case JobKind::SCAN:
            return {"repository_scanning", "Ongoing Repository Scan", "A repository scan is running"};
        case JobKind::PACKAGE_DOWNLOAD:
            return {"package_downloading", "Ongoing Download", "A package download is running"};
        case JobKind::REPOSITORY_DOWNLOAD:
            return {"repository_downloading", "Ongoing Download", "A package list download is running"};
        case JobKind::INSTALL:
            return {"package_installing", "Ongoing Installation", "An installation is running"};
        case JobKind::UPDATE_PROJECT:
            return {"project_updating", "Ongoing Project Update", "A project update is running"};
        case JobKind::UPDATE_SYSTEM:
            return {"system_updating", "Ongoing System Update", "A system update is running"};
    }
    return {"", "", ""};
}

// Jobs that cannot run side by side: one of each kind, and one download at a
// time (both kinds drive the one download manager).
bool jobs_conflict(JobKind wanted, JobKind running) {
    const auto download = [](JobKind kind) {
        return kind == JobKind::PACKAGE_DOWNLOAD || kind == JobKind::REPOSITORY_DOWNLOAD;
    };
    return wanted == running || (download(wanted) && download(running));
}

std::string message_data(const std::string& message) {
    return "{\"message\":\"" + json_escape(message) + "\"}";
}

long long package_size(const std::shared_ptr<Package>& package) {
    const auto size = package ? package->get_size() : std::nullopt;
    return size ? parse_leading_integer(*size) : 0;
}

// trunc(a / b * 100) with both operands in single precision, as the progress
// figures are defined. A zero divisor means there was nothing to do: 100 once
// the job has ended, 0 while it runs.
int percentage(double numerator, double divisor, bool ended = false) {
    if (static_cast<float>(divisor) == 0.0f) return ended ? 100 : 0;
    const double quotient = static_cast<double>(static_cast<float>(numerator) / static_cast<float>(divisor));
    return static_cast<int>(quotient * 100.0);
}

// The figures of a package job that the progress events and the status carry
// beside the old ones: what the item is doing, its attempt and program, and the
// sums over the whole job.
std::string item_figures_json(const DownloadStatus& status, size_t index) {
    const auto seconds_left = status.seconds_left();
    return format(
        "\"status\":\"%s\", \"attempt\":%d, \"downloader\":\"%s\", \"error_message\":\"%s\", "
        "\"retry_reason\":\"%s\", \"bytes_done\":%lld, \"bytes_total\":%lld, \"overall_bytes_done\":%lld, "
        "\"overall_bytes_total\":%lld, \"overall_bytes_per_second\":%lld, \"overall_transfer_rate\":\"%s\", "
        "\"seconds_left\":%lld, \"running\":%d, \"succeeded\":%d, \"failed\":%d",
        download_status_type_nick(status.status_type[index]), status.attempt[index],
        json_escape(status.downloader[index]).c_str(), json_escape(status.error_message[index].value_or("")).c_str(),
        json_escape(status.retry_reason[index].value_or("")).c_str(), status.bytes_done[index],
        status.bytes_total[index], status.overall_bytes_done, status.overall_bytes_total,
        status.overall_bytes_per_second,
        json_escape(SizeConverter::convert(std::to_string(status.overall_bytes_per_second)) + "/s").c_str(),
        seconds_left.value_or(-1), static_cast<int>(std::count(status.running.begin(), status.running.end(), true)),
        status.succeeded_count, status.failed_count);
}

}  // namespace

void DownloadStatus::size_item_lists(size_t count) {
    progress.assign(count, 0);
    status_type.assign(count, DownloadStatusType::STARTED);
    transfer_rate.assign(count, std::nullopt);
    size.assign(count, std::nullopt);
    error_message.assign(count, std::nullopt);
    bytes_done.assign(count, 0);
    bytes_total.assign(count, 0);
    bytes_per_second.assign(count, 0);
    running.assign(count, false);
    attempt.assign(count, 0);
    downloader.assign(count, "");
    retry_reason.assign(count, std::nullopt);
}

std::optional<long long> DownloadStatus::seconds_left() const {
    if (overall_bytes_per_second <= 0 || overall_bytes_total <= 0) return std::nullopt;
    const long long left = std::max(0LL, overall_bytes_total - overall_bytes_done);
    return (left + overall_bytes_per_second - 1) / overall_bytes_per_second;
}

void DownloadStatus::take_item_figures(size_t index, DownloadStatusType status_type_now,
                                       const DownloadItemStatus& item) {
    if (index >= status_type.size()) return;
    status_type[index] = status_type_now;
    progress[index] = item.get_progress();
    transfer_rate[index] = item.get_transfer_rate();
    size[index] = item.get_size();
    error_message[index] = item.get_error_message();
    const bool ended = status_type_now == DownloadStatusType::FINISHED || status_type_now == DownloadStatusType::FAILED;
    if (status_type_now == DownloadStatusType::RETRYING) retry_reason[index] = item.get_error_message();
    if (status_type_now == DownloadStatusType::FINISHED) ++succeeded_count;
    if (status_type_now == DownloadStatusType::FAILED) ++failed_count;
    bytes_total[index] = std::max(bytes_total[index], item.bytes_total);
    // A finished item counts whole; one that failed or was stopped counts
    // what arrived of it, so the sums never claim bytes that did not come.
    bytes_done[index] = status_type_now == DownloadStatusType::FINISHED ? bytes_total[index] : item.bytes_done;
    running[index] = item.running && !ended;
    attempt[index] = item.attempt;
    downloader[index] = item.downloader;
    overall_bytes_done = 0;
    overall_bytes_total = 0;
    overall_bytes_per_second = 0;
    for (size_t i = 0; i < status_type.size(); ++i) {
        overall_bytes_done += bytes_done[i];
        overall_bytes_total += bytes_total[i];
    }
    // The rate of the items still running, as last reported by each.
    bytes_per_second[index] = running[index] ? item.bytes_per_second : 0;
    for (const long long rate : bytes_per_second) overall_bytes_per_second += rate;
}

VexoServerSystem::VexoServerSystem() {
    initialize_flags();
}

const std::vector<std::string>& VexoServerSystem::status_flag_names() {
    static const std::vector<std::string> names = {
        "vexo_initialized",       "project_creating",    "project_created",     "project_opened",
        "project_deleting",       "project_deleted",     "repository_scanning", "repository_scanned",
        "repository_downloading", "package_downloading", "package_installing",  "project_updating",
        "system_updating"};
    return names;
}

const std::vector<std::string>& VexoServerSystem::result_names() {
    static const std::vector<std::string> names = {
        "install_success",        "install_message",        "download_success",      "download_message",
        "update_project_success", "update_project_message", "update_system_success", "update_system_message"};
    return names;
}

// ---- flags, results, events -------------------------------------------------

void VexoServerSystem::emit_event(const std::string& event, const std::optional<std::string>& data) {
    event_emitted.emit(event, data);
    if (auto channel = get_ws()) channel->emit(event, data);
}

void VexoServerSystem::initialize_flags() {
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& name : status_flag_names()) flag_status_map[name] = false;
        for (const auto& name : result_names()) flag_result_map[name] = "";
    }
    system_status_changed.emit();
}

void VexoServerSystem::change_system_status(const std::string& status_name, bool status) {
    std::lock_guard lock(state_mutex_);
    flag_status_map[status_name] = status;
}

bool VexoServerSystem::get_system_status(const std::string& status_name) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_status_map.find(status_name);
    return found != flag_status_map.end() && found->second;
}

void VexoServerSystem::set_result(const std::string& key, const std::string& value) {
    std::lock_guard lock(state_mutex_);
    flag_result_map[key] = value;
}

std::string VexoServerSystem::get_result(const std::string& key) const {
    std::lock_guard lock(state_mutex_);
    auto found = flag_result_map.find(key);
    return found == flag_result_map.end() ? std::string() : found->second;
}

std::map<std::string, bool> VexoServerSystem::get_flag_status_map() const {
    std::lock_guard lock(state_mutex_);
    return flag_status_map;
}

std::map<std::string, std::string> VexoServerSystem::get_flag_result_map() const {
    std::lock_guard lock(state_mutex_);
    return flag_result_map;
}

std::string VexoServerSystem::get_error_message() const {
    std::lock_guard lock(state_mutex_);
    return error_message;
}

void VexoServerSystem::set_error_message(const std::string& message) {
    std::lock_guard lock(state_mutex_);
    error_message = message;
}

std::shared_ptr<VexoWebsocketConnection> VexoServerSystem::get_ws() const {
    std::lock_guard lock(state_mutex_);
    return ws;
}

void VexoServerSystem::set_ws(std::shared_ptr<VexoWebsocketConnection> connection) {
    std::lock_guard lock(state_mutex_);
    ws = std::move(connection);
}

std::shared_ptr<const DownloadStatus> VexoServerSystem::get_download_status() const {
    std::lock_guard lock(state_mutex_);
    return download_status;
}

std::shared_ptr<const DownloadStatus> VexoServerSystem::get_download_status(DownloadType type) const {
    std::lock_guard lock(state_mutex_);
    const auto found = download_status_by_type_.find(type);
    return found == download_status_by_type_.end() ? nullptr : found->second;
}

void VexoServerSystem::publish_download_status(const DownloadStatus& status) {
    auto copy = std::make_shared<const DownloadStatus>(status);
    std::lock_guard lock(state_mutex_);
    download_status_by_type_[copy->download_type] = copy;
    download_status = std::move(copy);
}

// ---- system and projects ------------------------------------------------------

bool VexoServerSystem::initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir) {
    change_system_status("vexo_initialized", false);
    emit_event("initialize-started");
    vexo = std::make_shared<VexoSystem>(data_dir, projs_dir);
    if (!vexo->create_and_initialize_system()) {
        emit_event("initialize-failed");
        return false;
    }
    change_system_status("vexo_initialized", true);
    emit_event("initialize-done");
    return true;
}

bool VexoServerSystem::create_project(const std::string& project) {
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        flag_status_map["project_creating"] = true;
        flag_status_map["project_created"] = false;
    }
    emit_event("project-create-started");
    std::string error;
    if (!get_system_status("vexo_initialized") || !vexo) {
        error = "Failed to initialize vexo";
    } else if (const std::string directory = build_path(vexo->get_base_manager()->get_projects_directory(), project);
               file_exists(directory) && !Project::damage_of(directory)) {
        error = "Unable to create project " + project + ". Project exists";
    } else if (std::string reason; vexo->create_project(project, &reason)) {
        {
            std::lock_guard lock(state_mutex_);
            flag_status_map["project_creating"] = false;
            flag_status_map["project_created"] = true;
        }
        emit_event("project-create-done");
        return true;
    } else {
        error = "Failed to create project " + project + ". " + reason;
    }
    {
        std::lock_guard lock(state_mutex_);
        error_message = error;
        flag_status_map["project_creating"] = false;
    }
    emit_event("project-create-failed", message_data(error));
    return false;
}

bool VexoServerSystem::has_pending_tasks() const {
    for (const auto& [name, value] : flag_status_map) {
        if (value && name.ends_with("ing")) return true;
    }
    // A job claimed but not yet flagged (an installation waiting for its terminal) is pending too.
    return !claimed_jobs_.empty();
}

VexoServerSystem::ProjectLists VexoServerSystem::take_project_lists() {
    ProjectLists taken;
    taken.main_query = std::exchange(package_query, nullptr);
    taken.current_query = std::exchange(current_query, nullptr);
    taken.download = std::exchange(download_status, nullptr);
    taken.downloads.swap(download_status_by_type_);
    marked_to_install_packages.clear();
    marked_to_download_packages.clear();
    return taken;
}

bool VexoServerSystem::open_project(const std::string& project) {
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        // A job of the open project would go on writing its results and lists
        // into the next one's.
        if (has_pending_tasks()) {
            error_message = "There are still pending tasks";
            return false;
        }
        flag_status_map["project_opened"] = false;
    }
    emit_event("project-open-started");
    if (vexo) {
        if (auto found = vexo->find_project(project)) {
            auto managers = vexo->make_project_managers(found);
            std::shared_ptr<RepositoryManager> previous;
            ProjectLists previous_lists;
            {
                // The managers, the lists and queries here and the flags and
                // results change in one step: a command sees the previous
                // project or the new one, never a mix. This is the one place
                // that takes the managers' lock inside this one.
                std::lock_guard lock(state_mutex_);
                previous = vexo->switch_project(std::move(managers));
                previous_lists = take_project_lists();
                for (const auto& name : status_flag_names())
                    if (name != "vexo_initialized") flag_status_map[name] = false;
                for (const auto& name : result_names()) flag_result_map[name] = "";
                flag_status_map["project_opened"] = true;
            }
            std::string refresh_error;
            const bool refreshed = vexo->finish_opening(found, previous, &refresh_error);
            {
                std::lock_guard lock(state_mutex_);
                open_refresh_error_ = refreshed ? std::string() : refresh_error;
            }
            system_status_changed.emit();
            emit_event("project-open-done");
            return true;
        }
    }
    const std::string error = "Failed to open project " + project;
    set_error_message(error);
    emit_event("project-open-failed", message_data(error));
    return false;
}

bool VexoServerSystem::close_project() {
    ProjectLists previous_lists;
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        if (has_pending_tasks()) {
            error_message = "There are still pending tasks";
            return false;
        }
        previous_lists = take_project_lists();
    }
    // The core forgets the project too, so nothing can act on it after its close.
    if (vexo) vexo->close_project();
    initialize_flags();
    // The core system stays initialised across a close, so projects can still be created.
    change_system_status("vexo_initialized", vexo != nullptr);
    emit_event("project-closed");
    return true;
}

// ---- jobs ---------------------------------------------------------------------

JobClaim::JobClaim(JobClaim&& other) noexcept : owner_(other.owner_.exchange(nullptr)), kind_(other.kind_) {}

JobClaim& JobClaim::operator=(JobClaim&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        owner_ = other.owner_.exchange(nullptr);
    }
    return *this;
}

void JobClaim::release(bool scanned) {
    if (auto* owner = owner_.exchange(nullptr)) owner->end_claim(kind_, scanned);
}

std::optional<JobStart> VexoServerSystem::refusal_of(JobKind kind) const {
    if (!accepting_jobs_) return JobStart{false, "The program is shutting down", "The program is shutting down"};
    for (const JobKind running : claimed_jobs_) {
        if (jobs_conflict(kind, running)) return JobStart{false, job_info(kind).refusal, job_info(running).running};
    }
    return std::nullopt;
}

std::optional<JobStart> VexoServerSystem::job_refusal(JobKind kind) const {
    std::lock_guard lock(state_mutex_);
    return refusal_of(kind);
}

JobClaim VexoServerSystem::claim_job(JobKind kind, JobStart* refusal) {
    std::lock_guard lock(state_mutex_);
    if (auto refused = refusal_of(kind)) {
        if (refusal) *refusal = std::move(*refused);
        return JobClaim();
    }
    claimed_jobs_.insert(kind);
    flag_status_map[job_info(kind).flag] = true;
    return JobClaim(this, kind);
}

void VexoServerSystem::end_claim(JobKind kind, bool scanned) {
    std::lock_guard lock(state_mutex_);
    flag_status_map[job_info(kind).flag] = false;
    if (scanned) flag_status_map["repository_scanned"] = true;
    claimed_jobs_.erase(kind);
}

void VexoServerSystem::reap_finished_workers() {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(state_mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->finished->load()) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished) worker.thread.join();
}

JobStart VexoServerSystem::start_job(JobKind kind, std::function<void(JobClaim&)> body) {
    JobStart refused;
    auto held = std::make_shared<JobClaim>(claim_job(kind, &refused));
    if (!*held) return refused;
    reap_finished_workers();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::unique_lock lock(state_mutex_);
    try {
        // The worker is registered before it can end, so join_jobs always finds
        // it; the room is made first so that registering cannot fail.
        workers_.reserve(workers_.size() + 1);
        workers_.push_back({std::thread([body = std::move(body), held, finished] {
                                body(*held);
                                held->release();
                                finished->store(true);
                            }),
                            finished});
    } catch (const std::exception& error) {
        // The claim is given back outside the lock: releasing takes it.
        lock.unlock();
        held->release();
        log_message(LogLevel::ERROR, "Error : %s\n", error.what());
        return {false, "The job could not be started", error.what()};
    }
    return {true, "", ""};
}

void VexoServerSystem::join_jobs() {
    {
        std::lock_guard lock(state_mutex_);
        accepting_jobs_ = false;
    }
    std::vector<Worker> workers;
    {
        std::lock_guard lock(state_mutex_);
        workers.swap(workers_);
    }
    // A download job can begin another transfer after a stop (the next list
    // after a Release file, or its first one when the stop came before it),
    // so downloads are told to stop until every worker has ended.
    for (auto& worker : workers) {
        while (!worker.finished->load()) {
            download_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        worker.thread.join();
    }
}

VexoServerSystem::~VexoServerSystem() {
    join_jobs();
}

JobStart VexoServerSystem::thread_scan_repositories(bool status_file_only) {
    return start_job(JobKind::SCAN, [this, status_file_only](JobClaim& job) { run_scan(job, status_file_only); });
}

JobStart VexoServerSystem::thread_download_packages(const PackageList& packages,
                                                    const std::optional<std::string>& main_package) {
    return start_job(JobKind::PACKAGE_DOWNLOAD, [this, packages, main_package](JobClaim& job) {
        run_package_download(job, packages, main_package);
    });
}

JobStart VexoServerSystem::thread_download_repositories(const std::optional<std::string>& ppa) {
    return start_job(JobKind::REPOSITORY_DOWNLOAD, [this, ppa](JobClaim& job) { run_repository_download(job, ppa); });
}

JobStart VexoServerSystem::thread_install_packages(const PackageList& packages,
                                                   const std::vector<std::string>& requested) {
    return start_job(JobKind::INSTALL,
                     [this, packages, requested](JobClaim& job) { run_install(job, packages, requested); });
}

JobStart VexoServerSystem::thread_update_project() {
    return start_job(JobKind::UPDATE_PROJECT, [this](JobClaim& job) { run_update_project(job); });
}

JobStart VexoServerSystem::thread_update_system() {
    return start_job(JobKind::UPDATE_SYSTEM, [this](JobClaim& job) { run_update_system(job); });
}

bool VexoServerSystem::scan_repositories(bool status_file_only) {
    auto claim = claim_job(JobKind::SCAN);
    return claim && run_scan(claim, status_file_only);
}

void VexoServerSystem::download_packages(const PackageList& packages, const std::optional<std::string>& main_package) {
    if (auto claim = claim_job(JobKind::PACKAGE_DOWNLOAD)) run_package_download(claim, packages, main_package);
}

void VexoServerSystem::download_repositories(const std::optional<std::string>& ppa) {
    if (auto claim = claim_job(JobKind::REPOSITORY_DOWNLOAD)) run_repository_download(claim, ppa);
}

bool VexoServerSystem::install_packages(const PackageList& packages) {
    auto claim = claim_job(JobKind::INSTALL);
    return claim && run_install(claim, packages, {});
}

bool VexoServerSystem::update_project() {
    auto claim = claim_job(JobKind::UPDATE_PROJECT);
    return claim && run_update_project(claim);
}

bool VexoServerSystem::update_system() {
    auto claim = claim_job(JobKind::UPDATE_SYSTEM);
    return claim && run_update_system(claim);
}

bool VexoServerSystem::run_scan(JobClaim& claim, bool status_file_only) {
    change_system_status("repository_scanned", false);
    emit_event("repository-scan-started");
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!get_system_status("project_opened") || !repository) {
        const std::string error = "No opened project";
        set_error_message(error);
        claim.release();
        emit_event("repository-scan-failed", message_data(error));
        return false;
    }
    std::vector<std::string> saved_names;
    int saved_index = 0;
    get_previous_query(saved_names, saved_index);
    if (!status_file_only) let_go_of_queries();
    {
        ScopedConnection progress(
            repository->process_progress_changed, [this](const std::string& message, int current, int maximum) {
                emit_event("repository-scan-progress", "{\"message\":\"" + json_escape(message) +
                                                           "\", \"current\": " + std::to_string(current) +
                                                           ", \"max\": " + std::to_string(maximum) + "}");
            });
        if (status_file_only) {
            vexo->scan_status_repository();
        } else {
            vexo->scan_repositories();
        }
    }
    set_previous_query(saved_names, saved_index);
    refresh_marked_packages();
    emit_event("repository-scan-done");
    // Flag and claim go together: a request that sees the scan ended can start the next one.
    claim.release(true);
    return true;
}

struct VexoServerSystem::DownloadTally {
    std::mutex mutex;
    DownloadStatus status;
    int finished_count = 0;
    int failed_count = 0;
};

int VexoServerSystem::run_download(DownloadStatus record, const DownloadStep& step,
                                   const std::function<void()>& started, const std::function<void()>& download,
                                   const std::function<void(DownloadTally&)>& settle) {
    // The report runs where the downloader reports (the main loop while this
    // worker waits), possibly just after this function disconnected it: the
    // tally is therefore shared with the report rather than living on this stack.
    if (vexo) vexo->allow_downloads();
    auto tally = std::make_shared<DownloadTally>();
    const size_t n = record.progress.size();
    tally->status = std::move(record);
    publish_download_status(tally->status);
    auto report_item = [this, tally, step, n](int i, DownloadStatusType s, const DownloadItemStatus& d) {
        std::lock_guard step_lock(tally->mutex);
        if (i < 0 || static_cast<size_t>(i) >= n) return;
        const auto index = static_cast<size_t>(i);
        auto& status = tally->status;
        status.index = i;
        status.take_item_figures(index, s, d);
        if (s == DownloadStatusType::FINISHED) ++tally->finished_count;
        if (s == DownloadStatusType::FAILED) ++tally->failed_count;
        const auto event = step(*tally, index, s);
        publish_download_status(status);
        // Emitted under the tally's lock so that the progress events of one job keep their order.
        if (event) emit_event(event->first, event->second);
    };
    {
        ScopedConnection report(vexo->download_item_status_changed, report_item);
        started();
        download();
    }
    std::lock_guard step_lock(tally->mutex);
    if (settle) {
        settle(*tally);
        publish_download_status(tally->status);
    }
    return tally->failed_count;
}

namespace {

// A new download record of `type` over n slots, none reported yet.
DownloadStatus fresh_download_status(DownloadType type, size_t n, int index) {
    DownloadStatus status;
    status.download_type = type;
    status.index = index;
    status.size_item_lists(n);
    return status;
}

}  // namespace

void VexoServerSystem::run_package_download(JobClaim& claim, const PackageList& packages,
                                            const std::optional<std::string>& main_package) {
    // The job's own figures; read and written only by its step, under the tally's lock.
    struct Figures {
        std::string mode;
        std::string main_text;
        int last_overall = 0;
        std::vector<int> last_percent_sent;
    };
    auto figures = std::make_shared<Figures>();
    const size_t n = packages.size();
    DownloadStatus record = fresh_download_status(DownloadType::PACKAGE, n, 0);
    record.packages = packages;
    record.main_package = main_package;
    // The sizes of the records, so the totals are known before any program reports one.
    for (size_t i = 0; i < n; ++i) {
        record.bytes_total[i] = package_size(packages[i]);
        record.overall_bytes_total += record.bytes_total[i];
    }
    figures->mode = (n >= 2 && !main_package) ? "download-package-bulk" : "download-package";
    figures->main_text = json_escape(main_package.value_or(""));
    figures->last_percent_sent.assign(n, -1);

    const DownloadStep step = [figures, packages](
                                  DownloadTally& tally, size_t index,
                                  DownloadStatusType s) -> std::optional<std::pair<std::string, std::string>> {
        auto& status = tally.status;
        const double count = static_cast<double>(packages.size());
        if (s == DownloadStatusType::FINISHED) {
            status.overall_progress_success = percentage(tally.finished_count, count, true);
        } else if (s == DownloadStatusType::FAILED) {
            status.overall_progress_failed = percentage(tally.failed_count, count, true);
        }
        const bool all_ended = tally.finished_count + tally.failed_count == static_cast<int>(packages.size());
        // Over every item, the running ones included; a retry that starts an
        // item afresh does not move the figure back.
        const int overall = percentage(static_cast<double>(status.overall_bytes_done),
                                       static_cast<double>(status.overall_bytes_total), all_ended);
        figures->last_overall = std::max(figures->last_overall, std::min(overall, all_ended ? 100 : 99));
        // Readouts go out when an item's percentage moves; every other change
        // of an item (start, retry, end) always.
        if (s == DownloadStatusType::PROGRESS_CHANGED && status.progress[index] == figures->last_percent_sent[index]) {
            return std::nullopt;
        }
        figures->last_percent_sent[index] = status.progress[index];
        return std::pair{figures->mode + "-progress",
                         format("{\"main_package\":\"%s\",\"package\":\"%s\", \"percent\":%d, "
                                "\"overall_percent\":%d, \"size\":\"%s\", \"transfer_rate\":\"%s\", %s}",
                                figures->main_text.c_str(),
                                json_escape(packages[index]->get_name().value_or("")).c_str(), status.progress[index],
                                figures->last_overall, json_escape(SizeConverter::convert(status.size[index])).c_str(),
                                json_escape(status.transfer_rate[index].value_or("")).c_str(),
                                item_figures_json(status, index).c_str())};
    };
    int succeeded = 0;
    bool ran = false;
    run_download(
        std::move(record), step,
        [&] { emit_event(figures->mode + "-started", "{\"main_package\":\"" + figures->main_text + "\"}"); },
        [&] { ran = vexo->download_packages(packages); },
        [&](DownloadTally& tally) {
            succeeded = tally.finished_count;
            // An item that never ended was not fetched: it ends failed, with the reason.
            auto& status = tally.status;
            for (size_t i = 0; i < n; ++i) {
                if (status.status_type[i] == DownloadStatusType::FINISHED ||
                    status.status_type[i] == DownloadStatusType::FAILED) {
                    continue;
                }
                status.status_type[i] = DownloadStatusType::FAILED;
                status.running[i] = false;
                if (!status.error_message[i]) {
                    status.error_message[i] = ran ? "Stopped before it started" : "No project is open";
                }
            }
            status.failed_count = static_cast<int>(n) - succeeded;
        });
    emit_event("repository-scan-done");
    // Items a stop kept from starting count as failed: the job did not fetch them.
    const int not_fetched = static_cast<int>(n) - succeeded;
    set_result("download_succeeded_count", std::to_string(succeeded));
    set_result("download_failed_count", std::to_string(not_fetched));
    if (not_fetched > 0) {
        set_result("download_success", "false");
        set_result("download_message", format("failed;Failed to download %d package(s).", not_fetched));
    } else {
        set_result("download_success", "true");
        set_result("download_message", "Download Successful");
    }
    claim.release();
    emit_event(figures->mode + "-done",
               format("{\"main_package\":\"%s\", \"succeeded\":%d, \"failed\":%d, \"success\":%s}",
                      figures->main_text.c_str(), succeeded, not_fetched, not_fetched > 0 ? "false" : "true"));
    refresh_marked_packages();
}

void VexoServerSystem::run_repository_download(JobClaim& claim, const std::optional<std::string>& ppa) {
    emit_event("download-repository-started");
    auto sources_manager = vexo ? vexo->get_source_manager() : nullptr;
    std::vector<std::shared_ptr<Source>> all_sources, sources;
    if (sources_manager) {
        all_sources = sources_manager->get_sources();
        if (ppa) {
            sources = sources_manager->get_sources_from_ppa(*ppa);
        } else {
            for (const auto& source : all_sources) {
                if (source->get_filename() != "status") sources.push_back(source);
            }
        }
    }
    const size_t n = sources.size();
    // Entries of the source list, the status source not counted.
    const int listed = static_cast<int>(all_sources.size()) - 1;
    DownloadStatus record = fresh_download_status(DownloadType::REPOSITORY, n, -1);
    record.sources = sources;

    const DownloadStep step = [sources, listed](
                                  DownloadTally& tally, size_t index,
                                  DownloadStatusType s) -> std::optional<std::pair<std::string, std::string>> {
        auto& status = tally.status;
        if (s == DownloadStatusType::FINISHED) {
            status.overall_progress_success = percentage(tally.finished_count, listed, true);
        } else if (s == DownloadStatusType::FAILED) {
            status.overall_progress_failed = percentage(tally.failed_count, listed, true);
        }
        const int overall =
            percentage(tally.finished_count + tally.failed_count, static_cast<double>(sources.size()), true);
        return std::pair{std::string("download-repository-progress"),
                         format("{\"repository\":\"%s\", \"size\":\"%s\", \"percent\":%d, \"overall_percent\":%d, "
                                "\"transfer_rate\":\"%s\"} ",
                                json_escape(sources[index]->get_name().value_or("")).c_str(),
                                json_escape(SizeConverter::convert(status.size[index])).c_str(), status.progress[index],
                                overall, json_escape(status.transfer_rate[index].value_or("")).c_str())};
    };
    // A list counts only once it replaced the previous one: a fetched list
    // that failed its checks or could not be unpacked or written is a failure,
    // named with its source and reason.
    std::vector<ListResult> outcomes;
    std::string reasons;
    const int failed = run_download(
        std::move(record), step, [] {},
        [&] {
            if (vexo && n > 0) outcomes = vexo->download_repositories(sources);
        },
        [&](DownloadTally& tally) {
            auto& status = tally.status;
            tally.finished_count = 0;
            tally.failed_count = 0;
            status.trust.assign(n, "failed");
            status.trust_detail.assign(n, "not downloaded");
            for (size_t i = 0; i < n; ++i) {
                // A file that came only through another program's retry is named with the failure.
                if (i < outcomes.size() && !outcomes[i].retries.empty() && i < status.retry_reason.size()) {
                    status.retry_reason[i] = join(outcomes[i].retries, "; ");
                }
                if (i < outcomes.size() && outcomes[i].updated) {
                    ++tally.finished_count;
                    status.status_type[i] = DownloadStatusType::FINISHED;
                    status.trust[i] = list_trust_state_name(outcomes[i].trust);
                    status.trust_detail[i] = outcomes[i].detail;
                    continue;
                }
                if (i < outcomes.size()) status.trust_detail[i] = outcomes[i].reason;
                ++tally.failed_count;
                const std::string reason = i < outcomes.size() ? outcomes[i].reason : "not downloaded";
                status.status_type[i] = DownloadStatusType::FAILED;
                status.error_message[i] = reason;
                reasons += "; " + sources[i]->get_name().value_or("") + ": " + reason;
            }
            status.overall_progress_success = percentage(tally.finished_count, listed, true);
            status.overall_progress_failed = percentage(tally.failed_count, listed, true);
            status.succeeded_count = tally.finished_count;
            status.failed_count = tally.failed_count;
        });
    if (failed > 0) {
        set_result("download_success", "false");
        set_result("download_message", format("Failed to download %d of %d repositories", failed, listed) + reasons);
    } else {
        set_result("download_success", "true");
        set_result("download_message", "Download Successful");
    }
    claim.release();
    emit_event("download-repository-done");
    // Every repository download is followed by a full rescan on this thread.
    if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, false);
}

bool VexoServerSystem::download_stop() {
    if (!get_system_status("repository_downloading") && !get_system_status("package_downloading")) return false;
    if (vexo) vexo->stop_downloads();
    return true;
}

bool VexoServerSystem::run_install(JobClaim& claim, const PackageList& packages,
                                   const std::vector<std::string>& requested) {
    auto installer = vexo ? vexo->get_installation_manager() : nullptr;
    if (!installer) return false;
    // The installer reports where its child processes are watched, possibly
    // after this function returned: the handlers share the claim, not this stack.
    auto shared_claim = std::make_shared<JobClaim>(std::move(claim));
    // Lists that nothing vouches for are named before the installer runs.
    const auto unverified = vexo->get_unverified_lists();
    const std::string warning =
        unverified.empty() ? "" : "These package lists are not verified: " + join(unverified, "; ");
    bool result = false;
    {
        ScopedConnection on_started(installer->started, [this, warning] {
            change_system_status("package_installing", true);
            if (warning.empty()) {
                emit_event("install-package-started");
            } else {
                emit_event("install-package-started", message_data(warning));
            }
        });
        ScopedConnection on_finished(installer->finished, [this, shared_claim] {
            set_result("install_success", "true");
            set_result("install_message", "Installation Successful");
            shared_claim->release();
            emit_event("install-package-done");
        });
        ScopedConnection on_failed(installer->failed, [this, shared_claim](const std::string& message) {
            set_result("install_success", "false");
            set_result("install_message", message);
            shared_claim->release();
            emit_event("install-package-failed", message_data(message));
        });
        result = vexo->install_packages(packages, requested);
    }
    shared_claim->release();
    if (result) {
        result = vexo->update_project();
        if (result) {
            if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, true);
        }
    }
    return result;
}

bool VexoServerSystem::run_update_project(JobClaim& claim) {
    emit_event("update-project-started");
    const bool result = vexo && vexo->update_project();
    if (result) {
        set_result("update_project_success", "true");
        set_result("update_project_message", "Update project successful");
        emit_event("update-project-done");
    } else {
        set_result("update_project_success", "false");
        set_result("update_project_message", "Failed to update project");
        emit_event("update-project-failed", message_data("Failed to update project"));
    }
    claim.release();
    if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, true);
    return result;
}

bool VexoServerSystem::run_update_system(JobClaim& claim) {
    emit_event("update-system-started");
    std::string failures;
    const bool result = vexo && vexo->update_system(&failures);
    if (result) {
        set_result("update_system_success", "true");
        set_result("update_system_message", "Update system successful");
        emit_event("update-system-done");
    } else {
        set_result("update_system_success", "false");
        // Each copy that failed is named after the message, one per "; ".
        set_result("update_system_message",
                   "Failed to update system" + (failures.empty() ? "" : "; " + replace_all(failures, "\n", "; ")));
        emit_event("update-system-failed", message_data("Failed to update"));
    }
    claim.release();
    return result;
}

// ---- queries and marks --------------------------------------------------------

std::shared_ptr<PackageQuery> VexoServerSystem::get_package_query() const {
    std::lock_guard lock(state_mutex_);
    return package_query;
}

std::shared_ptr<PackageQuery> VexoServerSystem::get_current_query() const {
    std::lock_guard lock(state_mutex_);
    return current_query;
}

void VexoServerSystem::set_current_query(std::shared_ptr<PackageQuery> query) {
    std::lock_guard lock(state_mutex_);
    current_query = std::move(query);
}

void VexoServerSystem::let_go_of_queries() {
    // The repository shows empty maps while it scans; the queries follow, so
    // that nothing here holds the previous index while the next one is read.
    // Each keeps its kind: set_previous_query rebuilds it from the saved names.
    std::shared_ptr<PackageQuery> previous_main, previous_current;
    {
        std::lock_guard lock(state_mutex_);
        previous_main = std::exchange(package_query, nullptr);
        if (current_query) {
            auto empty = std::make_shared<PackageQuery>();
            empty->set_query_type(current_query->get_query_type());
            previous_current = std::exchange(current_query, std::move(empty));
        }
    }
    // Freed here, outside the lock, when these were the last holders.
}

void VexoServerSystem::get_previous_query(std::vector<std::string>& bkup_query, int& curr_index) const {
    bkup_query.clear();
    curr_index = 0;
    auto current = get_current_query();
    if (!current) return;
    curr_index = current->get_index().value_or(0);
    if (current->get_query_type() == PackageQueryType::SOME) {
        for (const auto& package : current->get_current_package_list()) {
            bkup_query.push_back(package->get_name().value_or(""));
        }
    }
}

void VexoServerSystem::set_previous_query(std::vector<std::string>& bkup_query, int curr_index) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    auto all = PackageQuery::package_map(available, PackageQueryType::ALL);
    auto current = get_current_query();
    std::shared_ptr<PackageQuery> rebuilt;
    if (current) {
        if (current->get_query_type() == PackageQueryType::SOME) {
            PackageList kept;
            for (const auto& name : bkup_query) {
                if (auto found = available->find(name); found != available->end()) kept.push_back(found->second);
            }
            rebuilt = PackageQuery::package_list(kept, PackageQueryType::SOME);
        } else {
            rebuilt = all;
        }
        rebuilt->set_index(curr_index);
    }
    {
        std::lock_guard lock(state_mutex_);
        package_query = all;
        if (rebuilt) current_query = rebuilt;
    }
    bkup_query.clear();
}

std::vector<std::string>* VexoServerSystem::marked_list(MarkPackageType type) {
    switch (type) {
        case MarkPackageType::TO_INSTALL:
            return &marked_to_install_packages;
        case MarkPackageType::TO_DOWNLOAD:
            return &marked_to_download_packages;
    }
    return nullptr;
}

// ---- package sets -------------------------------------------------------------

PackageList VexoServerSystem::available_packages_named(const std::vector<std::string>& names) const {
    PackageList packages;
    const auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    const auto available = repository ? repository->get_available_packages() : nullptr;
    if (!available) return packages;
    std::set<std::string> listed;
    for (const auto& name : names) {
        auto found = available->find(name);
        if (found == available->end() || !listed.insert(name).second) continue;
        packages.push_back(found->second);
    }
    return packages;
}

PackageList VexoServerSystem::packages_to_download(const std::vector<std::string>& names) const {
    PackageList to_download, downloaded;
    vexo->get_packages_dependencies(available_packages_named(names), to_download, downloaded);
    return to_download;
}

std::optional<PackageList> VexoServerSystem::packages_to_install(const std::vector<std::string>& names) const {
    PackageList to_download, downloaded;
    vexo->get_packages_dependencies(available_packages_named(names), to_download, downloaded);
    if (downloaded.empty() || !to_download.empty()) return std::nullopt;
    return downloaded;
}

PackageList VexoServerSystem::satisfied_downloaded_packages() const {
    const auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    PackageList satisfied;
    if (!repository) return satisfied;
    for (const auto& package : available_packages_named(repository->get_downloaded_package_names())) {
        PackageList unsatisfied, downloaded;
        std::vector<UnmetRequirement> unmet;
        vexo->get_package_dependencies(package, unsatisfied, downloaded, nullptr, &unmet);
        // A requirement that nothing satisfies would make dpkg refuse it.
        if (unsatisfied.empty() && unmet.empty()) satisfied.push_back(package);
    }
    std::sort(satisfied.begin(), satisfied.end(),
              [](const auto& a, const auto& b) { return Package::compare_function(a, b) < 0; });
    return satisfied;
}

VexoServerSystem::UnmetReport VexoServerSystem::unmet_requirements(
    const std::optional<std::vector<std::string>>& names) const {
    std::vector<std::string> asked;
    if (names) {
        asked = *names;
    } else {
        asked = get_marked_to_download_packages();
        for (const auto& name : get_marked_to_install_packages()) {
            if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
        }
    }
    const PackageList requested = available_packages_named(asked);
    UnmetReport report;
    for (const auto& name : asked) {
        const bool found = std::any_of(requested.begin(), requested.end(),
                                       [&](const auto& package) { return package->name_view() == name; });
        if (!found && std::find(report.unknown.begin(), report.unknown.end(), name) == report.unknown.end()) {
            report.unknown.push_back(name);
        }
    }
    report.unmet = vexo->get_unmet_requirements(requested);
    return report;
}

void VexoServerSystem::mark_package(MarkPackageType type, const std::string& name) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    if (!available->contains(name)) return;
    std::lock_guard lock(state_mutex_);
    auto* list = marked_list(type);
    if (!list) return;
    if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
}

void VexoServerSystem::mark_all(MarkPackageType type) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    const auto names = type == MarkPackageType::TO_INSTALL ? repository->get_downloaded_package_names()
                                                           : repository->get_upgradable_package_names();
    for (const auto& name : names) mark_package(type, name);
}

void VexoServerSystem::unmark_package(MarkPackageType type, const std::string& name) {
    std::lock_guard lock(state_mutex_);
    if (auto* list = marked_list(type)) std::erase(*list, name);
}

void VexoServerSystem::clear_marked_packages(MarkPackageType type) {
    std::lock_guard lock(state_mutex_);
    if (auto* list = marked_list(type)) list->clear();
}

void VexoServerSystem::refresh_marked_packages() {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    auto has_status = [&](const std::string& name, PackageStatusType wanted) {
        auto found = available->find(name);
        return found != available->end() && found->second->get_status() == wanted;
    };
    std::lock_guard lock(state_mutex_);
    std::erase_if(marked_to_install_packages,
                  [&](const std::string& name) { return has_status(name, PackageStatusType::INSTALLED); });
    std::erase_if(marked_to_download_packages,
                  [&](const std::string& name) { return has_status(name, PackageStatusType::DOWNLOADED); });
}

std::vector<std::string> VexoServerSystem::get_marked_to_install_packages() const {
    std::lock_guard lock(state_mutex_);
    return marked_to_install_packages;
}

std::vector<std::string> VexoServerSystem::get_marked_to_download_packages() const {
    std::lock_guard lock(state_mutex_);
    return marked_to_download_packages;
}

}  // namespace vexo
