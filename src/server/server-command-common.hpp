// Small pieces shared by the command classes: the answers several of them
// give, the words true and false, and the "package" parameter's name list.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/server-answer-writer.hpp"

namespace vexo {
class Package;
class VexoServerSystem;
struct JobStart;
}  // namespace vexo

namespace vexo::command {

/// The words true and false, as the answers quote them.
inline const char* bool_word(bool value) {
    return value ? "true" : "false";
}

/// Names in a "package" parameter: split at every ";" (empty pieces kept) when
/// it holds one, otherwise the one name.
std::vector<std::string> package_names(const std::string& value);

/// Of the names a command was given, those that no list of the open project
/// offers, each once in the order given; empty pieces are skipped, and a
/// request whose pieces are all empty gives one empty name.
std::vector<std::string> unknown_package_names(const VexoServerSystem& server_system,
                                               const std::vector<std::string>& names);
/// Why a command that needs an open project (and, with `original_computer`,
/// the project's original computer, as every command that writes this
/// computer's record does) cannot run now; absent when it can.
std::optional<std::string> project_refusal(const VexoServerSystem& server_system, bool original_computer);
/// Its answer: "success" "false" with the reason as the message and in "reason".
std::string project_refusal_answer(const std::string& reason);

/// The refusal naming them: "success" "false", the message, and the names in "unknown".
std::string unknown_packages_answer(const std::vector<std::string>& unknown);
/// The same fields, added to another answer.
AnswerWriter& unknown_packages_fields(AnswerWriter& answer, const std::vector<std::string>& unknown);

/// Both marked lists as they stand when an answer is built.
struct Marks {
    explicit Marks(const VexoServerSystem& server_system);
    /// Whether the package stands in the marked list its status addresses.
    bool marked(const Package& package) const;
    std::set<std::string> to_install;
    std::set<std::string> to_download;
};

/// One package as the browser lists it (name, version, description, status,
/// section, size as text); the browsing lists add the mark flag, the newer
/// commands `with_bytes` the size as a number ("size_bytes") too.
std::string package_object(const Package& package, std::optional<bool> marked, bool with_bytes = false);
/// The same object still open, for an answer that adds fields to it.
AnswerWriter package_fields(const Package& package, std::optional<bool> marked, bool with_bytes = false);

/// The answer " { "success" : "S" , "message" : "M" } " of the job-starting commands.
std::string success_answer(const std::string& success, const std::string& message);

/// The answer of a job-starting command: "true" with `started_message` when
/// the job started; otherwise "false" with the refusal's message and, beside
/// them, its "reason".
std::string job_answer(const JobStart& start, const std::string& started_message);

/// The answer of a job that started and waits for the user to run its script
/// as root: "true", the message, and the command in "root_command".
std::string root_command_answer(const std::string& started_message, const std::string& root_command);

/// Starts a program in the current directory without waiting for it (an
/// editor or opener may stay open for hours while requests go on). False,
/// with an "Error : ..." line, when it cannot be started.
bool start_detached(const std::vector<std::string>& arguments);

/// Opens a path or address with the desktop's opener ("xdg-open" on Linux,
/// "explorer" on Windows) without waiting for it.
bool open_with_default_application(const std::string& target);

/// Content type of every command answer.
inline constexpr const char* answer_type = "text/plain";

}  // namespace vexo::command
