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

#include "core/projects/base-manager.hpp"
#include "core/projects/configuration-manager.hpp"
#include "core/projects/linux-information.hpp"
#include "core/util/mutex.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

/// This computer's identity, read on first use and kept until `refresh`:
/// reading it runs programs (dpkg, whoami), so the projects of one process
/// share one. Any thread may use it; the first reader reads it while the
/// others wait.
class HostIdentity {
public:
    std::shared_ptr<LinuxInformation> get();
    /// The next `get` reads the identity again.
    void refresh();

private:
    Mutex mutex_;
    std::shared_ptr<LinuxInformation> read_ GUARDED_BY(mutex_);
};

class Project {
public:
    /// Without `host`, the project reads the identity of this computer for itself when it needs it.
    Project(std::string project_name, std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
            std::shared_ptr<HostIdentity> host = nullptr);

    /// Makes the project's tree; a failure names the first directory that could not be made.
    Result create_directories();
    /// Makes the project's tree, its snapshot of this computer, its
    /// information file and its marker; on a failure removes what it made and
    /// gives the reason.
    Result create_project();
    /// Why the directory holds a project whose creation did not finish (its
    /// tree without an information file); absent for a sound project and for
    /// anything that is not a project's remains.
    static std::optional<std::string> damage_of(const std::string& directory,
                                                const std::string& information_filename = "info.vexo");
    /// Reads the information file.
    Result open_project();
    /// The same project as a new object, its information file read again, for
    /// opening while requests go on reading this one; null when it cannot be read.
    std::shared_ptr<Project> reopened() const;
    /// Compares the information file with the host's identity.
    bool is_project_original_computer();
    /// Reads the host's identity again, then copies the host's APT state into
    /// the snapshot, each file through a temporary one; fails with the first
    /// failure's reason when a file could not be copied, a list unpacked or a
    /// keyring stored (that file keeps its previous copy; the others are done).
    Result update_project();
    /// Copies the host's dpkg status file into the snapshot, only on the
    /// original computer; fails with the reason otherwise (the previous copy stays).
    Result update_project_status_file();
    /// Writes "copy-to-sys.sh" and runs it with superuser rights (root command
    /// tool or browser terminal); only on the project's original computer.
    /// Succeeds only when every copy succeeded; a failure names its cause (the
    /// script not written, the terminal missing, the copies that failed joined
    /// with "; ", or the script's exit status).
    Result update_system();

    /// The text of "copy-to-sys.sh" for the project's current files, or absent
    /// (with error_message set) when one of its directories cannot be listed.
    std::optional<std::string> build_update_system_script(std::string* error_message) const;

    std::shared_ptr<ConfigurationFile> get_config() const { return conf_file_; }
    const std::optional<std::string>& get_project_name() const { return proj_name_; }
    const std::optional<std::string>& get_project_version() const { return proj_ver_; }
    const std::optional<std::string>& get_computer_name() const { return comp_name_; }
    const std::optional<std::string>& get_operating_system() const { return operating_system_; }
    const std::optional<std::string>& get_distribution() const { return distribution_; }
    const std::optional<std::string>& get_release() const { return release_; }
    const std::optional<std::string>& get_codename() const { return codename_; }
    const std::optional<std::string>& get_upstream_distribution() const { return upstream_distribution_; }
    const std::optional<std::string>& get_upstream_release() const { return upstream_release_; }
    const std::optional<std::string>& get_upstream_codename() const { return upstream_codename_; }
    const std::optional<std::string>& get_architecture() const { return architecture_; }
    const std::optional<std::string>& get_date_created() const { return date_created_; }
    const std::string& get_information_file() const { return info_file_; }
    const std::string& get_information_filename() const { return info_filename_; }
    const std::string& get_sources_list_file() const { return sources_list_file_; }
    const std::string& get_preferences_file() const { return preferences_file_; }
    const std::string& get_status_file() const { return status_file_; }
    const std::string& get_project_directory() const { return proj_dir_; }
    const std::string& get_main_projects_directory() const { return proj_main_dir_; }
    const std::string& get_data_directory() const { return data_dir_; }
    const std::string& get_sources_directory() const { return sources_dir_; }
    const std::string& get_list_directory() const { return list_dir_; }
    const std::string& get_list_temp_directory() const { return list_temp_dir_; }
    /// The copies of the original computer's APT keyrings (see KeyringManager).
    const std::string& get_keyrings_directory() const { return keyrings_dir_; }
    const std::string& get_packages_directory() const { return packages_dir_; }
    const std::string& get_repacked_packages_directory() const { return repacked_packages_dir_; }
    const std::string& get_screenshots_directory() const { return screenshots_dir_; }
    const std::string& get_temporary_directory() const { return temp_dir_; }
    const std::string& get_system_information_file() const { return sys_info_file_; }
    /// Whether the project was made on this computer, found on the first call
    /// after it was opened or updated.
    bool get_is_original_computer();
    std::shared_ptr<LinuxInformation> get_linux_information() const;

