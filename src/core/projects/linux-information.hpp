// The identity of a Debian-family host, read from a few standard commands.
#pragma once

#include <map>
#include <optional>
#include <string>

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

private:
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
