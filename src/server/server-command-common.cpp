#include "server/server-command-common.hpp"

#include <glib.h>

#include <cstdarg>
#include <set>

#include "core/deb/package.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo::command {

std::string text(const std::optional<std::string>& value) {
    return value ? json_escape(*value) : std::string();
}

std::string success_answer(const std::string& success, const std::string& message) {
    return format(" { \"success\" : \"%s\" , \"message\" : \"%s\" } ", json_escape(success).c_str(),
                  json_escape(message).c_str());
}

std::string job_answer(const JobStart& start, const std::string& started_message) {
    if (start.started) return success_answer("true", started_message);
    return format(" { \"success\" : \"false\" , \"message\" : \"%s\" , \"reason\" : \"%s\" } ",
                  json_escape(start.message).c_str(), json_escape(start.reason).c_str());
}

namespace {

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

Marks::Marks(const VexoServerSystem& server_system) {
    for (auto& name : server_system.get_marked_to_install_packages()) to_install.insert(std::move(name));
    for (auto& name : server_system.get_marked_to_download_packages()) to_download.insert(std::move(name));
}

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

std::string package_object(const Package& package, std::optional<bool> marked, bool with_bytes) {
    const auto size = package.get_size();
    std::string object = format(
        " { \"name\" : \"%s\", \"version\" : \"%s\", \"description\" : \"%s\", \"status\" : \"%s\", "
        "\"section\" : \"%s\", \"size\" : \"%s\"",
        text(package.get_name()).c_str(), text(package.get_version()).c_str(), text(package.get_description()).c_str(),
        package_status_word(package.get_status()), text(package.get_section()).c_str(),
        json_escape(SizeConverter::convert(size)).c_str());
    if (with_bytes) {
        object += format(", \"size_bytes\" : %llu", size ? g_ascii_strtoull(size->c_str(), nullptr, 10) : 0ULL);
    }
    if (marked) object += format(", \"marked\" : %s", bool_word(*marked));
    return object + " } ";
}

std::vector<std::string> package_names(const std::string& value) {
    if (contains(value, ";")) return split(value, ";");
    return {value};
}

bool start_detached(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty()) {
        log_message(LogLevel::ERROR, "Error : %s\n", "no program given");
        return false;
    }
    std::vector<char*> argv;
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
    return start_detached({"", target});
}

std::string join_items(const std::vector<std::string>& items) {
    return join(items, ",");
}

}  // namespace vexo::command
