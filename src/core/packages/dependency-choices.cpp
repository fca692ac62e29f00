// The choices of DependencyFinder's walk that look beyond one requirement: a
// candidate that conflicts with a package already taken, and the installed
// packages that must be upgraded with a package (which it breaks, which share
// its source, which need the new version of an upgrade).
#include <algorithm>

#include "core/packages/dependency-manager.hpp"
#include "core/packages/dependency-walk.hpp"

namespace vexo {

using namespace closure;

namespace {

constexpr auto npos = std::string_view::npos;

// A binary version without its binary-only rebuild suffix ("+b2"), which is
// the version of the source it was built from.
std::string_view source_version(std::string_view version) {
    const auto plus_b = version.rfind("+b");
    if (plus_b == npos || plus_b + 2 == version.size()) return version;
    for (std::size_t i = plus_b + 2; i < version.size(); ++i) {
        if (version[i] < '0' || version[i] > '9') return version;
    }
    return version.substr(0, plus_b);
}

// Whether an upgrade of the installed package is among the requirements already.
template <typename Requirements>
bool queued_upgrade(const Requirements& requirements, NameId upgrade) {
    return std::any_of(requirements.begin(), requirements.end(),
                       [&](const auto& requirement) { return requirement.upgrade == upgrade; });
}

// Calls visit(ref) for every entry of the fields.
template <typename Visit>
void for_each_ref(const RecordRelations& relations, std::initializer_list<RecordRelations::Field> fields,
                  Visit&& visit) {
    for (const auto field : fields) {
        for (std::uint32_t i = relations.begin(field); i < relations.end(field); ++i) {
            for (const RelationRef& ref : relations.requirement(i)) visit(ref);
        }
    }
}

}  // namespace

// APT takes, for a requirement nothing satisfies yet, the first candidate that
// can be installed (or the first of all when none can). A candidate that
// conflicts with a package taken earlier replaces it when that one was only
// a choice; otherwise the next candidate is tried.
DependencyFinder::Choice DependencyFinder::choose_in_walk(Walk& walk, const Requirement& requirement, NameId& chosen,
                                                          std::string& reason) const {
    const bool soft = std::string_view(requirement.field) == "Recommends";
    // What a package that must stay needs without choice must stay too; what a
    // Recommends or a choice brought goes with it.
    const NameId requiring = walk.frames.back().id;
    const bool from_required = !soft && walk.is_required(requiring);
    if (is_satisfied(walk, requirement.alternatives(), from_required)) return Choice::SATISFIED;
    // The walk's own vector: no choice is made while another is being made.
    std::vector<NameId>& found = walk.candidates;
    candidates(requirement.alternatives(), found);
    std::erase_if(found, [&](NameId candidate) {
        const NameId* given_up_for = walk.bans.given_up.find(candidate);
        if (!given_up_for) return false;
        reason = "conflicts with " + std::string(index_->name_of(*given_up_for));
        return true;
    });
    std::stable_partition(found.begin(), found.end(),
                          [&](NameId candidate) { return is_installable(walk, candidate); });
    const bool only_choice = found.size() == 1;
    for (const NameId candidate : found) {
        if (walk.contains(candidate)) continue;
        const Package& package = record(candidate);
        if (is_upgrade(package)) {
            if (const std::string* kept = walk.kept_installed.find(candidate)) {
                reason = *kept;
                continue;
            }
            if (auto breakage = upgrade_breakage(walk, candidate, nullptr)) {
                reason = *breakage;
                walk.kept_installed.emplace(candidate, std::move(*breakage));
                if (is_satisfied(walk, requirement.alternatives(), from_required)) return Choice::SATISFIED;
                continue;
            }
        }
        if (const Package* taken =
                walk.conflicts.find_conflict(package, candidate, relations_of(walk, package, candidate))) {
            // The one taken earlier gives way. This walk goes on as if it were
            // gone, to find what else gives way, and the next one leaves out
            // all of them and what they alone brought.
            const NameId taken_id = index_->id_of(*taken);
            if (walk.is_required(taken_id) ||
                !walk.bans.given_up.emplace(walk.choice_behind(taken_id), candidate).second) {
                reason = "conflicts with " + std::string(taken->name_view().value_or(""));
                continue;
            }
            walk.restart = true;
        }
        walk.add(*index_->available(candidate), candidate, from_required && only_choice);
        walk.record_choice(candidate, requiring, !soft && only_choice);
        chosen = candidate;
        return Choice::TAKEN;
    }
    return Choice::NONE;
}

// An installed package's newer version, which another package's version
// needs (Breaks, the same source): taken unless it would break what stays
// installed or conflicts with what is listed.
bool DependencyFinder::take_upgrade(Walk& walk, NameId upgrade) const {
    if (walk.contains(upgrade) || walk.kept_installed.contains(upgrade) || walk.bans.given_up.contains(upgrade))
        return false;
    if (auto breakage = upgrade_breakage(walk, upgrade, nullptr)) {
        walk.kept_installed.emplace(upgrade, std::move(*breakage));
        return false;
    }
    const Package& package = record(upgrade);
    if (walk.conflicts.find_conflict(package, upgrade, relations_of(walk, package, upgrade))) return false;
    walk.add(*index_->available(upgrade), upgrade, true);
    walk.push(Walk::Step::CHECK_REVERSE, *index_->available(upgrade), upgrade);
    return true;
}

// Whether the available version of an installed package would work with the
// upgrade: its requirements on the upgrade's name hold for the new version,
// and neither breaks the other.
bool DependencyFinder::accepts(Walk& walk, NameId dependent, NameId upgrade) const {
    const Package& dependent_record = record(dependent);
    const Package& upgrade_record = record(upgrade);
    const RecordRelations& dependent_relations = relations_of(walk, dependent_record, dependent);
    const auto version = upgrade_record.version_view();
    for (const auto field : {RecordRelations::PRE_DEPENDS, RecordRelations::DEPENDS}) {
        for (std::uint32_t i = dependent_relations.begin(field); i < dependent_relations.end(field); ++i) {
            const auto refs = dependent_relations.requirement(i);
            const bool only_this =
                std::all_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.name == upgrade; });
            if (only_this &&
                std::none_of(refs.begin(), refs.end(), [&](const auto& ref) { return ref.fulfilled_by(version); }))
                return false;
        }
    }
    bool fits = true;
    for_each_ref(dependent_relations, {RecordRelations::BREAKS, RecordRelations::CONFLICTS},
                 [&](const RelationRef& ref) {
                     if (ref.name == upgrade && ref.fulfilled_by(version)) fits = false;
                 });
    for_each_ref(relations_of(walk, upgrade_record, upgrade), {RecordRelations::BREAKS, RecordRelations::CONFLICTS},
                 [&](const RelationRef& ref) {
                     if (ref.name == dependent && ref.fulfilled_by(dependent_record.version_view())) fits = false;
                 });
    return fits;
}

