#include "core/download-manager.hpp"

#include "core/util/process-manager.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/aria2c-downloader.hpp"
#include "core/axel-downloader.hpp"
#include "core/base-manager.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"

namespace vexo {

const char* download_status_type_nick(DownloadStatusType status_type) {
    switch (status_type) {
        case DownloadStatusType::STARTED: return "started";
        case DownloadStatusType::FINISHED: return "finished";
        case DownloadStatusType::FAILED: return "failed";
        case DownloadStatusType::PROGRESS_CHANGED: return "progress-changed";
        case DownloadStatusType::STATUS_CHANGED: return "status-changed";
        case DownloadStatusType::OUTPUT_CHANGED: return "output-changed";
    }
    return "";
}

// --- BasicDownloaderData ---------------------------------------------------

std::optional<std::string> BasicDownloaderData::get_filename() const {
    std::lock_guard lock(_mutex);
    return _filename;
}
void BasicDownloaderData::set_filename(const std::optional<std::string>& filename) {
    std::lock_guard lock(_mutex);
    _filename = filename;
}
std::optional<std::string> BasicDownloaderData::get_filepath() const {
    std::lock_guard lock(_mutex);
    return _filepath;
}
void BasicDownloaderData::set_filepath(const std::optional<std::string>& filepath) {
    std::lock_guard lock(_mutex);
    _filepath = filepath;
}
std::optional<std::string> BasicDownloaderData::get_downloader_path() const {
    std::lock_guard lock(_mutex);
    return _downloader_path;
}
void BasicDownloaderData::set_downloader_path(const std::optional<std::string>& downloader_path) {
    std::lock_guard lock(_mutex);
    _downloader_path = downloader_path;
}
std::optional<std::string> BasicDownloaderData::get_download_path() const {
    std::lock_guard lock(_mutex);
    return _download_path;
}
void BasicDownloaderData::set_download_path(const std::optional<std::string>& download_path) {
    std::lock_guard lock(_mutex);
    _download_path = download_path;
}
std::vector<std::string> BasicDownloaderData::get_arguments() const {
    std::lock_guard lock(_mutex);
    return _arguments;
}
void BasicDownloaderData::set_arguments(const std::vector<std::string>& arguments) {
    std::lock_guard lock(_mutex);
    _arguments = arguments;
}
std::optional<std::string> BasicDownloaderData::get_link() const {
    std::lock_guard lock(_mutex);
    return _link;
}
void BasicDownloaderData::set_link(const std::optional<std::string>& link) {
    std::lock_guard lock(_mutex);
    _link = link;
}
bool BasicDownloaderData::get_replace() const {
    std::lock_guard lock(_mutex);
    return _replace;
}
void BasicDownloaderData::set_replace(bool replace) {
    std::lock_guard lock(_mutex);
    _replace = replace;
}

// --- old files -------------------------------------------------------------

namespace {

bool delete_file(const std::string& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_delete(file.get(), nullptr, &raw_error)) return true;
    GErrorPtr error(raw_error);
    std::printf("Error : %s\n", error ? error->message : path.c_str());
    return false;
}

// Parameter strings are cut at single spaces; empty pieces (an empty value,
// doubled or trailing blanks) would reach the program as empty arguments.
std::vector<std::string> split_parameters(const std::string& parameters) {
    std::vector<std::string> arguments;
    for (auto& piece : split(parameters, " ")) {
        if (!piece.empty()) arguments.push_back(std::move(piece));
    }
    return arguments;
}

}  // namespace

void remove_previous_download(const DownloaderData& data, const std::string& control_suffix) {
    if (!data.get_replace()) return;
    const auto filepath = data.get_filepath();
    if (!filepath) return;
    if (file_exists(*filepath) && !delete_file(*filepath)) return;
    const std::string control_file = *filepath + control_suffix;
    if (file_exists(control_file)) delete_file(control_file);
}

// --- DownloadManager -------------------------------------------------------

DownloadManager::DownloadManager(std::string download_directory, std::shared_ptr<BaseManager> base_mgr)
    : _download_directory(std::move(download_directory)), _base_mgr(std::move(base_mgr)) {}

ProgramDownloader::ProgramDownloader(std::shared_ptr<DownloaderData> data, std::string program_name,
                                     std::string control_suffix)
    : _proc_mgr(std::make_shared<ProcessManager>()),
      _data(std::move(data)),
      program_name_(std::move(program_name)),
      control_suffix_(std::move(control_suffix)) {
    // The output parsers read the program's English messages.
    _proc_mgr->set_child_environment("LC_ALL", "C");
}

ProgramDownloader::~ProgramDownloader() = default;

void ProgramDownloader::start() {
    _data->initialize_arguments();
    {
        std::lock_guard lock(_mutex);
        _downloaded = false;
    }
    // A stop that came before the program started ends the item all the same.
    if (_stop_requested) {
        process_finished(0);
        return;
    }
    remove_previous_download(*_data, control_suffix_);

    const auto output_handle = _proc_mgr->output_changed.connect([this](const std::string& output) {
        parse_output(output);
    });
    const auto finished_handle = _proc_mgr->finished.connect([this](int exit_status) {
        process_finished(exit_status);
    });
    const auto error_handle = _proc_mgr->error_occured.connect([this](const std::string& error_message) {
        failed.emit(error_message);
    });
    // Closes the gap between a stop and the child's start: stop() kills only
    // a running child.
    const auto started_handle = _proc_mgr->started.connect([this] {
        if (_stop_requested) _proc_mgr->kill(program_name_);
    });

    GCharPtr current_directory(g_get_current_dir());
    _proc_mgr->run_arglist(_data->get_arguments(), current_directory.get());

    _proc_mgr->output_changed.disconnect(output_handle);
    _proc_mgr->finished.disconnect(finished_handle);
    _proc_mgr->error_occured.disconnect(error_handle);
    _proc_mgr->started.disconnect(started_handle);
}

