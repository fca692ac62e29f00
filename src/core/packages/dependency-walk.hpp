// The state of one closure computation of DependencyFinder, shared by the
// sources that implement its steps.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/packages/closure-conflicts.hpp"
#include "core/packages/dependency-manager.hpp"

namespace vexo {

namespace closure {

template <typename Map>
std::shared_ptr<Package> find_in(const Map& map, std::string_view name) {
    const auto found = map.find(name);
    return found == map.end() ? nullptr : found->second;
}

inline bool fulfils(const std::optional<std::string_view>& candidate, const DependencyRef& item) {
    return DebianCompare::compare_equality_string(candidate, item.required_version, item.equality_operator);
}

inline bool has_relation(const DependencyRef& item) {
    return item.equality_operator && !item.equality_operator->empty();
}

// Whether the record is a newer (or other) version of an installed package.
inline bool is_upgrade(const Package& package) {
    const auto installed = package.installed_version_view();
    return installed && *installed != package.version_view();
}

}  // namespace closure

// One requirement of the package being expanded: its "|" alternatives and the
// field it comes from.
struct DependencyFinder::Requirement {
    std::vector<DependencyRef> alternatives;
    const char* field = "Depends";
    std::shared_ptr<Package> upgrade;  // set instead for an installed package that must be upgraded
};

// The packages a closure gave up for a later one that conflicts with them,
// each with the name of that one; they outlast the walks that start over.
struct DependencyFinder::Bans {
    std::unordered_map<std::string, std::string> given_up;
};

// The state of one closure computation. The recursion of the resolver runs on
// an explicit stack of frames so that a long dependency chain in an index
// cannot exhaust the thread's stack.
struct DependencyFinder::Walk {
    enum class Step {
        CHECK_REVERSE,       // run the reverse-dependency check first, when it is on
        READ_REQUIREMENTS,   // parse Depends, Pre-Depends and Recommends
        FIND_BROKEN,         // installed packages this one breaks or has as siblings, to be upgraded
        RESOLVE,             // satisfy the requirements one by one, depth first
        READ_REVERSE,        // a reverse-dependency frame: parse the marking's text
        CHECK_NEXT_REVERSE,  // and check its entries one by one
    };

    struct Frame {
        std::shared_ptr<Package> pkg;
        Step step = Step::CHECK_REVERSE;
        std::string text;               // a relation text copied from the record
        std::deque<std::string> owned;  // references that had to be rewritten
        std::vector<Requirement> requirements;
        std::size_t next = 0;
    };

    // The packages already in the list are the caller's: they stay, and
    // nothing taken later may conflict with them.
    Walk(std::vector<std::shared_ptr<Package>>& list, std::vector<UnmetRequirement>* unmet, Bans& bans)
        : list(list), unmet(unmet), bans(bans) {
        names.reserve(list.size() * 2 + 16);
        for (const auto& package : list) {
            remember(package.get());
            if (package) mark_taken(*package, true);
        }
    }

    bool contains(const Package& package) const {
        const auto name = package.name_view();
        return name ? names.count(*name) != 0 : has_nameless;
    }
    bool contains(std::string_view name) const { return names.count(name) != 0; }

    // `required`: nothing else could satisfy what it was taken for, so it is
    // not given up for a later package that conflicts with it.
    void add(const std::shared_ptr<Package>& package, bool required) {
        list.push_back(package);
        remember(package.get());
        mark_taken(*package, required);
    }

    void mark_taken(const Package& package, bool is_required) {
        const auto name = package.name_view();
        if (!name) return;
        if (taken.insert(*name).second) conflicts.add(package);
        if (is_required) required.insert(*name);
    }

    // Which package's requirement took the package, and whether without
    // choice (a Depends or Pre-Depends with one candidate).
    void record_choice(const Package& package, const Package& requiring, bool without_choice) {
        const auto name = package.name_view();
        const auto by = requiring.name_view();
        if (name && by) taken_by.emplace(*name, std::pair{*by, without_choice});
    }

    // The choice that brought a package that can be given up: the package
    // itself, or the nearest one above it that a Recommends or a choice
    // brought, whose requirements it only serves.
    std::string choice_behind(const Package& package) const {
        std::string_view name = package.name_view().value_or("");
        for (std::size_t steps = 0; steps < taken_by.size(); ++steps) {
            const auto found = taken_by.find(name);
            if (found == taken_by.end() || !found->second.second || required.count(found->second.first)) break;
            name = found->second.first;
        }
        return std::string(name);
    }

    bool is_required(const Package& package) const {
        const auto name = package.name_view();
        return !name || required.count(*name) != 0;
    }

    void remember(const Package* package) {
        if (!package) return;
        if (const auto name = package->name_view())
            names.insert(*name);
        else
            has_nameless = true;
    }

    void push(Step step, const std::shared_ptr<Package>& package) {
        Frame& frame = frames.emplace_back();
        frame.step = step;
        frame.pkg = package;
    }

    std::vector<std::shared_ptr<Package>>& list;
    std::vector<UnmetRequirement>* unmet;
    Bans& bans;
    // Views of the listed packages' names; the list keeps those records alive.
    std::unordered_set<std::string_view> names;
    bool has_nameless = false;
    std::deque<Frame> frames;  // a deque keeps every frame in place while others are pushed
    std::vector<DependencyRef> group;
    // What the listed packages conflict with, and which of them must stay.
    ClosureConflicts conflicts;
    std::unordered_set<std::string_view> taken;
    std::unordered_set<std::string_view> required;
    std::unordered_map<std::string_view, std::pair<std::string_view, bool>> taken_by;
    // Installed packages whose newer version the walk does not take, and why.
    std::unordered_map<std::string_view, std::string> kept_installed;
    // Set when a package was given up: the walk starts over.
    bool restart = false;
};

}  // namespace vexo
