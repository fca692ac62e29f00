/*
 * Holds what several commands share: the texts of their answers, the checks made before they act,
 * and the start of outside programs. The checks come in pairs: project_refusal() and
 * unknown_package_names() return plain data, and project_refusal_answer() and
 * unknown_packages_answer() turn that data into the answer. The objects for packages are written
 * by package_fields(), which can take its mark from Marks.
 */
#include "server/server-command-common.hpp"

#include <glib.h>

#include <algorithm>
#include <set>

#include "core/deb/package.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/project.hpp"
#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo::command {

std::string success_answer(const std::string& success, const std::string& message) {
    return AnswerWriter(spaced_layout).text("success", success).text("message", message).str();
}

// Success is written as the quoted word "true" or "false", not as a JSON boolean. Only a job that
// did not start carries the reason field.
std::string job_answer(const JobStart& start, const std::string& started_message) {
    if (start.started) return success_answer("true", started_message);
    return AnswerWriter(spaced_layout)
        .text("success", "false")
        .text("message", start.message)
        .text("reason", start.reason)
        .str();
}

std::string root_command_answer(const std::string& started_message, const std::string& root_command) {
    return AnswerWriter(spaced_layout)
        .text("success", "true")
        .text("message", started_message)
        .text("root_command", root_command)
        .str();
}

namespace {

// A missing status and NEWER both give the empty word, so the status field is still written, with
// an empty value.
const char* package_status_word(std::optional<PackageStatusType> status) {
    if (!status) return "";
    switch (*status) {
        case PackageStatusType::AVAILABLE:
            return "Available";
        case PackageStatusType::INSTALLED:
            return "Installed";
        case PackageStatusType::UPGRADABLE:
            return "Upgradable";
        case PackageStatusType::DOWNLOADED:
            return "Downloaded";
        case PackageStatusType::NEWER:
            break;
    }
    return "";
}

}  // namespace

// Both sets are filled once, here; marked() then only looks names up and does not ask the server
// system again.
Marks::Marks(const VexoServerSystem& server_system) {
    for (auto& name : server_system.get_marked_to_install_packages()) to_install.insert(std::move(name));
    for (auto& name : server_system.get_marked_to_download_packages()) to_download.insert(std::move(name));
}

// The status decides which set counts: a downloaded package can only be marked for installation,
// an installed one is never marked, and the rest, including NEWER and a package without a status,
// are looked up among the downloads.
bool Marks::marked(const Package& package) const {
    const std::string name = package.get_name().value_or("");
    switch (package.get_status().value_or(PackageStatusType::AVAILABLE)) {
        case PackageStatusType::DOWNLOADED:
            return to_install.contains(name);
        case PackageStatusType::INSTALLED:
            return false;
        default:
            return to_download.contains(name);
    }
}

// Returns the open writer rather than the text, so a caller can add fields of its own before
// str(). Without a value for marked the field is left out, which differs from writing false.
AnswerWriter package_fields(const Package& package, std::optional<bool> marked, bool with_bytes) {
    const auto size = package.get_size();
    // The lists show the one-line summary; the long description is the details' own.
    std::optional<std::string> summary;
    // Without a line break find() gives npos and substr() keeps the whole text; "A tool\nLong
    // text" gives "A tool".
    if (const auto description = package.description_view())
        summary = std::string(description->substr(0, description->find('\n')));
    AnswerWriter object(listed_layout);
    object.text("name", package.get_name())
        .text("version", package.get_version())
        .text("description", summary)
        .text("status", package_status_word(package.get_status()))
        .text("section", package.get_section())
        .text("size", SizeConverter::convert(size));
    // The parsing stops at the first character that is not a digit, so "2048" gives 2048, and a
    // text without leading digits gives 0, as a missing size does.
    if (with_bytes) object.unsigned_number("size_bytes", size ? g_ascii_strtoull(size->c_str(), nullptr, 10) : 0ULL);
    if (marked) object.boolean("marked", *marked);
    return object;
}

std::string package_object(const Package& package, std::optional<bool> marked, bool with_bytes) {
    return package_fields(package, marked, with_bytes).str();
}

