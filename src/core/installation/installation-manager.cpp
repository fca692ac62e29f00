#include "core/installation/installation-manager.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fetching/download-verification.hpp"
#include "core/installation/root-command.hpp"
#include "core/installation/shellinabox.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

std::string current_directory() {
    GCharPtr cwd(g_get_current_dir());
    return cwd.get();
}

// Built by appending: g++ 12 misreads a literal prepended to a temporary
// string as an overlapping copy (-Wrestrict) at -O3.
std::string double_quoted(const std::string& text) {
    std::string quoted = "\"";
    quoted += ShellScript::escape_double_quoted(text);
    quoted += '"';
    return quoted;
}

// The shebang stands on the first line so the script is run by bash whoever
// starts it (a terminal may execute it directly): the result line reads the
// installer's own status from PIPESTATUS, not the status of tee.
//
// APT reads the project's lists and sources and takes the files from the
// project's packages directory, so that it resolves the request the same way
// it would on the lists the closure was made from, taking every dependency
// it needs from the downloaded files and marking it as installed
// automatically. APT marks whatever is named on its command line as
// installed by hand: the installed packages named only to be upgraded get
// back the automatic mark they had.
constexpr const char* apt_template_head = "#!/bin/bash\n\n";
constexpr const char* apt_template_body =
    "lock_file=\"$cache_dir/lock\"\n"
    "partial_dir=\"$cache_dir/partial\"\n"
    "lists_partial_dir=\"$lists_dir/partial\"\n"
    "lists_partial_made=1\n"
    "if [ -d \"$lists_partial_dir\" ] ; then\n"
    "    lists_partial_made=0\n"
    "fi\n"
    "\n"
    "was_auto=\"\"\n"
    "if [ -n \"$upgrades\" ] ; then\n"
    "    was_auto=$(apt-mark showauto $upgrades)\n"
    "fi\n"
    "\n"
    "apt-get -o Dir::Cache::Archives=\"$cache_dir\" -o Dir::State::Lists=\"$lists_dir\" "
    "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=\"$sources_dir\" "
    "-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= --no-download "
    "$apt_options install $packages 2>&1 | tee \"$log_file\"\n"
    "echo Result: ${PIPESTATUS[0]} > \"$res_file\"\n"
    "if [ -n \"$was_auto\" ] ; then\n"
    "    apt-mark auto $was_auto >> \"$log_file\" 2>&1\n"
    "fi\n"
    "grep \"Unable to fetch some archives\" \"$log_file\"\n"
    "if [ $? -eq 0 ] ; then\n"
    "    echo Incomplete >> \"$res_file\"\n"
    "fi\n"
    "grep \"Errors were encountered while processing\" \"$log_file\"\n"
    "if [ $? -eq 0 ] ; then\n"
    "    echo Error >> \"$res_file\"\n"
    "fi\n";

// Both scripts end by removing what APT and dpkg may leave in the cache directory.
constexpr const char* cleanup_lines =
    "\n"
    "if [ -f \"$lock_file\" ] ; then\n"
    "    rm -f \"$lock_file\"\n"
    "fi\n"
    "\n"
    "if [ -d \"$partial_dir\" ] ; then\n"
    "    rmdir \"$partial_dir\"\n"
    "fi\n";

// The apt-get script also removes the lists' partial directory when it made it.
constexpr const char* apt_template_tail =
    "\n"
    "if [ $lists_partial_made -eq 1 ] && [ -d \"$lists_partial_dir\" ] ; then\n"
    "    rmdir \"$lists_partial_dir\"\n"
    "fi\n"
    "\n";

