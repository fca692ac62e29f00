/*
 * Rebuilds the list of projects from the entries of the main projects directory, keeping a Project
 * only for those that open; each one shares the BaseManager given to the constructor.
 */
#include "core/project-manager.hpp"

#include <glib.h>

#include <cstdio>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

ProjectManager::ProjectManager(std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr)
    : proj_main_dir_(std::move(project_main_directory)), base_mgr_(std::move(base_mgr)) {}

bool ProjectManager::get_projects() {
    // Cleared before the checks, so a missing or unreadable directory leaves an empty list and
    // gives false, while a readable one without projects gives true.
    projects_.clear();
    if (!file_exists(proj_main_dir_)) return false;
    GError* raw_error = nullptr;
    GDir* dir = g_dir_open(proj_main_dir_.c_str(), 0, &raw_error);
    if (!dir) {
        GErrorPtr error(raw_error);
        std::printf("Error : %s\n", error ? error->message : "cannot list the projects directory");
        return false;
    }
    while (const gchar* name = g_dir_read_name(dir)) {
        auto project = std::make_shared<Project>(std::string(name), proj_main_dir_, base_mgr_);
        // Entries without an information file are not projects.
        if (project->open_project()) projects_.push_back(std::move(project));
    }
    g_dir_close(dir);
    return true;
}

}  // namespace vexo
