#include "core/packages/dependency-manager.hpp"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/packages/dependency-walk.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr auto npos = std::string_view::npos;

int length_of(std::string_view text) {
    return static_cast<int>(text.size());
}

const auto kEmptyPackages = std::make_shared<const PackageMap>();
const auto kEmptyProvided = std::make_shared<const ProvidedMap>();

// Calls visit(piece) for every piece of a comma-separated text until it
// returns true; whether one did.
template <typename Visit>
bool any_piece(std::string_view text, Visit&& visit) {
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        if (visit(text.substr(begin, comma == npos ? npos : comma - begin))) return true;
        if (comma == npos) return false;
        begin = comma + 1;
    }
}

using namespace closure;

// Whether a Provides field offers `item`: any provide of the name for an item
// without a relation, a provide at a version that fulfils it otherwise.
bool provides_item(std::string_view provides, const DependencyRef& item) {
    return any_piece(provides, [&](std::string_view piece) {
        const ProvidedName provided = DependencyListParser::split_provided_name(piece);
        if (provided.name != item.name) return false;
        if (!has_relation(item)) return true;
        return provided.is_versioned() && fulfils(provided.version, item);
    });
}

// The pool directory of a record's file ("pool/main/m/mesa/"), which names
// its source package; empty when the record has no file name.
std::string_view source_directory(const Package& package) {
    const std::string_view filename = package.filename_view().value_or("");
    const auto slash = filename.rfind('/');
    return slash == npos ? std::string_view() : filename.substr(0, slash + 1);
}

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

}  // namespace

DependencyFinder::DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                                   std::shared_ptr<const PackageMap> installed_packages,
                                   std::shared_ptr<const ProvidedMap> provided_packages)
    : available_packages_(available_packages ? std::move(available_packages) : kEmptyPackages),
      installed_packages_(installed_packages ? std::move(installed_packages) : kEmptyPackages),
      provided_packages_(provided_packages ? std::move(provided_packages) : kEmptyProvided) {
    // The maps are never changed once shared, so views of their keys last.
    auto index_of = [](const PackageMap& map) {
        auto index = std::make_shared<NameIndex>(map.size());
        for (const auto& [name, package] : map) index->emplace(name, package);
        return index;
    };
    available_index_ = index_of(*available_packages_);
    installed_index_ = index_of(*installed_packages_);
    auto provided_index = std::make_shared<ProvidedIndex>(provided_packages_->size());
    for (const auto& [name, providers] : *provided_packages_) provided_index->emplace(name, providers);
    provided_index_ = std::move(provided_index);

    auto provides = std::make_shared<RelationMap>();
    auto breaks = std::make_shared<RelationMap>();
    std::vector<DependencyRef> group;
    std::deque<std::string> owned;
    // Plain references rather than a structured binding: clang 14 lets no
    // lambda use a binding.
    for (const auto& entry : *installed_packages_) {
        const std::string& name = entry.first;
        const auto& installed = entry.second;
        if (!installed) continue;
        if (const auto field = installed->provides_view()) {
            any_piece(*field, [&](std::string_view piece) {
                const ProvidedName provided = DependencyListParser::split_provided_name(piece);
                if (provided.name.empty()) return false;
                (*provides)[std::string(provided.name)].push_back({installed,
                                                                   std::string(provided.equality_operator.value_or("")),
                                                                   std::string(provided.version.value_or(""))});
                return false;
            });
        }
        for (const auto& field : {installed->breaks_view(), installed->conflicts_view()}) {
            if (!field) continue;
            DependencyListParser::for_each_requirement(
                *field, group, owned, [&](const std::vector<DependencyRef>& refs) {
                    for (const DependencyRef& ref : refs) {
                        if (ref.name.empty() || ref.name == name) continue;
                        (*breaks)[std::string(ref.name)].push_back({installed,
                                                                    std::string(ref.equality_operator.value_or("")),
                                                                    std::string(ref.required_version.value_or(""))});
                    }
                });
            owned.clear();
        }
    }
    installed_provides_ = std::move(provides);
    installed_breaks_ = std::move(breaks);

    // A requirement of an installed package on one name, with a relation: a
    // newer version of that name may no longer fulfil it.
    auto depends = std::make_shared<RelationMap>();
    for (const auto& entry : *installed_packages_) {
        const auto& installed = entry.second;
        if (!installed) continue;
        for (const auto& field : {installed->pre_depends_view(), installed->depends_view()}) {
            if (!field) continue;
            DependencyListParser::for_each_requirement(
                *field, group, owned, [&](const std::vector<DependencyRef>& refs) {
                    const DependencyRef& first = refs.front();
                    if (!has_relation(first) || first.name == entry.first) return;
                    for (const DependencyRef& ref : refs) {
                        if (ref.name != first.name) return;
                    }
                    for (const DependencyRef& ref : refs) {
                        (*depends)[std::string(ref.name)].push_back({installed,
                                                                     std::string(ref.equality_operator.value_or("")),
                                                                     std::string(ref.required_version.value_or(""))});
                    }
                });
            owned.clear();
        }
    }
    installed_depends_ = std::move(depends);

    auto newer = std::make_shared<SourceMap>();
    for (const auto& [name, installed] : *installed_packages_) {
        const auto available = find_in(*available_index_, name);
        if (!installed || !available || available->version_view() == installed->version_view()) continue;
        const std::string_view directory = source_directory(*available);
        if (!directory.empty()) (*newer)[std::string(directory)].push_back(available);
    }
    newer_by_source_ = std::move(newer);
}