// The installed packages that the upgrade's version would leave broken: each
// one whose versioned Depends or Pre-Depends on it that version no longer
// fulfils, that breaks that version, or that the version breaks. Those whose
// available version fits join (`joins`); the first that has none is the
// reason the upgrade is not taken.
std::optional<std::string> DependencyFinder::upgrade_breakage(Walk& walk, NameId upgrade,
                                                              std::vector<NameId>* joins) const {
    const Package& upgrade_record = record(upgrade);
    const std::optional<std::string_view> version = upgrade_record.version_view();
    std::optional<std::string> breakage;
    auto settle = [&](NameId dependent) {
        if (breakage || dependent == upgrade) return;
        const auto* available = index_->available(dependent);
        if (available && walk.contains(dependent)) return;  // taken at its new version
        if (available && is_upgrade(**available) && !walk.bans.given_up.contains(dependent) &&
            accepts(walk, dependent, upgrade)) {
            if (joins) joins->push_back(dependent);
            return;
        }
        breakage = "its version " + std::string(version.value_or("")) + " would break the installed " +
                   std::string(index_->name_of(dependent)) + ", which has no version that fits it";
    };
    for (const auto& relation : index_->installed_depends(upgrade)) {
        if (!fulfils_relation(version, relation.relation, relation.required_version())) settle(relation.owner);
    }
    for (const auto& relation : index_->installed_breaks(upgrade)) {
        if (relation.relation != Relation::NONE &&
            fulfils_relation(version, relation.relation, relation.required_version()))
            settle(relation.owner);
    }
    for_each_ref(relations_of(walk, upgrade_record, upgrade), {RecordRelations::BREAKS, RecordRelations::CONFLICTS},
                 [&](const RelationRef& ref) {
                     if (!ref.has_relation() || ref.name == upgrade) return;
                     const auto* installed = index_->installed(ref.name);
                     if (installed && ref.fulfilled_by((*installed)->version_view())) settle(ref.name);
                 });
    return breakage;
}

