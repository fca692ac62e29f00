// DownloadManager is the download queue. It fetches the package files of a
// list of packages, or the compressed package lists of a list of sources,
// several at a time: axel as several processes, aria2c as one process per
// host that takes many files. Each file is written under a partial name,
// checked against its record on arrival (size, SHA256 or MD5) and only then
// given its final name; a file that fails is fetched once more (with aria2c
// when axel failed and aria2c is installed) before it counts as failed.
//
// Locking: mutex_ guards items_, running_ and the figures; it is held for
// short reads and writes only, never while a signal is raised or a program
// runs. events_mutex_ orders the events of the queue: it is held while one is
// raised, so an item's progress never arrives after its end.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fetching/download-verification.hpp"
#include "core/fetching/downloader.hpp"
#include "core/util/mutex.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class BaseManager;
class Package;
class Source;

/// The figures of one queue item, sent with each of its events.
struct DownloadItemStatus {
    int progress = 0;
    std::optional<std::string> transfer_rate;
    /// The file's size as a byte count, once known.
    std::optional<std::string> size;
    std::optional<std::string> error_message;
    long long bytes_done = 0;
    /// 0 while unknown.
    long long bytes_total = 0;
    long long bytes_per_second = 0;
    /// 1 for the first fetch, 2 for the retry; 0 before the first.
    int attempt = 0;
    /// The program of the current attempt ("axel", "aria2c" or "built-in").
    std::string downloader;
    bool running = false;
    /// Where the file is once it has arrived.
    std::string filepath;

    int get_progress() const { return progress; }
    const std::optional<std::string>& get_transfer_rate() const { return transfer_rate; }
    const std::optional<std::string>& get_size() const { return size; }
    const std::optional<std::string>& get_error_message() const { return error_message; }
};

/// The figures of the whole queue: every item, the running ones included.
struct DownloadTotals {
    long long bytes_done = 0;
    long long bytes_total = 0;
    long long bytes_per_second = 0;
    int running = 0;
    int finished = 0;
    int failed = 0;
};

/// How a file fetched outside the queue arrived: the result of its last
/// attempt, that attempt's program and, when the first program failed, why.
struct FileFetch {
    DownloadResult result;
    std::string downloader;
    /// 1, or 2 when the file was fetched again with the next program.
    int attempt = 1;
    /// The failure of the first attempt (and its program) that was retried.
    std::optional<std::string> retry_reason;
    std::string first_downloader;
};

class DownloadManager {
public:
    static std::shared_ptr<DownloadManager> new_from_packages(std::vector<std::shared_ptr<Package>> packages,
                                                              const std::string& download_directory,
                                                              std::shared_ptr<BaseManager> base_mgr);
    /// The sources' lists; `requests`, when given, name per source the
    /// address and file to fetch instead of the source's own link.
    static std::shared_ptr<DownloadManager> new_from_sources(std::vector<std::shared_ptr<Source>> sources,
                                                             const std::string& download_directory,
                                                             std::shared_ptr<BaseManager> base_mgr,
                                                             const std::vector<DownloadRequest>& requests = {});

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    /// Runs the queue; returns when every item has been tried (and retried
    /// once when it failed) or a stop request was seen. Blocks its caller.
    void start();
    /// Fetches one file outside the queue, as it comes (no record to check it
    /// against): with the configured program, and once more with the next one
    /// (see retry_downloader) when that fails; a stop ends it too.
    FileFetch fetch_file(const DownloadRequest& request);
    /// Ends every running program; items not yet started are not started.
    /// Safe to call from another thread while start runs.
    void stop();
    bool stop_requested() const { return stop_flag_; }

    const std::vector<std::shared_ptr<Package>>& get_packages() const { return packages_; }
    const std::vector<std::shared_ptr<Source>>& get_sources() const { return sources_; }
    const std::string& get_download_directory() const { return download_directory_; }
    /// The requests of the queue with their final names, one per file, in queue order.
    std::vector<DownloadRequest> get_requests() const;
    /// The current figures of item `index`.
    DownloadItemStatus get_item_status(size_t index) const;
    DownloadTotals get_totals() const;
    /// The final paths of the files that arrived and matched their record's digest.
    std::set<std::string> get_verified_paths() const;

    /// "axel", "aria2c" or "built-in", from the configuration ("default-downloader"; anything else is axel).
    std::string configured_downloader() const;
    /// The program a failed file is fetched again with, the next of axel,
    /// aria2c and the built-in downloader: aria2c after axel when it is
    /// installed, else the built-in one, which is always there.
    std::string retry_downloader(const std::string& kind) const;
    /// The program, extra arguments, parallel count and stall time for `kind`.
    DownloaderSettings settings_for(const std::string& kind) const;
    /// Files fetched at the same time from one host ("parallel-downloads", default 8).
    int parallel_per_host() const;
    /// Seconds without a byte after which a transfer is given up ("download-stall-timeout", default 60).
    int stall_seconds() const;
    /// The name a file has while it arrives.
    static std::string partial_name(const std::string& filename) { return filename + ".part"; }

    /// (index, status_type, figures): index is the item's position in the queue.
    Signal<int, DownloadStatusType, const DownloadItemStatus&> item_status_changed;

private:
    struct Item {
        DownloadRequest request;  // with the final name
        ExpectedFile expected;
        DownloadItemStatus status;
        bool ended = false;
        bool succeeded = false;
        bool stalled = false;
        std::optional<std::string> failure;
        std::shared_ptr<Downloader> downloader;
        std::chrono::steady_clock::time_point last_change;
        long long sampled_bytes = 0;
    };
    class Pass;

    DownloadManager(std::string download_directory, std::shared_ptr<BaseManager> base_mgr);

    std::optional<std::string> configuration_value(const std::string& key) const;
    DownloadResult fetch_once(const DownloadRequest& request, const std::string& kind);
    void run_pass(const std::vector<size_t>& indices, const std::string& kind, int attempt);
    void prepare_item(size_t index, const std::string& kind, int attempt);
    std::map<std::string, std::vector<size_t>> indices_by_host(const std::vector<size_t>& indices) const;
    void run_axel(Pass& pass, const std::vector<size_t>& indices);
    DownloadResult fetch_with_axel(Pass& pass, size_t index, DownloadRequest request,
                                   const DownloaderSettings& settings);
    void run_aria2c(Pass& pass, const std::vector<size_t>& indices);
    void run_builtin(Pass& pass, const std::vector<size_t>& indices);
    void end_attempt(size_t index, const DownloadResult& result, int attempt);
    void sample(int stall);
    void emit_item(size_t index, DownloadStatusType status_type);
    void add_running(const std::shared_ptr<Downloader>& downloader);
    void remove_running(const std::shared_ptr<Downloader>& downloader);

    mutable Mutex mutex_;
    Mutex events_mutex_;
    std::vector<Item> items_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<Downloader>> running_ GUARDED_BY(mutex_);
    std::string download_directory_;
    std::atomic<bool> stop_flag_{false};
    std::shared_ptr<BaseManager> base_mgr_;
    std::vector<std::shared_ptr<Package>> packages_;
    std::vector<std::shared_ptr<Source>> sources_;
};

}  // namespace vexo
