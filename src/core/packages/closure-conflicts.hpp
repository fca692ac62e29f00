// ClosureConflicts: the Conflicts and Breaks of the packages a closure holds,
// so that the walk can tell whether a package it is about to take conflicts
// with one it already took, in either direction and through Provides.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/deb/dependency-list.hpp"
#include "core/deb/package.hpp"

namespace vexo {

class ClosureConflicts {
public:
    /// Registers a package the closure now holds. The views point into its
    /// record, which the closure keeps alive.
    void add(const Package& package);

    /// A package already added that conflicts with or breaks `candidate`, or
    /// that `candidate` conflicts with or breaks; null when there is none.
    /// A package never conflicts with itself, nor with a package of its own
    /// name (a conflict on what one provides is how sole providers are made).
    const Package* find_conflict(const Package& candidate) const;

    void clear();

private:
    struct Relation {
        const Package* owner;
        DependencyRef ref;
    };
    struct Provide {
        const Package* provider;
        std::optional<std::string_view> version;  // for a versioned provide
    };

    bool hits(const DependencyRef& ref, const Package& target) const;

    // Conflicts and Breaks of the added packages by the name they name.
    std::unordered_multimap<std::string_view, Relation> relations_;
    // The added packages by their name and by every name they provide.
    std::unordered_map<std::string_view, const Package*> by_name_;
    std::unordered_multimap<std::string_view, Provide> provides_;
    std::deque<std::string> owned_;
    std::vector<DependencyRef> group_;
};

}  // namespace vexo
