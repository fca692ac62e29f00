#include "core/vexo-system.hpp"

namespace vexo {

VexoSystem::VexoSystem(const std::string& base_directory, const std::string& projects_directory)
    : base_manager(std::make_shared<BaseManager>(base_directory, projects_directory)) {}

bool VexoSystem::create_and_initialize_system() {
    base_manager->create_update_base();
    return initialize_system();
}

bool VexoSystem::initialize_system() {
    if (!base_manager->check_directories()) base_manager->create_directories();
    if (!base_manager->check_configuration_files()) base_manager->create_configuration_files();
    if (!base_manager->check_directories() || !base_manager->check_configuration_files()) return false;
    base_manager->process_progress_changed.connect(
        [this](const std::string& message, int current, int maximum) {
            process_progress_changed.emit(message, current, maximum);
        });
    base_manager->initialize_base();
    return true;
}

}  // namespace vexo
