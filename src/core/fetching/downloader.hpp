// What a download program is asked to fetch (DownloadRequest, a value), what
// comes back for each file (DownloadResult), and the Downloader interface that
// keeps the download queue independent of the program: one run of a program
// that fetches one file (axel) or many files in one process (aria2c).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/mutex.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

/// Per-item events of the download queue.
enum class DownloadStatusType : int {
    STARTED = 0,
    FINISHED = 1,
    FAILED = 2,
    PROGRESS_CHANGED = 3,
    STATUS_CHANGED = 4,
    OUTPUT_CHANGED = 5,
    /// The item failed once and is fetched again; its error message says why.
    RETRYING = 6,
};

/// The nick name of a status ("started", "progress-changed", ...).
const char* download_status_type_nick(DownloadStatusType status_type);

/// One file to fetch.
struct DownloadRequest {
    std::string link;
    std::string directory;
    /// Name of the file to write inside `directory`.
    std::string filename;
    /// Delete an existing file and its control file before the program starts.
    bool replace = false;

    std::string filepath() const;
};

/// How a file's fetch ended.
struct DownloadResult {
    bool downloaded = false;
    /// Where the program wrote the file; a program may choose another name.
    std::string filepath;
    std::optional<std::string> error_message;
    /// The SHA256 of the file as it was written, when the downloader computed
    /// it on the way (the built-in one does); the check on arrival then reads
    /// nothing back.
    std::optional<std::string> sha256;
};

/// The program and the options of one run.
struct DownloaderSettings {
    /// Executable of the download program (a path or a name looked up on PATH).
    std::string program;
    /// The configured extra arguments, one per item.
    std::vector<std::string> extra_arguments;
    /// Files fetched at the same time by a program that takes many (aria2c).
    int parallel = 1;
    /// Seconds without a byte after which the program gives a transfer up; 0 keeps its default.
    int stall_seconds = 0;
    /// Connections one file is fetched over (axel's -n); 0 keeps the program's own count.
    int connections = 0;
};

/// One run of a download program over one or more requests.
class Downloader {
public:
    virtual ~Downloader() = default;

    /// Runs the whole download; returns when the program has exited.
    virtual void start() = 0;
    /// Ends the running program; every file not yet fetched then fails with "Stopped".
    virtual void stop() = 0;
    /// The whole argument vector of the run.
    virtual std::vector<std::string> get_arguments() const = 0;
    virtual size_t get_item_count() const = 0;
    /// How the fetch of item `item` ended (or stands, while it runs).
    virtual DownloadResult get_result(size_t item = 0) const = 0;

    // The figures of the first item, as the program reports them.
    /// Percent done.
    virtual int get_progress() const = 0;
    virtual std::optional<std::string> get_transfer_rate() const = 0;
    virtual std::optional<std::string> get_size() const = 0;
    /// The last output line.
    virtual std::optional<std::string> get_output() const = 0;
    virtual std::optional<std::string> get_error_message() const = 0;

    /// The program has begun the transfer (axel only).
    Signal<> started;
    /// A file arrived (once per file).
    Signal<> finished;
    /// A file did not arrive (once per file).
    Signal<const std::optional<std::string>&> failed;
    /// New progress figures: percent and transfer rate.
    Signal<int, const std::optional<std::string>&> progress_changed;
    /// Size or output file became known (axel only).
    Signal<> status_changed;
    /// One trimmed, non-empty line of the program's output.
    Signal<const std::string&> output_changed;
    /// (item, FINISHED or FAILED): the fetch of one item has ended; get_result tells how.
    Signal<size_t, DownloadStatusType> item_ended;
};

class ProcessManager;

/// The per-item results and reported figures every downloader keeps, and
/// their getters. A subclass fills them under mutex_ as its transfers report
/// and ends each item once through end_item.
class RecordingDownloader : public Downloader {
public:
    size_t get_item_count() const override { return requests_.size(); }
    DownloadResult get_result(size_t item = 0) const override;
    int get_progress() const override;
    std::optional<std::string> get_transfer_rate() const override;
    std::optional<std::string> get_size() const override;
    std::optional<std::string> get_output() const override;
    std::optional<std::string> get_error_message() const override;

protected:
    RecordingDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings);

    /// Ends item `item` once: records the outcome (with the digest of what was
    /// written, when known) and raises item_ended and finished or failed. Call
    /// with mutex_ free.
    void end_item(size_t item, bool downloaded, const std::optional<std::string>& error_message,
                  const std::optional<std::string>& sha256 = std::nullopt);

    std::vector<DownloadRequest> requests_;
    DownloaderSettings settings_;
    std::atomic<bool> stop_requested_{false};
    // The figures and results are written where the transfers report and read
    // by requests, the queue and stop().
    mutable Mutex mutex_;
    std::vector<DownloadResult> results_ GUARDED_BY(mutex_);
    std::vector<bool> ended_ GUARDED_BY(mutex_);
    int percent_ GUARDED_BY(mutex_) = 0;
    std::optional<std::string> rate_ GUARDED_BY(mutex_);
    std::optional<std::string> size_ GUARDED_BY(mutex_);
    std::optional<std::string> line_ GUARDED_BY(mutex_);
    std::optional<std::string> error_message_ GUARDED_BY(mutex_);
};

/// The common part of the downloaders that run an external program: running
/// it through a ProcessManager, the stop handshake, the per-item results and
/// the reported figures. A subclass builds the argument vector, reads the
/// program's output and decides on its exit.
class ProgramDownloader : public RecordingDownloader {
public:
    ProgramDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings, std::string program_name,
                      std::string control_suffix);
    ~ProgramDownloader() override;
    ProgramDownloader(const ProgramDownloader&) = delete;
    ProgramDownloader& operator=(const ProgramDownloader&) = delete;

    void start() override;
    void stop() override;
    std::shared_ptr<ProcessManager> get_process_manager() const { return proc_mgr_; }
    const std::vector<DownloadRequest>& get_requests() const { return requests_; }
    const DownloaderSettings& get_settings() const { return settings_; }
    /// The control file a program keeps beside `filepath` to resume it.
    std::string control_file_of(const std::string& filepath) const { return filepath + control_suffix_; }

    /// Reads one line of the program's console output. The runner calls it;
    /// it is public so that recorded output can be replayed.
    virtual void parse_output(const std::string& output) = 0;
    /// Decides, when the program has exited, which files arrived.
    virtual void process_finished(int exit_status) = 0;

protected:
    /// Called once before the program runs (for example to write an input
    /// file); on a failure the program does not run and every item ends with its reason.
    virtual Result prepare() { return {}; }
    /// Called once after the program has exited.
    virtual void clean_up() {}
    std::shared_ptr<ProcessManager> proc_mgr_;
    /// How long a stopped program may take to end by itself (and leave its
    /// control file) before it is killed; zero kills it at once.
    std::chrono::milliseconds stop_grace_{0};

private:
    void end_program();

    std::string program_name_;
    std::string control_suffix_;
};

/// Before a download: when the request asks to replace, deletes an existing
/// target file and then its control file (the target path followed by
/// `control_suffix`). A failure names the file: the download must not resume
/// or append to a file it was asked to replace.
Result remove_previous_download(const DownloadRequest& request, const std::string& control_suffix);

}  // namespace vexo