void DependencyFinder::set_native_architecture(std::string_view architecture) {
    if (architecture.starts_with("binary-")) architecture.remove_prefix(7);
    // A host whose architecture could not be read leaves qualifiers unjudged.
    native_architecture_ = architecture == "unknown" ? std::string() : std::string(trim_view(architecture));
}

// Whether a requirement names an architecture other than the lists' own:
// ":any" and ":native" are met by the package of the lists, as is a
// qualifier that names their architecture.
bool DependencyFinder::is_foreign(const DependencyRef& ref) const {
    if (!ref.architecture || native_architecture_.empty()) return false;
    const std::string_view architecture = *ref.architecture;
    return architecture != "any" && architecture != "native" && architecture != native_architecture_;
}

void DependencyFinder::add_providers(const DependencyRef& ref, std::vector<std::shared_ptr<Package>>& out) const {
    const auto entry = provided_index_->find(ref.name);
    if (entry == provided_index_->end()) return;
    std::vector<std::shared_ptr<Package>> found;
    any_piece(entry->second, [&](std::string_view provider_name) {
        auto candidate = find_in(*available_index_, provider_name);
        // The map may name packages that are no longer available.
        if (candidate && provides_item(candidate->provides_view().value_or(""), ref)) found.push_back(candidate);
        return false;
    });
    // APT prefers an essential provider, then an important one, then the
    // higher priority; among equal ones it takes the one its cache met last,
    // and the map lists them in the order the records first mention them.
    std::reverse(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return provider_preference(*a) < provider_preference(*b); });
    out.insert(out.end(), found.begin(), found.end());
}

std::vector<std::shared_ptr<Package>> DependencyFinder::candidates_for(
    const std::vector<DependencyRef>& alternatives) const {
    std::vector<std::shared_ptr<Package>> candidates;
    for (const DependencyRef& ref : alternatives) {
        if (is_foreign(ref)) continue;
        const std::size_t first = candidates.size();
        if (auto named = find_in(*available_index_, ref.name); named && fulfils(named->version_view(), ref)) {
            candidates.push_back(std::move(named));
        }
        add_providers(ref, candidates);
        // An upgradable installed package is kept rather than replaced.
        std::stable_partition(candidates.begin() + static_cast<std::ptrdiff_t>(first), candidates.end(),
                              [](const auto& p) { return p->get_status() == PackageStatusType::UPGRADABLE; });
    }
    return candidates;
}

std::shared_ptr<Package> DependencyFinder::get_provider(const DependencyItem& item) const {
    const DependencyRef ref{item.get_package_name(), item.get_equality_operator(), item.get_required_version()};
    std::vector<std::shared_ptr<Package>> providers;
    add_providers(ref, providers);
    std::stable_partition(providers.begin(), providers.end(),
                          [](const auto& p) { return p->get_status() == PackageStatusType::UPGRADABLE; });
    return providers.empty() ? nullptr : providers.front();
}

