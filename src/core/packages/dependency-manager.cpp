#include "core/packages/dependency-manager.hpp"

#include <glib.h>

#include <algorithm>
#include <deque>

#include "core/packages/dependency-walk.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

int length_of(std::string_view text) {
    return static_cast<int>(text.size());
}

using namespace closure;

bool fulfils(const std::optional<std::string_view>& candidate, const DependencyRef& item) {
    return DebianCompare::compare_equality_string(candidate, item.required_version, item.equality_operator);
}

// An upgradable installed package is kept rather than replaced.
void upgradable_first(const RelationIndex& index, std::vector<NameId>::iterator begin,
                      std::vector<NameId>::iterator end) {
    if (end - begin < 2) return;
    std::stable_partition(
        begin, end, [&](NameId id) { return (*index.available(id))->get_status() == PackageStatusType::UPGRADABLE; });
}

}  // namespace

DependencyFinder::DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                                   std::shared_ptr<const PackageMap> installed_packages,
                                   std::shared_ptr<const ProvidedMap> provided_packages)
    : index_(std::make_shared<const RelationIndex>(std::move(available_packages), std::move(installed_packages),
                                                   std::move(provided_packages))),
      cache_(std::make_shared<const RelationCache>(index_, std::string())) {}

void DependencyFinder::set_native_architecture(std::string_view architecture) {
    if (architecture.starts_with("binary-")) architecture.remove_prefix(7);
    // A host whose architecture could not be read leaves qualifiers unjudged.
    std::string native = architecture == "unknown" ? std::string() : std::string(trim_view(architecture));
    // The parsed relations judge qualifiers by the architecture they were parsed for.
    if (native != cache_->native_architecture())
        cache_ = std::make_shared<const RelationCache>(index_, std::move(native));
}

const RecordRelations& DependencyFinder::relations_of(Walk& walk, const Package& package, NameId id) const {
    if (const RecordRelations* cached = cache_->cached(id, package)) return *cached;
    auto& parsed = walk.other_relations[&package];
    if (!parsed) parsed = cache_->parse(package);
    return *parsed;
}

// Whether the provider's record offers the reference: the index lists only
// providers whose record provides the name; a versioned reference needs a
// provide at a version that fulfils it.
bool DependencyFinder::offers(NameId provider, const RelationRef& ref) const {
    if (!ref.has_relation()) return true;
    const RecordRelations* relations = cache_->cached(provider, record(provider));
    return std::any_of(relations->provides.begin(), relations->provides.end(), [&](const auto& provide) {
        return provide.name == ref.name && provide.versioned && ref.fulfilled_by(provide.version);
    });
}

void DependencyFinder::add_providers(const RelationRef& ref, std::vector<NameId>& out) const {
    for (const NameId provider : index_->providers(ref.name)) {
        if (offers(provider, ref)) out.push_back(provider);
    }
}

void DependencyFinder::candidates(Alternatives alternatives, std::vector<NameId>& found) const {
    found.clear();
    for (const RelationRef& ref : alternatives) {
        if (ref.foreign) continue;
        const std::size_t first = found.size();
        if (ref.available_fulfils) found.push_back(ref.name);
        add_providers(ref, found);
        upgradable_first(*index_, found.begin() + static_cast<std::ptrdiff_t>(first), found.end());
    }
}

std::vector<std::shared_ptr<Package>> DependencyFinder::candidates_for(
    const std::vector<DependencyRef>& alternatives) const {
    std::vector<RelationRef> refs;
    for (const DependencyRef& ref : alternatives) refs.push_back(cache_->ref_of(ref));
    std::vector<std::shared_ptr<Package>> found;
    std::vector<NameId> ids;
    candidates(refs, ids);
    for (const NameId id : ids) found.push_back(*index_->available(id));
    return found;
}

std::shared_ptr<Package> DependencyFinder::get_provider(const DependencyItem& item) const {
    const RelationRef ref =
        cache_->ref_of({item.get_package_name(), item.get_equality_operator(), item.get_required_version()});
    std::vector<NameId> providers;
    add_providers(ref, providers);
    upgradable_first(*index_, providers.begin(), providers.end());
    return providers.empty() ? nullptr : *index_->available(providers.front());
}