void ProgramDownloader::stop() {
    _stop_requested = true;
    _proc_mgr->kill(program_name_);
    std::lock_guard lock(_mutex);
    _line = "Stopped";
    _error_message = "Stopped";
}

int ProgramDownloader::get_progress() const {
    std::lock_guard lock(_mutex);
    return _percent;
}
std::optional<std::string> ProgramDownloader::get_transfer_rate() const {
    std::lock_guard lock(_mutex);
    return _rate;
}
std::optional<std::string> ProgramDownloader::get_size() const {
    std::lock_guard lock(_mutex);
    return _size;
}
std::optional<std::string> ProgramDownloader::get_output() const {
    std::lock_guard lock(_mutex);
    return _line;
}
std::optional<std::string> ProgramDownloader::get_error_message() const {
    std::lock_guard lock(_mutex);
    return _error_message;
}

std::shared_ptr<DownloadManager> DownloadManager::new_from_packages(std::vector<std::shared_ptr<Package>> packages,
                                                                    const std::string& download_directory,
                                                                    std::shared_ptr<BaseManager> base_mgr) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->_packages = std::move(packages);
    for (const auto& package : manager->_packages) {
        auto data = manager->create_init_downloader_data();
        if (package) {
            const std::string apt_filename = package->get_apt_filename();
            if (!apt_filename.empty()) data->set_filename(apt_filename);
            data->set_link(package->get_filename());
        }
        data->set_download_path(download_directory);
        manager->_data_list.push_back(std::move(data));
    }
    return manager;
}

std::shared_ptr<DownloadManager> DownloadManager::new_from_sources(std::vector<std::shared_ptr<Source>> sources,
                                                                   const std::string& download_directory,
                                                                   std::shared_ptr<BaseManager> base_mgr) {
    std::shared_ptr<DownloadManager> manager(new DownloadManager(download_directory, std::move(base_mgr)));
    manager->_sources = std::move(sources);
    for (const auto& source : manager->_sources) {
        if (!source || !source->get_link()) continue;
        auto data = manager->create_init_downloader_data();
        data->set_filename(source->get_filename().value_or("") + ".gz");
        data->set_link(source->get_link());
        data->set_download_path(download_directory);
        // An old partial list is always fetched anew.
        data->set_replace(true);
        manager->_data_list.push_back(std::move(data));
    }
    return manager;
}

std::optional<std::string> DownloadManager::configuration_value(const std::string& key) const {
    if (!_base_mgr) return std::nullopt;
    const auto configuration = _base_mgr->get_main_configuration_file();
    if (!configuration) return std::nullopt;
    return configuration->get_value(key);
}

std::shared_ptr<DownloaderData> DownloadManager::create_init_downloader_data() const {
    const auto kind = configuration_value("default-downloader");
    if (kind == "aria2c") {
        auto data = std::make_shared<Aria2cData>();
        data->set_downloader_path(Which::which("aria2c", _base_mgr));
        if (const auto parameters = configuration_value("aria2c-downloader-parameters")) {
            data->set_arguments(split_parameters(*parameters));
        }
        return data;
    }
    if (kind == "axel") {
        auto data = std::make_shared<AxelData>();
        data->set_downloader_path(Which::which("axel", _base_mgr));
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
    if (configuration_value("default-downloader") == "aria2c") {
        return std::make_shared<Aria2cDownloader>(std::move(data));
    }
    return std::make_shared<AxelDownloader>(std::move(data));
}

std::shared_ptr<Downloader> DownloadManager::get_downloader() const {
    std::lock_guard lock(_downloader_mutex);
    return _downloader;
}

void DownloadManager::start() {
    for (size_t i = 0; i < _data_list.size(); ++i) {
        std::shared_ptr<Downloader> downloader;
        {
            std::lock_guard lock(_downloader_mutex);
            if (_stop_flag.exchange(false)) return;
            downloader = create_init_downloader(_data_list[i]);
            _downloader = downloader;
        }

        // The relays hold the downloader weakly: it owns the signals they sit in.
        const int index = static_cast<int>(i);
        std::weak_ptr<Downloader> weak = downloader;
        auto relay = [this, index, weak](DownloadStatusType status_type) {
            if (auto current = weak.lock()) item_status_changed.emit(index, status_type, current);
        };
        const auto started_handle = downloader->started.connect([relay] { relay(DownloadStatusType::STARTED); });
        const auto finished_handle =
            downloader->finished.connect([relay] { relay(DownloadStatusType::FINISHED); });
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
        std::lock_guard lock(_downloader_mutex);
        _stop_flag = true;
        downloader = _downloader;
    }
    if (downloader) downloader->stop();
}

}  // namespace vexo