// Whether the original computer's installed packages, or a package already in
// the list, satisfy one of the alternatives: APT then changes nothing for it.
// An available package that is upgradable is not counted (the closure takes
// its new version) unless the walk keeps its installed version. A `hard`
// requirement that a listed package alone satisfies makes that package one
// the walk cannot give up.
bool DependencyFinder::is_satisfied(Walk& walk, const std::vector<DependencyRef>& alternatives, bool hard) const {
    for (const DependencyRef& ref : alternatives) {
        if (is_foreign(ref)) continue;
        if (const auto available = find_in(*available_index_, ref.name)) {
            const auto status = available->get_status();
            if (status == PackageStatusType::INSTALLED && fulfils(available->installed_version_view(), ref)) {
                return true;
            }
            if (walk.kept_installed.count(ref.name) && fulfils(available->installed_version_view(), ref)) return true;
            if (status == PackageStatusType::UPGRADABLE && fulfils(available->installed_version_view(), ref) &&
                !fulfils(available->version_view(), ref)) {
                return true;  // the new version would not do; the installed one does
            }
            if (walk.contains(*available) && fulfils(available->version_view(), ref)) {
                if (hard && alternatives.size() == 1) walk.mark_taken(*available, true);
                return true;
            }
        } else if (const auto installed = find_in(*installed_index_, ref.name);
                   installed && fulfils(installed->version_view(), ref)) {
            // Installed, and offered by no repository: its own version counts.
            return true;
        }
        if (const auto entry = installed_provides_->find(ref.name); entry != installed_provides_->end()) {
            for (const InstalledRelation& provide : entry->second) {
                if (!has_relation(ref)) return true;
                if (provide.equality_operator == "=" && fulfils(provide.version, ref)) return true;
            }
        }
        if (const auto entry = provided_index_->find(ref.name); entry != provided_index_->end()) {
            const bool listed = any_piece(entry->second, [&](std::string_view provider_name) {
                if (!walk.contains(provider_name)) return false;
                const auto provider = find_in(*available_index_, provider_name);
                return provider && provides_item(provider->provides_view().value_or(""), ref);
            });
            if (listed) return true;
        }
    }
    return false;
}

// Whether APT could install the candidate as far as one level shows: each of
// its Depends and Pre-Depends has some alternative that an available or
// installed package fulfils.
bool DependencyFinder::is_installable(const Package& candidate) const {
    std::vector<DependencyRef> group;
    std::deque<std::string> owned;
    bool installable = true;
    for (const auto& field : {candidate.pre_depends_view(), candidate.depends_view()}) {
        if (!field || !installable) continue;
        DependencyListParser::for_each_requirement(*field, group, owned, [&](const std::vector<DependencyRef>& refs) {
            if (!installable) return;
            const bool possible = std::any_of(refs.begin(), refs.end(), [&](const DependencyRef& ref) {
                if (is_foreign(ref)) return false;
                if (const auto available = find_in(*available_index_, ref.name)) {
                    if (fulfils(available->version_view(), ref) || fulfils(available->installed_version_view(), ref))
                        return true;
                } else if (const auto installed = find_in(*installed_index_, ref.name);
                           installed && fulfils(installed->version_view(), ref)) {
                    return true;
                }
                std::vector<std::shared_ptr<Package>> providers;
                add_providers(ref, providers);
                return !providers.empty() || installed_provides_->count(ref.name) != 0;
            });
            installable = possible;
        });
    }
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
    Bans bans;
    while (true) {
        Walk walk(list, unmet, bans);
        walk.mark_taken(*pkg, true);
        walk.push(reverse ? Walk::Step::READ_REVERSE : Walk::Step::CHECK_REVERSE, pkg);
        run(walk);
        if (!walk.restart) return;
        list.resize(listed);
        if (unmet) unmet->resize(reported);
    }
}

void DependencyFinder::read_requirements(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    const auto depends = pkg.depends_view();
    const auto pre_depends = pkg.pre_depends_view();
    const auto recommends = pkg.recommends_view();
    const bool no_relations = trim_view(depends.value_or("")).empty() && trim_view(pre_depends.value_or("")).empty() &&
                              trim_view(recommends.value_or("")).empty();
    if (no_relations && !walk.contains(pkg)) walk.add(frame.pkg, true);

    // The fields are copied into one text, so that the views stay valid
    // whatever happens to the record. The requirements are met in written
    // order, as APT meets them: which "|" alternative an earlier requirement
    // already satisfies depends on it.
    std::vector<std::pair<std::size_t, const char*>> starts;
    for (const auto& [field, name] :
         {std::pair{depends, "Depends"}, std::pair{pre_depends, "Pre-Depends"}, std::pair{recommends, "Recommends"}}) {
        if (!field) continue;
        if (!starts.empty()) frame.text += ',';
        starts.emplace_back(frame.text.size(), name);
        frame.text += *field;
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1].first - 1 : frame.text.size();
        const std::string_view field = std::string_view(frame.text).substr(starts[i].first, end - starts[i].first);
        DependencyListParser::for_each_requirement(
            field, walk.group, frame.owned, [&](const std::vector<DependencyRef>& alternatives) {
                frame.requirements.push_back(Requirement{alternatives, starts[i].second, nullptr});
            });
    }
}

