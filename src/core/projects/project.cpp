#include "core/projects/project.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "core/installation/root-command.hpp"
#include "core/installation/shellinabox.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/apt-information.hpp"
#include "core/trust/keyring-manager.hpp"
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

std::string local_date_time() {
    GDateTimePtr now(g_date_time_new_now_local());
    if (!now) return std::string();
    GCharPtr text(g_date_time_format(now.get(), "%x %X"));
    return text ? std::string(text.get()) : std::string();
}

std::string marker_part(const std::optional<std::string>& value) {
    std::string part = value.value_or("");
    for (char& c : part) {
        if (c == ':' || c == '/' || c == ' ') c = '-';
    }
    return part;
}

// Names of the regular files of a directory, in listing order; absent (with the
// error's message) when the directory cannot be listed.
std::optional<std::vector<std::string>> regular_files(const std::string& directory, std::string* error_message) {
    auto names = list_directory(directory, error_message);
    if (!names) return std::nullopt;
    std::erase_if(*names,
                  [&directory](const std::string& name) { return !is_regular_file(build_path(directory, name)); });
    return names;
}

std::string copy_line(const std::string& source, const std::string& destination) {
    return "cp -uvf " + ShellScript::quote(source) + " " + ShellScript::quote(destination) + "\n";
}

// A path no program can take for an option.
std::string as_operand(const std::string& path) {
    return starts_with(path, "-") ? "./" + path : path;
}

// Unpacks one compressed package list with `program` (gzip, xz or lz4, all
// of which read "-d -c") into `destination`. The output goes to a hidden
// temporary file beside the destination and is renamed over it only when the
// program succeeded, so a reader never finds half a list and a broken archive
// leaves the previous list in place. The paths reach the program as
// arguments of its own, never as shell text.
Result unpack_list(const std::string& program, const std::string& source, const std::string& destination,
                   const std::shared_ptr<BaseManager>& base_mgr) {
    const auto tool = Which::which(program, bin_directory_of(base_mgr));
    const auto shell = Which::which("sh", bin_directory_of(base_mgr));
    if (!tool || !shell) {
        return Result::fail(FailureCode::NOT_FOUND,
                            std::string(tool ? "sh" : program.c_str()) + " not found, " + source + " not unpacked");
    }
    GCharPtr directory(g_path_get_dirname(destination.c_str()));
    std::string temporary = build_path(directory.get(), ".unpack-XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) {
        const int mkstemp_errno = errno;
        return Result::fail(FailureCode::IO_ERROR, std::string("Could not create a file in ") + directory.get() + ": " +
                                                       g_strerror(mkstemp_errno));
    }
    close(fd);
    const auto status = ProcessManager::run_get_status(
        {*shell, "-c", "exec \"$0\" -d -c -- \"$1\" > \"$2\"", *tool, as_operand(source), as_operand(temporary)},
        current_directory());
    if (!status || *status != 0) {
        g_unlink(temporary.c_str());
        return Result::fail(FailureCode::TOOL_FAILED,
                            program + " could not unpack " + source + " (" +
                                (status ? ProcessManager::describe_wait_status(*status) : "not started") + ")");
    }
    g_chmod(temporary.c_str(), 0644);
    if (g_rename(temporary.c_str(), destination.c_str()) != 0) {
        const int rename_errno = errno;
        g_unlink(temporary.c_str());
        return Result::fail(FailureCode::IO_ERROR, "Could not write " + destination + ": " + g_strerror(rename_errno));
    }
    return {};
}

// The update script's verdict: the commands it wrote down as failed (joined
// with "; "), else its wait status; -1 is a terminal that never started.
Result script_result(int wait_status, const std::string& failures_path) {
    const std::string failed = trim(read_file_contents(failures_path).value_or(""));
    if (!failed.empty()) return Result::fail(FailureCode::TOOL_FAILED, replace_all(failed, "\n", "; "));
    if (wait_status == 0) return {};
    if (wait_status < 0) return Result::fail(FailureCode::NOT_FOUND, "The browser terminal did not start");
    if (WIFEXITED(wait_status)) {
        return Result::fail(FailureCode::TOOL_FAILED,
                            format("The update script failed (exit status %d)", WEXITSTATUS(wait_status)));
    }
    if (WIFSIGNALED(wait_status)) {
        return Result::fail(FailureCode::TOOL_FAILED,
                            format("The update script was ended by signal %d", WTERMSIG(wait_status)));
    }
    return Result::fail(FailureCode::TOOL_FAILED, format("The update script failed (status %d)", wait_status));
}

}  // namespace

