#include "core/projects/linux-information.hpp"

#include <glib.h>

#include <fstream>

#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {
std::string current_directory() {
    GCharPtr cwd(g_get_current_dir());
    return cwd.get();
}

// The whole file trimmed, as a program printing it would give it; absent when
// it is missing, unreadable or empty.
std::optional<std::string> read_banner(const char* path) {
    const auto contents = read_file_contents(path);
    if (!contents) return std::nullopt;
    // The banner ends up in JSON answers and stored projects: keep it UTF-8.
    GCharPtr valid(g_utf8_make_valid(contents->data(), static_cast<gssize>(contents->size())));
    std::string text = trim(valid.get());
    if (text.empty()) return std::nullopt;
    return text;
}
}  // namespace

LinuxInformation::LinuxInformation() {
    if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return;
    const std::string cwd = current_directory();

    const auto architecture = ProcessManager::run_get_output({"dpkg", "--print-architecture"}, cwd);
    if (!architecture) {
        architecture_ = "binary-unknown";
    } else if (*architecture == "x86_64") {
        architecture_ = "binary-amd64";
    } else if (*architecture == "i686") {
        architecture_ = "binary-i386";
    } else {
        architecture_ = "binary-" + *architecture;
    }
    operating_system_ = read_banner("/etc/issue.net");
    computer_name_ = ProcessManager::run_get_output({"whoami"}, cwd);
    release_ = lsb_release_data("-r");
    distribution_ = lsb_release_data("-i");
    codename_ = lsb_release_data("-c");

    const auto upstream = get_all_upstream_lsb_release_data();
    if (auto found = upstream.find("DISTRIB_ID"); found != upstream.end()) upstream_distribution_ = found->second;
    if (auto found = upstream.find("DISTRIB_RELEASE"); found != upstream.end()) upstream_release_ = found->second;
    if (auto found = upstream.find("DISTRIB_CODENAME"); found != upstream.end()) upstream_codename_ = found->second;
}

std::optional<std::string> LinuxInformation::lsb_release_data(const std::string& option) {
    if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return std::string();
    const auto output = ProcessManager::run_get_output({"lsb_release", option}, current_directory());
    if (!output) return output;
    const size_t colon = output->find(':');
    if (colon == std::string::npos) return *output;
    return trim(std::string_view(*output).substr(colon + 1));
}

std::map<std::string, std::string> LinuxInformation::get_all_upstream_lsb_release_data() {
    std::map<std::string, std::string> data;
    if (!file_exists(upstream_lsb_release_file)) return data;
    std::ifstream in(upstream_lsb_release_file);
    if (!in) {
        log_message(LogLevel::ERROR, "Error : cannot read %s\n", upstream_lsb_release_file);
        return data;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.find('=') == std::string::npos) continue;
        auto pieces = split(line, "=");
        data[pieces[0]] = pieces[1];
    }
    return data;
}

}  // namespace vexo