// Whether the original computer's installed packages, or a package already in
// the list, satisfy one of the alternatives: APT then changes nothing for it.
// An available package that is upgradable is not counted (the closure takes
// its new version) unless the walk keeps its installed version. A `hard`
// requirement that a listed package alone satisfies makes that package one
// the walk cannot give up.
bool DependencyFinder::is_satisfied(Walk& walk, Alternatives alternatives, bool hard) const {
    for (const RelationRef& ref : alternatives) {
        if (ref.foreign) continue;
        const bool listed = walk.contains(ref.name);
        // Listed and fulfilling: satisfied whatever follows, which at most
        // marks the package as one that must stay.
        if (listed && ref.available_fulfils &&
            (!hard || alternatives.size() != 1 || walk.has(ref.name, Walk::REQUIRED)))
            return true;
        if (const auto* record = index_->available(ref.name)) {
            const Package& available = **record;
            const auto status = available.get_status();
            if (status == PackageStatusType::INSTALLED && ref.installed_fulfils) return true;
            if (ref.installed_fulfils && walk.kept_installed.contains(ref.name)) return true;
            if (status == PackageStatusType::UPGRADABLE && !ref.available_fulfils && ref.installed_fulfils) {
                return true;  // the new version would not do; the installed one does
            }
            if (listed && ref.available_fulfils) {
                if (hard && alternatives.size() == 1) walk.mark_taken(available, ref.name, true);
                return true;
            }
        } else if (ref.installed_record_fulfils) {
            // Installed, and offered by no repository: its own version counts.
            return true;
        }
        if (ref.installed_provided) {
            for (const auto& provide : index_->installed_provides(ref.name)) {
                if (!ref.has_relation()) return true;
                if (provide.relation == Relation::EQUAL && ref.fulfilled_by(provide.version)) return true;
            }
        }
        if (ref.provided) {
            for (const NameId provider : index_->providers(ref.name)) {
                if (walk.contains(provider) && offers(provider, ref)) return true;
            }
        }
    }
    return false;
}

// Whether APT could install the candidate as far as one level shows: each of
// its Depends and Pre-Depends has some alternative that an available or
// installed package fulfils.
bool DependencyFinder::is_installable(Walk& walk, NameId candidate) const {
    const RecordRelations& relations = relations_of(walk, record(candidate), candidate);
    // It reads only what the references judged when they were parsed, so it holds for the index.
    if (const auto known = relations.installable.load(std::memory_order_relaxed); known != RecordRelations::UNKNOWN)
        return known == RecordRelations::YES;
    auto possible = [&](const RelationRef& ref) {
        if (ref.foreign) return false;
        if (ref.has_available) {
            if (ref.available_fulfils || ref.installed_fulfils) return true;
        } else if (ref.installed_record_fulfils) {
            return true;
        }
        if (ref.installed_provided) return true;
        if (!ref.provided) return false;
        const auto providers = index_->providers(ref.name);
        return std::any_of(providers.begin(), providers.end(), [&](NameId provider) { return offers(provider, ref); });
    };
    bool installable = true;
    for (const auto field : {RecordRelations::PRE_DEPENDS, RecordRelations::DEPENDS}) {
        for (std::uint32_t i = relations.begin(field); installable && i < relations.end(field); ++i) {
            const auto alternatives = relations.requirement(i);
            installable = std::any_of(alternatives.begin(), alternatives.end(), possible);
        }
    }
    relations.installable.store(installable ? RecordRelations::YES : RecordRelations::NO, std::memory_order_relaxed);
    return installable;
}

void DependencyFinder::get_dependencies(const std::shared_ptr<Package>& pkg,
                                        std::vector<std::shared_ptr<Package>>& lst_dependencies,
                                        std::vector<UnmetRequirement>* unmet) const {
    walk_from(pkg, lst_dependencies, unmet, false);
}

