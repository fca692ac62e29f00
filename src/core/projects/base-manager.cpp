/*
 * Lays out the data directory and manages the configuration files inside it. The constructor
 * computes the paths; create_update_base then puts missing directories, configuration files and
 * the root command script on disk, and initialize_base opens the three files and fills gaps in the
 * main one from the built-in defaults. That order matters, because the files are opened as they
 * stand. Afterwards lookups, saves and resets of the main settings all go through the one shared
 * object in config_.
 */
#include "core/projects/base-manager.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"

namespace vexo {

BaseManager::BaseManager(std::string base_dir, std::string proj_dir)
    : main_dir_(std::move(base_dir)), proj_dir_(std::move(proj_dir)) {
    // Parents come before children: logs_dir_ and resources_dir_ must be set before the paths
    // built from them. The file names used further down come from default member initializers,
    // which have already run here.
    bin_dir_ = build_path(main_dir_, "bin");
    config_dir_ = build_path(main_dir_, "config");
    logs_dir_ = build_path(main_dir_, "logs");
    logs_error_dir_ = build_path(logs_dir_, "error");
    logs_debug_dir_ = build_path(logs_dir_, "debug");
    logs_info_dir_ = build_path(logs_dir_, "info");
    packages_dir_ = build_path(main_dir_, "packages");
    temp_dir_ = build_path(main_dir_, "temp");
    resources_dir_ = build_path(main_dir_, "resources");
    resources_icons_dir_ = build_path(resources_dir_, "icons");
    resources_themes_dir_ = build_path(resources_dir_, "themes");
    // Lies in the user's home rather than under main_dir_, so choosing another data directory does
    // not move it.
    hidden_dir_ = build_path(g_get_home_dir(), ".vexo-server");
    config_file_ = build_path(config_dir_, config_filename_);
    sections_config_file_ = build_path(config_dir_, sections_config_filename_);
    app_share_config_file_ = build_path(config_dir_, app_share_config_filename_);
    root_command_file_ = build_path(bin_dir_, root_command_filename_);
}

std::vector<std::string> BaseManager::required_directories() const {
    std::vector<std::string> directories = {main_dir_,
                                            bin_dir_,
                                            proj_dir_,
                                            config_dir_,
                                            logs_dir_,
                                            logs_error_dir_,
                                            logs_debug_dir_,
                                            logs_info_dir_,
                                            packages_dir_,
                                            temp_dir_,
                                            resources_dir_,
                                            resources_icons_dir_,
                                            resources_themes_dir_};
    // The directory in the user's home is required on Linux only; elsewhere it is neither created
    // nor checked.
    if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX) {
        directories.push_back(hidden_dir_);
    }
    return directories;
}

Result BaseManager::create_update_base() {
    // All three steps run before any result is looked at, so a failure in one does not stop the
    // others. Directories go first because the configuration files are written to config_dir_ and
    // the script to bin_dir_. If both files and tools fail, the failure of the files is returned.
    Result directories = create_directories();
    Result files = create_configuration_files();
    Result tools = create_tools();
    if (!directories) return directories;
    if (!files) return files;
    return tools;
}

Result BaseManager::create_directories() {
    // A default Result counts as success, so this tests true until the first failure replaces it;
    // later failures are dropped while the loop goes on.
    Result first_failure;
    for (const auto& directory : required_directories()) {
        // Missing parents are created as well, so the order of the list is not critical. The umask
        // may narrow the mode 0775.
        if (file_exists(directory) || g_mkdir_with_parents(directory.c_str(), 0775) == 0) continue;
        // Saved at once, since building the message below may change errno.
        const int mkdir_errno = errno;
        if (first_failure)
            first_failure =
                Result::fail(FailureCode::IO_ERROR, "cannot create " + directory + ": " + g_strerror(mkdir_errno));
    }
    return first_failure;
}

bool BaseManager::check_directories() const {
    for (const auto& directory : required_directories()) {
        if (!file_exists(directory)) return false;
    }
    return true;
}

std::vector<std::string> BaseManager::main_configuration_headers() {
    return {"#VexoGet Main Configuration File",
            "#This is the global configuration file of vexo. Entering incorrect configuration values may break "
            "the whole vexo system.",
            "#Format : <key>:<val>"};
}

