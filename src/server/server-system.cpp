#include "server/server-system.hpp"

#include <glib.h>

#include <cstdio>
#include <thread>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/dependency-manager.hpp"
#include "core/installation-manager.hpp"
#include "core/package-query.hpp"
#include "core/project.hpp"
#include "core/repository-manager.hpp"
#include "core/source-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server.hpp"

namespace vexo {

namespace {

// Job claims: one of each kind at a time.
constexpr const char* kScanJob = "scan";
constexpr const char* kPackageDownloadJob = "download-packages";
constexpr const char* kRepositoryDownloadJob = "download-repositories";
constexpr const char* kInstallJob = "install";
constexpr const char* kUpdateProjectJob = "update-project";
constexpr const char* kUpdateSystemJob = "update-system";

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

}  // namespace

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

bool VexoServerSystem::claim_job(const std::string& job) {
    std::lock_guard lock(state_mutex_);
    return claimed_jobs_.insert(job).second;
}

void VexoServerSystem::release_job(const std::string& job) {
    std::lock_guard lock(state_mutex_);
    claimed_jobs_.erase(job);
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
    } else if (file_exists(build_path(vexo->get_base_manager()->get_projects_directory(), project))) {
        error = "Unable to create project " + project + ". Project exists";
    } else if (vexo->create_project(project)) {
        {
            std::lock_guard lock(state_mutex_);
            flag_status_map["project_creating"] = false;
            flag_status_map["project_created"] = true;
        }
        emit_event("project-create-done");
        return true;
    } else {
        error = "Failed to create project " + project + ".";
    }
    {
        std::lock_guard lock(state_mutex_);
        error_message = error;
        flag_status_map["project_creating"] = false;
    }
    emit_event("project-create-failed", message_data(error));
    return false;
}

bool VexoServerSystem::open_project(const std::string& project) {
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        flag_status_map["project_opened"] = false;
    }
    emit_event("project-open-started");
    if (vexo) {
        if (auto found = vexo->find_project(project)) {
            vexo->open_project(found);
            change_system_status("project_opened", true);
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
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        for (const auto& [name, value] : flag_status_map) {
            if (value && name.ends_with("ing")) {
                error_message = "There are still pending tasks";
                return false;
            }
        }
        // A job claimed but not yet flagged (an installation waiting for its terminal) is pending too.
        if (!claimed_jobs_.empty()) {
            error_message = "There are still pending tasks";
            return false;
        }
        marked_to_download_packages.clear();
        marked_to_install_packages.clear();
    }
    if (vexo) {
        if (auto repository = vexo->get_repository_manager()) repository->reset_all();
    }
    initialize_flags();
    // The core system stays initialised across a close, so projects can still be created.
    change_system_status("vexo_initialized", vexo != nullptr);
    emit_event("project-closed");
    return true;
}

// ---- jobs ---------------------------------------------------------------------

bool VexoServerSystem::run_thread(std::function<void()> run) {
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error& error) {
        std::printf("Error : %s\n", error.what());
        return false;
    }
    return true;
}

void VexoServerSystem::thread_scan_repositories(bool status_file_only) {
    // The flag is set with the claim, so a request right after this one sees the
    // scan as running even before its worker has begun.
    {
        std::lock_guard lock(state_mutex_);
        if (!claimed_jobs_.insert(kScanJob).second) return;
        flag_status_map["repository_scanning"] = true;
    }
    auto self = shared_from_this();
    if (!run_thread([self, status_file_only] { self->scan_repositories(status_file_only); })) {
        std::lock_guard lock(state_mutex_);
        claimed_jobs_.erase(kScanJob);
        flag_status_map["repository_scanning"] = false;
    }
}

bool VexoServerSystem::thread_download_packages(const PackageList& packages,
                                                const std::optional<std::string>& main_package) {
    if (get_system_status("package_downloading") || !claim_job(kPackageDownloadJob)) return false;
    auto self = shared_from_this();
    const bool started = run_thread([self, packages, main_package] {
        self->download_packages(packages, main_package);
        self->release_job(kPackageDownloadJob);
    });
    if (!started) release_job(kPackageDownloadJob);
    return started;
}

bool VexoServerSystem::thread_download_repositories(const std::optional<std::string>& ppa) {
    if (!claim_job(kRepositoryDownloadJob)) return true;
    auto self = shared_from_this();
    const bool started = run_thread([self, ppa] { self->download_repositories(ppa); });
    if (!started) release_job(kRepositoryDownloadJob);
    return started;
}

