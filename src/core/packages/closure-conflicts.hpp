// ClosureConflicts: the Conflicts and Breaks of the packages a closure holds,
// so that the walk can tell whether a package it is about to take conflicts
// with one it already took, in either direction and through Provides.
#pragma once

#include <cstdint>
#include <vector>

#include "core/deb/package.hpp"
#include "core/packages/id-map.hpp"
#include "core/packages/relation-index.hpp"

namespace vexo {

class ClosureConflicts {
public:
    /// Registers a package the closure now holds, by the id of its name, with
    /// its parsed relations. The package and the relations must outlive this.
    void add(const Package& package, NameId id, const RecordRelations& relations);

    /// A package already added that conflicts with or breaks `candidate`, or
    /// that `candidate` conflicts with or breaks; null when there is none.
    /// A package never conflicts with itself, nor with a package of its own
    /// name (a conflict on what one provides is how sole providers are made).
    /// Of several, the one added last is named.
    const Package* find_conflict(const Package& candidate, NameId id, const RecordRelations& relations) const;

private:
    static constexpr std::uint32_t none = 0;  // the end of a chain; nodes are numbered from 1
    struct Relation {
        const Package* owner;
        const RelationRef* ref;
        std::uint32_t next;
    };
    struct Provide {
        const Package* provider;
        const RecordRelations::Provide* provide;
        std::uint32_t next;
    };

    static bool hits(const RelationRef& ref, const Package& target, NameId target_id,
                     const RecordRelations& target_relations);

    // Conflicts and Breaks of the added packages by the name they name, and
    // the added packages by their name and by every name they provide; each
    // chain runs from the latest entry back.
    IdMap<std::uint32_t> relation_heads_;
    std::vector<Relation> relations_;
    IdMap<const Package*> by_name_;
    IdMap<std::uint32_t> provide_heads_;
    std::vector<Provide> provides_;
};

}  // namespace vexo
