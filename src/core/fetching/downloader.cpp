#include "core/fetching/downloader.hpp"

#include <gio/gio.h>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

const char* download_status_type_nick(DownloadStatusType status_type) {
    switch (status_type) {
        case DownloadStatusType::STARTED:
            return "started";
        case DownloadStatusType::FINISHED:
            return "finished";
        case DownloadStatusType::FAILED:
            return "failed";
        case DownloadStatusType::PROGRESS_CHANGED:
            return "progress-changed";
        case DownloadStatusType::STATUS_CHANGED:
            return "status-changed";
        case DownloadStatusType::OUTPUT_CHANGED:
            return "output-changed";
        case DownloadStatusType::RETRYING:
            return "retrying";
    }
    return "";
}

std::string DownloadRequest::filepath() const {
    return build_path(directory, filename);
}

namespace {

Result delete_file(const std::string& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GErrorHolder error;
    if (g_file_delete(file.get(), nullptr, error.out())) return {};
    return Result::fail(FailureCode::IO_ERROR, error.message("cannot delete " + path));
}

}  // namespace

Result remove_previous_download(const DownloadRequest& request, const std::string& control_suffix) {
    if (!request.replace || request.filename.empty()) return {};
    const std::string filepath = request.filepath();
    if (file_exists(filepath)) {
        if (auto deleted = delete_file(filepath); !deleted) return deleted;
    }
    const std::string control_file = filepath + control_suffix;
    if (file_exists(control_file)) return delete_file(control_file);
    return {};
}

RecordingDownloader::RecordingDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings)
    : requests_(std::move(requests)), settings_(std::move(settings)) {
    std::lock_guard lock(mutex_);
    results_.resize(requests_.size());
    ended_.assign(requests_.size(), false);
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (!requests_[i].filename.empty()) results_[i].filepath = requests_[i].filepath();
    }
}

void RecordingDownloader::end_item(size_t item, bool downloaded, const std::optional<std::string>& error_message,
                                   const std::optional<std::string>& sha256) {
    {
        std::lock_guard lock(mutex_);
        if (item >= ended_.size() || ended_[item]) return;
        ended_[item] = true;
        results_[item].downloaded = downloaded;
        results_[item].error_message = downloaded ? std::nullopt : error_message;
        results_[item].sha256 = downloaded ? sha256 : std::nullopt;
    }
    item_ended.emit(item, downloaded ? DownloadStatusType::FINISHED : DownloadStatusType::FAILED);
    if (downloaded) {
        finished.emit();
    } else {
        failed.emit(error_message);
    }
}

DownloadResult RecordingDownloader::get_result(size_t item) const {
    std::lock_guard lock(mutex_);
    return item < results_.size() ? results_[item] : DownloadResult{};
}
int RecordingDownloader::get_progress() const {
    std::lock_guard lock(mutex_);
    return percent_;
}
std::optional<std::string> RecordingDownloader::get_transfer_rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}
std::optional<std::string> RecordingDownloader::get_size() const {
    std::lock_guard lock(mutex_);
    return size_;
}
std::optional<std::string> RecordingDownloader::get_output() const {
    std::lock_guard lock(mutex_);
    return line_;
}
std::optional<std::string> RecordingDownloader::get_error_message() const {
    std::lock_guard lock(mutex_);
    return error_message_;
}

ProgramDownloader::ProgramDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings,
                                     std::string program_name, std::string control_suffix)
    : RecordingDownloader(std::move(requests), std::move(settings)),
      proc_mgr_(std::make_shared<ProcessManager>()),
      program_name_(std::move(program_name)),
      control_suffix_(std::move(control_suffix)) {
    // The output parsers read the program's English messages.
    proc_mgr_->set_child_environment("LC_ALL", "C");
}

ProgramDownloader::~ProgramDownloader() = default;

void ProgramDownloader::start() {
    // A stop that came before the program started ends the items all the same.
    if (stop_requested_) {
        process_finished(0);
        return;
    }
    // An item whose previous file stays ends failed at once; the program still fetches the others.
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (const auto removed = remove_previous_download(requests_[i], control_suffix_); !removed) {
            const std::optional<std::string> reason(removed.message());
            end_item(i, false, reason);
        }
    }
    if (const Result prepared = prepare(); !prepared) {
        const std::optional<std::string> reason(prepared.message());
        for (size_t i = 0; i < requests_.size(); ++i) end_item(i, false, reason);
        return;
    }

    std::optional<std::string> start_error;
    {
        ScopedConnection output(proc_mgr_->output_changed, [this](const std::string& line) { parse_output(line); });
        ScopedConnection finished(proc_mgr_->finished, [this](int exit_status) { process_finished(exit_status); });
        ScopedConnection spawn(proc_mgr_->spawn_failed,
                               [&start_error](const std::string& message) { start_error = message; });
        // Closes the gap between a stop and the child's start: stop() kills only
        // a running child.
        ScopedConnection started(proc_mgr_->started, [this] {
            if (stop_requested_) end_program();
        });

        GCharPtr current_directory(g_get_current_dir());
        proc_mgr_->run_arglist(get_arguments(), current_directory.get());
    }
    clean_up();
    // A program that could not be started ends every item with the start
    // error; the items a run left open end with its last line.
    std::optional<std::string> reason;
    {
        std::lock_guard lock(mutex_);
        if (start_error) error_message_ = start_error;
        reason = stop_requested_ ? std::optional<std::string>("Stopped") : start_error ? start_error : line_;
    }
    for (size_t i = 0; i < requests_.size(); ++i) end_item(i, false, reason ? reason : "Download failed");
}

void ProgramDownloader::end_program() {
    if (stop_grace_.count() > 0) {
        proc_mgr_->terminate(program_name_, stop_grace_);
    } else {
        proc_mgr_->kill(program_name_);
    }
}

void ProgramDownloader::stop() {
    stop_requested_ = true;
    end_program();
    std::lock_guard lock(mutex_);
    line_ = "Stopped";
    error_message_ = "Stopped";
}

}  // namespace vexo