// The installed packages that a listed upgrade needs upgraded with it.
void DependencyFinder::queue_upgrade_joins(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    if (!is_upgrade(*frame.pkg) || !index_->is_available_record(frame.id, *frame.pkg)) return;
    std::vector<NameId> joins;
    upgrade_breakage(walk, frame.id, &joins);
    for (const NameId join : joins) {
        if (!queued_upgrade(frame.requirements, join))
            frame.requirements.push_back(Requirement{nullptr, 0, "Breaks", join});
    }
}

// An installed package whose installed version the package breaks or
// conflicts with, while its available version does not, is upgraded with it:
// either package may carry the relation.
void DependencyFinder::find_broken_installed(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const NameId id = frame.id;
    auto upgrade = [&](NameId available) {
        if (!index_->available(available) || walk.contains(available) || queued_upgrade(frame.requirements, available))
            return;
        frame.requirements.push_back(Requirement{nullptr, 0, "Breaks", available});
    };
    // This package's own Breaks and Conflicts.
    for_each_ref(*frame.relations, {RecordRelations::BREAKS, RecordRelations::CONFLICTS}, [&](const RelationRef& ref) {
        if (!ref.has_relation() || ref.name == id) return;
        const auto* installed = index_->installed(ref.name);
        if (!installed || !ref.fulfilled_by((*installed)->version_view())) return;
        const auto* available = index_->available(ref.name);
        if (available && !ref.fulfilled_by((*available)->version_view())) upgrade(ref.name);
    });
    // Installed packages that break this one's version.
    if (!frame.relations->named_by_installed_breaks) return;
    const std::optional<std::string_view> version = frame.pkg->version_view();
    for (const auto& relation : index_->installed_breaks(id)) {
        if (relation.relation == Relation::NONE ||
            !fulfils_relation(version, relation.relation, relation.required_version()))
            continue;
        const auto* available = index_->available(relation.owner);
        if (!available || (*available)->get_status() != PackageStatusType::UPGRADABLE) continue;
        // The new version must no longer break this one.
        bool still_breaks = false;
        for_each_ref(relations_of(walk, **available, relation.owner),
                     {RecordRelations::BREAKS, RecordRelations::CONFLICTS}, [&](const RelationRef& broken) {
                         if (broken.name == id && broken.fulfilled_by(version)) still_breaks = true;
                     });
        if (!still_breaks) upgrade(relation.owner);
    }
}

// APT upgrades the installed packages built from the same source as a package
// it installs or upgrades, when their new version comes from that same source
// version: the siblings join the list with it.
void DependencyFinder::find_installed_siblings(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    if (pkg.get_status() == PackageStatusType::INSTALLED) return;
    const auto* siblings = frame.relations->siblings;
    if (!siblings) return;
    const std::string_view version = source_version(pkg.version_view().value_or(""));
    for (const NameId sibling : *siblings) {
        const Package& sibling_record = record(sibling);
        if (&sibling_record == &pkg || sibling_record.get_status() != PackageStatusType::UPGRADABLE) continue;
        if (source_version(sibling_record.version_view().value_or("")) != version || walk.contains(sibling)) continue;
        if (!queued_upgrade(frame.requirements, sibling))
            frame.requirements.push_back(Requirement{nullptr, 0, "Source", sibling});
    }
}

}  // namespace vexo