    /// The marker file name: the four values joined by "_", each with every
    /// ":", "/" and " " written "-"; an absent value counts as empty text.
    static std::string marker_name(const std::optional<std::string>& project_name,
                                   const std::optional<std::string>& computer_name,
                                   const std::optional<std::string>& operating_system,
                                   const std::optional<std::string>& date_created);

    static constexpr const char* information_header = "#VexoGet Project Information File";
    static constexpr const char* update_system_script_name = "copy-to-sys.sh";
    /// What the update-system script printed (its copy errors included), left beside it.
    static constexpr const char* update_system_log_name = "copy-to-sys-log.txt";
    /// The commands of the update-system script that failed, one a line.
    static constexpr const char* update_system_failures_name = "copy-to-sys-failures.txt";
    /// The compressed package lists a host may keep, with the program that
    /// unpacks each; `update_project` stores them unpacked.
    static constexpr std::pair<const char*, const char*> compressed_list_formats[] = {
        {"_Packages.lz4", "lz4"}, {"_Packages.gz", "gzip"}, {"_Packages.xz", "xz"}};

    /// What the update-system script wrote as its exit status ("Result: N").
    static constexpr const char* update_system_result_name = "copy-to-sys-result.txt";
    /// The command the user must run as root for update_system when nothing
    /// here can get superuser rights (no pkexec behind the root tool, or a
    /// browser terminal that is not installed); absent when something can.
    std::optional<std::string> get_update_system_root_command() const;

    Signal<const std::string&, int, int> process_progress_changed;
    /// update_system waits for the user to run this command as root.
    Signal<const std::string&> root_command_needed;

private:
    // update_project without reading the host's identity again.
    Result copy_host_files();
    Result update_system_by_user(const std::string& command, const std::string& result_path,
                                 const std::string& failures_path);
    // Unpacks the host's compressed package lists into the list directory;
    // every list is tried, the first failure is given.
    Result unpack_compressed_lists();
    // Replaces the copies of the host's keyrings that the project's sources use.
    Result copy_keyrings();
    void report(const std::string& message, int current, int maximum);
    void compute_marker_path(const std::optional<std::string>& project_name,
                             const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& operating_system,
                             const std::optional<std::string>& date_created);

    std::string proj_main_dir_ = "projects";
    std::string proj_dir_;
    std::string info_filename_ = "info.vexo";
    std::string info_file_;
    std::string data_dir_ = "data";
    std::string sources_dir_ = "sources";
    std::string sources_list_file_ = "sources.list";
    std::string preferences_file_ = "preferences";
    std::string list_dir_ = "list";
    std::string status_file_ = "status";
    std::string list_temp_dir_ = "temp";
    std::string keyrings_dir_ = "keyrings";
    std::string packages_dir_ = "packages";
    std::string repacked_packages_dir_ = "repacked_packages";
    std::string screenshots_dir_ = "screenshots";
    std::string temp_dir_ = "temp";
    std::string sys_info_file_;

    std::optional<std::string> proj_name_;
    std::optional<std::string> proj_ver_;
    std::optional<std::string> comp_name_;
    std::optional<std::string> operating_system_;
    std::optional<std::string> distribution_;
    std::optional<std::string> codename_;
    std::optional<std::string> release_;
    std::optional<std::string> upstream_distribution_;
    std::optional<std::string> upstream_codename_;
    std::optional<std::string> upstream_release_;
    std::optional<std::string> architecture_;
    std::optional<std::string> date_created_;
    mutable Mutex host_mutex_;
    std::optional<bool> is_project_original_computer_ GUARDED_BY(host_mutex_);

    std::shared_ptr<ConfigurationFile> conf_file_;
    std::shared_ptr<LinuxInformation> linux_info_ GUARDED_BY(host_mutex_);
    std::shared_ptr<HostIdentity> host_;
    std::shared_ptr<BaseManager> base_mgr_;
};

}  // namespace vexo
