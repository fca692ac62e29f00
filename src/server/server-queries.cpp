/*
 * Keeps the main query over all packages and the current query, which may show only some of them,
 * and answers dependency questions for lists of names. Around a full rescan the steps go in order:
 * get_previous_query saves the names and the index, let_go_of_queries drops the old packages, and
 * set_previous_query rebuilds the queries from the new lists. The two pointers are guarded by
 * state_mutex_, and the longer work is done outside it. The dependency questions turn names into
 * packages through available_packages_named and then ask the core system.
 */
#include <algorithm>
#include <set>

#include "core/deb/package.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/repository-manager.hpp"
#include "server/server-system.hpp"

namespace vexo {

std::shared_ptr<PackageQuery> VexoServerSystem::get_package_query() const {
    std::lock_guard lock(state_mutex_);
    return package_query;
}

std::shared_ptr<PackageQuery> VexoServerSystem::get_current_query() const {
    std::lock_guard lock(state_mutex_);
    return current_query;
}

void VexoServerSystem::set_current_query(std::shared_ptr<PackageQuery> query) {
    std::lock_guard lock(state_mutex_);
    current_query = std::move(query);
}

void VexoServerSystem::let_go_of_queries() {
    // The repository shows empty maps while it scans; the queries follow, so
    // that nothing here holds the previous index while the next one is read.
    // Each keeps its kind: set_previous_query rebuilds it from the saved names.
    std::shared_ptr<PackageQuery> previous_main, previous_current;
    {
        std::lock_guard lock(state_mutex_);
        previous_main = std::exchange(package_query, nullptr);
        // Without a current query none is made here, and set_previous_query then rebuilds only the
        // main one.
        if (current_query) {
            auto empty = std::make_shared<PackageQuery>();
            empty->set_query_type(current_query->get_query_type());
            previous_current = std::exchange(current_query, std::move(empty));
        }
    }
    // Freed here, outside the lock, when these were the last holders.
}

// Has to run before let_go_of_queries, whose empty replacement has no names left to save. Names
// are saved only for a SOME query; for another kind set_previous_query takes the whole index and
// needs just the position.
void VexoServerSystem::get_previous_query(std::vector<std::string>& bkup_query, int& curr_index) const {
    bkup_query.clear();
    curr_index = 0;
    auto current = get_current_query();
    if (!current) return;
    curr_index = current->get_index().value_or(0);
    if (current->get_query_type() == PackageQueryType::SOME) {
        for (const auto& package : current->get_current_package_list()) {
            bkup_query.push_back(package->get_name().value_or(""));
        }
    }
}

void VexoServerSystem::set_previous_query(std::vector<std::string>& bkup_query, int curr_index) {
    auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    if (!repository) return;
    auto available = repository->get_available_packages();
    auto all = PackageQuery::package_map(available, PackageQueryType::ALL);
    auto current = get_current_query();
    std::shared_ptr<PackageQuery> rebuilt;
    if (current) {
        if (current->get_query_type() == PackageQueryType::SOME) {
            PackageList kept;
            for (const auto& name : bkup_query) {
                // A package gone from the new index is dropped and the others keep their order:
                // saved a, b, c without b gives a, c.
                if (auto found = available->find(name); found != available->end()) kept.push_back(found->second);
            }
            rebuilt = PackageQuery::package_list(kept, PackageQueryType::SOME);
        } else {
            // Here the main and the current query become one object, so the index set below holds
            // for both.
            rebuilt = all;
        }
        rebuilt->set_index(curr_index);
    }
    {
        std::lock_guard lock(state_mutex_);
        package_query = all;
        if (rebuilt) current_query = rebuilt;
    }
    bkup_query.clear();
}

// Unknown names and repeats are left out and the order of first occurrence is kept: a, x, a with x
// unknown gives just a. Without a repository the list is empty.
PackageList VexoServerSystem::available_packages_named(const std::vector<std::string>& names) const {
    PackageList packages;
    const auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    const auto available = repository ? repository->get_available_packages() : nullptr;
    if (!available) return packages;
    std::set<std::string> listed;
    for (const auto& name : names) {
        auto found = available->find(name);
        if (found == available->end() || !listed.insert(name).second) continue;
        packages.push_back(found->second);
    }
    return packages;
}

// The closure of the names is split into what is still to download and what is there already; only
// the first list is returned.
PackageList VexoServerSystem::packages_to_download(const std::vector<std::string>& names) const {
    PackageList to_download, downloaded;
    vexo->get_packages_dependencies(available_packages_named(names), to_download, downloaded);
    return to_download;
}

std::optional<PackageList> VexoServerSystem::packages_to_install(const std::vector<std::string>& names) const {
    PackageList to_download, downloaded;
    vexo->get_packages_dependencies(available_packages_named(names), to_download, downloaded);
    // One package still to download is enough for no list at all, and so is a closure with nothing
    // downloaded; a list that is returned is therefore never empty.
    if (downloaded.empty() || !to_download.empty()) return std::nullopt;
    return downloaded;
}

PackageList VexoServerSystem::satisfied_downloaded_packages() const {
    // A closure asked during a rescan is answered from the new lists.
    if (vexo) vexo->wait_for_rescan();
    const auto repository = vexo ? vexo->get_repository_manager() : nullptr;
    PackageList satisfied;
    if (!repository) return satisfied;
    for (const auto& package : available_packages_named(repository->get_downloaded_package_names())) {
        // Fresh for each package, so what one lacks does not count against the next.
        PackageList unsatisfied, downloaded;
        std::vector<UnmetRequirement> unmet;
        vexo->get_package_dependencies(package, unsatisfied, downloaded, nullptr, &unmet);
        // A requirement that nothing satisfies would make dpkg refuse it.
        if (unsatisfied.empty() && unmet.empty()) satisfied.push_back(package);
    }
    std::sort(satisfied.begin(), satisfied.end(),
              [](const auto& a, const auto& b) { return Package::compare_function(a, b) < 0; });
    return satisfied;
}

// No names means the marked ones from both lists; a given but empty list asks about nothing.
VexoServerSystem::UnmetReport VexoServerSystem::unmet_requirements(
    const std::optional<std::vector<std::string>>& names) const {
    if (vexo) vexo->wait_for_rescan();
    std::vector<std::string> asked;
    if (names) {
        asked = *names;
    } else {
        asked = get_marked_to_download_packages();
        for (const auto& name : get_marked_to_install_packages()) {
            // A name marked in both lists is asked about once.
            if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
        }
    }
    const PackageList requested = available_packages_named(asked);
    UnmetReport report;
    for (const auto& name : asked) {
        const bool found = std::any_of(requested.begin(), requested.end(),
                                       [&](const auto& package) { return package->name_view() == name; });
        // available_packages_named drops unknown names without a word, so they are found here by
        // comparison: asked a, x, x with x missing from the index reports x once.
        if (!found && std::find(report.unknown.begin(), report.unknown.end(), name) == report.unknown.end()) {
            report.unknown.push_back(name);
        }
    }
    report.unmet = vexo->get_unmet_requirements(requested);
    return report;
}

}  // namespace vexo
