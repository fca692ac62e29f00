// The download queue and the two interfaces that keep it independent of the
// download program: DownloaderData (what to fetch, where, with which
// arguments) and Downloader (start, stop, live figures and notifications).
//
// DownloadManager fetches the package files of a list of packages, or the
// compressed package lists of a list of sources, one after the other, each
// with a fresh downloader of the configured kind, and passes every event of
// the current downloader on with the item's position in the queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/signal.hpp"

namespace vexo {

class BaseManager;
class Package;
class Source;

/// Per-item events of the download queue.
enum class DownloadStatusType : int {
    STARTED = 0,
    FINISHED = 1,
    FAILED = 2,
    PROGRESS_CHANGED = 3,
    STATUS_CHANGED = 4,
    OUTPUT_CHANGED = 5,
};

/// The nick name of a status ("started", "progress-changed", ...).
const char* download_status_type_nick(DownloadStatusType status_type);

/// What one download fetches and the argument vector that fetches it.
class DownloaderData {
public:
    virtual ~DownloaderData() = default;

    /// Builds the whole argument vector from the fields and stores it in
    /// `arguments`; sets `filepath` when `filename` is set.
    virtual void initialize_arguments() = 0;

    /// Name of the file to write, without directory.
    virtual std::optional<std::string> get_filename() const = 0;
    virtual void set_filename(const std::optional<std::string>& filename) = 0;
    /// Full path of the file; computed by initialize_arguments.
    virtual std::optional<std::string> get_filepath() const = 0;
    virtual void set_filepath(const std::optional<std::string>& filepath) = 0;
    /// Executable of the download program.
    virtual std::optional<std::string> get_downloader_path() const = 0;
    virtual void set_downloader_path(const std::optional<std::string>& downloader_path) = 0;
    /// Directory to download into.
    virtual std::optional<std::string> get_download_path() const = 0;
    virtual void set_download_path(const std::optional<std::string>& download_path) = 0;
    /// Before initialize_arguments the extra arguments from the configuration,
    /// afterwards the whole argument vector.
    virtual std::vector<std::string> get_arguments() const = 0;
    virtual void set_arguments(const std::vector<std::string>& arguments) = 0;
    /// Web address to fetch.
    virtual std::optional<std::string> get_link() const = 0;
    virtual void set_link(const std::optional<std::string>& link) = 0;
    /// Whether an existing target file and its control file are deleted first.
    virtual bool get_replace() const = 0;
    virtual void set_replace(bool replace) = 0;
};

/// The fields and accessors that both downloaders' records share; each
/// program adds its own argument vector.
class BasicDownloaderData : public DownloaderData {
public:
    explicit BasicDownloaderData(std::string downloader_path) : downloader_path_(std::move(downloader_path)) {}

    std::optional<std::string> get_filename() const override;
    void set_filename(const std::optional<std::string>& filename) override;
    std::optional<std::string> get_filepath() const override;
    void set_filepath(const std::optional<std::string>& filepath) override;
    std::optional<std::string> get_downloader_path() const override;
    void set_downloader_path(const std::optional<std::string>& downloader_path) override;
    std::optional<std::string> get_download_path() const override;
    void set_download_path(const std::optional<std::string>& download_path) override;
    std::vector<std::string> get_arguments() const override;
    void set_arguments(const std::vector<std::string>& arguments) override;
    std::optional<std::string> get_link() const override;
    void set_link(const std::optional<std::string>& link) override;
    bool get_replace() const override;
    void set_replace(bool replace) override;

protected:
    // The axel parser renames the file on the thread that serves the child's
    // output while the queue's worker holds the record.
    mutable std::mutex mutex_;
    std::optional<std::string> filename_;
    std::optional<std::string> filepath_;
    std::optional<std::string> downloader_path_;
    std::optional<std::string> download_path_;
    std::vector<std::string> arguments_;
    std::optional<std::string> link_;
    bool replace_ = false;
};

/// One download program fetching one file.
class Downloader {
public:
    virtual ~Downloader() = default;

    /// Runs the whole download; returns when the program has exited.
    virtual void start() = 0;
    /// Ends the running program; the download then ends with `failed`.
    virtual void stop() = 0;
    /// Percent done.
    virtual int get_progress() const = 0;
    virtual std::optional<std::string> get_transfer_rate() const = 0;
    virtual std::optional<std::string> get_size() const = 0;
    /// The last output line.
    virtual std::optional<std::string> get_output() const = 0;
    virtual std::optional<std::string> get_error_message() const = 0;

