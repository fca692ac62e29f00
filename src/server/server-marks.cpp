/*
 * Keeps the names marked for installation and for download in two lists, both guarded by
 * state_mutex_. A name gets in only when the repository's index has it and its list does not hold
 * it yet; it leaves on request, or when a refresh finds that the package has reached the status it
 * was marked for. The repository is asked before the lock is taken, and readers get copies of the
 * lists.
 */
#include <algorithm>

#include "core/deb/package.hpp"
#include "core/packages/repository-manager.hpp"
#include "server/server-system.hpp"

namespace vexo {

// The pointer leads into this object's own lists, so callers hold state_mutex_ for as long as they
// use it; a type without a list gives null, which they check.
std::vector<std::string>* VexoServerSystem::marked_list(MarkPackageType type) {
    switch (type) {
        case MarkPackageType::TO_INSTALL:
            return &marked_to_install_packages;
        case MarkPackageType::TO_DOWNLOAD:
            return &marked_to_download_packages;
    }
    return nullptr;
}

void VexoServerSystem::mark_package(MarkPackageType type, const std::string& name) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    if (!available->contains(name)) return;
    std::lock_guard lock(state_mutex_);
    auto* list = marked_list(type);
    if (!list) return;
    // Marking a, b, a leaves a, b: the order of marking is kept.
    if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
}

void VexoServerSystem::mark_all(MarkPackageType type) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    // Any type other than TO_INSTALL takes the upgradable names.
    const auto names = type == MarkPackageType::TO_INSTALL ? repository->get_downloaded_package_names()
                                                           : repository->get_upgradable_package_names();
    // Each call locks by itself, so other threads can change the lists between two names.
    for (const auto& name : names) mark_package(type, name);
}

void VexoServerSystem::unmark_package(MarkPackageType type, const std::string& name) {
    std::lock_guard lock(state_mutex_);
    if (auto* list = marked_list(type)) std::erase(*list, name);
}

void VexoServerSystem::clear_marked_packages(MarkPackageType type) {
    std::lock_guard lock(state_mutex_);
    if (auto* list = marked_list(type)) list->clear();
}

void VexoServerSystem::refresh_marked_packages() {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    // A name that the index no longer has gives false, so its mark stays.
    auto has_status = [&](const std::string& name, PackageStatusType wanted) {
        auto found = available->find(name);
        return found != available->end() && found->second->get_status() == wanted;
    };
    std::lock_guard lock(state_mutex_);
    std::erase_if(marked_to_install_packages,
                  [&](const std::string& name) { return has_status(name, PackageStatusType::INSTALLED); });
    std::erase_if(marked_to_download_packages,
                  [&](const std::string& name) { return has_status(name, PackageStatusType::DOWNLOADED); });
}

std::vector<std::string> VexoServerSystem::get_marked_to_install_packages() const {
    std::lock_guard lock(state_mutex_);
    return marked_to_install_packages;
}

std::vector<std::string> VexoServerSystem::get_marked_to_download_packages() const {
    std::lock_guard lock(state_mutex_);
    return marked_to_download_packages;
}

}  // namespace vexo
