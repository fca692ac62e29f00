// BaseManager owns the data directory: it derives every path below it,
// creates what is missing (directories, the three configuration files and
// the root command tool) and holds the open configuration files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/configuration-manager.hpp"
#include "core/util/signal.hpp"

namespace vexo {

// The paths and configuration handles are state shared by all users of the accessors below.
// Directory members other than the two roots get no value at declaration, so their accessors are
// of use only once those members have been filled in.
class BaseManager {
public:
    BaseManager(std::string base_dir, std::string proj_dir);

    void create_update_base();
    void create_directories();
    bool check_directories() const;
    bool create_configuration_files();
    bool check_configuration_files() const;
    void initialize_base();
    bool reset_configuration_files();
    bool create_tools();

    // The map is unordered, so a generator decides which keys and values a new file gets but not
    // the order in which save_configuration() writes them.
    static ConfigurationFile::Map generate_default_configuration_data_vexo();
    static ConfigurationFile::Map generate_default_configuration_data_app_share();
    static ConfigurationFile::Map generate_default_configuration_data_sections();
    // Each string becomes a line of its own above the entries. open_configuration() takes a line
    // for a header only if it starts with '#' once trimmed, so a text without it would not come
    // back as one.
    static std::vector<std::string> main_configuration_headers();
    static std::vector<std::string> app_share_configuration_headers();
    static std::vector<std::string> sections_configuration_headers();

    // The path accessors return references into this object: copy the string if it has to outlive
    // the manager.
    const std::string& get_main_directory() const { return _main_dir; }
    const std::string& get_projects_directory() const { return _proj_dir; }
    const std::string& get_bin_directory() const { return _bin_dir; }
    const std::string& get_configurations_directory() const { return _config_dir; }
    const std::string& get_logs_directory() const { return _logs_dir; }
    const std::string& get_error_logs_directory() const { return _logs_error_dir; }
    const std::string& get_debug_logs_directory() const { return _logs_debug_dir; }
    const std::string& get_information_logs_directory() const { return _logs_info_dir; }
    const std::string& get_packages_directory() const { return _packages_dir; }
    const std::string& get_temporary_directory() const { return _temp_dir; }
    const std::string& get_resources_directory() const { return _resources_dir; }
    const std::string& get_resources_icon_directory() const { return _resources_icons_dir; }
    const std::string& get_resources_themes_directory() const { return _resources_themes_dir; }
    const std::string& get_hidden_directory() const { return _hidden_dir; }
    const std::string& get_root_command_file() const { return _root_command_file; }
    // The caller gets a share in the ownership, so the file object stays alive for it even if the
    // manager lets go of its own. A shared_ptr starts out null, so test the result before use.
    std::shared_ptr<ConfigurationFile> get_main_configuration_file() const { return _config; }
    std::shared_ptr<ConfigurationFile> get_section_configuration_file() const { return _sections_config; }
    std::shared_ptr<ConfigurationFile> get_app_share_configuration_file() const { return _app_share_config; }

    /// Value of a main configuration key, or the fallback when the key is
    /// absent or the configuration is not open.
    std::string get_config_value(const std::string& key, const std::string& fallback = "") const;

    Signal<const std::string&, int, int> process_progress_changed;

private:
    std::vector<std::string> required_directories() const;

    // Both defaults are relative, so they resolve against the working directory of the process.
    std::string _main_dir = "data";
    std::string _proj_dir = "projects";
    std::string _bin_dir;
    std::string _config_dir;
    std::string _logs_dir;
    std::string _logs_error_dir;
    std::string _logs_debug_dir;
    std::string _logs_info_dir;
    std::string _packages_dir;
    std::string _temp_dir;
    std::string _resources_dir;
    std::string _resources_icons_dir;
    std::string _resources_themes_dir;
    std::string _hidden_dir;
    // Names are kept without their directory because ConfigurationFile takes the two apart and
    // joins them in get_path().
    std::string _config_filename = "config.vexo";
    std::string _sections_config_filename = "sections.vexo";
    std::string _app_share_config_filename = "app-share.vexo";
    std::string _config_file;
    std::string _sections_config_file;
    std::string _app_share_config_file;
    std::string _root_command_filename = "root";
    std::string _root_command_file;
    // Each file object locks its own entries; that lock does not cover exchanging these pointers.
    std::shared_ptr<ConfigurationFile> _config;
    std::shared_ptr<ConfigurationFile> _sections_config;
    std::shared_ptr<ConfigurationFile> _app_share_config;
};

}  // namespace vexo
