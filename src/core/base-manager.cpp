/*
 * Lays out the data directory, fills it with directories, configuration files and the root command
 * script, and answers lookups in the main configuration. The constructor only computes paths;
 * create_update_base puts on disk what is missing, and initialize_base then opens the three
 * configuration files and adds main keys the file lacks. Creation and checking share the list from
 * required_directories, so both look at the same set. Lookups give their fallback as long as
 * _config is unset.
 */
#include "core/base-manager.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>

#include "core/util/glib-holders.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/util/process-manager.hpp"
#include "core/system-information.hpp"

namespace vexo {

BaseManager::BaseManager(std::string base_dir, std::string proj_dir)
    : _main_dir(std::move(base_dir)), _proj_dir(std::move(proj_dir)) {
    // Each path is built from members set above it, so the order matters: the three log
    // directories need _logs_dir, and the file paths at the end need _config_dir and _bin_dir.
    // _hidden_dir lies in the user's home whatever base directory is given.
    _bin_dir = build_path(_main_dir, "bin");
    _config_dir = build_path(_main_dir, "config");
    _logs_dir = build_path(_main_dir, "logs");
    _logs_error_dir = build_path(_logs_dir, "error");
    _logs_debug_dir = build_path(_logs_dir, "debug");
    _logs_info_dir = build_path(_logs_dir, "info");
    _packages_dir = build_path(_main_dir, "packages");
    _temp_dir = build_path(_main_dir, "temp");
    _resources_dir = build_path(_main_dir, "resources");
    _resources_icons_dir = build_path(_resources_dir, "icons");
    _resources_themes_dir = build_path(_resources_dir, "themes");
    _hidden_dir = build_path(g_get_home_dir(), ".vexo-server");
    _config_file = build_path(_config_dir, _config_filename);
    _sections_config_file = build_path(_config_dir, _sections_config_filename);
    _app_share_config_file = build_path(_config_dir, _app_share_config_filename);
    _root_command_file = build_path(_bin_dir, _root_command_filename);
}

std::vector<std::string> BaseManager::required_directories() const {
    std::vector<std::string> directories = {
        _main_dir,       _bin_dir,       _proj_dir,     _config_dir,    _logs_dir,
        _logs_error_dir, _logs_debug_dir, _logs_info_dir, _packages_dir, _temp_dir,
        _resources_dir,  _resources_icons_dir, _resources_themes_dir};
    // The hidden directory is required on Linux only; elsewhere neither create_directories nor
    // check_directories looks at it.
    if (SystemInformation::get_operating_system_type() == OperatingSystemType::LINUX) {
        directories.push_back(_hidden_dir);
    }
    return directories;
}

void BaseManager::create_update_base() {
    // Directories come first because the configuration files go into config and the script into
    // bin. Each step leaves alone what already exists, so repeating the call keeps the user's
    // settings.
    create_directories();
    create_configuration_files();
    create_tools();
}

void BaseManager::create_directories() {
    for (const auto& directory : required_directories()) {
        // The umask still applies to 0775: with 022 a new directory gets 0755. Missing parents are
        // created along the way.
        if (!file_exists(directory)) g_mkdir_with_parents(directory.c_str(), 0775);
    }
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

bool BaseManager::create_configuration_files() {
    // Each file is written only when it is absent, so edited files survive. The matching member is
    // set only in that case too; initialize_base is what sets all three.
    if (!file_exists(_sections_config_file)) {
        _sections_config = std::make_shared<ConfigurationFile>(_sections_config_filename, _config_dir);
        _sections_config->create_configuration(sections_configuration_headers(),
                                               generate_default_configuration_data_sections());
    }
    if (!file_exists(_app_share_config_file)) {
        _app_share_config = std::make_shared<ConfigurationFile>(_app_share_config_filename, _config_dir);
        _app_share_config->create_configuration(app_share_configuration_headers(),
                                                generate_default_configuration_data_app_share());
    }
    if (!file_exists(_config_file)) {
        _config = std::make_shared<ConfigurationFile>(_config_filename, _config_dir);
        _config->create_configuration(main_configuration_headers(), generate_default_configuration_data_vexo());
    }
    return true;
}

bool BaseManager::check_configuration_files() const {
    return file_exists(_sections_config_file) && file_exists(_app_share_config_file) && file_exists(_config_file);
}

void BaseManager::initialize_base() {
    // Fresh objects replace those that create_configuration_files may have left, so the values
    // come from the files on disk.
    _config = std::make_shared<ConfigurationFile>(_config_filename, _config_dir);
    _app_share_config = std::make_shared<ConfigurationFile>(_app_share_config_filename, _config_dir);
    _sections_config = std::make_shared<ConfigurationFile>(_sections_config_filename, _config_dir);
    if (_config->open_configuration()) {
        // This is a copy taken before anything is added. Only absent keys get their default: a
        // file without server-port gains 8080, while one that says 9000 keeps it.
        const auto present = _config->get_configuration_map();
        bool added = false;
        for (const auto& [key, value] : generate_default_configuration_data_vexo()) {
            if (present.contains(key)) continue;
            _config->set_value(key, value);
            added = true;
        }
        // The file is rewritten only if a key was added, so a complete one is not touched at
        // startup.
        if (added) _config->save_configuration();
    }
    // These two files get no missing defaults, so an entry the user removed stays removed.
    _app_share_config->open_configuration();
    _sections_config->open_configuration();
}

bool BaseManager::reset_configuration_files() {
    // Needs _config to be set already. Only keys with a default are overwritten; others in the
    // main file stay, and the other two files are not reset.
    if (!_config) return false;
    for (const auto& [key, value] : generate_default_configuration_data_vexo()) _config->set_value(key, value);
    return _config->save_configuration();
}

bool BaseManager::create_tools() {
    // An existing script is kept as it is, so a change to the text below reaches only directories
    // that have no script yet.
    if (file_exists(_root_command_file)) return true;
    // pkexec clears the environment; the display variables are handed on so the
    // command can still reach the user's desktop. "$@" keeps every argument one word.
    const std::string script =
        "#!/bin/bash\n"
        "pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" \"$@\"";
    if (!write_file_atomically(_root_command_file, script)) return false;
    // GLib hands over a newly allocated string, which the holder frees.
    GCharPtr cwd(g_get_current_dir());
    // The execute bit lets the script be started directly by its path.
    ProcessManager::run_get_status({"chmod", "+x", _root_command_file}, cwd.get());
    return true;
}

std::string BaseManager::get_config_value(const std::string& key, const std::string& fallback) const {
    // The fallback serves both when no configuration is loaded and when the key is absent.
    if (!_config) return fallback;
    return _config->get_value(key).value_or(fallback);
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_vexo() {
    // A key added here reaches existing files through initialize_base, but a changed value does
    // not, as the key is already present; only reset_configuration_files applies it. Note the
    // separators: downloaders and installers are split by commas, terminals by semicolons. Each
    // default-... value names an entry of its list, and the parameter keys begin with the tool's
    // name.
    return {
        {"downloaders", "axel,aria2c"},
        {"default-downloader", "axel"},
        {"axel-downloader-parameters", "-n 5"},
        {"aria2c-downloader-parameters", ""},
        {"installers", "apt-get,dpkg"},
        {"default-installer", "apt-get"},
        {"apt-get-parameters", "--assume-yes --no-download --allow-unauthenticated"},
        {"dpkg-parameters",
         "--no-force-conflicts --no-force-depends --no-force-breaks --no-force-architecture --skip-same-version -i"},
        {"enable-reverse-dependency", "true"},
        {"terminals", "xterm;x-terminal-emulator;mate-terminal;gnome-terminal;xfce4-terminal;lxterminal;pantheon-"
                      "terminal;konsole"},
        {"server-port", "8080"},
        {"enable-shellinabox", "false"},
        {"shellinabox-port", "4200"},
        {"shellinabox-parameters", ""},
    };
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_app_share() {
    // Keys pair a project's distribution with the host's, and values pair their versions: a
    // LinuxMint 17 project matches an Ubuntu 14.04 host. The entries must agree with each other:
    // Elementary OS 0.2.1 maps to LinuxMint 13 and to Ubuntu 12.04, just as 13 maps to 12.04.
    return {
        {"LinuxMint=Ubuntu", "13=12.04;14=12.10;15=13.04;16=13.10;17=14.04"},
        {"Elementary OS=LinuxMint", "0.2.1=13"},
        {"Elementary OS=Ubuntu", "0.2.1=12.04"},
    };
}

ConfigurationFile::Map BaseManager::generate_default_configuration_data_sections() {
    // Used only when the sections file is first created; a section added here does not reach a
    // file that already exists.
    return {
        {"admin", "System Administration"}, {"devel", "Development"}, {"doc", "Office"},
        {"games", "Games and Amusement"},   {"graphics", "Graphics"},  {"lib", "Libraries"},
        {"sound", "Multimedia"},            {"educ", "Education"},     {"desktop", "Desktop"},
        {"utils", "Utilities"},             {"web", "World Wide Web"},
    };
}

}  // namespace vexo
