#include "core/packages/closure-conflicts.hpp"

namespace vexo {

namespace {

bool fulfils(const std::optional<std::string_view>& version, const DependencyRef& ref) {
    return DebianCompare::compare_equality_string(version, ref.required_version, ref.equality_operator);
}

bool has_relation(const DependencyRef& ref) {
    return ref.equality_operator && !ref.equality_operator->empty();
}

template <typename Visit>
void for_each_provide(const Package& package, Visit&& visit) {
    const std::string_view provides = package.provides_view().value_or("");
    std::size_t begin = 0;
    while (begin <= provides.size() && !provides.empty()) {
        const auto comma = provides.find(',', begin);
        const auto piece = provides.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
        const ProvidedName provided = DependencyListParser::split_provided_name(piece);
        if (!provided.name.empty())
            visit(provided.name, provided.is_versioned() ? provided.version : std::optional<std::string_view>());
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
}

}  // namespace

void ClosureConflicts::clear() {
    relations_.clear();
    by_name_.clear();
    provides_.clear();
    owned_.clear();
}

void ClosureConflicts::add(const Package& package) {
    const std::string_view name = package.name_view().value_or("");
    if (name.empty()) return;
    by_name_.emplace(name, &package);
    for_each_provide(package, [&](std::string_view provided, std::optional<std::string_view> version) {
        provides_.emplace(provided, Provide{&package, version});
    });
    for (const auto& field : {package.conflicts_view(), package.breaks_view()}) {
        if (!field) continue;
        DependencyListParser::for_each_requirement(*field, group_, owned_, [&](const std::vector<DependencyRef>& refs) {
            for (const DependencyRef& ref : refs) {
                if (!ref.name.empty() && ref.name != name) relations_.emplace(ref.name, Relation{&package, ref});
            }
        });
    }
}

// Whether a Conflicts or Breaks entry names the target, by its name at a
// version the relation holds for, or by a name it provides (at a version,
// for a versioned relation).
bool ClosureConflicts::hits(const DependencyRef& ref, const Package& target) const {
    if (ref.name == target.name_view()) return fulfils(target.version_view(), ref);
    bool hit = false;
    for_each_provide(target, [&](std::string_view provided, std::optional<std::string_view> version) {
        if (hit || provided != ref.name) return;
        hit = !has_relation(ref) || (version && fulfils(version, ref));
    });
    return hit;
}

const Package* ClosureConflicts::find_conflict(const Package& candidate) const {
    const std::string_view name = candidate.name_view().value_or("");
    auto other = [&](const Package* package) { return package != &candidate && package->name_view() != name; };
    // What the added packages conflict with: the candidate's name or a name it provides.
    auto by_relation = [&](std::string_view key) -> const Package* {
        const auto [begin, end] = relations_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            if (other(it->second.owner) && hits(it->second.ref, candidate)) return it->second.owner;
        }
        return nullptr;
    };
    if (const Package* found = by_relation(name)) return found;
    const Package* found = nullptr;
    for_each_provide(candidate, [&](std::string_view provided, std::optional<std::string_view>) {
        if (!found && provided != name) found = by_relation(provided);
    });
    if (found) return found;

    // What the candidate conflicts with among the added packages.
    std::vector<DependencyRef> group;
    std::deque<std::string> owned;
    for (const auto& field : {candidate.conflicts_view(), candidate.breaks_view()}) {
        if (!field || found) continue;
        DependencyListParser::for_each_requirement(*field, group, owned, [&](const std::vector<DependencyRef>& refs) {
            for (const DependencyRef& ref : refs) {
                if (found || ref.name.empty() || ref.name == name) continue;
                if (const auto named = by_name_.find(ref.name);
                    named != by_name_.end() && other(named->second) && fulfils(named->second->version_view(), ref)) {
                    found = named->second;
                    continue;
                }
                const auto [begin, end] = provides_.equal_range(ref.name);
                for (auto it = begin; it != end && !found; ++it) {
                    const Provide& provide = it->second;
                    if (other(provide.provider) &&
                        (!has_relation(ref) || (provide.version && fulfils(provide.version, ref))))
                        found = provide.provider;
                }
            }
        });
    }
    return found;
}

}  // namespace vexo