std::vector<std::string> BaseManager::app_share_configuration_headers() {
    return {"#VexoGet App Share Configuration File",
            "#Format : <Project Distribution=Host Distribution> : <Project Distribution Version1>=<Host "
            "Distribution Version1>;<v2>=<v2>;..."};
}

std::vector<std::string> BaseManager::sections_configuration_headers() {
    return {"#VexoGet Package Sections", "#Format : <keyword>:<description>"};
}

Result BaseManager::create_configuration_files() {
    Result first_failure;
    // Keeps the first failure only. The creation call is an argument, evaluated before this body
    // runs, so the remaining files are still attempted after a failure.
    auto note = [&first_failure](Result made) {
        if (!made && first_failure) first_failure = std::move(made);
    };
    // A file that exists is left alone, which keeps the user's edits. Its member pointer then
    // stays as it was, null if initialize_base has not run yet.
    if (!file_exists(sections_config_file_)) {
        sections_config_ = std::make_shared<ConfigurationFile>(sections_config_filename_, config_dir_);
        note(sections_config_->create_configuration(sections_configuration_headers(),
                                                    generate_default_configuration_data_sections()));
    }
    if (!file_exists(app_share_config_file_)) {
        app_share_config_ = std::make_shared<ConfigurationFile>(app_share_config_filename_, config_dir_);
        note(app_share_config_->create_configuration(app_share_configuration_headers(),
                                                     generate_default_configuration_data_app_share()));
    }
    if (!file_exists(config_file_)) {
        config_ = std::make_shared<ConfigurationFile>(config_filename_, config_dir_);
        note(config_->create_configuration(main_configuration_headers(), generate_default_configuration_data_vexo()));
    }
    return first_failure;
}

bool BaseManager::check_configuration_files() const {
    return file_exists(sections_config_file_) && file_exists(app_share_config_file_) && file_exists(config_file_);
}

void BaseManager::initialize_base() {
    // New objects replace any made by create_configuration_files; whoever holds an earlier shared
    // pointer keeps the old object and does not follow later changes.
    config_ = std::make_shared<ConfigurationFile>(config_filename_, config_dir_);
    app_share_config_ = std::make_shared<ConfigurationFile>(app_share_config_filename_, config_dir_);
    sections_config_ = std::make_shared<ConfigurationFile>(sections_config_filename_, config_dir_);
    if (config_->open_configuration().ok()) {
        // A copy taken before any set_value, so both steps below judge what the file held and not
        // what was just added.
        const auto present = config_->get_configuration_map();
        bool added = false;
        // A configuration from before the built-in downloader keeps the
        // downloader it ran with (axel when it named none); the built-in one
        // is offered beside the two programs of the former default list.
        const ConfigurationFile::Map former = {{"default-downloader", "axel"}, {"downloaders", "axel,aria2c,built-in"}};
        for (const auto& [key, value] : generate_default_configuration_data_vexo()) {
            // Presence alone decides: a key the user left with an empty value is not overwritten
            // by its default.
            if (present.contains(key)) continue;
            const auto earlier = former.find(key);
            // For a file lacking both default-downloader and server-port, the first becomes "axel"
            // from the former map and the second "8080" from the current defaults.
            config_->set_value(key, earlier != former.end() ? earlier->second : value);
            added = true;
        }
        // Only the exact former default is extended; a list the user changed, such as "aria2c",
        // stays. When the key was missing, the loop has already set the three-entry list and this
        // step is skipped.
        if (const auto listed = present.find("downloaders");
            listed != present.end() && listed->second == "axel,aria2c") {
            config_->set_value("downloaders", "axel,aria2c,built-in");
            added = true;
        }
        // The added defaults are in force either way; a file that cannot be
        // written now is written by the next save of the settings.
        if (added) (void)config_->save_configuration();
    }
    // A missing file was made by create_configuration_files; one that cannot
    // be read leaves its entries empty, which every reader already allows for.
    (void)app_share_config_->open_configuration();
    (void)sections_config_->open_configuration();
}