std::shared_ptr<LinuxInformation> HostIdentity::get() {
    std::lock_guard lock(mutex_);
    if (!read_) read_ = std::make_shared<LinuxInformation>();
    return read_;
}

void HostIdentity::refresh() {
    std::lock_guard lock(mutex_);
    read_.reset();
}

Project::Project(std::string project_name, std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
                 std::shared_ptr<HostIdentity> host)
    : proj_main_dir_(std::move(project_main_directory)),
      proj_name_(std::move(project_name)),
      host_(host ? std::move(host) : std::make_shared<HostIdentity>()),
      base_mgr_(std::move(base_mgr)) {
    proj_dir_ = build_path(proj_main_dir_, *proj_name_);
    info_file_ = build_path(proj_dir_, info_filename_);
    data_dir_ = build_path(proj_dir_, data_dir_);
    sources_dir_ = build_path(data_dir_, sources_dir_);
    sources_list_file_ = build_path(sources_dir_, sources_list_file_);
    preferences_file_ = build_path(sources_dir_, preferences_file_);
    list_dir_ = build_path(data_dir_, list_dir_);
    status_file_ = build_path(list_dir_, status_file_);
    list_temp_dir_ = build_path(list_dir_, list_temp_dir_);
    keyrings_dir_ = build_path(data_dir_, keyrings_dir_);
    packages_dir_ = build_path(data_dir_, packages_dir_);
    repacked_packages_dir_ = build_path(data_dir_, repacked_packages_dir_);
    screenshots_dir_ = build_path(data_dir_, screenshots_dir_);
    temp_dir_ = build_path(data_dir_, temp_dir_);
    conf_file_ = std::make_shared<ConfigurationFile>(info_filename_, proj_dir_);
}

void Project::report(const std::string& message, int current, int maximum) {
    process_progress_changed.emit(message, current, maximum);
}

std::string Project::marker_name(const std::optional<std::string>& project_name,
                                 const std::optional<std::string>& computer_name,
                                 const std::optional<std::string>& operating_system,
                                 const std::optional<std::string>& date_created) {
    return marker_part(project_name) + "_" + marker_part(computer_name) + "_" + marker_part(operating_system) + "_" +
           marker_part(date_created);
}

void Project::compute_marker_path(const std::optional<std::string>& project_name,
                                  const std::optional<std::string>& computer_name,
                                  const std::optional<std::string>& operating_system,
                                  const std::optional<std::string>& date_created) {
    sys_info_file_ = build_path(base_mgr_->get_hidden_directory(),
                                marker_name(project_name, computer_name, operating_system, date_created));
}

Result Project::create_directories() {
    for (const std::string* directory :
         {&proj_dir_, &data_dir_, &sources_dir_, &list_dir_, &list_temp_dir_, &keyrings_dir_, &packages_dir_,
          &repacked_packages_dir_, &screenshots_dir_, &temp_dir_}) {
        if (file_exists(*directory)) continue;
        if (g_mkdir_with_parents(directory->c_str(), 0777) != 0) {
            const int mkdir_errno = errno;
            return Result::fail(FailureCode::IO_ERROR, "cannot create " + *directory + ": " + g_strerror(mkdir_errno));
        }
    }
    return {};
}

std::optional<std::string> Project::damage_of(const std::string& directory, const std::string& information_filename) {
    if (!is_directory(directory) || file_exists(build_path(directory, information_filename))) return std::nullopt;
    const auto names = list_directory(directory);
    if (!names) return std::nullopt;
    // Only what a creation makes before its information file: the data tree
    // and the information file's own temporary sibling. A folder of the
    // user's that happens to lie here is not taken for a project.
    bool has_data = false;
    for (const auto& name : *names) {
        if (name == "data") {
            has_data = true;
        } else if (!starts_with(name, information_filename + ".")) {
            return std::nullopt;
        }
    }
    if (!has_data) return std::nullopt;
    return std::string("The project has no information file: its creation did not finish");
}

