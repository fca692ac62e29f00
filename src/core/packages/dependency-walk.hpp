// The state of one closure computation of DependencyFinder, shared by the
// sources that implement its steps.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/packages/closure-conflicts.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/id-map.hpp"
#include "core/packages/relation-index.hpp"

namespace vexo {

namespace closure {

// Whether the record is a newer (or other) version of an installed package.
inline bool is_upgrade(const Package& package) {
    const auto installed = package.installed_version_view();
    return installed && *installed != package.version_view();
}

}  // namespace closure

// One requirement of the package being expanded: its "|" alternatives and the
// field it comes from, or an installed package that must be upgraded.
struct DependencyFinder::Requirement {
    const RecordRelations* relations = nullptr;
    std::uint32_t index = 0;  // of the requirement in relations
    const char* field = "Depends";
    NameId upgrade = kUnknownName;  // set instead for an installed package that must be upgraded

    std::span<const RelationRef> alternatives() const { return relations->requirement(index); }
    bool is_upgrade() const { return upgrade != kUnknownName; }
};

// The packages a closure gave up for a later one that conflicts with them,
// each with the name of that one; they outlast the walks that start over.
struct DependencyFinder::Bans {
    IdMap<NameId> given_up;
};

// The state of one closure computation. The recursion of the resolver runs on
// an explicit stack of frames so that a long dependency chain in an index
// cannot exhaust the thread's stack.
struct DependencyFinder::Walk {
    enum class Step {
        CHECK_REVERSE,       // run the reverse-dependency check first, when it is on
        READ_REQUIREMENTS,   // take the Depends, Pre-Depends and Recommends
        FIND_BROKEN,         // installed packages this one breaks or has as siblings, to be upgraded
        RESOLVE,             // satisfy the requirements one by one, depth first
        READ_REVERSE,        // a reverse-dependency frame: parse the marking's text
        CHECK_NEXT_REVERSE,  // and check its entries one by one
    };

    // The relations of a reverse-dependency frame, parsed from the marking's
    // text, which the marking may replace meanwhile.
    struct Reverse {
        std::string text;
        std::deque<std::string> owned;
        std::vector<DependencyRef> entries;
    };

    struct Frame {
        std::shared_ptr<Package> pkg;
        NameId id = kUnknownName;
        const RecordRelations* relations = nullptr;
        Step step = Step::CHECK_REVERSE;
        std::vector<Requirement> requirements;
        std::unique_ptr<Reverse> reverse;
        std::size_t next = 0;
    };

    // Flags by name id.
    enum : std::uint8_t { LISTED = 1, TAKEN = 2, REQUIRED = 4 };

    // The packages already in the list are the caller's: they stay, and
    // nothing taken later may conflict with them.
    Walk(const DependencyFinder& finder, std::vector<std::shared_ptr<Package>>& list,
         std::vector<UnmetRequirement>* unmet, Bans& bans)
        : finder(finder), index(finder.cache_->index()), list(list), unmet(unmet), bans(bans), flags(index.size()) {
        for (const auto& package : list) {
            if (!package) continue;
            const NameId id = index.id_of(*package);
            remember(*package, id);
            mark_taken(*package, id, true);
        }
    }

    bool has(NameId id, std::uint8_t flag) const { return id < flags.size() && (flags[id] & flag) != 0; }

    bool contains(const Package& package, NameId id) const {
        if (id != kUnknownName) return has(id, LISTED);
        const auto name = package.name_view();
        return name ? other_names.count(std::string(*name)) != 0 : has_nameless;
    }
    bool contains(NameId id) const { return has(id, LISTED); }

    // `required`: nothing else could satisfy what it was taken for, so it is
    // not given up for a later package that conflicts with it.
    void add(const std::shared_ptr<Package>& package, NameId id, bool required) {
        list.push_back(package);
        remember(*package, id);
        mark_taken(*package, id, required);
    }

    void mark_taken(const Package& package, NameId id, bool is_required) {
        if (id == kUnknownName) return;
        if ((flags[id] & TAKEN) == 0) {
            flags[id] |= TAKEN;
            conflicts.add(package, id, finder.relations_of(*this, package, id));
        }
        if (is_required) flags[id] |= REQUIRED;
    }

    // Which package's requirement took the package, and whether without
    // choice (a Depends or Pre-Depends with one candidate).
    void record_choice(NameId id, NameId by, bool without_choice) {
        if (id != kUnknownName && by != kUnknownName) taken_by.emplace(id, {by, without_choice});
    }

    // The choice that brought a package that can be given up: the package
    // itself, or the nearest one above it that a Recommends or a choice
    // brought, whose requirements it only serves.
    NameId choice_behind(NameId id) const {
        for (std::size_t steps = 0; steps < taken_by.size(); ++steps) {
            const auto* found = taken_by.find(id);
            if (!found || !found->second || has(found->first, REQUIRED)) break;
            id = found->first;
        }
        return id;
    }

    bool is_required(NameId id) const { return id == kUnknownName || has(id, REQUIRED); }

    void remember(const Package& package, NameId id) {
        if (id != kUnknownName)
            flags[id] |= LISTED;
        else if (const auto name = package.name_view())
            other_names.emplace(*name);
        else
            has_nameless = true;
    }

    void push(Step step, const std::shared_ptr<Package>& package, NameId id) {
        Frame& frame = frames.emplace_back();
        frame.step = step;
        frame.pkg = package;
        frame.id = id;
    }

    const DependencyFinder& finder;
    const RelationIndex& index;
    std::vector<std::shared_ptr<Package>>& list;
    std::vector<UnmetRequirement>* unmet;
    Bans& bans;
    std::vector<std::uint8_t> flags;
    // The listed packages that the index does not know by name.
    std::unordered_set<std::string> other_names;
    bool has_nameless = false;
    std::deque<Frame> frames;  // a deque keeps every frame in place while others are pushed
    // What the listed packages conflict with.
    ClosureConflicts conflicts;
    IdMap<std::pair<NameId, bool>> taken_by;
    // Installed packages whose newer version the walk does not take, and why.
    IdMap<std::string> kept_installed;
    // The relations of records that no index holds, parsed for this walk.
    std::unordered_map<const Package*, std::unique_ptr<RecordRelations>> other_relations;
    std::vector<NameId> candidates;  // of the choice being made
    // Set when a package was given up: the walk starts over.
    bool restart = false;
};

}  // namespace vexo
