// Project: the snapshot of one computer's APT state (sources lists,
// preferences, package lists, dpkg status file) in a directory of its own,
// with the information file "info.vexo" that records the identity of the
// computer where it was made. A project recognises whether the program runs
// on that original computer, refreshes its snapshot from the host, and can
// copy its lists back into the host (update_system).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base-manager.hpp"
#include "core/configuration-manager.hpp"
#include "core/linux-information.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class Project {
public:
    Project(std::string project_name, std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr);

    bool create_directories();
    bool create_project();
    bool open_project();
    bool is_project_original_computer();
    bool update_project();
    bool update_project_status_file();
    /// Writes "copy-to-sys.sh" and runs it with superuser rights (root command
    /// tool or browser terminal); only on the project's original computer.
    bool update_system();

    /// The text of "copy-to-sys.sh" for the project's current files, or absent
    /// (with error_message set) when one of its directories cannot be listed.
    std::optional<std::string> build_update_system_script(std::string* error_message) const;

    std::shared_ptr<ConfigurationFile> get_config() const { return _conf_file; }
    const std::optional<std::string>& get_project_name() const { return _proj_name; }
    const std::optional<std::string>& get_project_version() const { return _proj_ver; }
    const std::optional<std::string>& get_computer_name() const { return _comp_name; }
    const std::optional<std::string>& get_operating_system() const { return _operating_system; }
    const std::optional<std::string>& get_distribution() const { return _distribution; }
    const std::optional<std::string>& get_release() const { return _release; }
    const std::optional<std::string>& get_codename() const { return _codename; }
    const std::optional<std::string>& get_upstream_distribution() const { return _upstream_distribution; }
    const std::optional<std::string>& get_upstream_release() const { return _upstream_release; }
    const std::optional<std::string>& get_upstream_codename() const { return _upstream_codename; }
    const std::optional<std::string>& get_architecture() const { return _architecture; }
    const std::optional<std::string>& get_date_created() const { return _date_created; }
    const std::string& get_information_file() const { return _info_file; }
    const std::string& get_information_filename() const { return _info_filename; }
    const std::string& get_sources_list_file() const { return _sources_list_file; }
    const std::string& get_preferences_file() const { return _preferences_file; }
    const std::string& get_status_file() const { return _status_file; }
    const std::string& get_project_directory() const { return _proj_dir; }
    const std::string& get_main_projects_directory() const { return _proj_main_dir; }
    const std::string& get_data_directory() const { return _data_dir; }
    const std::string& get_sources_directory() const { return _sources_dir; }
    const std::string& get_list_directory() const { return _list_dir; }
    const std::string& get_list_temp_directory() const { return _list_temp_dir; }
    const std::string& get_packages_directory() const { return _packages_dir; }
    const std::string& get_repacked_packages_directory() const { return _repacked_packages_dir; }
    const std::string& get_screenshots_directory() const { return _screenshots_dir; }
    const std::string& get_temporary_directory() const { return _temp_dir; }
    const std::string& get_system_information_file() const { return _sys_info_file; }
    bool get_is_original_computer() const { return _is_project_original_computer; }
    std::shared_ptr<LinuxInformation> get_linux_information() const { return _linux_info; }

    /// The marker file name: the four values joined by "_", each with every
    /// ":", "/" and " " written "-"; an absent value counts as empty text.
    static std::string marker_name(const std::optional<std::string>& project_name,
                                   const std::optional<std::string>& computer_name,
                                   const std::optional<std::string>& operating_system,
                                   const std::optional<std::string>& date_created);

    static constexpr const char* information_header = "#VexoGet Project Information File";
    static constexpr const char* update_system_script_name = "copy-to-sys.sh";
    /// The compressed package lists a host may keep, with the program that
    /// unpacks each; `update_project` stores them unpacked.
    static constexpr std::pair<const char*, const char*> compressed_list_formats[] = {
        {"_Packages.lz4", "lz4"}, {"_Packages.gz", "gzip"}, {"_Packages.xz", "xz"}};

    Signal<const std::string&, int, int> process_progress_changed;

private:
    // Unpacks the host's compressed package lists into the list directory.
    void unpack_compressed_lists();
    void report(const std::string& message, int current, int maximum);
    void compute_marker_path(const std::optional<std::string>& project_name,
                             const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& operating_system,
                             const std::optional<std::string>& date_created);

    std::string _proj_main_dir = "projects";
    std::string _proj_dir;
    std::string _info_filename = "info.vexo";
    std::string _info_file;
    std::string _data_dir = "data";
    std::string _sources_dir = "sources";
    std::string _sources_list_file = "sources.list";
    std::string _preferences_file = "preferences";
    std::string _list_dir = "list";
    std::string _status_file = "status";
    std::string _list_temp_dir = "temp";
    std::string _packages_dir = "packages";
    std::string _repacked_packages_dir = "repacked_packages";
    std::string _screenshots_dir = "screenshots";
    std::string _temp_dir = "temp";
    std::string _sys_info_file;

    std::optional<std::string> _proj_name;
    std::optional<std::string> _proj_ver;
    std::optional<std::string> _comp_name;
    std::optional<std::string> _operating_system;
    std::optional<std::string> _distribution;
    std::optional<std::string> _codename;
    std::optional<std::string> _release;
    std::optional<std::string> _upstream_distribution;
    std::optional<std::string> _upstream_codename;
    std::optional<std::string> _upstream_release;
    std::optional<std::string> _architecture;
    std::optional<std::string> _date_created;
    bool _is_project_original_computer = false;

    std::shared_ptr<ConfigurationFile> _conf_file;
    std::shared_ptr<LinuxInformation> _linux_info;
    std::shared_ptr<BaseManager> _base_mgr;
};

}  // namespace vexo