Result Project::create_project() {
    // An empty leftover directory and the remains of a creation that did not
    // finish go; anything else in the way is kept and the name is taken.
    if (file_exists(proj_dir_)) {
        if (damage_of(proj_dir_, info_filename_)) {
            if (auto removed = remove_tree(proj_dir_); !removed) return removed;
        } else if (g_rmdir(proj_dir_.c_str()) != 0) {
            return Result::fail(FailureCode::INVALID_INPUT, "Project exists");
        }
    }
    // From here on a failure removes what this creation made, so the name stays free.
    auto undo = [this](const std::string& message) {
        (void)remove_tree(proj_dir_);
        if (!sys_info_file_.empty()) g_unlink(sys_info_file_.c_str());
        return Result::fail(FailureCode::IO_ERROR, message);
    };
    if (auto made = create_directories(); !made)
        return undo("Could not create the directories of " + proj_dir_ + ": " + made.message());

    const auto host = host_->get();
    {
        std::lock_guard lock(host_mutex_);
        linux_info_ = host;
    }
    ConfigurationFile::Map info;
    info["Project Version"] = "2";
    info["Project Name"] = proj_name_.value_or("");
    info["Computer Name"] = host->get_computer_name().value_or("");
    info["Operating System"] = host->get_operating_system().value_or("");
    info["Distribution"] = host->get_distribution().value_or("");
    info["Release"] = host->get_release().value_or("");
    info["Code Name"] = host->get_codename().value_or("");
    info["Architecture"] = host->get_architecture().value_or("");
    info["Date Created"] = local_date_time();
    if (host->get_upstream_distribution()) info["Upstream Distribution"] = *host->get_upstream_distribution();
    if (host->get_upstream_release()) info["Upstream Release"] = *host->get_upstream_release();
    if (host->get_upstream_codename()) info["Upstream Code Name"] = *host->get_upstream_codename();

    compute_marker_path(info["Project Name"], info["Computer Name"], info["Operating System"], info["Date Created"]);

    if (auto copied = copy_host_files(); !copied)
        return undo("Could not copy this computer's package state: " + copied.message());
    // The information file comes last but for the marker: a project without
    // it is one whose creation did not finish.
    if (auto written = conf_file_->create_configuration({information_header}, info); !written)
        return undo("Could not write the information file " + info_file_ + ": " + written.message());
    if (auto marked = write_file_atomically(sys_info_file_, sys_info_file_); !marked) return undo(marked.message());
    return {};
}

Result Project::open_project() {
    if (auto opened = conf_file_->open_configuration(); !opened) return opened;
    proj_name_ = conf_file_->get_value("Project Name");
    proj_ver_ = conf_file_->get_value("Project Version");
    comp_name_ = conf_file_->get_value("Computer Name");
    operating_system_ = conf_file_->get_value("Operating System");
    distribution_ = conf_file_->get_value("Distribution");
    codename_ = conf_file_->get_value("Code Name");
    release_ = conf_file_->get_value("Release");
    upstream_distribution_ = conf_file_->get_value("Upstream Distribution");
    upstream_codename_ = conf_file_->get_value("Upstream Code Name");
    upstream_release_ = conf_file_->get_value("Upstream Release");
    architecture_ = conf_file_->get_value("Architecture");
    date_created_ = conf_file_->get_value("Date Created");
    compute_marker_path(proj_name_, comp_name_, operating_system_, date_created_);
    std::lock_guard lock(host_mutex_);
    is_project_original_computer_.reset();
    return {};
}

std::shared_ptr<Project> Project::reopened() const {
    GCharPtr directory_name(g_path_get_basename(proj_dir_.c_str()));
    auto project = std::make_shared<Project>(directory_name.get(), proj_main_dir_, base_mgr_, host_);
    return project->open_project() ? project : nullptr;
}

bool Project::is_project_original_computer() {
    const auto host = host_->get();
    bool original = !sys_info_file_.empty() && file_exists(sys_info_file_);
    if (original) {
        const std::pair<const char*, std::optional<std::string>> identity[] = {
            {"Computer Name", host->get_computer_name()}, {"Operating System", host->get_operating_system()},
            {"Distribution", host->get_distribution()},   {"Release", host->get_release()},
            {"Code Name", host->get_codename()},          {"Architecture", host->get_architecture()},
        };
        // Creation writes an absent host value as the empty text, so the two count as equal here.
        for (const auto& [key, host_value] : identity) {
            if (conf_file_->get_value(key).value_or("") != host_value.value_or("")) original = false;
        }
    }
    std::lock_guard lock(host_mutex_);
    linux_info_ = host;
    is_project_original_computer_ = original;
    return original;
}

