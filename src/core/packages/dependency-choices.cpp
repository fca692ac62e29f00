// The choices of DependencyFinder's walk that look beyond one requirement: a
// candidate that conflicts with a package already taken, and a newer version
// of an installed package that other installed packages depend on.
#include <algorithm>

#include "core/packages/dependency-manager.hpp"
#include "core/packages/dependency-walk.hpp"

namespace vexo {

using namespace closure;

namespace {

std::string name_of(const Package& package) {
    return std::string(package.name_view().value_or(""));
}

// Calls visit(refs) for each requirement of the fields.
template <typename Visit>
void for_each_in(std::initializer_list<std::optional<std::string_view>> fields, Visit&& visit) {
    std::vector<DependencyRef> group;
    std::deque<std::string> owned;
    for (const auto& field : fields) {
        if (field) DependencyListParser::for_each_requirement(*field, group, owned, visit);
    }
}

}  // namespace

// APT takes, for a requirement nothing satisfies yet, the first candidate that
// can be installed (or the first of all when none can). A candidate that
// conflicts with a package taken earlier replaces it when that one was only
// a choice; otherwise the next candidate is tried.
DependencyFinder::Choice DependencyFinder::choose_in_walk(Walk& walk, const Requirement& requirement,
                                                          std::shared_ptr<Package>& chosen, std::string& reason) const {
    const bool soft = std::string_view(requirement.field) == "Recommends";
    // What a package that must stay needs without choice must stay too; what a
    // Recommends or a choice brought goes with it.
    const Package& requiring = *walk.frames.back().pkg;
    const bool from_required = !soft && walk.is_required(requiring);
    if (is_satisfied(walk, requirement.alternatives, from_required)) return Choice::SATISFIED;
    auto candidates = candidates_for(requirement.alternatives);
    std::erase_if(candidates, [&](const std::shared_ptr<Package>& candidate) {
        const auto given_up = walk.bans.given_up.find(name_of(*candidate));
        if (given_up == walk.bans.given_up.end()) return false;
        reason = "conflicts with " + given_up->second;
        return true;
    });
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const std::shared_ptr<Package>& candidate) { return is_installable(*candidate); });
    const bool only_choice = candidates.size() == 1;
    for (const auto& candidate : candidates) {
        const std::string_view name = candidate->name_view().value_or("");
        if (walk.contains(*candidate)) continue;
        if (is_upgrade(*candidate)) {
            if (const auto kept = walk.kept_installed.find(name); kept != walk.kept_installed.end()) {
                reason = kept->second;
                continue;
            }
            if (auto breakage = upgrade_breakage(walk, *candidate, nullptr)) {
                reason = *breakage;
                walk.kept_installed.emplace(name, std::move(*breakage));
                if (is_satisfied(walk, requirement.alternatives, from_required)) return Choice::SATISFIED;
                continue;
            }
        }
        if (const Package* taken = walk.conflicts.find_conflict(*candidate)) {
            // The one taken earlier gives way. This walk goes on as if it were
            // gone, to find what else gives way, and the next one leaves out
            // all of them and what they alone brought.
            if (walk.is_required(*taken) ||
                !walk.bans.given_up.emplace(walk.choice_behind(*taken), name_of(*candidate)).second) {
                reason = "conflicts with " + name_of(*taken);
                continue;
            }
            walk.restart = true;
        }
        walk.add(candidate, from_required && only_choice);
        walk.record_choice(*candidate, requiring, !soft && only_choice);
        chosen = candidate;
        return Choice::TAKEN;
    }
    return Choice::NONE;
}

// An installed package's newer version, which another package's version
// needs (Breaks, the same source): taken unless it would break what stays
// installed or conflicts with what is listed.
bool DependencyFinder::take_upgrade(Walk& walk, const std::shared_ptr<Package>& upgrade) const {
    const std::string_view name = upgrade->name_view().value_or("");
    if (walk.contains(*upgrade) || walk.kept_installed.count(name) || walk.bans.given_up.count(std::string(name)))
        return false;
    if (auto breakage = upgrade_breakage(walk, *upgrade, nullptr)) {
        walk.kept_installed.emplace(name, std::move(*breakage));
        return false;
    }
    if (walk.conflicts.find_conflict(*upgrade)) return false;
    walk.add(upgrade, true);
    walk.push(Walk::Step::CHECK_REVERSE, upgrade);
    return true;
}

