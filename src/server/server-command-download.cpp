#include "server/server-command-download.hpp"

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;
using command::format;
using command::text;

namespace {

bool downloading(const VexoServerSystem& server_system) {
    return server_system.get_system_status("package_downloading") ||
           server_system.get_system_status("repository_downloading");
}

std::string repository_item_name(const Source& source) {
    return source.get_ppa().value_or("") + " " + source.get_release().value_or("") + " " +
           source.get_component().value_or("");
}

std::optional<std::string> slot_text(const std::vector<std::optional<std::string>>& values, size_t slot) {
    if (slot >= values.size()) return std::nullopt;
    return values[slot];
}

// A downloader's size text, human-readable; empty until the downloader has reported one.
std::string reported_size(const std::optional<std::string>& size) {
    return size ? SizeConverter::convert(size) : std::string();
}

template <class T>
T slot_value(const std::vector<T>& values, size_t slot, T fallback) {
    return slot < values.size() ? values[slot] : fallback;
}

// How an item's fetch went beside its old fields: its attempt (2 after a
// retry), its program and the reason of the failure that was retried.
std::string attempt_fields(const DownloadStatus& status, size_t slot) {
    return format(" , \"attempt\" : %d , \"downloader\" : \"%s\" , \"retry_reason\" : \"%s\" ",
                  slot_value(status.attempt, slot, 0), json_escape(slot_value(status.downloader, slot, {})).c_str(),
                  text(slot_text(status.retry_reason, slot)).c_str());
}

// A list's trust beside its other fields; nothing for packages.
std::string trust_fields(const DownloadStatus& status, size_t slot) {
    if (slot >= status.trust.size()) return {};
    return format(", \"trust\" : \"%s\" , \"trust_detail\" : \"%s\" ", json_escape(status.trust[slot]).c_str(),
                  json_escape(slot_value(status.trust_detail, slot, {})).c_str());
}

// The result lists over the slots of a record; `name` gives each slot's name.
// While the job runs, the items that have not ended yet are pending, beside
// the two lists; once it has ended, every item is in one of those two.
template <class Name>
std::string results(const DownloadStatus* status, size_t count, Name name) {
    std::vector<std::string> succeeded, failed, pending;
    for (size_t slot = 0; status && slot < count; ++slot) {
        const std::string item =
            format(" { \"name\" : \"%s\" , \"size\" : \"%s\" , \"error_message\" : \"%s\"%s%s} ",
                   json_escape(name(slot)).c_str(), json_escape(reported_size(slot_text(status->size, slot))).c_str(),
                   text(slot_text(status->error_message, slot)).c_str(), attempt_fields(*status, slot).c_str(),
                   trust_fields(*status, slot).c_str());
        const auto type = slot_value(status->status_type, slot, DownloadStatusType::STARTED);
        if (type == DownloadStatusType::FINISHED) {
            succeeded.push_back(item);
        } else if (type == DownloadStatusType::FAILED) {
            failed.push_back(item);
        } else {
            pending.push_back(item);
        }
    }
    // The counts and the outcome of the whole job beside the lists.
    return format(
        " { \"success\" : [%s] , \"failed\" : [%s] , \"succeeded_count\" : %zu , \"failed_count\" : %zu , "
        "\"all_succeeded\" : %s , \"pending\" : [%s] , \"pending_count\" : %zu } ",
        command::join_items(succeeded).c_str(), command::join_items(failed).c_str(), succeeded.size(), failed.size(),
        failed.empty() && pending.empty() ? "true" : "false", command::join_items(pending).c_str(), pending.size());
}

// What the queue is doing beside the current item: the sums over the job, the
// items being fetched now, the ones that failed and the ones retried.
template <class Name>
std::string queue_fields(const DownloadStatus& status, size_t count, Name name) {
    std::vector<std::string> running, failed, retried;
    for (size_t slot = 0; slot < count; ++slot) {
        const std::string item = format(
            "{ \"name\" : \"%s\" , \"progress\" : %d , \"size\" : \"%s\" , \"transfer_rate\" : \"%s\" , "
            "\"bytes_done\" : %lld , \"bytes_total\" : %lld , \"error_message\" : \"%s\"%s}",
            json_escape(name(slot)).c_str(), slot_value(status.progress, slot, 0),
            json_escape(reported_size(slot_text(status.size, slot))).c_str(),
            text(slot_text(status.transfer_rate, slot)).c_str(), slot_value(status.bytes_done, slot, 0LL),
            slot_value(status.bytes_total, slot, 0LL), text(slot_text(status.error_message, slot)).c_str(),
            attempt_fields(status, slot).c_str());
        if (slot < status.running.size() && status.running[slot]) running.push_back(item);
        const auto type = slot_value(status.status_type, slot, DownloadStatusType::STARTED);
        if (type == DownloadStatusType::FAILED) failed.push_back(item);
        if (slot_text(status.retry_reason, slot)) retried.push_back(item);
    }
    const auto seconds_left = status.seconds_left();
    return format(
        ", \"overall_bytes_done\" : %lld , \"overall_bytes_total\" : %lld , \"overall_transfer_rate\" : \"%s\" , "
        "\"seconds_left\" : %lld , \"succeeded_count\" : %d , \"failed_count\" : %d , \"running_items\" : [%s] , "
        "\"failed_items\" : [%s] , \"retried_items\" : [%s] ",
        status.overall_bytes_done, status.overall_bytes_total,
        json_escape(SizeConverter::convert(std::to_string(status.overall_bytes_per_second)) + "/s").c_str(),
        seconds_left.value_or(-1), status.succeeded_count, status.failed_count, command::join_items(running).c_str(),
        command::join_items(failed).c_str(), command::join_items(retried).c_str());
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

std::optional<std::string> ServerCommandDownload::status_fields(const VexoServerSystem& server_system) {
    const auto status = server_system.get_download_status();
    if (!status || status->index < 0) return std::nullopt;
    const auto slot = static_cast<size_t>(status->index);
    std::string item;
    std::string size;
    size_t count = 0;
    if (status->download_type == DownloadType::PACKAGE) {
        if (slot >= status->packages.size()) return std::nullopt;
        item = status->packages[slot]->get_name().value_or("");
        size = SizeConverter::convert(status->packages[slot]->get_size());
        count = status->packages.size();
    } else {
        if (slot >= status->sources.size()) return std::nullopt;
        item = repository_item_name(*status->sources[slot]);
        size = reported_size(slot_text(status->size, slot));
        count = status->sources.size();
    }
    const int progress = slot < status->progress.size() ? status->progress[slot] : 0;
    const std::string queue =
        status->download_type == DownloadType::PACKAGE
            ? queue_fields(*status, count, [&](size_t i) { return status->packages[i]->get_name().value_or(""); })
            : queue_fields(*status, count, [&](size_t i) { return repository_item_name(*status->sources[i]); });
    return format(
        "\"current_index\" : \"%d\", \"current_item\" : \"%s\" , \"current_size\" : \"%s\" "
        ",\"current_progress\" : \"%d\", \"current_transfer_rate\" : \"%s\" , "
        "\"overall_progress_success\" : \"%d\" , \"overall_progress_failed\" : \"%d\" , "
        "\"max_count\" : \"%d\" %s",
        status->index + 1, json_escape(item).c_str(), json_escape(size).c_str(), progress,
        text(slot_text(status->transfer_rate, slot)).c_str(), status->overall_progress_success,
        status->overall_progress_failed, static_cast<int>(count), queue.c_str());
}

void ServerCommandDownload::download_package(Request& req, Response& res) {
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

void ServerCommandDownload::download_named(Request& req, Response& res, const std::string& value) {
    if (downloading(*req.server_system)) {
        res.send(command::success_answer("false", "Ongoing Download"), answer_type);
        return;
    }
    const std::optional<std::string> main_package =
        contains(value, ";") ? std::nullopt : std::optional<std::string>(value);
    const PackageList packages = req.server_system->packages_to_download(command::package_names(value));
    res.send(
        command::job_answer(req.server_system->thread_download_packages(packages, main_package), "Download Started"),
        answer_type);
}

void ServerCommandDownload::download_repository(Request& req, Response& res) {
    if (const auto refusal = command::project_refusal(*req.server_system, false)) {
        res.send(command::project_refusal_answer(*refusal), answer_type);
        return;
    }
    if (downloading(*req.server_system)) {
        res.send(command::success_answer("false", "Ongoing Download"), answer_type);
        return;
    }
    const std::optional<std::string> ppa = req.has("ppa") ? std::optional<std::string>(req.get("ppa")) : std::nullopt;
    res.send(command::job_answer(req.server_system->thread_download_repositories(ppa), "Download Started"),
             answer_type);
}

void ServerCommandDownload::stop_download(Request& req, Response& res) {
    res.send(command::success_answer(bool_word(req.server_system->download_stop()), "Download Stopped"), answer_type);
}

void ServerCommandDownload::get_download_package_result(Request& req, Response& res) {
    const auto status = req.server_system->get_download_status(DownloadType::PACKAGE);
    const bool packages = status && status->download_type == DownloadType::PACKAGE;
    const DownloadStatus* record = packages ? status.get() : nullptr;
    res.send(results(record, record ? record->packages.size() : 0,
                     [&](size_t slot) { return record->packages[slot]->get_name().value_or(""); }),
             answer_type);
}

void ServerCommandDownload::get_download_repository_result(Request& req, Response& res) {
    const auto status = req.server_system->get_download_status(DownloadType::REPOSITORY);
    const bool sources = status && status->download_type == DownloadType::REPOSITORY;
    const DownloadStatus* record = sources ? status.get() : nullptr;
    res.send(results(record, record ? record->sources.size() : 0,
                     [&](size_t slot) { return repository_item_name(*record->sources[slot]); }),
             answer_type);
}

void ServerCommandDownload::get_download_status(Request& req, Response& res) {
    const auto fields = status_fields(*req.server_system);
    res.send(fields ? " { " + *fields + "} " : std::string(), answer_type);
}

}  // namespace vexo