bool Project::get_is_original_computer() {
    {
        std::lock_guard lock(host_mutex_);
        if (is_project_original_computer_) return *is_project_original_computer_;
    }
    return is_project_original_computer();
}

std::shared_ptr<LinuxInformation> Project::get_linux_information() const {
    std::lock_guard lock(host_mutex_);
    return linux_info_;
}

Result Project::update_project() {
    // An update may follow a change of the host (an upgrade to a new release).
    host_->refresh();
    {
        std::lock_guard lock(host_mutex_);
        is_project_original_computer_.reset();
    }
    return copy_host_files();
}

Result Project::copy_host_files() {
    // The first failure is kept for the answer; the later steps still run, so
    // that one unreadable file does not leave the rest of the snapshot old.
    Result first_failure;
    auto note = [&first_failure](Result done) {
        if (!done && first_failure) first_failure = std::move(done);
    };
    // A missing source (a host without preferences, say) is skipped.
    auto copy_file = [&note](const std::string& source, const std::string& destination) {
        if (file_exists(source)) note(FileManager::copy(source, destination));
    };
    auto copy_matching = [&note](const std::string& directory, const std::string& destination, const char* pattern) {
        if (is_directory(directory))
            note(FileManager::copy_directory_files(directory, destination, std::string(pattern)));
    };

    report("Updating Sources...", 0, 4);
    copy_file(AptInformation::get_sources_file(), sources_list_file_);
    copy_matching(AptInformation::get_sources_directory(), sources_dir_, "*.list");
    copy_matching(AptInformation::get_sources_directory(), sources_dir_, "*.sources");
    note(copy_keyrings());

    report("Updating Apt Preferences...", 1, 4);
    copy_file(AptInformation::get_preferences_file(), preferences_file_);
    copy_matching(AptInformation::get_preferences_directory(), sources_dir_, "*.pref");

    report("Updating Repository Lists...", 2, 4);
    copy_matching(AptInformation::get_lists_directory(), list_dir_, "*Packages");
    copy_matching(AptInformation::get_lists_directory(), list_dir_, "*_i18n_Translation-en");
    note(unpack_compressed_lists());

    report("Updating Project Status...", 3, 4);
    copy_file(AptInformation::get_status_file(), status_file_);

    report(first_failure ? "Update Finished..." : "Update Failed...", 4, 4);
    return first_failure;
}

Result Project::copy_keyrings() {
    if (!file_exists(keyrings_dir_)) g_mkdir_with_parents(keyrings_dir_.c_str(), 0777);
    // A project being created has no architecture of its own yet.
    auto architecture = architecture_;
    if (!architecture) architecture = host_->get()->get_architecture();
    SourceManager sources(sources_dir_, architecture.value_or(""));
    const Result read = sources.scan_repository_lists();
    KeyringManager keyrings(keyrings_dir_);
    std::vector<std::string> host_problems;
    auto copied = keyrings.copy_from_host(sources.get_sources(), &host_problems);
    // A key the host itself lacks is not a failed copy: the lists of its
    // source are refused, with that reason, when they are checked.
    for (const auto& problem : host_problems)
        log_message(LogLevel::WARNING, "Warning : A key the sources name is unusable: %s\n", problem.c_str());
    if (!copied) return Result::fail(copied.failure().code, "Some keyrings were not copied: " + copied.message());
    // The keyrings of the sources that could not be read are not known, so not copied.
    if (!read) return Result::fail(read.failure().code, "Some keyrings were not copied: " + read.message());
    return copied;
}

Result Project::unpack_compressed_lists() {
    const std::string lists = AptInformation::get_lists_directory();
    if (!is_directory(lists)) return {};
    std::string error;
    auto names = regular_files(lists, &error);
    if (!names) return Result::fail(FailureCode::IO_ERROR, error);
    // In a fixed order, so that one list stored twice gives the same result on
    // every computer: a plain list copied above stays as it is, and of
    // several compressed forms the first in this order is taken.
    std::sort(names->begin(), names->end());
    const std::set<std::string> present(names->begin(), names->end());
    std::set<std::string> unpacked;
    std::vector<std::pair<std::string, Result>> failed;
    for (const auto& [suffix, program] : compressed_list_formats) {
        for (const auto& name : *names) {
            if (!ends_with(name, suffix)) continue;
            const std::string plain = name.substr(0, name.rfind('.'));
            if (present.count(plain) || unpacked.count(plain)) continue;
            auto done = unpack_list(program, build_path(lists, name), build_path(list_dir_, plain), base_mgr_);
            if (done) {
                unpacked.insert(plain);
            } else {
                failed.emplace_back(plain, std::move(done));
            }
        }
    }
    // A list that another of its forms gave is not lost.
    for (auto& [plain, failure] : failed) {
        if (!unpacked.count(plain)) return std::move(failure);
    }
    return {};
}

