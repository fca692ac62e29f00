#include <algorithm>

#include "core/deb/package.hpp"
#include "core/util/strings.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

namespace {

long long package_size(const std::shared_ptr<Package>& package) {
    const auto size = package ? package->get_size() : std::nullopt;
    return size ? parse_leading_integer(*size) : 0;
}

// The figures of a package job that the progress events carry beside the
// old ones: what the item is doing, its attempt and program, and the sums over
// the whole job.
void item_figures(AnswerWriter& event, const DownloadStatus& status, size_t index) {
    event.text("status", download_status_type_nick(status.status_type[index]))
        .number("attempt", status.attempt[index])
        .text("downloader", status.downloader[index])
        .text("error_message", status.error_message[index])
        .text("retry_reason", status.retry_reason[index])
        .number("bytes_done", status.bytes_done[index])
        .number("bytes_total", status.bytes_total[index])
        .number("overall_bytes_done", status.overall_bytes_done)
        .number("overall_bytes_total", status.overall_bytes_total)
        .number("overall_bytes_per_second", status.overall_bytes_per_second)
        .text("overall_transfer_rate", SizeConverter::convert(std::to_string(status.overall_bytes_per_second)) + "/s")
        .number("seconds_left", status.seconds_left().value_or(-1))
        .number("running", std::count(status.running.begin(), status.running.end(), true))
        .number("succeeded", status.succeeded_count)
        .number("failed", status.failed_count);
}

// The job's own figures; read and written only by its step, under the tally's lock.
struct PackageDownloadFigures {
    std::string mode;
    std::string main_package;
    int last_overall = 0;
    std::vector<int> last_percent_sent;
};

// The package job's part of each item report: its overall percentages and
// the progress event, sent when an item's percentage moved or its state changed.
DownloadStep package_download_step(std::shared_ptr<PackageDownloadFigures> figures, const PackageList& packages) {
    return [figures, packages](DownloadFigures& tally, size_t index,
                               DownloadStatusType s) -> std::optional<std::pair<std::string, std::string>> {
        auto& status = tally.status;
        const double count = static_cast<double>(packages.size());
        if (s == DownloadStatusType::FINISHED) {
            status.overall_progress_success = percentage(tally.finished_count, count, true);
        } else if (s == DownloadStatusType::FAILED) {
            status.overall_progress_failed = percentage(tally.failed_count, count, true);
        }
        const bool all_ended = tally.finished_count + tally.failed_count == static_cast<int>(packages.size());
        // Over every item, the running ones included; a retry that starts an
        // item afresh does not move the figure back.
        const int overall = percentage(static_cast<double>(status.overall_bytes_done),
                                       static_cast<double>(status.overall_bytes_total), all_ended);
        figures->last_overall = std::max(figures->last_overall, std::min(overall, all_ended ? 100 : 99));
        // Readouts go out when an item's percentage moves; every other change
        // of an item (start, retry, end) always.
        if (s == DownloadStatusType::PROGRESS_CHANGED && status.progress[index] == figures->last_percent_sent[index]) {
            return std::nullopt;
        }
        figures->last_percent_sent[index] = status.progress[index];
        AnswerWriter event(event_layout);
        event.text("main_package", figures->main_package)
            .then(",")
            .text("package", packages[index]->get_name())
            .number("percent", status.progress[index])
            .number("overall_percent", figures->last_overall)
            .text("size", SizeConverter::convert(status.size[index]))
            .text("transfer_rate", status.transfer_rate[index]);
        item_figures(event, status, index);
        return std::pair{figures->mode + "-progress", event.str()};
    };
}

// An item that never ended was not fetched: it ends failed, with the reason.
void fail_unended_items(DownloadStatus& status, bool ran) {
    for (size_t i = 0; i < status.status_type.size(); ++i) {
        if (status.status_type[i] == DownloadStatusType::FINISHED ||
            status.status_type[i] == DownloadStatusType::FAILED) {
            continue;
        }
        status.status_type[i] = DownloadStatusType::FAILED;
        status.running[i] = false;
        if (!status.error_message[i]) {
            status.error_message[i] = ran ? "Stopped before it started" : "No project is open";
        }
    }
}

}  // namespace

void VexoServerSystem::run_package_download(JobClaim& claim, const PackageList& requested,
                                            const std::optional<std::string>& main_package) {
    // A record looked up while a rescan replaced the lists is absent: there
    // is nothing to fetch for it, and every later step names its package.
    PackageList packages;
    for (const auto& package : requested) {
        if (package) packages.push_back(package);
    }
    auto figures = std::make_shared<PackageDownloadFigures>();
    const size_t n = packages.size();
    DownloadStatus record = fresh_download_status(DownloadType::PACKAGE, n, 0);
    record.packages = packages;
    record.main_package = main_package;
    // The sizes of the records, so the totals are known before any program reports one.
    for (size_t i = 0; i < n; ++i) {
        record.bytes_total[i] = package_size(packages[i]);
        record.overall_bytes_total += record.bytes_total[i];
    }
    figures->mode = (n >= 2 && !main_package) ? "download-package-bulk" : "download-package";
    figures->main_package = main_package.value_or("");
    figures->last_percent_sent.assign(n, -1);

    const DownloadStep step = package_download_step(figures, packages);
    int succeeded = 0;
    bool ran = false;
    run_download(
        std::move(record), step,
        [&] {
            emit_event(figures->mode + "-started",
                       AnswerWriter(event_layout).text("main_package", figures->main_package).str());
        },
        [&] { ran = vexo->download_packages(packages); },
        [&](DownloadFigures& tally) {
            succeeded = tally.finished_count;
            fail_unended_items(tally.status, ran);
            tally.status.failed_count = static_cast<int>(n) - succeeded;
        });
    emit_event("repository-scan-done");
    // Items a stop kept from starting count as failed: the job did not fetch them.
    const int not_fetched = static_cast<int>(n) - succeeded;
    set_result(ResultKey::DOWNLOAD_SUCCEEDED_COUNT, std::to_string(succeeded));
    set_result(ResultKey::DOWNLOAD_FAILED_COUNT, std::to_string(not_fetched));
    if (not_fetched > 0) {
        set_result(ResultKey::DOWNLOAD_SUCCESS, "false");
        set_result(ResultKey::DOWNLOAD_MESSAGE,
                   "failed;Failed to download " + std::to_string(not_fetched) + " package(s).");
    } else {
        set_result(ResultKey::DOWNLOAD_SUCCESS, "true");
        set_result(ResultKey::DOWNLOAD_MESSAGE, "Download Successful");
    }
    claim.release();
    emit_event(figures->mode + "-done", AnswerWriter(event_layout)
                                            .text("main_package", figures->main_package)
                                            .number("succeeded", succeeded)
                                            .number("failed", not_fetched)
                                            .boolean("success", not_fetched == 0)
                                            .str());
    refresh_marked_packages();
}

}  // namespace vexo
