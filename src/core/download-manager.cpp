#include "core/download-manager.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/aria2c-downloader.hpp"
#include "core/axel-downloader.hpp"
#include "core/base-manager.hpp"
#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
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
    }
    return "";
}

// --- BasicDownloaderData ---------------------------------------------------

std::optional<std::string> BasicDownloaderData::get_filename() const {
    std::lock_guard lock(mutex_);
    return filename_;
}
void BasicDownloaderData::set_filename(const std::optional<std::string>& filename) {
    std::lock_guard lock(mutex_);
    filename_ = filename;
}
std::optional<std::string> BasicDownloaderData::get_filepath() const {
    std::lock_guard lock(mutex_);
    return filepath_;
}
void BasicDownloaderData::set_filepath(const std::optional<std::string>& filepath) {
    std::lock_guard lock(mutex_);
    filepath_ = filepath;
}
std::optional<std::string> BasicDownloaderData::get_downloader_path() const {
    std::lock_guard lock(mutex_);
    return downloader_path_;
}
void BasicDownloaderData::set_downloader_path(const std::optional<std::string>& downloader_path) {
    std::lock_guard lock(mutex_);
    downloader_path_ = downloader_path;
}
std::optional<std::string> BasicDownloaderData::get_download_path() const {
    std::lock_guard lock(mutex_);
    return download_path_;
}
void BasicDownloaderData::set_download_path(const std::optional<std::string>& download_path) {
    std::lock_guard lock(mutex_);
    download_path_ = download_path;
}
std::vector<std::string> BasicDownloaderData::get_arguments() const {
    std::lock_guard lock(mutex_);
    return arguments_;
}
void BasicDownloaderData::set_arguments(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    arguments_ = arguments;
}
std::optional<std::string> BasicDownloaderData::get_link() const {
    std::lock_guard lock(mutex_);
    return link_;
}
void BasicDownloaderData::set_link(const std::optional<std::string>& link) {
    std::lock_guard lock(mutex_);
    link_ = link;
}
bool BasicDownloaderData::get_replace() const {
    std::lock_guard lock(mutex_);
    return replace_;
}
void BasicDownloaderData::set_replace(bool replace) {
    std::lock_guard lock(mutex_);
    replace_ = replace;
}

// --- old files -------------------------------------------------------------

namespace {

// Returns true only if the file is gone through this call. A missing file counts as a failure,
// which is why the callers test for existence first.
bool delete_file(const std::string& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_delete(file.get(), nullptr, &raw_error)) return true;
    // GLib passes ownership of the error to the caller; the holder frees it when the function
    // returns.
    GErrorPtr error(raw_error);
    std::printf("Error : %s\n", error ? error->message : path.c_str());
    return false;
}

// Parameter strings are cut at single spaces; empty pieces (an empty value,
// doubled or trailing blanks) would reach the program as empty arguments.
std::vector<std::string> split_parameters(const std::string& parameters) {
    // The text "-n  4 " with its doubled and trailing blanks gives the two arguments "-n" and "4".
    // Quotes have no special meaning, so a value containing a space cannot be passed as one
    // argument.
    std::vector<std::string> arguments;
    for (auto& piece : split(parameters, " ")) {
        if (!piece.empty()) arguments.push_back(std::move(piece));
    }
    return arguments;
}

}  // namespace

// Relies on the filepath that initialize_arguments computes; without one there is nothing to
// delete. For the path "d/x.deb" and the suffix ".st" it removes "d/x.deb" and then "d/x.deb.st".
void remove_previous_download(const DownloaderData& data, const std::string& control_suffix) {
    if (!data.get_replace()) return;
    const auto filepath = data.get_filepath();
    if (!filepath) return;
    // If the target cannot be deleted, its control file stays too, so the two remain a pair. If
    // the target does not exist, a leftover control file is still removed below.
    if (file_exists(*filepath) && !delete_file(*filepath)) return;
    const std::string control_file = *filepath + control_suffix;
    if (file_exists(control_file)) delete_file(control_file);
}

// --- DownloadManager -------------------------------------------------------