// An installed package whose installed version the package breaks or
// conflicts with, while its available version does not, is upgraded with it:
// either package may carry the relation.
void DependencyFinder::find_broken_installed(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    const std::string_view pkg_name = pkg.name_view().value_or("");
    auto upgrade = [&](const std::shared_ptr<Package>& available) {
        if (!available || walk.contains(*available)) return;
        for (const Requirement& queued : frame.requirements) {
            if (queued.upgrade == available) return;
        }
        frame.requirements.push_back(Requirement{{}, "Breaks", available});
    };
    // This package's own Breaks and Conflicts.
    for (const auto& field : {pkg.breaks_view(), pkg.conflicts_view()}) {
        if (!field) continue;
        std::deque<std::string> owned;
        DependencyListParser::for_each_requirement(*field, walk.group, owned,
                                                   [&](const std::vector<DependencyRef>& refs) {
                                                       for (const DependencyRef& ref : refs) {
                                                           if (!has_relation(ref) || ref.name == pkg_name) continue;
                                                           const auto installed = find_in(*installed_index_, ref.name);
                                                           if (!installed || !fulfils(installed->version_view(), ref))
                                                               continue;
                                                           const auto available = find_in(*available_index_, ref.name);
                                                           if (available && !fulfils(available->version_view(), ref))
                                                               upgrade(available);
                                                       }
                                                   });
    }
    // Installed packages that break this one's version.
    const auto entry = installed_breaks_->find(pkg_name);
    if (entry == installed_breaks_->end()) return;
    const std::optional<std::string_view> version = pkg.version_view();
    for (const InstalledRelation& relation : entry->second) {
        const DependencyRef ref{
            pkg_name,
            relation.equality_operator.empty() ? std::nullopt
                                               : std::optional<std::string_view>(relation.equality_operator),
            relation.version.empty() ? std::nullopt : std::optional<std::string_view>(relation.version)};
        if (!has_relation(ref) || !fulfils(version, ref)) continue;
        const auto installed_name = relation.package->name_view();
        if (!installed_name) continue;
        const auto available = find_in(*available_index_, *installed_name);
        if (!available || available->get_status() != PackageStatusType::UPGRADABLE) continue;
        // The new version must no longer break this one.
        bool still_breaks = false;
        for (const auto& field : {available->breaks_view(), available->conflicts_view()}) {
            if (!field || still_breaks) continue;
            std::deque<std::string> owned;
            std::vector<DependencyRef> group;
            DependencyListParser::for_each_requirement(*field, group, owned,
                                                       [&](const std::vector<DependencyRef>& refs) {
                                                           for (const DependencyRef& broken : refs) {
                                                               if (broken.name == pkg_name && fulfils(version, broken))
                                                                   still_breaks = true;
                                                           }
                                                       });
        }
        if (!still_breaks) upgrade(available);
    }
}

// APT upgrades the installed packages built from the same source as a package
// it installs or upgrades, when their new version comes from that same source
// version: the siblings join the list with it.
void DependencyFinder::find_installed_siblings(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    if (pkg.get_status() == PackageStatusType::INSTALLED) return;
    const auto entry = newer_by_source_->find(source_directory(pkg));
    if (entry == newer_by_source_->end()) return;
    const std::string_view version = source_version(pkg.version_view().value_or(""));
    for (const auto& sibling : entry->second) {
        if (sibling.get() == &pkg || sibling->get_status() != PackageStatusType::UPGRADABLE) continue;
        if (source_version(sibling->version_view().value_or("")) != version || walk.contains(*sibling)) continue;
        const bool queued = std::any_of(frame.requirements.begin(), frame.requirements.end(),
                                        [&](const Requirement& queued) { return queued.upgrade == sibling; });
        if (!queued) frame.requirements.push_back(Requirement{{}, "Source", sibling});
    }
}

