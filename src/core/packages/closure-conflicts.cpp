/*
 * Keeps two sets of linked chains, one of the conflict relations of added packages by the name
 * they target, the other of their provides by the name provided. The nodes of a chain lie in one
 * vector and link by number, with the latest number held per name. add extends the chains, and
 * find_conflict walks them to test a candidate in both directions without going over every added
 * package.
 */
#include "core/packages/closure-conflicts.hpp"

namespace vexo {

void ClosureConflicts::add(const Package& package, NameId id, const RecordRelations& relations) {
    // A package whose name has no id is not registered at all, so neither its relations nor its
    // provides can be found later.
    if (id == kUnknownName) return;
    by_name_.emplace(id, &package);
    for (const auto& provide : relations.provides) {
        std::uint32_t& head = provide_heads_[provide.name];
        provides_.push_back({&package, &provide, head});
        // The size after the push is the new node's number, and its slot is that number less one.
        // If the first two provides share a name, node 1 links to 0, node 2 links to 1 and the
        // head is 2.
        head = static_cast<std::uint32_t>(provides_.size());
    }
    for (const auto field : {RecordRelations::CONFLICTS, RecordRelations::BREAKS}) {
        for (std::uint32_t i = relations.begin(field); i < relations.end(field); ++i) {
            for (const RelationRef& ref : relations.requirement(i)) {
                if (ref.name == kUnknownName || ref.name == id) continue;
                std::uint32_t& head = relation_heads_[ref.name];
                relations_.push_back({&package, &ref, head});
                head = static_cast<std::uint32_t>(relations_.size());
            }
        }
    }
}

// Whether a Conflicts or Breaks entry names the target, by its name at a
// version the relation holds for, or by a name it provides (at a version,
// for a versioned relation).
bool ClosureConflicts::hits(const RelationRef& ref, const Package& target, NameId target_id,
                            const RecordRelations& target_relations) {
    if (ref.name == target_id) return ref.fulfilled_by(target.version_view());
    for (const auto& provide : target_relations.provides) {
        if (provide.name != ref.name) continue;
        // A relation on x (<< 2) is hit by a provide of x at version 1, but not by a bare x; a
        // relation on x without a version is hit by both.
        if (!ref.has_relation() || (provide.versioned && ref.fulfilled_by(provide.version))) return true;
    }
    return false;
}

const Package* ClosureConflicts::find_conflict(const Package& candidate, NameId id,
                                               const RecordRelations& relations) const {
    auto other = [&](const Package* package) {
        // Comparing names as well as addresses also rules out another record of the same package,
        // such as one at a different version.
        return package != &candidate && package->name_view() != candidate.name_view();
    };
    // What the added packages conflict with: the candidate's name or a name it provides.
    auto by_relation = [&](NameId key) -> const Package* {
        const std::uint32_t* head = relation_heads_.find(key);
        for (std::uint32_t node = head ? *head : none; node != none; node = relations_[node - 1].next) {
            const Relation& relation = relations_[node - 1];
            // The chain only shows that the name matches; hits still has to check the version.
            if (other(relation.owner) && hits(*relation.ref, candidate, id, relations)) return relation.owner;
        }
        return nullptr;
    };
    if (id != kUnknownName) {
        if (const Package* found = by_relation(id)) return found;
    }
    for (const auto& provide : relations.provides) {
        // The candidate's own name was searched just above.
        if (provide.name == id) continue;
        if (const Package* found = by_relation(provide.name)) return found;
    }
    // What the candidate conflicts with among the added packages.
    for (const auto field : {RecordRelations::CONFLICTS, RecordRelations::BREAKS}) {
        for (std::uint32_t i = relations.begin(field); i < relations.end(field); ++i) {
            for (const RelationRef& ref : relations.requirement(i)) {
                if (ref.name == kUnknownName || ref.name == id) continue;
                // A package of that name whose version falls outside the relation does not end the
                // search: the providers of the name are still tried.
                if (const Package* const* named = by_name_.find(ref.name);
                    named && other(*named) && ref.fulfilled_by((*named)->version_view()))
                    return *named;
                const std::uint32_t* head = provide_heads_.find(ref.name);
                // Runs from the newest provider back, so the latest one that fits is returned. A
                // name nobody provides has no head, and the loop does not start.
                for (std::uint32_t node = head ? *head : none; node != none; node = provides_[node - 1].next) {
                    const Provide& provide = provides_[node - 1];
                    if (other(provide.provider) &&
                        (!ref.has_relation() ||
                         (provide.provide->versioned && ref.fulfilled_by(provide.provide->version))))
                        return provide.provider;
                }
            }
        }
    }
    return nullptr;
}

}  // namespace vexo