DownloadManager::DownloadManager(std::string download_directory, std::shared_ptr<BaseManager> base_mgr)
    : download_directory_(std::move(download_directory)), base_mgr_(std::move(base_mgr)) {}

ProgramDownloader::ProgramDownloader(std::shared_ptr<DownloaderData> data, std::string program_name,
                                     std::string control_suffix)
    : proc_mgr_(std::make_shared<ProcessManager>()),
      data_(std::move(data)),
      program_name_(std::move(program_name)),
      control_suffix_(std::move(control_suffix)) {
    // The output parsers read the program's English messages.
    proc_mgr_->set_child_environment("LC_ALL", "C");
}

ProgramDownloader::~ProgramDownloader() = default;

void ProgramDownloader::start() {
    data_->initialize_arguments();
    {
        std::lock_guard lock(mutex_);
        downloaded_ = false;
    }
    // A stop that came before the program started ends the item all the same.
    if (stop_requested_) {
        process_finished(0);
        return;
    }
    remove_previous_download(*data_, control_suffix_);

    const auto output_handle =
        proc_mgr_->output_changed.connect([this](const std::string& output) { parse_output(output); });
    const auto finished_handle =
        proc_mgr_->finished.connect([this](int exit_status) { process_finished(exit_status); });
    const auto error_handle = proc_mgr_->spawn_failed.connect([this](const std::string& error_message) {
        {
            std::lock_guard lock(mutex_);
            error_message_ = error_message;
        }
        failed.emit(error_message);
    });
    // Closes the gap between a stop and the child's start: stop() kills only
    // a running child.
    const auto started_handle = proc_mgr_->started.connect([this] {
        if (stop_requested_) proc_mgr_->kill(program_name_);
    });

    GCharPtr current_directory(g_get_current_dir());
    proc_mgr_->run_arglist(data_->get_arguments(), current_directory.get());

    proc_mgr_->output_changed.disconnect(output_handle);
    proc_mgr_->finished.disconnect(finished_handle);
    proc_mgr_->spawn_failed.disconnect(error_handle);
    proc_mgr_->started.disconnect(started_handle);
}

void ProgramDownloader::stop() {
    stop_requested_ = true;
    proc_mgr_->kill(program_name_);
    std::lock_guard lock(mutex_);
    line_ = "Stopped";
    error_message_ = "Stopped";
}

int ProgramDownloader::get_progress() const {
    std::lock_guard lock(mutex_);
    return percent_;
}
std::optional<std::string> ProgramDownloader::get_transfer_rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}
std::optional<std::string> ProgramDownloader::get_size() const {
    std::lock_guard lock(mutex_);
    return size_;
}
std::optional<std::string> ProgramDownloader::get_output() const {
    std::lock_guard lock(mutex_);
    return line_;
}
std::optional<std::string> ProgramDownloader::get_error_message() const {
    std::lock_guard lock(mutex_);
    return error_message_;
}

std::shared_ptr<DownloadManager> DownloadManager::new_from_packages(std::vector<std::shared_ptr<Package>> packages,
                                                                    const std::string& download_directory,
                                                                    std::shared_ptr<BaseManager> base_mgr) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->packages_ = std::move(packages);
    for (const auto& package : manager->packages_) {
        auto data = manager->create_init_downloader_data();
        if (package) {
            const std::string apt_filename = package->get_apt_filename();
            if (!apt_filename.empty()) data->set_filename(apt_filename);
            data->set_link(package->get_filename());
        }
        data->set_download_path(download_directory);
        manager->data_list_.push_back(std::move(data));
    }
    return manager;
}

std::shared_ptr<DownloadManager> DownloadManager::new_from_sources(std::vector<std::shared_ptr<Source>> sources,
                                                                   const std::string& download_directory,
                                                                   std::shared_ptr<BaseManager> base_mgr) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->sources_ = std::move(sources);
    for (const auto& source : manager->sources_) {
        if (!source || !source->get_link()) continue;
        auto data = manager->create_init_downloader_data();
        data->set_filename(source->get_filename().value_or("") + ".gz");
        data->set_link(source->get_link());
        data->set_download_path(download_directory);
        // An old partial list is always fetched anew.
        data->set_replace(true);
        manager->data_list_.push_back(std::move(data));
    }
    return manager;
}

