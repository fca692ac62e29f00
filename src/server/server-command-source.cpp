#include "server/server-command-source.hpp"

#include "core/packages/source-manager.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;
using command::format;

namespace {

std::string added_result(bool success, const std::string& message) {
    return AnswerWriter(listed_layout).text("success", bool_word(success)).text("message", message).str();
}

std::string exists_result(bool exists, const std::string& message) {
    return AnswerWriter(listed_layout).text("exists", bool_word(exists)).text("message", message).str();
}

// PPAs belong to the open project; without one there is no list to add to or look in.
constexpr const char* no_project = "No opened project";

}  // namespace

ServerCommandSource::ServerCommandSource() {
    register_commands(this, {
                                {"/cmd/source/add-ppa-repository", &ServerCommandSource::add_ppa_repository},
                                {"/cmd/source/check-ppa-exists", &ServerCommandSource::check_ppa_exists},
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
    std::string reason;
    const bool created =
        sources->create_ppa_source_list(ppa, req.get("sources_list_entry"), req.get("release"), &reason);
    if (created) sources->scan_sources();
    res.send(added_result(created, reason), answer_type);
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

}  // namespace vexo
