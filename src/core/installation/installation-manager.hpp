// InstallationManager: installs a project's downloaded .deb files on its
// original computer, offline, through a generated bash script ("install.sh")
// that runs apt-get (on the project's lists, with the project's packages
// directory as APT's archive cache) or dpkg -i with superuser rights, in a terminal window through the
// root command tool or in the browser terminal. Where neither can run (no
// terminal, a root tool whose pkexec is missing, a browser terminal that is
// not installed) the user is given the command to run as root, and the
// installation waits for the script's result. The script leaves the
// installer's output in "install-log.txt" and its result in
// "install-result.txt", which tell success, failure and incomplete downloads
// apart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/deb/package.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class SourceManager;

enum class InstallationResultType : int {
    SUCCESS = 0,      ///< the script ran and reported no error
    FAILED = 1,       ///< a file was not written, the terminal failed, or the script reported an error
    NO_TERMINAL = 2,  ///< none of the configured terminal programs was found
    INCOMPLETE = 3,   ///< APT could not fetch some archives: more packages must be downloaded
    PROHIBITED = 4,   ///< the open project was not made on this computer
};

const char* installation_result_type_name(InstallationResultType type);

class InstallationManager {
public:
    using PackageList = std::vector<std::shared_ptr<Package>>;

    InstallationManager(std::shared_ptr<BaseManager> base_manager, std::shared_ptr<SourceManager> source_manager,
                        std::shared_ptr<Project> project);

    /// Installs the packages and blocks until the installation has ended.
    /// `requested` names the packages the user chose among them (all of them
    /// when empty): APT is asked for those and for the installed packages the
    /// list upgrades, and takes the rest as their dependencies.
    InstallationResultType start_installation(const PackageList& packages,
                                              const std::vector<std::string>& requested = {});
    /// Full path of the first available terminal program of "terminals".
    std::optional<std::string> find_terminal() const;
    /// The command the user must run as root when this computer offers no
    /// way to run the script from here; absent when there is one.
    std::optional<std::string> get_root_command() const;

    /// The apt and dpkg scripts for the given packages, or absent (with the
    /// offending value in bad_value) when a package's name, version or file
    /// name holds a character that Debian names and APT's file names never
    /// have.
    std::optional<std::string> build_apt_script(const PackageList& packages, std::string* bad_value,
                                                const std::vector<std::string>& requested = {}) const;
    std::optional<std::string> build_dpkg_script(const PackageList& packages, std::string* bad_value) const;

    /// Bounds of the wait for terminals that return before the script ends:
    /// the wait ends once the installer has been absent for absent_seconds in
    /// a row, and gives up (with a message, as a failure) after
    /// longest_seconds in all.
    void set_wait_limits(int absent_seconds, int longest_seconds);

    /// Reads "install-result.txt" as the script left it (emitting finished or
    /// failed): "Incomplete" wins, then an "Error" line or a non-zero
    /// "Result:" fails; a missing file fails too, since every run removes the
    /// previous one first.
    InstallationResultType read_result_file();

    std::string get_script_file() const;
    std::string get_log_file() const;
    std::string get_result_file() const;
    const PackageList& get_packages() const { return packages_; }

    /// Why the .deb at `path` is not the file its record describes (size and
    /// SHA256, MD5 only where the record has no SHA256), or absent when it is.
    /// A record without any digest vouches for no file.
    static std::optional<std::string> check_package_file(const Package& package, const std::string& path);

    /// What keeps each package from being installed from the packages
    /// directory, one "file: reason" each ("vexo_1.0_all.deb: not downloaded",
    /// or what is wrong with the file there), joined by "; ".
    std::string describe_missing_files(const PackageList& packages) const;

    /// Characters allowed in package names, versions and file names put into a script.
    static bool is_safe_package_text(const std::string& text);

    static constexpr const char* script_name = "install.sh";
    static constexpr const char* log_name = "install-log.txt";
    static constexpr const char* result_name = "install-result.txt";

    Signal<> started;
    Signal<> finished;
    Signal<const std::string&> failed;
    /// The script waits for the user to run this command as root.
    Signal<const std::string&> root_command_needed;

private:
    InstallationResultType run_script(const std::string& install_script);
    InstallationResultType run_by_user(const std::string& command);
    InstallationResultType fail(InstallationResultType result, const std::string& message);
    std::optional<std::string> setting(const char* key) const;
    std::string failure_message() const;
    /// False when the wait gave up.
    bool wait_for_installer(const std::string& installer);

    PackageList packages_;
    std::shared_ptr<BaseManager> base_manager_;
    std::shared_ptr<SourceManager> source_manager_;
    std::shared_ptr<Project> project_;
    std::optional<std::string> installer_;
    int absent_seconds_ = 3;
    int longest_seconds_ = 6 * 60 * 60;
};

}  // namespace vexo