std::optional<std::string> DownloadManager::configuration_value(const std::string& key) const {
    if (!base_mgr_) return std::nullopt;
    const auto configuration = base_mgr_->get_main_configuration_file();
    if (!configuration) return std::nullopt;
    return configuration->get_value(key);
}

std::shared_ptr<DownloaderData> DownloadManager::create_init_downloader_data() const {
    const auto kind = configuration_value("default-downloader");
    if (kind == "aria2c") {
        auto data = std::make_shared<Aria2cData>();
        data->set_downloader_path(Which::which("aria2c", base_mgr_));
        if (const auto parameters = configuration_value("aria2c-downloader-parameters")) {
            data->set_arguments(split_parameters(*parameters));
        }
        return data;
    }
    if (kind == "axel") {
        auto data = std::make_shared<AxelData>();
        data->set_downloader_path(Which::which("axel", base_mgr_));
        if (const auto parameters = configuration_value("axel-downloader-parameters")) {
            data->set_arguments(split_parameters(*parameters));
        }
        return data;
    }
    return std::make_shared<AxelData>();
}

std::shared_ptr<Downloader> DownloadManager::create_init_downloader(std::shared_ptr<DownloaderData> data) const {
    // A record already carries one program's argument vector; pairing it with
    // the other program's parser (the setting changed after the queue was
    // built) would report every fetched file as failed.
    if (std::dynamic_pointer_cast<Aria2cData>(data)) return std::make_shared<Aria2cDownloader>(std::move(data));
    if (std::dynamic_pointer_cast<AxelData>(data)) return std::make_shared<AxelDownloader>(std::move(data));
    // Decides only for a record that is neither of the two known kinds, including a null one.
    if (configuration_value("default-downloader") == "aria2c") {
        return std::make_shared<Aria2cDownloader>(std::move(data));
    }
    return std::make_shared<AxelDownloader>(std::move(data));
}

std::shared_ptr<Downloader> DownloadManager::get_downloader() const {
    std::lock_guard lock(downloader_mutex_);
    return downloader_;
}

void DownloadManager::start() {
    for (size_t i = 0; i < data_list_.size(); ++i) {
        std::shared_ptr<Downloader> downloader;
        {
            std::lock_guard lock(downloader_mutex_);
            if (stop_flag_.exchange(false)) return;
            downloader = create_init_downloader(data_list_[i]);
            downloader_ = downloader;
        }

        // The relays hold the downloader weakly: it owns the signals they sit in.
        const int index = static_cast<int>(i);
        std::weak_ptr<Downloader> weak = downloader;
        auto relay = [this, index, weak](DownloadStatusType status_type) {
            if (auto current = weak.lock()) item_status_changed.emit(index, status_type, current);
        };
        const auto started_handle = downloader->started.connect([relay] { relay(DownloadStatusType::STARTED); });
        const auto finished_handle = downloader->finished.connect([relay] { relay(DownloadStatusType::FINISHED); });
        const auto failed_handle = downloader->failed.connect(
            [relay](const std::optional<std::string>&) { relay(DownloadStatusType::FAILED); });
        const auto status_handle =
            downloader->status_changed.connect([relay] { relay(DownloadStatusType::STATUS_CHANGED); });
        const auto progress_handle = downloader->progress_changed.connect(
            [relay](int, const std::optional<std::string>&) { relay(DownloadStatusType::PROGRESS_CHANGED); });

        downloader->start();

        downloader->started.disconnect(started_handle);
        downloader->finished.disconnect(finished_handle);
        downloader->failed.disconnect(failed_handle);
        downloader->status_changed.disconnect(status_handle);
        downloader->progress_changed.disconnect(progress_handle);

        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void DownloadManager::stop() {
    std::shared_ptr<Downloader> downloader;
    {
        std::lock_guard lock(downloader_mutex_);
        stop_flag_ = true;
        downloader = downloader_;
    }
    if (downloader) downloader->stop();
}

}  // namespace vexo