bool VexoServerSystem::thread_install_packages(const PackageList& packages) {
    if (!claim_job(kInstallJob)) return true;
    auto self = shared_from_this();
    const bool started = run_thread([self, packages] { self->install_packages(packages); });
    if (!started) release_job(kInstallJob);
    return started;
}

bool VexoServerSystem::thread_update_project() {
    if (!claim_job(kUpdateProjectJob)) return true;
    auto self = shared_from_this();
    const bool started = run_thread([self] { self->update_project(); });
    if (!started) release_job(kUpdateProjectJob);
    return started;
}

bool VexoServerSystem::thread_update_system() {
    if (!claim_job(kUpdateSystemJob)) return true;
    auto self = shared_from_this();
    const bool started = run_thread([self] {
        self->update_system();
        self->release_job(kUpdateSystemJob);
    });
    if (!started) release_job(kUpdateSystemJob);
    return started;
}

bool VexoServerSystem::scan_repositories(bool status_file_only) {
    {
        std::lock_guard lock(state_mutex_);
        flag_status_map["repository_scanning"] = true;
        flag_status_map["repository_scanned"] = false;
    }
    emit_event("repository-scan-started");
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!get_system_status("project_opened") || !repository) {
        const std::string error = "No opened project";
        {
            std::lock_guard lock(state_mutex_);
            error_message = error;
            flag_status_map["repository_scanning"] = false;
            claimed_jobs_.erase(kScanJob);
        }
        emit_event("repository-scan-failed", message_data(error));
        return false;
    }
    std::vector<std::string> saved_names;
    int saved_index = 0;
    get_previous_query(saved_names, saved_index);
    if (!status_file_only) let_go_of_queries();
    const auto handle =
        repository->process_progress_changed.connect([this](const std::string& message, int current, int maximum) {
            emit_event("repository-scan-progress", "{\"message\":\"" + json_escape(message) +
                                                       "\", \"current\": " + std::to_string(current) +
                                                       ", \"max\": " + std::to_string(maximum) + "}");
        });
    if (status_file_only) {
        vexo->scan_status_repository();
    } else {
        vexo->scan_repositories();
    }
    repository->process_progress_changed.disconnect(handle);
    set_previous_query(saved_names, saved_index);
    refresh_marked_packages();
    emit_event("repository-scan-done");
    {
        // Flag and claim go together: a request that sees the scan ended can start the next one.
        std::lock_guard lock(state_mutex_);
        flag_status_map["repository_scanning"] = false;
        flag_status_map["repository_scanned"] = true;
        claimed_jobs_.erase(kScanJob);
    }
    return true;
}

