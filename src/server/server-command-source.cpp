#include "server/server-command-source.hpp"

#include <glib/gstdio.h>

#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/glib-holders.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;

namespace {

std::string added_result(bool success, const std::string& message) {
    return AnswerWriter(listed_layout).text("success", bool_word(success)).text("message", message).str();
}

std::string exists_result(bool exists, const std::string& message) {
    return AnswerWriter(listed_layout).text("exists", bool_word(exists)).text("message", message).str();
}

// PPAs belong to the open project; without one there is no list to add to or look in.
constexpr const char* no_project = "No opened project";

// "{ \"time\" : 1 , \"result\" : \"updated\" , \"reason\" : \"\" }": a list's last download.
constexpr AnswerLayout last_download_layout{"{ ", " : ", " , ", " }"};

// When the list on disk was written (seconds since the epoch), 0 when there is none.
long long list_time(const std::string& path) {
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_mtime) : 0;
}

std::string last_download_json(const std::map<std::string, ListDownloadRecord>& downloads, const Source& source) {
    const auto found = downloads.find(source.get_filename().value_or(""));
    if (found == downloads.end()) return "null";
    return AnswerWriter(last_download_layout)
        .number("time", static_cast<long long>(found->second.time))
        .text("result", found->second.updated ? "updated" : "failed")
        .text("reason", found->second.reason)
        .str();
}

}  // namespace

ServerCommandSource::ServerCommandSource() {
    register_commands(this, {
                                {"/cmd/source/add-ppa-repository", &ServerCommandSource::add_ppa_repository},
                                {"/cmd/source/check-ppa-exists", &ServerCommandSource::check_ppa_exists},
                                // Checking each stored Release runs gpgv: off the main loop.
                                {"/cmd/source/get-sources", &ServerCommandSource::get_sources, Runs::on_worker},
                            });
}

void ServerCommandSource::add_ppa_repository(Request& req, Response& res) {
    if (!req.has("ppa")) {
        res.send(added_result(false, "PPA Not Given"), answer_type);
        return;
    }
    if (!req.has("sources_list_entry")) {
        res.send(added_result(false, "Sources List Entry Not Given"), answer_type);
        return;
    }
    if (!req.has("release")) {
        res.send(added_result(false, "Release Not Given"), answer_type);
        return;
    }
    const auto sources = req.server_system->get_vexo()->get_source_manager();
    if (!sources) {
        res.send(added_result(false, no_project), answer_type);
        return;
    }
    const std::string ppa = req.get("ppa");
    if (sources->check_ppa_exists(ppa)) {
        res.send(added_result(false, "The Personal Package Archive '" + ppa + "' already exist"), answer_type);
        return;
    }
    const Result created = sources->create_ppa_source_list(ppa, req.get("sources_list_entry"), req.get("release"));
    // The list is written either way; a rescan that cannot read a file is told by get-sources.
    if (created) (void)sources->scan_sources();
    res.send(added_result(created.ok(), created.message()), answer_type);
}

void ServerCommandSource::check_ppa_exists(Request& req, Response& res) {
    if (!req.has("ppa")) {
        res.send(exists_result(false, "PPA Not Given"), answer_type);
        return;
    }
    const auto sources = req.server_system->get_vexo()->get_source_manager();
    if (!sources) {
        res.send(exists_result(false, no_project), answer_type);
        return;
    }
    res.send(exists_result(sources->check_ppa_exists(req.get("ppa")), ""), answer_type);
}

void ServerCommandSource::get_sources(Request& req, Response& res) {
    const auto vexo = req.server_system->get_vexo();
    const auto sources = vexo->get_source_manager();
    const auto project = vexo->get_project();
    std::vector<std::string> items;
    if (sources && project) {
        const auto downloads = vexo->get_list_downloads();
        for (const auto& source : sources->get_sources()) {
            // The status file is a source too, with no list to download.
            if (!source || !source->get_link() || !source->get_filename()) continue;
            const ListTrust trust = vexo->get_list_trust(*source);
            items.push_back(
                AnswerWriter(spaced_layout)
                    .text("name", source->get_name())
                    .text("release", source->get_release())
                    .text("component", source->get_component())
                    .text("url", source->get_url())
                    .text("trust", list_trust_state_name(trust.state))
                    .text("trust_detail", trust.detail)
                    .number("list_time", list_time(build_path(project->get_list_directory(), *source->get_filename())))
                    .raw("last_download", last_download_json(downloads, *source))
                    .str());
        }
    }
    AnswerWriter answer(spaced_layout);
    answer.raw("sources", answer_list(items));
    // Only a reading that failed adds its reason: the answer is otherwise as it always was.
    if (const std::string problem = sources ? sources->get_read_problem() : std::string(); !problem.empty())
        answer.text("reason", problem);
    res.send(answer.str(), answer_type);
}

}  // namespace vexo