void DependencyFinder::get_reverse_dependencies(const std::shared_ptr<Package>& pkg,
                                                std::vector<std::shared_ptr<Package>>& lst_dependencies,
                                                std::vector<UnmetRequirement>* unmet) const {
    walk_from(pkg, lst_dependencies, unmet, true);
}

// The packages given up for a conflict start the walk over without them;
// every start gives up more, so the number of starts is bounded by the list.
void DependencyFinder::walk_from(const std::shared_ptr<Package>& pkg, std::vector<std::shared_ptr<Package>>& list,
                                 std::vector<UnmetRequirement>* unmet, bool reverse) const {
    if (!pkg) return;
    const std::size_t listed = list.size();
    const std::size_t reported = unmet ? unmet->size() : 0;
    const NameId id = index_->id_of(*pkg);
    Bans bans;
    while (true) {
        Walk walk(*this, list, unmet, bans);
        walk.mark_taken(*pkg, id, true);
        walk.push(reverse ? Walk::Step::READ_REVERSE : Walk::Step::CHECK_REVERSE, pkg, id);
        run(walk);
        if (!walk.restart) return;
        list.resize(listed);
        if (unmet) unmet->resize(reported);
    }
}

void DependencyFinder::read_requirements(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const RecordRelations& relations = relations_of(walk, *frame.pkg, frame.id);
    frame.relations = &relations;
    if (relations.has_no_requirements() && !walk.contains(*frame.pkg, frame.id)) walk.add(frame.pkg, frame.id, true);
    // The requirements are met in written order, as APT meets them: which "|"
    // alternative an earlier requirement already satisfies depends on it.
    frame.requirements.reserve(relations.end(RecordRelations::RECOMMENDS));
    for (const auto& [field, name] :
         {std::pair{RecordRelations::DEPENDS, "Depends"}, std::pair{RecordRelations::PRE_DEPENDS, "Pre-Depends"},
          std::pair{RecordRelations::RECOMMENDS, "Recommends"}}) {
        for (std::uint32_t i = relations.begin(field); i < relations.end(field); ++i)
            frame.requirements.push_back(Requirement{&relations, i, name});
    }
}

void DependencyFinder::report_unmet(Walk& walk, const Package& pkg, const Requirement& requirement,
                                    std::string reason) const {
    if (!walk.unmet || std::string_view(requirement.field) == "Recommends") return;
    UnmetRequirement unmet{std::string(pkg.name_view().value_or("")), requirement.field,
                           requirement.relations->format(requirement.index), std::move(reason)};
    if (std::find(walk.unmet->begin(), walk.unmet->end(), unmet) == walk.unmet->end())
        walk.unmet->push_back(std::move(unmet));
}

// Satisfies the frame's next requirements until one adds a package, which is
// then expanded first; false when the frame has none left.
bool DependencyFinder::resolve_next(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    while (frame.next < frame.requirements.size()) {
        const Requirement& requirement = frame.requirements[frame.next++];
        if (requirement.is_upgrade()) {
            if (take_upgrade(walk, requirement.upgrade)) return true;
            continue;
        }
        NameId chosen = kUnknownName;
        std::string reason;
        switch (choose_in_walk(walk, requirement, chosen, reason)) {
            case Choice::TAKEN:
                walk.push(Walk::Step::CHECK_REVERSE, *index_->available(chosen), chosen);
                return true;
            case Choice::SATISFIED:
                continue;
            case Choice::NONE:
                break;
        }
        report_unmet(walk, pkg, requirement, std::move(reason));
        const std::string_view pkg_name = pkg.name_view().value_or("");
        if (requirement.alternatives().size() > 1) {
            log_message(LogLevel::WARNING,
                        "[Dependency] OR Dependency Not Satisfied for %.*s. Installation may fail.\n",
                        length_of(pkg_name), pkg_name.data());
            continue;
        }
        // The name as written: the index may not know it.
        const std::string requirement_text = requirement.relations->format(requirement.index);
        const std::string_view item_name =
            std::string_view(requirement_text).substr(0, requirement_text.find_first_of(" :"));
        if (!index_->available(requirement.alternatives().front().name)) {
            log_message(LogLevel::WARNING,
                        "[Dependency] AND Dependency Not Satisfied for %.*s. Provided package %.*s not found. "
                        "Installation may fail.\n",
                        length_of(pkg_name), pkg_name.data(), length_of(item_name), item_name.data());
        }
        log_message(LogLevel::WARNING, "[Dependency] AND dependency Not Satisfied for %.*s. Installation may fail.\n",
                    length_of(item_name), item_name.data());
    }
    return false;
}