Result Project::update_project_status_file() {
    if (!get_is_original_computer())
        return Result::fail(FailureCode::NOT_READY, "This computer is not the project's original computer");
    report("Updating Project...", 0, 1);
    auto copied = FileManager::copy(AptInformation::get_status_file(), status_file_);
    report("Update Finished", 1, 1);
    return copied;
}

std::optional<std::string> Project::build_update_system_script(std::string* error_message) const {
    const auto sources = regular_files(sources_dir_, error_message);
    if (!sources) return std::nullopt;
    const auto lists = regular_files(list_dir_, error_message);
    if (!lists) return std::nullopt;

    std::string script = "#!/bin/bash\n\n#Sources\n";
    script += copy_line(sources_list_file_, AptInformation::get_sources_file());
    for (const auto& name : *sources) {
        if (ends_with(name, ".list") && name != "sources.list") {
            script += copy_line(build_path(sources_dir_, name), AptInformation::get_sources_directory());
        }
    }
    // Only a project with deb822 files has this section: the script of a host
    // with one-line lists alone stays as it always was.
    std::string deb822_lines;
    for (const auto& name : *sources) {
        if (ends_with(name, ".sources")) {
            deb822_lines += copy_line(build_path(sources_dir_, name), AptInformation::get_sources_directory());
        }
    }
    if (!deb822_lines.empty()) script += "\n#Deb822 Sources\n" + deb822_lines;
    script += "\n#Preferences\n";
    // A host without preferences gave the project none: there is nothing to copy back.
    if (is_regular_file(preferences_file_))
        script += copy_line(preferences_file_, AptInformation::get_preferences_file());
    for (const auto& name : *sources) {
        if (ends_with(name, ".pref")) {
            script += copy_line(build_path(sources_dir_, name), AptInformation::get_preferences_directory());
        }
    }
    script += "\n#Lists\n";
    for (const auto& name : *lists) {
        if (ends_with(name, "Packages") || ends_with(name, "_i18n_Translation-en")) {
            script += copy_line(build_path(list_dir_, name), AptInformation::get_lists_directory());
        }
    }
    // The verified Release files go with the lists, so that APT trusts them.
    // A suite stored as Release and Release.gpg drops the host's older
    // InRelease, which APT would read first and which names other lists.
    const std::set<std::string> stored(lists->begin(), lists->end());
    std::string release_lines;
    for (const auto& name : *lists) {
        if (ends_with(name, "_InRelease") || ends_with(name, "_Release") || ends_with(name, "_Release.gpg")) {
            release_lines += copy_line(build_path(list_dir_, name), AptInformation::get_lists_directory());
        }
        if (ends_with(name, "_Release")) {
            const std::string in_release = name.substr(0, name.size() - std::strlen("Release")) + "InRelease";
            if (!stored.count(in_release)) {
                release_lines +=
                    "rm -f " + ShellScript::quote(build_path(AptInformation::get_lists_directory(), in_release)) + "\n";
            }
        }
    }
    if (!release_lines.empty()) script += "\n#Release Files\n" + release_lines;
    return script;
}

std::optional<std::string> Project::get_update_system_root_command() const {
    const auto config = base_mgr_->get_main_configuration_file();
    if (config && config->get_value("enable-shellinabox") == "true") {
        if (Which::which("shellinaboxd", bin_directory_of(base_mgr_))) return std::nullopt;
    } else if (RootCommand::root_tool_usable(base_mgr_->get_root_command_file())) {
        return std::nullopt;
    }
    return RootCommand::for_script(build_path(temp_dir_, std::string(update_system_script_name)));
}