    /// The program has begun the transfer (axel only).
    Signal<> started;
    /// The file arrived.
    Signal<> finished;
    /// The program ended without a completed download.
    Signal<const std::optional<std::string>&> failed;
    /// New progress figures: percent and transfer rate.
    Signal<int, const std::optional<std::string>&> progress_changed;
    /// Size or output file became known (axel only).
    Signal<> status_changed;
    /// One trimmed, non-empty line of the program's output.
    Signal<const std::string&> output_changed;
};

/// Before a download: when the record asks to replace, deletes an existing
/// target file and then its control file (the target path followed by
/// `control_suffix`). A failure prints one line and the download still runs.
void remove_previous_download(const DownloaderData& data, const std::string& control_suffix);

class ProcessManager;

/// The common part of the downloaders that run an external program: running
/// it through a ProcessManager, the stop handshake, and the reported figures.
/// A subclass reads the program's output and decides on its exit.
class ProgramDownloader : public Downloader {
public:
    ProgramDownloader(std::shared_ptr<DownloaderData> data, std::string program_name, std::string control_suffix);
    ~ProgramDownloader() override;
    ProgramDownloader(const ProgramDownloader&) = delete;
    ProgramDownloader& operator=(const ProgramDownloader&) = delete;

    void start() override;
    void stop() override;
    int get_progress() const override;
    std::optional<std::string> get_transfer_rate() const override;
    std::optional<std::string> get_size() const override;
    std::optional<std::string> get_output() const override;
    std::optional<std::string> get_error_message() const override;
    std::shared_ptr<ProcessManager> get_process_manager() const { return proc_mgr_; }
    std::shared_ptr<DownloaderData> get_data() const { return data_; }

    /// Reads one line of the program's console output. The runner calls it;
    /// it is public so that recorded output can be replayed.
    virtual void parse_output(const std::string& output) = 0;
    /// Decides, when the program has exited, whether the file arrived.
    virtual void process_finished(int exit_status) = 0;

protected:
    std::shared_ptr<ProcessManager> proc_mgr_;
    std::shared_ptr<DownloaderData> data_;
    // The figures are written by the parser on the thread that serves the
    // child's output and read by requests and by stop() on other threads.
    mutable std::mutex mutex_;
    int percent_ = 0;
    std::optional<std::string> rate_;
    std::optional<std::string> size_;
    std::optional<std::string> line_;
    std::optional<std::string> error_message_;
    bool downloaded_ = false;
    std::atomic<bool> stop_requested_{false};

private:
    std::string program_name_;
    std::string control_suffix_;
};

class DownloadManager {
public:
    static std::shared_ptr<DownloadManager> new_from_packages(std::vector<std::shared_ptr<Package>> packages,
                                                              const std::string& download_directory,
                                                              std::shared_ptr<BaseManager> base_mgr);
    static std::shared_ptr<DownloadManager> new_from_sources(std::vector<std::shared_ptr<Source>> sources,
                                                             const std::string& download_directory,
                                                             std::shared_ptr<BaseManager> base_mgr);

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    /// Runs the queue; returns when every item has been tried or a stop
    /// request was seen. Blocks its caller.
    void start();
    /// Asks the queue to stop and stops the current downloader. Safe to call
    /// from another thread while start runs.
    void stop();

    const std::vector<std::shared_ptr<Package>>& get_packages() const { return packages_; }
    const std::vector<std::shared_ptr<Source>>& get_sources() const { return sources_; }
    /// The records of the queue, one per file, in queue order.
    const std::vector<std::shared_ptr<DownloaderData>>& get_data_list() const { return data_list_; }
    const std::string& get_download_directory() const { return download_directory_; }
    /// The downloader of the item in progress (the last one after the queue ends).
    std::shared_ptr<Downloader> get_downloader() const;

    /// A new record for the configured downloader.
    std::shared_ptr<DownloaderData> create_init_downloader_data() const;
    /// A new downloader of the configured kind on the record.
    std::shared_ptr<Downloader> create_init_downloader(std::shared_ptr<DownloaderData> data) const;

    /// (index, status_type, downloader): index is the item's position in the queue.
    Signal<int, DownloadStatusType, std::shared_ptr<Downloader>> item_status_changed;

private:
    DownloadManager(std::string download_directory, std::shared_ptr<BaseManager> base_mgr);

    std::optional<std::string> configuration_value(const std::string& key) const;

    // The downloader is read by stop() on the request thread while start()
    // replaces it on the worker; the lock also makes "flag seen" and
    // "downloader made current" one step, so a stop is never lost between items.
    mutable std::mutex downloader_mutex_;
    std::shared_ptr<Downloader> downloader_;
    std::vector<std::shared_ptr<DownloaderData>> data_list_;
    std::string download_directory_;
    std::atomic<bool> stop_flag_{false};
    std::shared_ptr<BaseManager> base_mgr_;
    std::vector<std::shared_ptr<Package>> packages_;
    std::vector<std::shared_ptr<Source>> sources_;
};

}  // namespace vexo