void DependencyFinder::report_unmet(Walk& walk, const Package& pkg, const Requirement& requirement,
                                    std::string reason) const {
    if (!walk.unmet || std::string_view(requirement.field) == "Recommends") return;
    UnmetRequirement unmet{std::string(pkg.name_view().value_or("")), requirement.field,
                           DependencyListParser::format_requirement(requirement.alternatives), std::move(reason)};
    if (std::find(walk.unmet->begin(), walk.unmet->end(), unmet) == walk.unmet->end())
        walk.unmet->push_back(std::move(unmet));
}

// Satisfies the frame's next requirements until one adds a package, which is
// then expanded first; false when the frame has none left.
bool DependencyFinder::resolve_next(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    const std::string_view pkg_name = pkg.name_view().value_or("");
    while (frame.next < frame.requirements.size()) {
        const Requirement& requirement = frame.requirements[frame.next++];
        if (requirement.upgrade) {
            if (take_upgrade(walk, requirement.upgrade)) return true;
            continue;
        }
        std::shared_ptr<Package> chosen;
        std::string reason;
        switch (choose_in_walk(walk, requirement, chosen, reason)) {
            case Choice::TAKEN:
                walk.push(Walk::Step::CHECK_REVERSE, chosen);
                return true;
            case Choice::SATISFIED:
                continue;
            case Choice::NONE:
                break;
        }
        report_unmet(walk, pkg, requirement, std::move(reason));
        if (requirement.alternatives.size() > 1) {
            log_message(LogLevel::WARNING,
                        "[Dependency] OR Dependency Not Satisfied for %.*s. Installation may fail.\n",
                        length_of(pkg_name), pkg_name.data());
            continue;
        }
        const DependencyRef& item = requirement.alternatives.front();
        if (!find_in(*available_index_, item.name)) {
            log_message(LogLevel::WARNING,
                        "[Dependency] AND Dependency Not Satisfied for %.*s. Provided package %.*s not found. "
                        "Installation may fail.\n",
                        length_of(pkg_name), pkg_name.data(), length_of(item.name), item.name.data());
        }
        log_message(LogLevel::WARNING, "[Dependency] AND dependency Not Satisfied for %.*s. Installation may fail.\n",
                    length_of(item.name), item.name.data());
    }
    return false;
}

// Checks the frame's next reverse-dependency entries until one adds a
// package; false when none is left.
bool DependencyFinder::check_next_reverse(Walk& walk) const {
    Walk::Frame& frame = walk.frames.back();
    const Package& pkg = *frame.pkg;
    const std::string_view pkg_name = pkg.name_view().value_or("");
    while (frame.next < frame.requirements.size()) {
        const DependencyRef& item = frame.requirements[frame.next++].alternatives.front();
        if (fulfils(pkg.installed_version_view(), item)) continue;
        const auto version = pkg.version_view();
        if (fulfils(version ? std::optional<std::string_view>(trim_view(*version)) : std::nullopt, item)) {
            const auto dependent = find_in(*available_index_, item.name);
            if (!dependent || walk.contains(*dependent)) continue;
            // An upgrade that conflicts with what is listed keeps its installed version.
            if (walk.conflicts.find_conflict(*dependent)) continue;
            walk.add(dependent, true);
            walk.push(Walk::Step::CHECK_REVERSE, dependent);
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
                if (enable_reverse_dependency_check_) walk.push(Step::READ_REVERSE, frame.pkg);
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
            case Step::READ_REVERSE: {
                frame.step = Step::CHECK_NEXT_REVERSE;
                const auto reverse_depends = frame.pkg->reverse_depends_view();
                if (!reverse_depends) {
                    walk.frames.pop_back();
                    break;
                }
                frame.text = *reverse_depends;  // the marking may replace it; keep our own copy
                DependencyListParser::for_each_requirement(
                    frame.text, walk.group, frame.owned, [&](const std::vector<DependencyRef>& alternatives) {
                        if (alternatives.size() == 1)
                            frame.requirements.push_back(Requirement{alternatives, "Depends", nullptr});
                    });
                break;
            }
            case Step::CHECK_NEXT_REVERSE:
                if (!check_next_reverse(walk)) walk.frames.pop_back();
                break;
        }
    }
}

}  // namespace vexo