Result Project::update_system_by_user(const std::string& command, const std::string& result_path,
                                      const std::string& failures_path) {
    log_message(LogLevel::INFO, "[Server] No pkexec or browser terminal to update the system with: run as root %s\n",
                command.c_str());
    report("Run as root: " + command, 0, 1);
    root_command_needed.emit(command);
    constexpr int longest_seconds = 6 * 60 * 60;
    if (!RootCommand::wait_for_file(result_path, longest_seconds)) {
        report("Update Failed. The script was not run as root...", 1, 1);
        return Result::fail(FailureCode::NOT_READY, "The script was not run as root: " + command);
    }
    // The file is made a moment before its one line is written.
    std::optional<std::string> contents;
    for (int tries = 0; tries < 50; ++tries) {
        contents = read_file_contents(result_path);
        if (contents && contains(*contents, "\n")) break;
        g_usleep(G_USEC_PER_SEC / 10);
    }
    const size_t colon = contents ? contents->find(':') : std::string::npos;
    const std::string status_text = colon != std::string::npos ? trim(contents->substr(colon + 1)) : "";
    const int exit_status = status_text.empty() ? 1 : static_cast<int>(parse_leading_integer(status_text));
    auto result = script_result(exit_status == 0 ? 0 : W_EXITCODE(exit_status, 0), failures_path);
    report(result ? "Update Finished..." : "Update Failed...", 1, 1);
    return result;
}

Result Project::update_system() {
    if (!get_is_original_computer()) {
        return Result::fail(FailureCode::NOT_READY, "This is not the project's original computer");
    }

    std::string error;
    const auto script = build_update_system_script(&error);
    if (!script) return Result::fail(FailureCode::IO_ERROR, error);
    const std::string script_path = build_path(temp_dir_, std::string(update_system_script_name));
    const std::string log_path = build_path(temp_dir_, std::string(update_system_log_name));
    const std::string failures_path = build_path(temp_dir_, std::string(update_system_failures_name));
    g_unlink(failures_path.c_str());
    // The script keeps its own output, so the browser can show why a copy
    // failed, and writes down each command that failed: it succeeds only when
    // every copy did, never by its last line alone.
    std::string logged = *script;
    const std::string result_path = build_path(temp_dir_, std::string(update_system_result_name));
    // The exit status is kept too, for the case where the user runs the script.
    logged.insert(logged.find('\n') + 1,
                  "exec > >(tee " + ShellScript::quote(log_path) +
                      ") 2>&1\nfailed=0\nfailures=" + ShellScript::quote(failures_path) +
                      "\ntrap 'failed=1; printf \"%s\\n\" \"$BASH_COMMAND\" >> \"$failures\"' ERR\nvexo_result_file=" +
                      ShellScript::quote(result_path) + "\ntrap 'echo \"Result: $?\" > \"$vexo_result_file\"' EXIT\n");
    logged += "\nexit $failed\n";
    if (g_remove(result_path.c_str()) != 0 && errno != ENOENT) {
        const int remove_errno = errno;
        return Result::fail(FailureCode::IO_ERROR, result_path + ": " + std::strerror(remove_errno));
    }
    if (auto written = ShellScript::write_executable(script_path, logged); !written) return written;

    report("Updating System...", 0, 1);
    if (const auto command = get_update_system_root_command())
        return update_system_by_user(*command, result_path, failures_path);
    const std::string cwd = current_directory();

    const auto config = base_mgr_->get_main_configuration_file();
    auto setting = [&config](const char* key) -> std::optional<std::string> {
        return config ? config->get_value(key) : std::nullopt;
    };

    if (setting("enable-shellinabox") == "true") {
        const auto shellinaboxd = Which::which("shellinaboxd", bin_directory_of(base_mgr_));
        if (!shellinaboxd) {
            report("Update Failed. shellinaboxd not found...", 1, 1);
            return Result::fail(FailureCode::NOT_FOUND, "shellinaboxd not found");
        }
        ShellInABox terminal(*shellinaboxd, base_mgr_->get_temporary_directory(), setting("shellinabox-port"),
                             setting("shellinabox-parameters"));
        const auto ran = terminal.run("sudo bash " + ShellInABox::quote_argument(script_path));
        if (!ran) return ran.result();
        return script_result(*ran, failures_path);
    }

    const auto status = ProcessManager::run_get_status({base_mgr_->get_root_command_file(), script_path}, cwd);
    report("Update Finished...", 1, 1);
    if (!status) return Result::fail(FailureCode::NOT_FOUND, "The root command tool could not be started");
    return script_result(*status, failures_path);
}

}  // namespace vexo
