// The identity of a Debian-family host: the distribution, its release and code
// name from the host's os-release file (below VEXO_HOST_ROOT when that is set),
// or from lsb_release where there is no such file; the user and architecture
// from whoami and dpkg.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

class LinuxInformation {
public:
    LinuxInformation();

    const std::optional<std::string>& get_architecture() const { return architecture_; }
    const std::optional<std::string>& get_operating_system() const { return operating_system_; }
    const std::optional<std::string>& get_release() const { return release_; }
    const std::optional<std::string>& get_distribution() const { return distribution_; }
    const std::optional<std::string>& get_codename() const { return codename_; }
    const std::optional<std::string>& get_upstream_release() const { return upstream_release_; }
    const std::optional<std::string>& get_upstream_distribution() const { return upstream_distribution_; }
    const std::optional<std::string>& get_upstream_codename() const { return upstream_codename_; }
    const std::optional<std::string>& get_computer_name() const { return computer_name_; }

    static std::map<std::string, std::string> get_all_upstream_lsb_release_data();
    static constexpr const char* upstream_lsb_release_file = "/etc/upstream-release/lsb-release";

    /// The host's os-release file: "/etc/os-release", else "/usr/lib/os-release"
    /// (both below VEXO_HOST_ROOT when it is set); absent when neither exists.
    static std::optional<std::string> find_os_release_file();
    /// The assignments of an os-release text (shell-style quoting undone);
    /// lines that are no assignment are left out.
    static std::map<std::string, std::string> parse_os_release(std::string_view text);
    /// The "Distributor ID" lsb_release gives for these os-release values: ID
    /// with its first letter capitalised, or NAME where the two differ only in
    /// case; "n/a" without ID.
    static std::string distributor_of(const std::map<std::string, std::string>& os_release);

private:
    // Distribution, release and code name as lsb_release prints them, so a
    // project made where lsb_release was read is still recognised.
    void read_os_release(const std::map<std::string, std::string>& os_release);
    static std::optional<std::string> lsb_release_data(const std::string& option);

    std::optional<std::string> architecture_;
    std::optional<std::string> operating_system_;
    std::optional<std::string> release_;
    std::optional<std::string> distribution_;
    std::optional<std::string> codename_;
    std::optional<std::string> upstream_release_;
    std::optional<std::string> upstream_distribution_;
    std::optional<std::string> upstream_codename_;
    std::optional<std::string> computer_name_;
};

}  // namespace vexo
