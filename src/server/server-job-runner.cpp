#include <chrono>
#include <thread>

#include "core/util/log.hpp"
#include "server/server-system.hpp"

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

}  // namespace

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
    // Its job would work on the project that the opening is replacing.
    if (project_opening_) return JobStart{false, job_info(kind).refusal, "A project is being opened"};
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

bool VexoServerSystem::download_stop() {
    if (!get_system_status("repository_downloading") && !get_system_status("package_downloading")) return false;
    if (vexo) vexo->stop_downloads();
    return true;
}

}  // namespace vexo
