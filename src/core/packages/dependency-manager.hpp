// Dependency closures.
//
// DependencyFinder walks Pre-Depends, Depends and Recommends over the
// repository's package maps to find every package that must be downloaded
// with a wanted one so that it installs offline, choosing among providers and
// "|" alternatives as APT does when it installs the same package on the
// original computer.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/dependency-list.hpp"
#include "core/deb/package.hpp"
#include "core/packages/provider-order.hpp"
#include "core/packages/relation-index.hpp"

namespace vexo {

/// A requirement of a package that nothing available or installed
/// satisfies: installing that package would fail in dpkg.
struct UnmetRequirement {
    std::string package;      ///< the name of the package that has it
    std::string field;        ///< "Depends" or "Pre-Depends"
    std::string requirement;  ///< as a control file writes it: "x (>= 2.0)", "a | b"
    /// Why a package that would satisfy it was not taken ("conflicts with b"),
    /// empty when nothing does.
    std::string reason = {};

    bool operator==(const UnmetRequirement&) const = default;
};

/// Computes dependency closures over the repository's maps, which it shares
/// and never changes. After construction it is read-only, so one finder may
/// serve several threads; the copies of a finder share its index and the
/// relations parsed so far. The maps are read when it is made, and each
/// record's relations, with what the status marking gave the records as
/// their installed versions, when a walk first needs them: a finder is made
/// after each scan and marking. The statuses are read as they are.
class DependencyFinder {
public:
    DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                     std::shared_ptr<const PackageMap> installed_packages,
                     std::shared_ptr<const ProvidedMap> provided_packages);

    const std::shared_ptr<const PackageMap>& get_available_packages() const { return index_->available_map(); }
    const std::shared_ptr<const PackageMap>& get_installed_packages() const { return index_->installed_map(); }
    const std::shared_ptr<const ProvidedMap>& get_provided_packages() const { return index_->provided_map(); }

    /// The architecture the lists are for ("amd64", or "binary-amd64" as a
    /// list directory names it): a requirement qualified with another one
    /// (":arm64") is met by nothing the lists carry. Unset, qualifiers are
    /// not judged.
    void set_native_architecture(std::string_view architecture);

    void set_enable_reverse_dependency_check(bool value) { enable_reverse_dependency_check_ = value; }
    bool get_enable_reverse_dependency_check() const { return enable_reverse_dependency_check_; }

    /// Appends to lst_dependencies every package that pkg needs, recursively,
    /// each once, in depth-first discovery order. A package already in the
    /// list (by name) is not expanded again. A requirement that the original
    /// computer's installed packages or a listed package satisfy adds
    /// nothing. An installed package that a listed one breaks joins the list
    /// at its available version when that version is no longer broken, as APT
    /// upgrades it; so does an installed package built from the same source
    /// whose available version is the one of the listed package.
    ///
    /// The list never holds two packages that conflict or break each other.
    /// As APT does, a package that conflicts with one taken earlier takes its
    /// place when the earlier one was only a choice (a "|" alternative or
    /// provider that something else can replace, or a Recommends): the walk
    /// starts again without it, so what it alone brought goes too. Otherwise
    /// the later package is passed over for its requirement's next choice.
    /// A newer version of an installed package is taken only with the
    /// installed packages it would break, at versions that fit it; when one
    /// has none, the installed version is kept.
    ///
    /// Requirements of Depends and Pre-Depends that nothing satisfies are
    /// added to `unmet` when it is given, each once, with the reason when a
    /// candidate was passed over.
    void get_dependencies(const std::shared_ptr<Package>& pkg, std::vector<std::shared_ptr<Package>>& lst_dependencies,
                          std::vector<UnmetRequirement>* unmet = nullptr) const;

    /// Appends the upgradable installed packages whose new versions need the
    /// new version of pkg, with their dependencies.
    void get_reverse_dependencies(const std::shared_ptr<Package>& pkg,
                                  std::vector<std::shared_ptr<Package>>& lst_dependencies,
                                  std::vector<UnmetRequirement>* unmet = nullptr) const;

    /// The available package that APT would take for the item's name among
    /// its providers (not the package of that very name), or null. See
    /// candidates_for().
    std::shared_ptr<Package> get_provider(const DependencyItem& item) const;

    /// The available packages that could satisfy one requirement (its "|"
    /// alternatives), in the order APT tries them: alternative by alternative
    /// in written order; within one, an upgradable installed package of that
    /// name first, then the package of that name, then the providers, from
    /// the end of the provided map's list (see order_providers_by_first_mention). Only packages whose available version
    /// fulfils the relation count (for a versioned relation on a provided name, only a provide at a version does).
    std::vector<std::shared_ptr<Package>> candidates_for(const std::vector<DependencyRef>& alternatives) const;

private:
    struct Walk;
    struct Requirement;
    struct Bans;
    using Alternatives = std::span<const RelationRef>;

    const RecordRelations& relations_of(Walk& walk, const Package& package, NameId id) const;
    const Package& record(NameId id) const { return **index_->available(id); }
    bool offers(NameId provider, const RelationRef& ref) const;
    void add_providers(const RelationRef& ref, std::vector<NameId>& out) const;
    void candidates(Alternatives alternatives, std::vector<NameId>& found) const;
    bool is_satisfied(Walk& walk, Alternatives alternatives, bool hard) const;
    bool is_installable(Walk& walk, NameId candidate) const;
    void report_unmet(Walk& walk, const Package& pkg, const Requirement& requirement, std::string reason) const;

    // Choosing among candidates with the conflicts and upgrades in view.
    enum class Choice { TAKEN, SATISFIED, NONE };
    Choice choose_in_walk(Walk& walk, const Requirement& requirement, NameId& chosen, std::string& reason) const;
    bool take_upgrade(Walk& walk, NameId upgrade) const;
    std::optional<std::string> upgrade_breakage(Walk& walk, NameId upgrade, std::vector<NameId>* joins) const;
    bool accepts(Walk& walk, NameId dependent, NameId upgrade) const;
    void queue_upgrade_joins(Walk& walk) const;
    void walk_from(const std::shared_ptr<Package>& pkg, std::vector<std::shared_ptr<Package>>& list,
                   std::vector<UnmetRequirement>* unmet, bool reverse) const;

    // The steps of one package's expansion, in this order.
    void read_requirements(Walk& walk) const;
    void find_broken_installed(Walk& walk) const;
    void find_installed_siblings(Walk& walk) const;
    bool resolve_next(Walk& walk) const;
    void read_reverse(Walk& walk) const;
    bool check_next_reverse(Walk& walk) const;
    void run(Walk& walk) const;

    std::shared_ptr<const RelationIndex> index_;
    // The relations parsed so far, for the native architecture it was made for.
    std::shared_ptr<const RelationCache> cache_;
    bool enable_reverse_dependency_check_ = false;
};

}  // namespace vexo