void VexoServerSystem::download_packages(const PackageList& packages, const std::optional<std::string>& main_package) {
    change_system_status("package_downloading", true);
    // The progress step runs where the downloader reports (the main loop while this
    // worker waits), possibly just after this function disconnected it: the job's
    // state is therefore shared with the step rather than living on this stack.
    struct Job {
        std::mutex mutex;
        DownloadStatus status;
        PackageList packages;
        std::string mode;
        std::string main_text;
        long long total_size = 0;
        long long finished_size = 0;
        int finished_count = 0;
        int failed_count = 0;
        int last_progress_sent = -1;
    };
    auto job = std::make_shared<Job>();
    const size_t n = packages.size();
    job->packages = packages;
    DownloadStatus& status = job->status;
    status.download_type = DownloadType::PACKAGE;
    status.index = 0;
    status.packages = packages;
    status.progress.assign(n, 0);
    status.status_type.assign(n, DownloadStatusType::STARTED);
    status.transfer_rate.assign(n, std::nullopt);
    status.size.assign(n, std::nullopt);
    status.error_message.assign(n, std::nullopt);
    status.main_package = main_package;
    publish_download_status(status);

    job->mode = (n >= 2 && !main_package) ? "download-package-bulk" : "download-package";
    for (const auto& package : packages) job->total_size += package_size(package);
    job->main_text = json_escape(main_package.value_or(""));

    const auto handle = vexo->download_item_status_changed.connect(
        [this, job](int i, DownloadStatusType s, std::shared_ptr<Downloader> d) {
            std::unique_lock step_lock(job->mutex);
            auto& status = job->status;
            if (i < 0 || static_cast<size_t>(i) >= job->packages.size() || !d) return;
            const auto index = static_cast<size_t>(i);
            const double n = static_cast<double>(job->packages.size());
            status.index = i;
            status.status_type[index] = s;
            status.progress[index] = d->get_progress();
            status.transfer_rate[index] = d->get_transfer_rate();
            status.size[index] = d->get_size();
            status.error_message[index] = d->get_error_message();
            const long long item_size = package_size(job->packages[index]);
            const double total = static_cast<double>(job->total_size);
            int overall = 0;
            if (s == DownloadStatusType::FINISHED) {
                ++job->finished_count;
                job->finished_size += item_size;
                overall = percentage(static_cast<double>(job->finished_size), total, true);
                job->last_progress_sent = -1;
                status.overall_progress_success = percentage(job->finished_count, n, true);
            } else if (s == DownloadStatusType::FAILED) {
                ++job->failed_count;
                job->finished_size += item_size;
                overall = percentage(static_cast<double>(job->finished_size), total, true);
                status.error_message[index] = d->get_error_message();
                status.overall_progress_failed = percentage(job->failed_count, n, true);
            } else {
                const double part = static_cast<double>(static_cast<float>(status.progress[index])) / 100.0 *
                                    static_cast<double>(static_cast<float>(item_size));
                overall = percentage(static_cast<double>(job->finished_size + static_cast<long long>(part)), total);
            }
            publish_download_status(status);
            if (status.progress[index] == job->last_progress_sent) return;
            job->last_progress_sent = status.progress[index];
            const std::string data = format(
                "{\"main_package\":\"%s\",\"package\":\"%s\", \"percent\":%d, \"overall_percent\":%d, "
                "\"size\":\"%s\", \"transfer_rate\":\"%s\"}",
                job->main_text.c_str(), json_escape(job->packages[index]->get_name().value_or("")).c_str(),
                status.progress[index], overall, json_escape(SizeConverter::convert(status.size[index])).c_str(),
                json_escape(status.transfer_rate[index].value_or("")).c_str());
            const std::string event = job->mode + "-progress";
            // Emitted under the job's lock so that the progress events of one job keep their order.
            emit_event(event, data);
        });
    emit_event(job->mode + "-started", "{\"main_package\":\"" + job->main_text + "\"}");
    vexo->download_packages(packages);
    emit_event("repository-scan-done");
    int failed = 0;
    {
        std::lock_guard step_lock(job->mutex);
        failed = job->failed_count;
    }
    if (failed > 0) {
        set_result("download_success", "false");
        set_result("download_message", format("failed;Failed to download %d package(s).", failed));
    } else {
        set_result("download_success", "true");
        set_result("download_message", "Download Successful");
    }
    change_system_status("package_downloading", false);
    emit_event(job->mode + "-done", "{\"main_package\":\"" + job->main_text + "\"}");
    refresh_marked_packages();
    vexo->download_item_status_changed.disconnect(handle);
}

