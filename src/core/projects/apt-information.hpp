// AptInformation: the fixed locations of the host's APT and dpkg files that a
// project snapshots and that a system update writes back.
//
// When the environment variable VEXO_HOST_ROOT is set, every path lies below
// that directory instead of "/", so a project can be made from a mounted
// system (and tests can use a small fixture host). Unset, the paths are the
// host's own.
#pragma once

#include <string>

namespace vexo {

class AptInformation {
public:
    /// "/etc/apt/sources.list"
    static std::string get_sources_file();
    /// "/etc/apt/sources.list.d/" (ends in "/")
    static std::string get_sources_directory();
    /// "/var/lib/apt/lists" (no "/" at the end)
    static std::string get_lists_directory();
    /// "/var/lib/dpkg/status"
    static std::string get_status_file();
    /// "/etc/apt/preferences"
    static std::string get_preferences_file();
    /// "/etc/apt/preferences.d/" (ends in "/")
    static std::string get_preferences_directory();

    /// "/etc/apt/trusted.gpg"
    static std::string get_trusted_keyring_file();
    /// "/etc/apt/trusted.gpg.d/" (ends in "/")
    static std::string get_trusted_keyrings_directory();
    /// An absolute host path (a Signed-By key file, say) as it is reached here.
    static std::string host_path(const std::string& path);

    /// Name of the environment variable that moves the host root.
    static constexpr const char* host_root_variable = "VEXO_HOST_ROOT";
};

}  // namespace vexo