// Whether the available version of an installed package would work with the
// upgrade: its requirements on the upgrade's name hold for the new version,
// and neither breaks the other.
bool DependencyFinder::accepts(const Package& dependent, const Package& upgrade) const {
    const std::string_view name = upgrade.name_view().value_or("");
    const std::string_view dependent_name = dependent.name_view().value_or("");
    bool fits = true;
    for_each_in({dependent.pre_depends_view(), dependent.depends_view()}, [&](const std::vector<DependencyRef>& refs) {
        const bool only_this = std::all_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.name == name; });
        if (only_this && std::none_of(refs.begin(), refs.end(),
                                      [&](const auto& ref) { return fulfils(upgrade.version_view(), ref); }))
            fits = false;
    });
    for_each_in({dependent.breaks_view(), dependent.conflicts_view()}, [&](const std::vector<DependencyRef>& refs) {
        for (const DependencyRef& ref : refs) {
            if (ref.name == name && fulfils(upgrade.version_view(), ref)) fits = false;
        }
    });
    for_each_in({upgrade.breaks_view(), upgrade.conflicts_view()}, [&](const std::vector<DependencyRef>& refs) {
        for (const DependencyRef& ref : refs) {
            if (ref.name == dependent_name && fulfils(dependent.version_view(), ref)) fits = false;
        }
    });
    return fits;
}

// The installed packages that the upgrade's version would leave broken: each
// one whose versioned Depends or Pre-Depends on it that version no longer
// fulfils, that breaks that version, or that the version breaks. Those whose
// available version fits join (`joins`); the first that has none is the
// reason the upgrade is not taken.
std::optional<std::string> DependencyFinder::upgrade_breakage(const Walk& walk, const Package& upgrade,
                                                              std::vector<std::shared_ptr<Package>>* joins) const {
    const std::string name = name_of(upgrade);
    const std::optional<std::string_view> version = upgrade.version_view();
    std::optional<std::string> breakage;
    auto settle = [&](const Package& installed) {
        if (breakage) return;
        const std::string dependent_name = name_of(installed);
        if (dependent_name == name) return;
        const auto available = find_in(*available_index_, dependent_name);
        if (available && walk.contains(*available)) return;  // taken at its new version
        if (available && is_upgrade(*available) && !walk.bans.given_up.count(dependent_name) &&
            accepts(*available, upgrade)) {
            if (joins) joins->push_back(available);
            return;
        }
        breakage = "its version " + std::string(version.value_or("")) + " would break the installed " + dependent_name +
                   ", which has no version that fits it";
    };
    auto relation_ref = [&](const InstalledRelation& relation) {
        return DependencyRef{
            name,
            relation.equality_operator.empty() ? std::nullopt
                                               : std::optional<std::string_view>(relation.equality_operator),
            relation.version.empty() ? std::nullopt : std::optional<std::string_view>(relation.version)};
    };
    if (const auto entry = installed_depends_->find(name); entry != installed_depends_->end()) {
        for (const InstalledRelation& relation : entry->second) {
            if (!fulfils(version, relation_ref(relation))) settle(*relation.package);
        }
    }
    if (const auto entry = installed_breaks_->find(name); entry != installed_breaks_->end()) {
        for (const InstalledRelation& relation : entry->second) {
            const DependencyRef ref = relation_ref(relation);
            if (has_relation(ref) && fulfils(version, ref)) settle(*relation.package);
        }
    }
    for_each_in({upgrade.breaks_view(), upgrade.conflicts_view()}, [&](const std::vector<DependencyRef>& refs) {
        for (const DependencyRef& ref : refs) {
            if (!has_relation(ref) || ref.name == name) continue;
            const auto installed = find_in(*installed_index_, ref.name);
            if (installed && fulfils(installed->version_view(), ref)) settle(*installed);
        }
    });
    return breakage;
}

// The installed packages that a listed upgrade needs upgraded with it.
void DependencyFinder::queue_upgrade_joins(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    if (!is_upgrade(*frame.pkg)) return;
    std::vector<std::shared_ptr<Package>> joins;
    upgrade_breakage(walk, *frame.pkg, &joins);
    for (const auto& join : joins) {
        const bool queued = std::any_of(frame.requirements.begin(), frame.requirements.end(),
                                        [&](const Requirement& requirement) { return requirement.upgrade == join; });
        if (!queued) frame.requirements.push_back(Requirement{{}, "Breaks", join});
    }
}

}  // namespace vexo