// "a;b" gives a and b; a value without a semicolon, even an empty one, gives a list of one. Names
// are not trimmed here: unknown_package_names() trims its own copies.
std::vector<std::string> package_names(const std::string& value) {
    if (contains(value, ";")) return split(value, ";");
    return {value};
}

// An empty result means the command may go on. The open project is checked first, since the
// question of the original computer is put to it, and only when the caller asks for that.
std::optional<std::string> project_refusal(const VexoServerSystem& server_system, bool original_computer) {
    const auto project = server_system.get_vexo() ? server_system.get_vexo()->get_project() : nullptr;
    if (!project) return std::string("No project is open");
    if (original_computer && !project->get_is_original_computer())
        return std::string("This computer is not the project's original computer");
    return std::nullopt;
}

std::string project_refusal_answer(const std::string& reason) {
    return AnswerWriter(spaced_layout).text("success", "false").text("message", reason).text("reason", reason).str();
}

// An empty result means every name is known; a list holding one empty string means no name was
// given. Names are trimmed and repeats dropped in the order asked: "curl", " curl " and "nosuch"
// become "curl" and "nosuch", and if only curl is available the result is "nosuch".
std::vector<std::string> unknown_package_names(const VexoServerSystem& server_system,
                                               const std::vector<std::string>& names) {
    std::vector<std::string> asked;
    for (const auto& name : names) {
        std::string trimmed = trim(name);
        if (!trimmed.empty() && std::find(asked.begin(), asked.end(), trimmed) == asked.end())
            asked.push_back(std::move(trimmed));
    }
    if (asked.empty()) return {""};
    std::set<std::string> known;
    // One query covers all the names. A package without a name enters the set as an empty string,
    // which matches nothing, since empty names were dropped above.
    for (const auto& package : server_system.available_packages_named(asked))
        known.insert(package->get_name().value_or(""));
    std::vector<std::string> unknown;
    for (const auto& name : asked) {
        if (!known.count(name)) unknown.push_back(name);
    }
    return unknown;
}

AnswerWriter& unknown_packages_fields(AnswerWriter& answer, const std::vector<std::string>& unknown) {
    // A lone empty string is the sign unknown_package_names() gives when nothing was asked; a name
    // that is really unknown is never empty there.
    const bool none_given = unknown.size() == 1 && unknown.front().empty();
    const std::string message =
        none_given ? std::string("No package name given") : "Unknown package: " + vexo::join(unknown, ", ");
    // The fields go into the caller's writer, so they can stand among others. For a and b the list
    // reads [ "a", "b" ]; with no name given it holds one empty string.
    return answer.text("success", "false")
        .text("message", message)
        .raw("unknown", quoted_list(unknown, {"[ ", ", ", " ]"}));
}

std::string unknown_packages_answer(const std::vector<std::string>& unknown) {
    AnswerWriter answer(spaced_layout);
    return unknown_packages_fields(answer, unknown).str();
}

// True means only that the program was started; how it ends is not seen here.
bool start_detached(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty()) {
        log_message(LogLevel::ERROR, "Error : %s\n", "no program given");
        return false;
    }
    std::vector<char*> argv;
    // The pointers borrow the text of the arguments, which must stay unchanged until the spawn
    // call returns; the null pointer added after them ends the list.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    GCharPtr cwd(g_get_current_dir());
    GErrorHolder error;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib hands the child to init, so no
    // zombie is left behind when it exits.
    const bool started =
        g_spawn_async(cwd.get(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, error.out());
    if (!started) log_message(LogLevel::ERROR, "Error : %s\n", error.message("cannot start program").c_str());
    return started;
}

bool open_with_default_application(const std::string& target) {
    switch (SystemInformation::get_operating_system_type()) {
        case OperatingSystemType::LINUX:
            return start_detached({"xdg-open", target});
        case OperatingSystemType::WINDOWS:
            return start_detached({"explorer", target});
        case OperatingSystemType::UNKNOWN:
            break;
    }
    // An unknown system has no opener, so the empty program name makes start_detached() log the
    // error and return false.
    return start_detached({"", target});
}

}  // namespace vexo::command
