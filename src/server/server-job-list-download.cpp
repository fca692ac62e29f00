#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "core/util/strings.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

namespace {

// The list job's part of each item report: its overall percentages and the progress event.
DownloadStep list_download_step(const std::vector<std::shared_ptr<Source>>& sources, int listed) {
    return [sources, listed](DownloadFigures& tally, size_t index,
                             DownloadStatusType s) -> std::optional<std::pair<std::string, std::string>> {
        auto& status = tally.status;
        if (s == DownloadStatusType::FINISHED) {
            status.overall_progress_success = percentage(tally.finished_count, listed, true);
        } else if (s == DownloadStatusType::FAILED) {
            status.overall_progress_failed = percentage(tally.failed_count, listed, true);
        }
        const int overall =
            percentage(tally.finished_count + tally.failed_count, static_cast<double>(sources.size()), true);
        // This event has always ended in a blank.
        static constexpr AnswerLayout list_event_layout{"{", ":", ", ", "} "};
        return std::pair{std::string("download-repository-progress"),
                         AnswerWriter(list_event_layout)
                             .text("repository", sources[index]->get_name())
                             .text("size", SizeConverter::convert(status.size[index]))
                             .number("percent", status.progress[index])
                             .number("overall_percent", overall)
                             .text("transfer_rate", status.transfer_rate[index])
                             .str()};
    };
}

// A list counts only once it replaced the previous one and the long
// descriptions its Release lists came too: a fetched file
// that failed its checks or could not be unpacked or written is a failure,
// named with its source and reason (appended to `reasons`).
void settle_list_outcomes(DownloadFigures& tally, const std::vector<std::shared_ptr<Source>>& sources,
                          const std::vector<ListResult>& outcomes, int listed, std::string& reasons) {
    const size_t n = sources.size();
    auto& status = tally.status;
    tally.finished_count = 0;
    tally.failed_count = 0;
    status.trust.assign(n, "failed");
    status.trust_detail.assign(n, "not downloaded");
    for (size_t i = 0; i < n; ++i) {
        // A file that came only through another program's retry is named with the failure.
        if (i < outcomes.size() && !outcomes[i].retries.empty() && i < status.retry_reason.size()) {
            status.retry_reason[i] = join(outcomes[i].retries, "; ");
        }
        if (i < outcomes.size() && outcomes[i].complete()) {
            ++tally.finished_count;
            status.status_type[i] = DownloadStatusType::FINISHED;
            status.trust[i] = list_trust_state_name(outcomes[i].trust);
            status.trust_detail[i] = outcomes[i].detail;
            continue;
        }
        if (i < outcomes.size()) status.trust_detail[i] = outcomes[i].reason;
        ++tally.failed_count;
        const std::string reason = i < outcomes.size() ? outcomes[i].reason : "not downloaded";
        status.status_type[i] = DownloadStatusType::FAILED;
        status.error_message[i] = reason;
        reasons += "; " + sources[i]->get_name().value_or("") + ": " + reason;
    }
    status.overall_progress_success = percentage(tally.finished_count, listed, true);
    status.overall_progress_failed = percentage(tally.failed_count, listed, true);
    status.succeeded_count = tally.finished_count;
    status.failed_count = tally.failed_count;
}

}  // namespace

void VexoServerSystem::run_repository_download(JobClaim& claim, const std::optional<std::string>& ppa) {
    emit_event("download-repository-started");
    auto sources_manager = vexo ? vexo->get_source_manager() : nullptr;
    std::vector<std::shared_ptr<Source>> all_sources, sources;
    if (sources_manager) {
        all_sources = sources_manager->get_sources();
        if (ppa) {
            sources = sources_manager->get_sources_from_ppa(*ppa);
        } else {
            for (const auto& source : all_sources) {
                if (source->get_filename() != "status") sources.push_back(source);
            }
        }
    }
    const size_t n = sources.size();
    // Entries of the source list, the status source not counted.
    const int listed = static_cast<int>(all_sources.size()) - 1;
    DownloadStatus record = fresh_download_status(DownloadType::REPOSITORY, n, -1);
    record.sources = sources;

    const DownloadStep step = list_download_step(sources, listed);
    std::vector<ListResult> outcomes;
    std::string reasons;
    const int failed = run_download(
        std::move(record), step, [] {},
        [&] {
            if (vexo && n > 0) outcomes = vexo->download_repositories(sources);
        },
        [&](DownloadFigures& tally) { settle_list_outcomes(tally, sources, outcomes, listed, reasons); });
    if (failed > 0) {
        set_result(ResultKey::DOWNLOAD_SUCCESS, "false");
        set_result(ResultKey::DOWNLOAD_MESSAGE, "Failed to download " + std::to_string(failed) + " of " +
                                                    std::to_string(listed) + " repositories" + reasons);
    } else {
        set_result(ResultKey::DOWNLOAD_SUCCESS, "true");
        set_result(ResultKey::DOWNLOAD_MESSAGE, "Download Successful");
    }
    claim.release();
    emit_event("download-repository-done");
    // Every repository download is followed by a full rescan on this thread.
    if (auto scan = claim_job(JobKind::SCAN)) run_scan(scan, false);
}

}  // namespace vexo
