// BaseManager owns the data directory: it derives every path below it,
// creates what is missing (directories, the three configuration files and
// the root command tool) and holds the open configuration files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/projects/configuration-check.hpp"
#include "core/projects/configuration-manager.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class BaseManager {
public:
    BaseManager(std::string base_dir, std::string proj_dir);

    /// Creates what is missing of the data directory; every step is tried, the
    /// first failure is given.
    Result create_update_base();
    Result create_directories();
    bool check_directories() const;
    Result create_configuration_files();
    bool check_configuration_files() const;
    void initialize_base();
    Result reset_configuration_files();
    /// Checks every change of the main configuration first, then stores all
    /// of them or none: absent when they are stored and in force, else the
    /// entry refused and why (a file that could not be written is named by
    /// the file's key "configuration"; the entries in force stay as they were).
    std::optional<ConfigurationRefusal> save_main_configuration(
        const std::vector<std::pair<std::string, std::string>>& changes);
    Result create_tools();

    static ConfigurationFile::Map generate_default_configuration_data_vexo();
    static ConfigurationFile::Map generate_default_configuration_data_app_share();
    static ConfigurationFile::Map generate_default_configuration_data_sections();
    static std::vector<std::string> main_configuration_headers();
    static std::vector<std::string> app_share_configuration_headers();
    static std::vector<std::string> sections_configuration_headers();

    const std::string& get_main_directory() const { return main_dir_; }
    const std::string& get_projects_directory() const { return proj_dir_; }
    const std::string& get_bin_directory() const { return bin_dir_; }
    const std::string& get_configurations_directory() const { return config_dir_; }
    const std::string& get_logs_directory() const { return logs_dir_; }
    const std::string& get_error_logs_directory() const { return logs_error_dir_; }
    const std::string& get_debug_logs_directory() const { return logs_debug_dir_; }
    const std::string& get_information_logs_directory() const { return logs_info_dir_; }
    const std::string& get_packages_directory() const { return packages_dir_; }
    const std::string& get_temporary_directory() const { return temp_dir_; }
    const std::string& get_resources_directory() const { return resources_dir_; }
    const std::string& get_resources_icon_directory() const { return resources_icons_dir_; }
    const std::string& get_resources_themes_directory() const { return resources_themes_dir_; }
    const std::string& get_hidden_directory() const { return hidden_dir_; }
    const std::string& get_root_command_file() const { return root_command_file_; }
    std::shared_ptr<ConfigurationFile> get_main_configuration_file() const { return config_; }
    std::shared_ptr<ConfigurationFile> get_section_configuration_file() const { return sections_config_; }
    std::shared_ptr<ConfigurationFile> get_app_share_configuration_file() const { return app_share_config_; }

    /// Value of a main configuration key, or the fallback when the key is
    /// absent or the configuration is not open.
    std::string get_config_value(const std::string& key, const std::string& fallback = "") const;

    Signal<const std::string&, int, int> process_progress_changed;

private:
    std::vector<std::string> required_directories() const;

    std::string main_dir_ = "data";
    std::string proj_dir_ = "projects";
    std::string bin_dir_;
    std::string config_dir_;
    std::string logs_dir_;
    std::string logs_error_dir_;
    std::string logs_debug_dir_;
    std::string logs_info_dir_;
    std::string packages_dir_;
    std::string temp_dir_;
    std::string resources_dir_;
    std::string resources_icons_dir_;
    std::string resources_themes_dir_;
    std::string hidden_dir_;
    std::string config_filename_ = "config.vexo";
    std::string sections_config_filename_ = "sections.vexo";
    std::string app_share_config_filename_ = "app-share.vexo";
    std::string config_file_;
    std::string sections_config_file_;
    std::string app_share_config_file_;
    std::string root_command_filename_ = "root";
    std::string root_command_file_;
    std::shared_ptr<ConfigurationFile> config_;
    std::shared_ptr<ConfigurationFile> sections_config_;
    std::shared_ptr<ConfigurationFile> app_share_config_;
};

// The data directory's own tools, or none without a data directory.
inline std::string bin_directory_of(const std::shared_ptr<BaseManager>& base) {
    return base ? base->get_bin_directory() : std::string();
}

}  // namespace vexo
