// VexoSystem: the facade that owns the data directory, the open project and
// every manager that works on it.
#pragma once

#include <memory>
#include <string>

#include "core/base-manager.hpp"
#include "core/signal.hpp"

namespace vexo {

class VexoSystem {
public:
    VexoSystem(const std::string& base_directory, const std::string& projects_directory);

    bool create_and_initialize_system();
    bool initialize_system();

    std::shared_ptr<BaseManager> get_base_manager() const { return base_manager; }

    Signal<const std::string&, int, int> process_progress_changed;

private:
    std::shared_ptr<BaseManager> base_manager;
};

}  // namespace vexo
