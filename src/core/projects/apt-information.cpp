/*
 * Resolves the host's APT and dpkg locations by passing each fixed absolute path through
 * host_path, which reads the root variable anew at every call and caches nothing.
 */
#include "core/projects/apt-information.hpp"

#include <glib.h>

namespace vexo {

// Joined by hand rather than with build_path so the trailing "/" of the
// directory values survives.
std::string AptInformation::host_path(const std::string& path) {
    const char* root = g_getenv(AptInformation::host_root_variable);
    if (!root || !*root) return path;
    std::string prefix(root);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // A root of "/" or "///" ends up as "/" and counts as unset, since prefixing it would give
    // "//etc/apt/sources.list".
    if (prefix == "/") return path;
    // The path must begin with "/": the root "/mnt/host/" and "/etc/apt/preferences" become
    // "/mnt/host/etc/apt/preferences".
    return prefix + path;
}

std::string AptInformation::get_sources_file() {
    return host_path("/etc/apt/sources.list");
}
std::string AptInformation::get_sources_directory() {
    return host_path("/etc/apt/sources.list.d/");
}
std::string AptInformation::get_lists_directory() {
    return host_path("/var/lib/apt/lists");
}
std::string AptInformation::get_status_file() {
    return host_path("/var/lib/dpkg/status");
}
std::string AptInformation::get_preferences_file() {
    return host_path("/etc/apt/preferences");
}
std::string AptInformation::get_trusted_keyring_file() {
    return host_path("/etc/apt/trusted.gpg");
}
std::string AptInformation::get_trusted_keyrings_directory() {
    return host_path("/etc/apt/trusted.gpg.d/");
}
std::string AptInformation::get_preferences_directory() {
    return host_path("/etc/apt/preferences.d/");
}

}  // namespace vexo
