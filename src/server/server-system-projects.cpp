#include "core/packages/repository-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"

namespace vexo {

namespace {
const char* const pending_tasks_message = "There are still pending tasks";
}

bool VexoServerSystem::initialize_vexo_system(const std::string& data_dir, const std::string& projs_dir) {
    change_system_status("vexo_initialized", false);
    emit_event("initialize-started");
    vexo = std::make_shared<VexoSystem>(data_dir, projs_dir);
    if (const Result initialized = vexo->create_and_initialize_system(); !initialized) {
        // No page can be open yet: the reason goes to the output as well.
        log_message(LogLevel::ERROR, "[Init] ERROR : %s\n", initialized.message().c_str());
        emit_event("initialize-failed", failure_data("Failed to initialize vexo", initialized.message()));
        return false;
    }
    change_system_status("vexo_initialized", true);
    emit_event("initialize-done");
    return true;
}

Result VexoServerSystem::create_project(const std::string& project) {
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        flag_status_map["project_creating"] = true;
        flag_status_map["project_created"] = false;
    }
    emit_event("project-create-started");
    std::string error;
    if (!get_system_status("vexo_initialized") || !vexo) {
        error = "Failed to initialize vexo";
    } else if (const std::string directory = build_path(vexo->get_base_manager()->get_projects_directory(), project);
               file_exists(directory) && !Project::damage_of(directory)) {
        error = "Unable to create project " + project + ". Project exists";
    } else if (const Result created = vexo->create_project(project); created) {
        {
            std::lock_guard lock(state_mutex_);
            flag_status_map["project_creating"] = false;
            flag_status_map["project_created"] = true;
        }
        emit_event("project-create-done");
        return {};
    } else {
        error = "Failed to create project " + project + ". " + created.message();
    }
    {
        std::lock_guard lock(state_mutex_);
        error_message = error;
        flag_status_map["project_creating"] = false;
    }
    emit_event("project-create-failed", message_data(error));
    return Result::fail(FailureCode::TOOL_FAILED, error);
}

bool VexoServerSystem::has_pending_tasks() const {
    for (const auto& [name, value] : flag_status_map) {
        if (value && name.ends_with("ing")) return true;
    }
    // A job claimed but not yet flagged (an installation waiting for its
    // terminal) is pending too, and so is an opening.
    return !claimed_jobs_.empty() || project_opening_;
}

VexoServerSystem::ProjectLists VexoServerSystem::take_project_lists() {
    ProjectLists taken;
    taken.main_query = std::exchange(package_query, nullptr);
    taken.current_query = std::exchange(current_query, nullptr);
    taken.download = std::exchange(download_status, nullptr);
    taken.downloads.swap(download_status_by_type_);
    marked_to_install_packages.clear();
    marked_to_download_packages.clear();
    return taken;
}

Result VexoServerSystem::open_project(const std::string& project, std::string* refresh_error) {
    if (refresh_error) refresh_error->clear();
    std::lock_guard opening(opening_mutex_);
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        // A job of the open project would go on writing its results and lists
        // into the next one's.
        if (has_pending_tasks()) {
            error_message = pending_tasks_message;
            return Result::fail(FailureCode::NOT_READY, pending_tasks_message);
        }
        project_opening_ = true;
        flag_status_map["project_opened"] = false;
    }
    emit_event("project-open-started");
    // Reading the project and its sources takes a while: it happens here, on
    // the request's worker, before anything of the open project changes.
    std::shared_ptr<Project> found = vexo ? vexo->find_project(project) : nullptr;
    VexoSystem::ProjectManagers managers;
    if (found) managers = vexo->make_project_managers(found);
    const std::shared_ptr<Project> opened = managers.project;
    if (!opened) {
        const std::string error = "Failed to open project " + project;
        {
            std::lock_guard lock(state_mutex_);
            project_opening_ = false;
            error_message = error;
        }
        emit_event("project-open-failed", message_data(error));
        return Result::fail(FailureCode::NOT_FOUND, error);
    }
    VexoSystem::ReplacedManagers previous;
    ProjectLists previous_lists;
    {
        // The managers, the lists and queries here and the flags and
        // results change in one step: a command sees the previous
        // project or the new one, never a mix. This is the one place
        // that takes the managers' lock inside this one.
        std::lock_guard lock(state_mutex_);
        previous = vexo->switch_project(std::move(managers));
        previous_lists = take_project_lists();
        for (const auto& name : status_flag_names())
            if (name != "vexo_initialized") flag_status_map[name] = false;
        for (const auto& name : result_names()) flag_result_map[name] = "";
        flag_status_map["project_opened"] = true;
    }
    // The previous project's lists, resolver and maps are let go here, outside
    // the lock and off the loop.
    previous_lists = {};
    previous.finder.reset();
    previous.downloads.reset();
    const Result refreshed = vexo->finish_opening(opened, previous.repository);
    {
        std::lock_guard lock(state_mutex_);
        project_opening_ = false;
    }
    if (refresh_error) *refresh_error = refreshed.message();
    system_status_changed.emit();
    emit_event("project-open-done");
    return {};
}

Result VexoServerSystem::close_project() {
    ProjectLists previous_lists;
    {
        std::lock_guard lock(state_mutex_);
        error_message.clear();
        if (has_pending_tasks()) {
            error_message = pending_tasks_message;
            return Result::fail(FailureCode::NOT_READY, pending_tasks_message);
        }
        previous_lists = take_project_lists();
    }
    // The core forgets the project too, so nothing can act on it after its close.
    if (vexo) vexo->close_project();
    initialize_flags();
    // The core system stays initialised across a close, so projects can still be created.
    change_system_status("vexo_initialized", vexo != nullptr);
    emit_event("project-closed");
    return {};
}

}  // namespace vexo
