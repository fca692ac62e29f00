/*
 * Starts and stops downloads of packages and repository lists, and reports on them. The start
 * commands refuse while either kind is running, then hand the job to the server system and pass on
 * its verdict. Progress and results are read from a status record made of parallel lists, in which
 * one slot number stands for the same package or source throughout. Those lists can be shorter
 * than the number of items, so they are read through helpers that supply a fallback.
 */
#include "server/server-command-download.hpp"

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;

namespace {

// One running download of either kind blocks both kinds.
bool downloading(const VexoServerSystem& server_system) {
    return server_system.get_system_status("package_downloading") ||
           server_system.get_system_status("repository_downloading");
}

// Missing parts become empty but their blanks stay, so a source without a component has a name
// ending in a blank. The status and the results both use this function, which lets a client match
// items between them.
std::string repository_item_name(const Source& source) {
    return source.get_ppa().value_or("") + " " + source.get_release().value_or("") + " " +
           source.get_component().value_or("");
}

// Absent both when the list has no such slot yet and when the slot holds no text.
std::optional<std::string> slot_text(const std::vector<std::optional<std::string>>& values, size_t slot) {
    if (slot >= values.size()) return std::nullopt;
    return values[slot];
}

// A downloader's size text, human-readable; empty until the downloader has reported one.
std::string reported_size(const std::optional<std::string>& size) {
    return size ? SizeConverter::convert(size) : std::string();
}

// T is deduced from the list and from the fallback, so both must agree exactly, which is why the
// byte counts pass 0LL rather than 0. A fallback of {} takes no part in the deduction and gives an
// empty value of the list's element type.
template <class T>
T slot_value(const std::vector<T>& values, size_t slot, T fallback) {
    return slot < values.size() ? values[slot] : fallback;
}

// "{ \"name\" : \"n\" , ... }": an item of the queue's lists.
constexpr AnswerLayout queue_item_layout{"{ ", " : ", " , ", " }"};
// The status's fields, inside get-download-status's braces or get-status's
// "download" object; each has always ended in a blank.
constexpr AnswerLayout status_fields_layout{"", " : ", " , ", " "};

// How an item's fetch went beside its old fields: its attempt (2 after a
// retry), its program and the reason of the failure that was retried.
void attempt_fields(AnswerWriter& item, const DownloadStatus& status, size_t slot) {
    // Attempt 0 stands for a slot for which no attempt has been recorded.
    item.number("attempt", slot_value(status.attempt, slot, 0))
        .text("downloader", slot_value(status.downloader, slot, {}))
        .text("retry_reason", slot_text(status.retry_reason, slot));
}

// A list's trust beside its other fields; nothing for packages.
void trust_fields(AnswerWriter& item, const DownloadStatus& status, size_t slot) {
    // The test is on the slot, so an item without a trust entry lacks both fields instead of
    // carrying empty ones.
    if (slot >= status.trust.size()) return;
    item.text("trust", status.trust[slot]).text("trust_detail", slot_value(status.trust_detail, slot, {}));
}

// The result lists over the slots of a record; `name` gives each slot's name.
// While the job runs, the items that have not ended yet are pending, beside
// the two lists; once it has ended, every item is in one of those two.
template <class Name>
std::string results(const DownloadStatus* status, size_t count, Name name) {
    // Without a record the loop does not run and name is not called, so callers may pass a
    // function that reads the record. The lists are then empty and "all_succeeded" is true, so
    // that field alone does not show that a job has run.
    std::vector<std::string> succeeded, failed, pending;
    for (size_t slot = 0; status && slot < count; ++slot) {
        AnswerWriter item(spaced_layout);
        item.text("name", name(slot))
            .text("size", reported_size(slot_text(status->size, slot)))
            .text("error_message", slot_text(status->error_message, slot));
        attempt_fields(item, *status, slot);
        trust_fields(item, *status, slot);
        // A slot without a recorded state counts as started and so ends up pending.
        const auto type = slot_value(status->status_type, slot, DownloadStatusType::STARTED);
        // Each slot lands in exactly one list. Of three packages, one finished, one failed and one
        // still loading give counts of 1, 1 and 1, and "all_succeeded" is false.
        if (type == DownloadStatusType::FINISHED) {
            succeeded.push_back(item.str());
        } else if (type == DownloadStatusType::FAILED) {
            failed.push_back(item.str());
        } else {
            pending.push_back(item.str());
        }
    }
    // The counts and the outcome of the whole job beside the lists.
    return AnswerWriter(spaced_layout)
        .raw("success", answer_list(succeeded))
        .raw("failed", answer_list(failed))
        .unsigned_number("succeeded_count", succeeded.size())
        .unsigned_number("failed_count", failed.size())
        .boolean("all_succeeded", failed.empty() && pending.empty())
        .raw("pending", answer_list(pending))
        .unsigned_number("pending_count", pending.size())
        .str();
}

// What the queue is doing beside the current item: the sums over the job, the
// items being fetched now, the ones that failed and the ones retried.
template <class Name>
void queue_fields(AnswerWriter& fields, const DownloadStatus& status, size_t count, Name name) {
    // Unlike the lists in results, these may overlap: an item on its second attempt can be both
    // running and retried. Items that fit none of the three are left out.
    std::vector<std::string> running, failed, retried;
    for (size_t slot = 0; slot < count; ++slot) {
        AnswerWriter item(queue_item_layout);
        item.text("name", name(slot))
            .number("progress", slot_value(status.progress, slot, 0))
            .text("size", reported_size(slot_text(status.size, slot)))
            .text("transfer_rate", slot_text(status.transfer_rate, slot))
            .number("bytes_done", slot_value(status.bytes_done, slot, 0LL))
            .number("bytes_total", slot_value(status.bytes_total, slot, 0LL))
            .text("error_message", slot_text(status.error_message, slot));
        attempt_fields(item, status, slot);
        // Written once and copied into each list that applies, so the entries for one item are
        // identical.
        const std::string written = item.str();
        if (slot < status.running.size() && status.running[slot]) running.push_back(written);
        const auto type = slot_value(status.status_type, slot, DownloadStatusType::STARTED);
        if (type == DownloadStatusType::FAILED) failed.push_back(written);
        // The presence of a retry reason decides, whatever became of the second attempt.
        if (slot_text(status.retry_reason, slot)) retried.push_back(written);
    }
    // The sums and counts come from the record, not from the loop above. An unknown remaining time
    // is sent as -1, so a client must not show that value as seconds.
    fields.number("overall_bytes_done", status.overall_bytes_done)
        .number("overall_bytes_total", status.overall_bytes_total)
        .text("overall_transfer_rate", SizeConverter::convert(std::to_string(status.overall_bytes_per_second)) + "/s")
        .number("seconds_left", status.seconds_left().value_or(-1))
        .number("succeeded_count", status.succeeded_count)
        .number("failed_count", status.failed_count)
        .raw("running_items", answer_list(running))
        .raw("failed_items", answer_list(failed))
        .raw("retried_items", answer_list(retried));
}

}  // namespace