void DependencyFinder::read_reverse(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    frame.step = Walk::Step::CHECK_NEXT_REVERSE;
    const auto reverse_depends = frame.pkg->reverse_depends_view();
    if (!reverse_depends) {
        walk.frames.pop_back();
        return;
    }
    frame.reverse = std::make_unique<Walk::Reverse>();
    Walk::Reverse& reverse = *frame.reverse;
    reverse.text = *reverse_depends;  // the marking may replace it; keep our own copy
    std::vector<DependencyRef> group;
    DependencyListParser::for_each_requirement(reverse.text, group, reverse.owned,
                                               [&](const std::vector<DependencyRef>& alternatives) {
                                                   if (alternatives.size() == 1)
                                                       reverse.entries.push_back(alternatives.front());
                                               });
}

// Checks the frame's next reverse-dependency entries until one adds a
// package; false when none is left.
bool DependencyFinder::check_next_reverse(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    const std::string_view pkg_name = pkg.name_view().value_or("");
    const auto& entries = frame.reverse->entries;
    while (frame.next < entries.size()) {
        const DependencyRef& item = entries[frame.next++];
        if (fulfils(pkg.installed_version_view(), item)) continue;
        const auto version = pkg.version_view();
        if (fulfils(version ? std::optional<std::string_view>(trim_view(*version)) : std::nullopt, item)) {
            const NameId id = index_->find(item.name);
            const auto* dependent = index_->available(id);
            if (!dependent || walk.contains(id)) continue;
            // An upgrade that conflicts with what is listed keeps its installed version.
            if (walk.conflicts.find_conflict(**dependent, id, relations_of(walk, **dependent, id))) continue;
            walk.add(*dependent, id, true);
            walk.push(Walk::Step::CHECK_REVERSE, *dependent, id);
            return true;
        }
        const std::string_view op = item.equality_operator.value_or("");
        const std::string_view required = item.required_version.value_or("");
        const std::string_view shown_version = version.value_or("");
        log_message(
            LogLevel::WARNING, "[Dependency] Reverse Dependency not satisfied for %.*s of %.*s, %.*s %.*s %.*s\n",
            length_of(item.name), item.name.data(), length_of(pkg_name), pkg_name.data(), length_of(shown_version),
            shown_version.data(), length_of(op), op.data(), length_of(required), required.data());
    }
    return false;
}

void DependencyFinder::run(Walk& walk) const {
    using Step = Walk::Step;
    while (!walk.frames.empty()) {
        Walk::Frame& frame = walk.frames.back();
        switch (frame.step) {
            case Step::CHECK_REVERSE:
                frame.step = Step::READ_REQUIREMENTS;
                if (enable_reverse_dependency_check_) walk.push(Step::READ_REVERSE, frame.pkg, frame.id);
                break;
            case Step::READ_REQUIREMENTS:
                read_requirements(walk);
                frame.step = Step::FIND_BROKEN;
                break;
            case Step::FIND_BROKEN:
                find_broken_installed(walk);
                find_installed_siblings(walk);
                queue_upgrade_joins(walk);
                frame.step = Step::RESOLVE;
                break;
            case Step::RESOLVE:
                if (!resolve_next(walk)) walk.frames.pop_back();
                break;
            case Step::READ_REVERSE:
                read_reverse(walk);
                break;
            case Step::CHECK_NEXT_REVERSE:
                if (!check_next_reverse(walk)) walk.frames.pop_back();
                break;
        }
    }
}

}  // namespace vexo
