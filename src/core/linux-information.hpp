// The identity of a Debian-family host, read from a few standard commands.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vexo {

// A snapshot taken at construction: there are no setters, so later changes on the host are not
// seen. The getters return references into the object and must not outlive it.
class LinuxInformation {
public:
    LinuxInformation();

    const std::optional<std::string>& get_architecture() const { return _architecture; }
    const std::optional<std::string>& get_operating_system() const { return _operating_system; }
    const std::optional<std::string>& get_release() const { return _release; }
    const std::optional<std::string>& get_distribution() const { return _distribution; }
    const std::optional<std::string>& get_codename() const { return _codename; }
    const std::optional<std::string>& get_upstream_release() const { return _upstream_release; }
    const std::optional<std::string>& get_upstream_distribution() const { return _upstream_distribution; }
    const std::optional<std::string>& get_upstream_codename() const { return _upstream_codename; }
    const std::optional<std::string>& get_computer_name() const { return _computer_name; }

    // Needs no instance and makes no check of the operating system; the result is empty when the
    // file is absent or unreadable.
    static std::map<std::string, std::string> get_all_upstream_lsb_release_data();
    static constexpr const char* upstream_lsb_release_file = "/etc/upstream-release/lsb-release";

private:
    // Empty text means the system is not Linux, while an absent value means the command gave no
    // output.
    static std::optional<std::string> lsb_release_data(const std::string& option);

    // Carries the "binary-" prefix, for example "binary-amd64".
    std::optional<std::string> _architecture;
    std::optional<std::string> _operating_system;
    std::optional<std::string> _release;
    std::optional<std::string> _distribution;
    std::optional<std::string> _codename;
    std::optional<std::string> _upstream_release;
    std::optional<std::string> _upstream_distribution;
    std::optional<std::string> _upstream_codename;
    // Holds the output of whoami, the effective user's name.
    std::optional<std::string> _computer_name;
};

}  // namespace vexo