bool remove_if_present(const std::string& path, std::string* error_message) {
    if (g_remove(path.c_str()) == 0 || errno == ENOENT) return true;
    *error_message = path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

const char* installation_result_type_name(InstallationResultType type) {
    switch (type) {
        case InstallationResultType::SUCCESS:
            return "SUCCESS";
        case InstallationResultType::FAILED:
            return "FAILED";
        case InstallationResultType::NO_TERMINAL:
            return "NO_TERMINAL";
        case InstallationResultType::INCOMPLETE:
            return "INCOMPLETE";
        case InstallationResultType::PROHIBITED:
            return "PROHIBITED";
    }
    return "UNKNOWN";
}

InstallationManager::InstallationManager(std::shared_ptr<BaseManager> base_manager,
                                         std::shared_ptr<SourceManager> source_manager,
                                         std::shared_ptr<Project> project)
    : base_manager_(std::move(base_manager)),
      source_manager_(std::move(source_manager)),
      project_(std::move(project)) {}

void InstallationManager::set_wait_limits(int absent_seconds, int longest_seconds) {
    absent_seconds_ = absent_seconds < 1 ? 1 : absent_seconds;
    longest_seconds_ = longest_seconds < 1 ? 1 : longest_seconds;
}

std::string InstallationManager::get_script_file() const {
    return build_path(base_manager_->get_temporary_directory(), std::string(script_name));
}
std::string InstallationManager::get_log_file() const {
    return build_path(base_manager_->get_temporary_directory(), std::string(log_name));
}
std::string InstallationManager::get_result_file() const {
    return build_path(base_manager_->get_temporary_directory(), std::string(result_name));
}

std::optional<std::string> InstallationManager::setting(const char* key) const {
    const auto config = base_manager_->get_main_configuration_file();
    return config ? config->get_value(key) : std::nullopt;
}

std::string InstallationManager::failure_message() const {
    return "Failed to install package(s). See " + get_log_file() + " file for details.";
}

InstallationResultType InstallationManager::fail(InstallationResultType result, const std::string& message) {
    failed.emit(message);
    return result;
}

bool InstallationManager::is_safe_package_text(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool allowed =
            g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.' || c == '~' || c == ':' || c == '_' || c == '%';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::string> InstallationManager::check_package_file(const Package& package, const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto expected = expected_file_of(package);
    if (expected.sha256.empty() && expected.md5.empty()) return name + ": its package record has no checksum";
    if (const auto problem = check_downloaded_file(path, expected)) return name + ": " + *problem;
    return std::nullopt;
}

std::string InstallationManager::describe_missing_files(const PackageList& packages) const {
    std::string described;
    for (const auto& package : packages) {
        if (!package) continue;
        const std::string name = package->get_apt_filename();
        const std::string path = build_path(project_->get_packages_directory(), name);
        std::string problem = name + ": not downloaded";
        if (file_exists(path)) problem = check_package_file(*package, path).value_or(name + ": not yet checked");
        if (!described.empty()) described += "; ";
        described += problem;
    }
    return described;
}

std::optional<std::string> InstallationManager::build_apt_script(const PackageList& packages, std::string* bad_value,
                                                                 const std::vector<std::string>& requested) const {
    // Named: what the user asked for, and the installed packages the list
    // upgrades, which APT would otherwise keep at their installed version.
    std::string package_list;
    std::string upgrades;
    for (const auto& package : packages) {
        const std::string name = package ? package->get_name().value_or("") : "";
        const std::string version = package ? package->get_version().value_or("") : "";
        for (const std::string* value : {&name, &version}) {
            if (!is_safe_package_text(*value)) {
                if (bad_value) *bad_value = *value;
                return std::nullopt;
            }
        }
        const bool asked = requested.empty() || std::find(requested.begin(), requested.end(), name) != requested.end();
        const auto installed = package->installed_version_view();
        const bool upgrade = installed && *installed != version;
        if (!asked && !upgrade) continue;
        package_list += name + "=" + version + " ";
        if (!asked) upgrades += name + " ";
    }
    std::string script = apt_template_head;
    script += "cache_dir=" + double_quoted(project_->get_packages_directory()) + "\n";
    script += "lists_dir=" + double_quoted(project_->get_list_directory()) + "\n";
    script += "sources_dir=" + double_quoted(project_->get_sources_directory()) + "\n";
    script += "apt_options=" + double_quoted(setting("apt-get-parameters").value_or("")) + "\n";
    script += "packages=" + double_quoted(trim(package_list)) + "\n";
    script += "upgrades=" + double_quoted(trim(upgrades)) + "\n";
    script += "log_file=" + double_quoted(get_log_file()) + "\n";
    script += "res_file=" + double_quoted(get_result_file()) + "\n";
    script += apt_template_body;
    script += cleanup_lines;
    script += apt_template_tail;
    return script;
}

std::optional<std::string> InstallationManager::build_dpkg_script(const PackageList& packages,
                                                                  std::string* bad_value) const {
    std::string package_list;
    for (const auto& package : packages) {
        const std::string file_name = package ? package->get_apt_filename() : "";
        if (!is_safe_package_text(file_name)) {
            if (bad_value) *bad_value = file_name;
            return std::nullopt;
        }
        package_list += double_quoted(build_path(project_->get_packages_directory(), file_name)) + " ";
    }
    std::string script = "#!/bin/bash\n";
    script += "cache_dir=" + double_quoted(project_->get_packages_directory()) + "\n";
    script += "lock_file=\"$cache_dir/lock\"\n";
    script += "partial_dir=\"$cache_dir/partial\"\n";
    script += "\n";
    std::string command = "dpkg ";
    const std::string options = ShellScript::quote_parameters(setting("dpkg-parameters").value_or(""));
    command += options + " " + trim(package_list);
    // dpkg writes its reasons for a failure to standard error: the log keeps them too.
    script += command + " 2>&1 | tee " + ShellScript::quote(get_log_file()) + "\n";
    script += "echo Result: ${PIPESTATUS[0]} > " + ShellScript::quote(get_result_file()) + "\n";
    script += cleanup_lines;
    return script;
}

InstallationResultType InstallationManager::start_installation(const PackageList& packages,
                                                               const std::vector<std::string>& requested) {
    packages_ = packages;
    if (!project_ || !project_->is_project_original_computer()) return InstallationResultType::PROHIBITED;

    // The carried folder may have been touched since the files arrived: each
    // .deb is checked against its record right before the installer gets it,
    // and nothing runs when one does not match.
    for (const auto& package : packages_) {
        if (!package) continue;
        const std::string path = build_path(project_->get_packages_directory(), package->get_apt_filename());
        if (!file_exists(path)) continue;  // the installer reports it as not downloaded
        if (const auto problem = check_package_file(*package, path)) {
            const std::string message = "Installation stopped before it started: " + *problem;
            log_message(LogLevel::ERROR, "Error: %s\n", message.c_str());
            return fail(InstallationResultType::FAILED, message);
        }
    }

    installer_ = setting("default-installer");
    const bool use_dpkg = installer_ && *installer_ != "apt-get";
    std::string bad_value;
    const auto script =
        use_dpkg ? build_dpkg_script(packages_, &bad_value) : build_apt_script(packages_, &bad_value, requested);
    if (!script) {
        // Nothing is written or run for a package whose text could change the script.
        const std::string message = "Invalid package name, version or file name: " + bad_value;
        log_message(LogLevel::ERROR, "Error: %s\n", message.c_str());
        return fail(InstallationResultType::FAILED, message);
    }
    return run_script(*script);
}

std::optional<std::string> InstallationManager::find_terminal() const {
    const auto terminals = setting("terminals");
    if (!terminals) return std::nullopt;
    auto find = [this](const std::string& name) -> std::optional<std::string> {
        // An empty name would find the bin directory itself.
        if (name.empty()) return std::nullopt;
        return Which::which(name, bin_directory_of(base_manager_));
    };
    if (contains(*terminals, ";")) {
        for (const auto& entry : split(*terminals, ";")) {
            if (auto found = find(trim(entry))) return found;
        }
    }
    return find(trim(*terminals));
}

std::optional<std::string> InstallationManager::get_root_command() const {
    if (setting("enable-shellinabox") == "true") {
        if (Which::which("shellinaboxd", bin_directory_of(base_manager_))) return std::nullopt;
    } else if (find_terminal() && RootCommand::root_tool_usable(base_manager_->get_root_command_file())) {
        return std::nullopt;
    }
    return RootCommand::for_script(get_script_file());
}

InstallationResultType InstallationManager::run_by_user(const std::string& command) {
    log_message(LogLevel::INFO, "[Server] No terminal, pkexec or browser terminal to install with: run as root %s\n",
                command.c_str());
    root_command_needed.emit(command);
    if (!RootCommand::wait_for_file(get_result_file(), longest_seconds_)) {
        return fail(InstallationResultType::FAILED,
                    "The installation script was not run. Run " + command + " as root, then install again.");
    }
    // The script appends to its result after the installer: it is read once the installer is gone.
    wait_for_installer(installer_.value_or("apt-get"));
    return read_result_file();
}

bool InstallationManager::wait_for_installer(const std::string& installer) {
    const std::string cwd = current_directory();
    g_usleep(G_USEC_PER_SEC);
    int waited = 1;
    int absent = 0;
    // Such terminals return at once, and the script may start late (after a
    // password dialog): the installer must stay absent for a while in a row.
    while (absent < absent_seconds_) {
        // An ending program abandons the wait; the script still leaves its result file when it runs on.
        if (ProcessManager::is_ending()) {
            log_message(LogLevel::INFO, "[Server] Stopped waiting for %s: the program is ending.\n", installer.c_str());
            return false;
        }
        if (waited >= longest_seconds_) {
            log_message(LogLevel::INFO, "[Server] Stopped waiting for %s after %d seconds.\n", installer.c_str(),
                        waited);
            return false;
        }
        const auto status = ProcessManager::run_get_status({"pgrep", installer}, cwd);
        if (status && *status == 0) {
            log_message(LogLevel::INFO, "[Server] Waiting for %s to finish.\n", installer.c_str());
            absent = 0;
        } else {
            ++absent;
        }
        g_usleep(G_USEC_PER_SEC);
        ++waited;
    }
    return true;
}

InstallationResultType InstallationManager::read_result_file() {
    const std::string result_file = get_result_file();
    // Files of earlier runs are removed before each run, so a missing result
    // means the script never got as far as its installer.
    if (!file_exists(result_file)) return fail(InstallationResultType::FAILED, failure_message());

    std::string error;
    const auto contents = read_file_contents(result_file, &error);
    if (!contents) return fail(InstallationResultType::FAILED, error);
    bool complete = true;
    long long code = 0;
    for (const auto& line : split(*contents, "\n")) {
        if (contains(line, "Incomplete")) complete = false;
        if (contains(line, "Error")) code = -1;
        if (contains(line, "Result")) {
            const size_t colon = line.find(':');
            code = parse_leading_integer(colon == std::string::npos ? std::string() : trim(line.substr(colon + 1)));
        }
    }
    if (!complete) {
        return fail(InstallationResultType::INCOMPLETE,
                    "More packages are needed to be downloaded. See " + get_log_file() + " file for details.");
    }
    if (code != 0) return fail(InstallationResultType::FAILED, failure_message());
    finished.emit();
    return InstallationResultType::SUCCESS;
}

InstallationResultType InstallationManager::run_script(const std::string& install_script) {
    started.emit();

    std::string error;
    if (!remove_if_present(get_log_file(), &error) || !remove_if_present(get_result_file(), &error))
        return fail(InstallationResultType::FAILED, error);
    if (auto written = ShellScript::write_executable(get_script_file(), install_script); !written)
        return fail(InstallationResultType::FAILED, written.message());

    if (const auto command = get_root_command()) return run_by_user(*command);

    const std::string cwd = current_directory();
    int exit_status = 0;
    if (setting("enable-shellinabox") == "true") {
        const auto shellinaboxd = Which::which("shellinaboxd", bin_directory_of(base_manager_));
        if (!shellinaboxd) {
            log_message(LogLevel::ERROR, "Error: Unable to find shellinaboxd\n");
            return fail(InstallationResultType::FAILED, "Unable to find shellinaboxd");
        }
        ShellInABox terminal(*shellinaboxd, base_manager_->get_temporary_directory(), setting("shellinabox-port"),
                             setting("shellinabox-parameters"));
        // The browser terminal's own status says nothing about the script; the result file does.
        if (const auto ran = terminal.run("sudo bash " + ShellInABox::quote_argument(get_script_file())); !ran)
            return fail(InstallationResultType::FAILED, ran.failure().message);
    } else {
        const auto terminal = find_terminal();
        if (!terminal) {
            log_message(LogLevel::ERROR, "Error: Unable to find terminal\n");
            return fail(InstallationResultType::NO_TERMINAL, "Unable to find terminal");
        }
        // Terminals hand a single argument after -e to a shell (or a shell-like
        // parser), so the path is one double-quoted word with its specials escaped.
        const auto status = ProcessManager::run_get_status(
            {base_manager_->get_root_command_file(), *terminal, "-e", double_quoted(get_script_file())}, cwd);
        exit_status = status ? *status : -1;
        if (!ends_with(*terminal, "xterm")) {
            const std::string installer = installer_.value_or("apt-get");
            if (!wait_for_installer(installer)) {
                return fail(InstallationResultType::FAILED, "Gave up waiting for " + installer + " to finish. See " +
                                                                get_log_file() + " file for details.");
            }
        }
    }
    if (exit_status != 0) return fail(InstallationResultType::FAILED, failure_message());
    return read_result_file();
}

}  // namespace vexo