ServerCommandDownload::ServerCommandDownload() {
    register_commands(
        this,
        {
            {"/cmd/download/download-package", &ServerCommandDownload::download_package},
            {"/cmd/download/download-marked-packages", &ServerCommandDownload::download_marked_packages},
            {"/cmd/download/download-repository", &ServerCommandDownload::download_repository},
            {"/cmd/download/stop-download", &ServerCommandDownload::stop_download},
            {"/cmd/download/get-download-package-result", &ServerCommandDownload::get_download_package_result},
            {"/cmd/download/get-download-repository-result", &ServerCommandDownload::get_download_repository_result},
            {"/cmd/download/get-download-status", &ServerCommandDownload::get_download_status},
        });
}

// Gives the fields without surrounding braces, so the caller chooses what to wrap them in. Absent
// when there is no record or no current item.
std::optional<std::string> ServerCommandDownload::status_fields(const VexoServerSystem& server_system) {
    const auto status = server_system.get_download_status();
    if (!status || status->index < 0) return std::nullopt;
    // The cast relies on the check above, since a negative index would become a huge slot number.
    const auto slot = static_cast<size_t>(status->index);
    std::string item;
    std::string size;
    size_t count = 0;
    if (status->download_type == DownloadType::PACKAGE) {
        // An index beyond the list gives no status instead of reading past its end; the branch for
        // sources does the same.
        if (slot >= status->packages.size()) return std::nullopt;
        item = status->packages[slot]->get_name().value_or("");
        // A package's size is known from its own record before the download begins, while a
        // source's size has to come from the downloader and is empty until then.
        size = SizeConverter::convert(status->packages[slot]->get_size());
        count = status->packages.size();
    } else {
        if (slot >= status->sources.size()) return std::nullopt;
        item = repository_item_name(*status->sources[slot]);
        size = reported_size(slot_text(status->size, slot));
        count = status->sources.size();
    }
    const int progress = slot < status->progress.size() ? status->progress[slot] : 0;
    // The separators after the index, the size and the progress have always been their own.
    AnswerWriter fields(status_fields_layout);
    // The index is counted from 0 in the record and from 1 in the answer: index 0 of five items
    // goes out as "1" with a "max_count" of "5".
    fields.text("current_index", std::to_string(status->index + 1))
        .then(", ")
        .text("current_item", item)
        .text("current_size", size)
        .then(" ,")
        .text("current_progress", std::to_string(progress))
        .then(", ")
        .text("current_transfer_rate", slot_text(status->transfer_rate, slot))
        .text("overall_progress_success", std::to_string(status->overall_progress_success))
        .text("overall_progress_failed", std::to_string(status->overall_progress_failed))
        .text("max_count", std::to_string(count));
    // Both calls index the same list that count was taken from, so the naming functions need no
    // range check.
    if (status->download_type == DownloadType::PACKAGE) {
        queue_fields(fields, *status, count, [&](size_t i) { return status->packages[i]->get_name().value_or(""); });
    } else {
        queue_fields(fields, *status, count, [&](size_t i) { return repository_item_name(*status->sources[i]); });
    }
    return fields.str();
}

