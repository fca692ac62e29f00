#include "server/server-download-status.hpp"

#include <algorithm>

#include "server/server-system.hpp"

namespace vexo {

// trunc(a / b * 100) with both operands in single precision, as the progress
// figures are defined. A zero divisor means there was nothing to do: 100 once
// the job has ended, 0 while it runs.
int percentage(double numerator, double divisor, bool ended) {
    if (static_cast<float>(divisor) == 0.0f) return ended ? 100 : 0;
    const double quotient = static_cast<double>(static_cast<float>(numerator) / static_cast<float>(divisor));
    return static_cast<int>(quotient * 100.0);
}

// A new download record of `type` over n slots, none reported yet.
DownloadStatus fresh_download_status(DownloadType type, size_t n, int index) {
    DownloadStatus status;
    status.download_type = type;
    status.index = index;
    status.size_item_lists(n);
    return status;
}

void DownloadStatus::size_item_lists(size_t count) {
    progress.assign(count, 0);
    status_type.assign(count, DownloadStatusType::STARTED);
    transfer_rate.assign(count, std::nullopt);
    size.assign(count, std::nullopt);
    error_message.assign(count, std::nullopt);
    bytes_done.assign(count, 0);
    bytes_total.assign(count, 0);
    bytes_per_second.assign(count, 0);
    running.assign(count, false);
    attempt.assign(count, 0);
    downloader.assign(count, "");
    retry_reason.assign(count, std::nullopt);
}

std::optional<long long> DownloadStatus::seconds_left() const {
    if (overall_bytes_per_second <= 0 || overall_bytes_total <= 0) return std::nullopt;
    const long long left = std::max(0LL, overall_bytes_total - overall_bytes_done);
    return (left + overall_bytes_per_second - 1) / overall_bytes_per_second;
}

void DownloadStatus::take_item_figures(size_t index, DownloadStatusType status_type_now,
                                       const DownloadItemStatus& item) {
    if (index >= status_type.size()) return;
    status_type[index] = status_type_now;
    progress[index] = item.get_progress();
    transfer_rate[index] = item.get_transfer_rate();
    size[index] = item.get_size();
    error_message[index] = item.get_error_message();
    const bool ended = status_type_now == DownloadStatusType::FINISHED || status_type_now == DownloadStatusType::FAILED;
    if (status_type_now == DownloadStatusType::RETRYING) retry_reason[index] = item.get_error_message();
    if (status_type_now == DownloadStatusType::FINISHED) ++succeeded_count;
    if (status_type_now == DownloadStatusType::FAILED) ++failed_count;
    bytes_total[index] = std::max(bytes_total[index], item.bytes_total);
    // A finished item counts whole; one that failed or was stopped counts
    // what arrived of it, so the sums never claim bytes that did not come.
    bytes_done[index] = status_type_now == DownloadStatusType::FINISHED ? bytes_total[index] : item.bytes_done;
    running[index] = item.running && !ended;
    attempt[index] = item.attempt;
    downloader[index] = item.downloader;
    overall_bytes_done = 0;
    overall_bytes_total = 0;
    overall_bytes_per_second = 0;
    for (size_t i = 0; i < status_type.size(); ++i) {
        overall_bytes_done += bytes_done[i];
        overall_bytes_total += bytes_total[i];
    }
    // The rate of the items still running, as last reported by each.
    bytes_per_second[index] = running[index] ? item.bytes_per_second : 0;
    for (const long long rate : bytes_per_second) overall_bytes_per_second += rate;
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

int VexoServerSystem::run_download(DownloadStatus record, const DownloadStep& step,
                                   const std::function<void()>& started, const std::function<void()>& download,
                                   const std::function<void(DownloadFigures&)>& settle) {
    // The report runs where the downloader reports (the main loop while this
    // worker waits), possibly just after this function disconnected it: the
    // tally is therefore shared with the report rather than living on this stack.
    if (vexo) vexo->allow_downloads();
    const size_t n = record.progress.size();
    auto tally = std::make_shared<DownloadTally>(std::move(record));
    tally->with_figures([this](DownloadFigures& figures) { publish_download_status(figures.status); });
    auto report_item = [this, tally, step, n](int i, DownloadStatusType s, const DownloadItemStatus& d) {
        if (i < 0 || static_cast<size_t>(i) >= n) return;
        const auto index = static_cast<size_t>(i);
        tally->with_figures([&](DownloadFigures& figures) {
            auto& status = figures.status;
            status.index = i;
            status.take_item_figures(index, s, d);
            if (s == DownloadStatusType::FINISHED) ++figures.finished_count;
            if (s == DownloadStatusType::FAILED) ++figures.failed_count;
            const auto event = step(figures, index, s);
            publish_download_status(status);
            // Emitted under the tally's lock so that the progress events of one job keep their order.
            if (event) emit_event(event->first, event->second);
        });
    };
    {
        ScopedConnection report(vexo->download_item_status_changed, report_item);
        started();
        download();
    }
    return tally->with_figures([&](DownloadFigures& figures) {
        if (settle) {
            settle(figures);
            publish_download_status(figures.status);
        }
        return figures.failed_count;
    });
}

}  // namespace vexo