Result BaseManager::reset_configuration_files() {
    // config_ is null until create_configuration_files makes the main file or initialize_base
    // runs.
    if (!config_) return Result::fail(FailureCode::NOT_READY, "The configuration is not open");
    // Stored whole or not at all: a reset that cannot be written leaves the entries in force as they were.
    return config_->save_changes(generate_default_configuration_data_vexo());
}

std::optional<ConfigurationRefusal> BaseManager::save_main_configuration(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    // Stricter than the reset: the object must exist and also be open, because the changes are
    // checked against its current entries.
    if (!config_ || !config_->get_is_open())
        return ConfigurationRefusal{"configuration", "The configuration is not open"};
    // The check comes before the save, so one refused entry returns here with nothing stored, even
    // if the other changes are acceptable.
    if (auto refused = configuration_change_problem(config_->get_configuration_map(), changes)) return refused;
    ConfigurationFile::Map changed(changes.begin(), changes.end());
    if (auto saved = config_->save_changes(changed); !saved)
        return ConfigurationRefusal{"configuration", saved.message()};
    return std::nullopt;
}

Result BaseManager::create_tools() {
    // An existing script is kept, so a changed text below reaches only data directories where the
    // file is missing.
    if (file_exists(root_command_file_)) return {};
    // pkexec clears the environment; the display variables are handed on so the
    // command can still reach the user's desktop. "$@" keeps every argument one word.
    const std::string script =
        "#!/bin/bash\n"
        "pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" \"$@\"";
    return ShellScript::write_executable(root_command_file_, script);
}

std::string BaseManager::get_config_value(const std::string& key, const std::string& fallback) const {
    if (!config_) return fallback;
    return config_->get_value(key).value_or(fallback);
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_vexo() {
    // Numbers and switches are stored as text. Downloaders and installers are separated by commas,
    // terminals by semicolons. A key added here also reaches existing files, because
    // initialize_base fills in whatever they lack.
    return {
        {"downloaders", "built-in,axel,aria2c"},
        {"default-downloader", "built-in"},
        {"built-in-downloader-parameters", ""},
        {"axel-downloader-parameters", "-n 5"},
        {"aria2c-downloader-parameters", ""},
        {"parallel-downloads", "8"},
        {"download-stall-timeout", "60"},
        {"installers", "apt-get,dpkg"},
        {"default-installer", "apt-get"},
        {"apt-get-parameters", "--assume-yes --no-download"},
        {"dpkg-parameters",
         "--no-force-conflicts --no-force-depends --no-force-breaks --no-force-architecture --skip-same-version -i"},
        {"enable-reverse-dependency", "true"},
        {"terminals",
         "xterm;x-terminal-emulator;mate-terminal;gnome-terminal;xfce4-terminal;lxterminal;pantheon-"
         "terminal;konsole"},
        {"server-port", "8080"},
        {"enable-shellinabox", "false"},
        {"shellinabox-port", "4200"},
        {"shellinabox-parameters", ""},
    };
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_app_share() {
    // Each key names a project distribution and a host distribution, each value their matching
    // versions: under "LinuxMint=Ubuntu", "13=12.04" pairs a LinuxMint 13 project with an Ubuntu
    // 12.04 host.
    return {
        {"LinuxMint=Ubuntu", "13=12.04;14=12.10;15=13.04;16=13.10;17=14.04"},
        {"Elementary OS=LinuxMint", "0.2.1=13"},
        {"Elementary OS=Ubuntu", "0.2.1=12.04"},
    };
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_sections() {
    // Like the app-share defaults, these are written only when the file is created;
    // initialize_base adds no missing entries to either, so a section added here does not appear
    // in an existing file.
    return {
        {"admin", "System Administration"},
        {"devel", "Development"},
        {"doc", "Office"},
        {"games", "Games and Amusement"},
        {"graphics", "Graphics"},
        {"lib", "Libraries"},
        {"sound", "Multimedia"},
        {"educ", "Education"},
        {"desktop", "Desktop"},
        {"utils", "Utilities"},
        {"web", "World Wide Web"},
    };
}

}  // namespace vexo