void ServerCommandDownload::download_package(Request& req, Response& res) {
    // Tested before the names, so a request made during a download hears about that first.
    // download_named repeats the test because the marked download reaches it directly.
    if (downloading(*req.server_system)) {
        res.send(command::success_answer("false", "Ongoing Download"), answer_type);
        return;
    }
    if (!req.has("package")) {
        res.send(command::success_answer("false", ""), answer_type);
        return;
    }
    // A name no list has would start a download of nothing that reports success.
    if (const auto unknown =
            command::unknown_package_names(*req.server_system, command::package_names(req.get("package")));
        !unknown.empty()) {
        res.send(command::unknown_packages_answer(unknown), answer_type);
        return;
    }
    download_named(req, res, req.get("package"));
}

void ServerCommandDownload::download_marked_packages(Request& req, Response& res) {
    // An empty list is reported before a running download is. The names come from the server's own
    // list and skip the check for unknown names that download_package makes.
    const auto marked = req.server_system->get_marked_to_download_packages();
    if (marked.empty()) {
        res.send(command::success_answer("false", "No marked packages"), answer_type);
        return;
    }
    // Every name followed by ";": the text always holds one, so a marked
    // download has no main package and the empty last piece names nothing.
    std::string names;
    for (const auto& name : marked) names += name + ";";
    download_named(req, res, names);
}

// Common end of both package commands. The text is either one name or names separated by ";", and
// its form decides whether there is a main package.
void ServerCommandDownload::download_named(Request& req, Response& res, const std::string& value) {
    if (downloading(*req.server_system)) {
        res.send(command::success_answer("false", "Ongoing Download"), answer_type);
        return;
    }
    // "vim" gives the main package "vim"; "vim;nano" gives none, and neither does "vim;", because
    // a single ";" is enough.
    const std::optional<std::string> main_package =
        contains(value, ";") ? std::nullopt : std::optional<std::string>(value);
    const PackageList packages = req.server_system->packages_to_download(command::package_names(value));
    // The test above and the start are separate steps, so the answer follows what the start itself
    // returns: a job refused at that point is reported with its reason.
    res.send(
        command::job_answer(req.server_system->thread_download_packages(packages, main_package), "Download Started"),
        answer_type);
}

void ServerCommandDownload::download_repository(Request& req, Response& res) {
    // Needs an open project but, as false says, not the project's original computer. This refusal
    // comes before the one for a running download.
    if (const auto refusal = command::project_refusal(*req.server_system, false)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    if (downloading(*req.server_system)) {
        res.send(command::success_answer("false", "Ongoing Download"), answer_type);
        return;
    }
    // A parameter that was not sent stays distinct from one sent empty, which is passed on as an
    // empty string.
    const std::optional<std::string> ppa = req.has("ppa") ? std::optional<std::string>(req.get("ppa")) : std::nullopt;
    res.send(command::job_answer(req.server_system->thread_download_repositories(ppa), "Download Started"),
             answer_type);
}

void ServerCommandDownload::stop_download(Request& req, Response& res) {
    // The message is the same whether or not the stop succeeded, so a client has to read
    // "success".
    res.send(command::success_answer(bool_word(req.server_system->download_stop()), "Download Stopped"), answer_type);
}

void ServerCommandDownload::get_download_package_result(Request& req, Response& res) {
    // Asks for the package record by kind, so the result does not depend on which kind of download
    // came last.
    const auto status = req.server_system->get_download_status(DownloadType::PACKAGE);
    // The kind is checked again before use, and a record of the other kind is treated as none,
    // which gives empty lists.
    const bool packages = status && status->download_type == DownloadType::PACKAGE;
    // Borrowed from status, which lives until the answer has been sent.
    const DownloadStatus* record = packages ? status.get() : nullptr;
    res.send(results(record, record ? record->packages.size() : 0,
                     [&](size_t slot) { return record->packages[slot]->get_name().value_or(""); }),
             answer_type);
}

void ServerCommandDownload::get_download_repository_result(Request& req, Response& res) {
    const auto status = req.server_system->get_download_status(DownloadType::REPOSITORY);
    const bool sources = status && status->download_type == DownloadType::REPOSITORY;
    const DownloadStatus* record = sources ? status.get() : nullptr;
    // The naming function reads the record without a null check; this holds because results calls
    // it only for slots of an existing record.
    res.send(results(record, record ? record->sources.size() : 0,
                     [&](size_t slot) { return repository_item_name(*record->sources[slot]); }),
             answer_type);
}

void ServerCommandDownload::get_download_status(Request& req, Response& res) {
    const auto fields = status_fields(*req.server_system);
    // With nothing to report the body is empty, not an empty object, so a client must test for
    // that before parsing it.
    res.send(fields ? " { " + *fields + "} " : std::string(), answer_type);
}

}  // namespace vexo
