// BuiltinDownloader fetches files over libsoup's HTTP client, with no outside
// program: one session per run, whose connections are kept alive and shared
// by the run's files, the parallel count of them per host at once. It runs
// its session on the thread that calls start(), in a main context of its
// own, so no other loop waits for it. A file is written under the request's
// name beside a control file (".resume": the link and the server's validator)
// and resumed with a byte range when both are there; the control file goes
// once the whole body has arrived. Each file's SHA256 is computed while it
// is written (see StreamHasher) and comes with its result.
//
// Options (the extra arguments): "--ca-certificate=FILE" trusts the
// certificates in FILE instead of the system's, "--insecure" checks none.
//
// Locking: mutex_ guards the results, the figures and the run in progress,
// written on the run's thread and read by the queue, requests and stop();
// everything else belongs to the run's thread, where stop() hands its work.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fetching/downloader.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

class BuiltinDownloader final : public RecordingDownloader {
public:
    /// The control file beside a partial file.
    static constexpr const char* control_suffix = ".resume";
    /// The name of the downloader among the configured programs.
    static constexpr const char* name = "built-in";

    BuiltinDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings);
    BuiltinDownloader(DownloadRequest request, DownloaderSettings settings);
    ~BuiltinDownloader() override;
    BuiltinDownloader(const BuiltinDownloader&) = delete;
    BuiltinDownloader& operator=(const BuiltinDownloader&) = delete;

    void start() override;
    /// Ends every transfer at once; a partial file keeps its control file.
    void stop() override;
    /// "built-in" and the extra arguments: no program runs.
    std::vector<std::string> get_arguments() const override;

private:
    struct Transfer;
    class Run;
    friend class Run;

    /// Ends item `item` once; a failure of the first item is also the one the
    /// downloader reports.
    void end_item(size_t item, bool downloaded, const std::optional<std::string>& error_message,
                  const std::optional<std::string>& sha256 = std::nullopt);
    void report_first(long long done, long long total, long long bytes_per_second);

    // The run in progress and its context, for stop() to reach it.
    Run* running_ GUARDED_BY(mutex_) = nullptr;
    GMainContext* running_context_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace vexo