void VexoServerSystem::download_repositories(const std::optional<std::string>& ppa) {
    change_system_status("repository_downloading", true);
    emit_event("download-repository-started");
    struct Job {
        std::mutex mutex;
        DownloadStatus status;
        std::vector<std::shared_ptr<Source>> sources;
        double listed = 0;  // entries of the source list, the status source not counted
        int finished_count = 0;
        int failed_count = 0;
    };
    auto job = std::make_shared<Job>();
    DownloadStatus& status = job->status;
    status.download_type = DownloadType::REPOSITORY;
    status.index = -1;

    auto sources_manager = vexo ? vexo->get_source_manager() : nullptr;
    std::vector<std::shared_ptr<Source>> all_sources;
    if (sources_manager) {
        all_sources = sources_manager->get_sources();
        if (ppa) {
            job->sources = sources_manager->get_sources_from_ppa(*ppa);
        } else {
            for (const auto& source : all_sources) {
                if (source->get_filename() != "status") job->sources.push_back(source);
            }
        }
    }
    const size_t n = job->sources.size();
    const int listed = static_cast<int>(all_sources.size()) - 1;
    job->listed = listed;
    status.sources = job->sources;
    status.progress.assign(n, 0);
    status.status_type.assign(n, DownloadStatusType::STARTED);
    status.transfer_rate.assign(n, std::nullopt);
    status.size.assign(n, std::nullopt);
    status.error_message.assign(n, std::nullopt);
    publish_download_status(status);

    const auto handle = vexo->download_item_status_changed.connect(
        [this, job](int i, DownloadStatusType s, std::shared_ptr<Downloader> d) {
            std::lock_guard step_lock(job->mutex);
            auto& status = job->status;
            if (i < 0 || static_cast<size_t>(i) >= job->sources.size() || !d) return;
            const auto index = static_cast<size_t>(i);
            status.index = i;
            status.status_type[index] = s;
            status.progress[index] = d->get_progress();
            status.transfer_rate[index] = d->get_transfer_rate();
            status.error_message[index] = d->get_error_message();
            status.size[index] = d->get_size();
            if (s == DownloadStatusType::FINISHED) {
                ++job->finished_count;
                status.overall_progress_success = percentage(job->finished_count, job->listed, true);
            } else if (s == DownloadStatusType::FAILED) {
                ++job->failed_count;
                status.error_message[index] = d->get_error_message();
                status.overall_progress_failed = percentage(job->failed_count, job->listed, true);
            }
            const int overall =
                percentage(job->finished_count + job->failed_count, static_cast<double>(job->sources.size()), true);
            publish_download_status(status);
            emit_event("download-repository-progress",
                       format("{\"repository\":\"%s\", \"size\":\"%s\", \"percent\":%d, \"overall_percent\":%d, "
                              "\"transfer_rate\":\"%s\"} ",
                              json_escape(job->sources[index]->get_name().value_or("")).c_str(),
                              json_escape(SizeConverter::convert(status.size[index])).c_str(), status.progress[index],
                              overall, json_escape(status.transfer_rate[index].value_or("")).c_str()));
        });
    if (vexo && n > 0) vexo->download_repositories(job->sources);
    int failed = 0;
    {
        std::lock_guard step_lock(job->mutex);
        failed = job->failed_count;
    }
    if (failed > 0) {
        set_result("download_success", "false");
        set_result("download_message", format("Failed to download %d of %d repositories", failed, listed));
    } else {
        set_result("download_success", "true");
        set_result("download_message", "Download Successful");
    }
    change_system_status("repository_downloading", false);
    emit_event("download-repository-done");
    vexo->download_item_status_changed.disconnect(handle);
    release_job(kRepositoryDownloadJob);
    // Every repository download is followed by a full rescan on this thread.
    if (claim_job(kScanJob)) {
        scan_repositories(false);
    }
}

bool VexoServerSystem::download_stop() {
    if (!get_system_status("repository_downloading") && !get_system_status("package_downloading")) return false;
    if (auto manager = vexo ? vexo->get_download_manager() : nullptr) manager->stop();
    return true;
}

bool VexoServerSystem::install_packages(const PackageList& packages) {
    auto installer = vexo ? vexo->get_installation_manager() : nullptr;
    if (!installer) {
        release_job(kInstallJob);
        return false;
    }
    const auto on_started = installer->started.connect([this] {
        change_system_status("package_installing", true);
        emit_event("install-package-started");
    });
    const auto on_finished = installer->finished.connect([this] {
        set_result("install_success", "true");
        set_result("install_message", "Installation Successful");
        change_system_status("package_installing", false);
        emit_event("install-package-done");
    });
    const auto on_failed = installer->failed.connect([this](const std::string& message) {
        set_result("install_success", "false");
        set_result("install_message", message);
        change_system_status("package_installing", false);
        emit_event("install-package-failed", message_data(message));
    });
    bool result = vexo->install_packages(packages);
    installer->started.disconnect(on_started);
    installer->finished.disconnect(on_finished);
    installer->failed.disconnect(on_failed);
    release_job(kInstallJob);
    if (result) {
        result = vexo->update_project();
        if (result && claim_job(kScanJob)) {
            scan_repositories(true);
        }
    }
    return result;
}

bool VexoServerSystem::update_project() {
    change_system_status("project_updating", true);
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
    change_system_status("project_updating", false);
    release_job(kUpdateProjectJob);
    if (claim_job(kScanJob)) {
        scan_repositories(true);
    }
    return result;
}

bool VexoServerSystem::update_system() {
    change_system_status("system_updating", true);
    emit_event("update-system-started");
    const bool result = vexo && vexo->update_system();
    if (result) {
        set_result("update_system_success", "true");
        set_result("update_system_message", "Update system successful");
        emit_event("update-system-done");
    } else {
        set_result("update_system_success", "false");
        set_result("update_system_message", "Failed to update system");
        emit_event("update-system-failed", message_data("Failed to update"));
    }
    change_system_status("system_updating", false);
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
