// The record of a download job as the browser reads it, and the tally a job
// keeps while its items report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fetching/download-manager.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

enum class DownloadType { PACKAGE = 0, REPOSITORY = 1 };

/// Record of the current or last download job; published as a whole.
struct DownloadStatus {
    DownloadType download_type = DownloadType::PACKAGE;
    int index = 0;
    std::vector<std::shared_ptr<Package>> packages;
    std::vector<std::shared_ptr<Source>> sources;
    std::vector<int> progress;
    std::vector<DownloadStatusType> status_type;
    int overall_progress_success = 0;
    int overall_progress_failed = 0;
    std::vector<std::optional<std::string>> transfer_rate;
    std::vector<std::optional<std::string>> size;
    std::vector<std::optional<std::string>> error_message;
    std::optional<std::string> main_package;

    // Beside the figures above, which the browser has always read: per item
    // what arrived of how much, whether it is being fetched now, its attempt
    // (1, or 2 for the retry), its program and whether a retry followed a
    // failure; and for the whole job the sums over every item, the combined
    // rate of the running transfers and the counts of ended items.
    std::vector<long long> bytes_done;
    std::vector<long long> bytes_total;
    std::vector<long long> bytes_per_second;
    std::vector<bool> running;
    std::vector<int> attempt;
    std::vector<std::string> downloader;
    std::vector<std::optional<std::string>> retry_reason;
    // Lists only: each source's trust ("verified", "trusted", "failed", or
    // for a list kept from before "unverified" or "missing") and its detail
    // (the signing key, the option, or the reason).
    std::vector<std::string> trust;
    std::vector<std::string> trust_detail;
    long long overall_bytes_done = 0;
    long long overall_bytes_total = 0;
    long long overall_bytes_per_second = 0;
    int succeeded_count = 0;
    int failed_count = 0;
    /// Seconds until the job ends at the current rate; absent while unknown.
    std::optional<long long> seconds_left() const;
    /// Copies the new figures of item `index` from the queue's status.
    void take_item_figures(size_t index, DownloadStatusType status_type, const DownloadItemStatus& item);
    /// Sizes the per-item lists for `count` items.
    void size_item_lists(size_t count);
};

/// What a download job has learnt so far: the record and the ended items.
struct DownloadFigures {
    DownloadStatus status;
    int finished_count = 0;
    int failed_count = 0;
};

/// The figures a download job fills while its items report. Reports arrive on
/// the main loop while the job waits on its worker, so the figures are reached
/// only through with_figures, under the tally's lock.
class DownloadTally {
public:
    explicit DownloadTally(DownloadStatus status) { figures_.status = std::move(status); }

    /// Runs `change` on the figures under the lock and returns what it returns;
    /// `change` must not keep the reference.
    template <class Change>
    auto with_figures(Change&& change) {
        std::lock_guard lock(mutex_);
        return change(figures_);
    }

private:
    Mutex mutex_;
    DownloadFigures figures_ GUARDED_BY(mutex_);
};

/// A job's own part of a download report: adds its figures to the record
/// (under the tally's lock) and returns the progress event to emit, if any.
using DownloadStep = std::function<std::optional<std::pair<std::string, std::string>>(
    DownloadFigures& tally, size_t index, DownloadStatusType status)>;

/// A new download record of `type` over n slots, none reported yet.
DownloadStatus fresh_download_status(DownloadType type, size_t n, int index);

/// trunc(a / b * 100) in single precision; a zero divisor gives 100 once the
/// job has ended, 0 while it runs.
int percentage(double numerator, double divisor, bool ended = false);

}  // namespace vexo
