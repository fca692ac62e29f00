// Dependency fields and dependency closures.
//
// DependencyListParser splits a control field such as Depends into package
// references (DependencyItem); DependencyFinder walks Depends, Pre-Depends and
// Recommends over the repository's package maps to find every package that
// must be downloaded with a wanted one so that it installs offline.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/package-version.hpp"
#include "core/deb/package.hpp"

namespace vexo {

/// One package reference of a dependency field: a name, optionally with a
/// version relation such as (>= 1.2).
class DependencyItem {
public:
    DependencyItem() = default;
    static DependencyItem has_params(std::string package_name, OptionalText required_version,
                                     OptionalText equality_operator);

    /// The name without architecture qualifier; empty for an empty requirement.
    const std::string& get_package_name() const { return package_name_; }
    void set_package_name(std::string value) { package_name_ = std::move(value); }
    /// The relation as written: "=", ">>", "<<", ">=", "<=" in well-formed input.
    const std::optional<std::string>& get_equality_operator() const { return equality_operator_; }
    void set_equality_operator(OptionalText value) { equality_operator_ = value.to_optional_string(); }
    const std::optional<std::string>& get_required_version() const { return required_version_; }
    void set_required_version(OptionalText value) { required_version_ = value.to_optional_string(); }

    bool operator==(const DependencyItem&) const = default;

private:
    std::string package_name_;
    std::optional<std::string> equality_operator_;
    std::optional<std::string> required_version_;
};

/// One piece of a Provides field split into the virtual name and the version
/// it is provided at, as views into the piece.
struct ProvidedName {
    std::string_view name;                              ///< the bare virtual name
    std::optional<std::string_view> equality_operator;  ///< "=" for a versioned provide
    std::optional<std::string_view> version;            ///< the provided version

    /// Whether the piece offers the name at one version ("x (= 1.2)"), the only
    /// form that can satisfy a versioned dependency.
    bool is_versioned() const { return equality_operator == "=" && version.has_value(); }
};

class DependencyListParser {
public:
    /// Splits one field value into groups of alternatives (requirements with
    /// "|") and single items, each list in written order. Both lists are
    /// replaced.
    static void parse_dependency_string(std::string_view dependency_string,
                                        std::vector<std::vector<DependencyItem>>& or_dependencies,
                                        std::vector<DependencyItem>& and_dependencies);

    /// Parses one package reference such as "libc6 (>= 2.14)" or "foo:any".
    static DependencyItem convert_to_dependency_item(std::string_view dependency_string_item);

    /// Splits one piece of a Provides field ("x", "x (= 1.2)") into the bare
    /// name (the text before "(", trimmed) and its version relation.
    static ProvidedName split_provided_name(std::string_view provides_piece);
};

/// Computes dependency closures over the repository's maps, which it shares
/// and never changes.
class DependencyFinder {
public:
    DependencyFinder(std::shared_ptr<const PackageMap> available_packages,
                     std::shared_ptr<const PackageMap> installed_packages,
                     std::shared_ptr<const ProvidedMap> provided_packages);

    const std::shared_ptr<const PackageMap>& get_available_packages() const { return available_packages_; }
    const std::shared_ptr<const PackageMap>& get_installed_packages() const { return installed_packages_; }
    const std::shared_ptr<const ProvidedMap>& get_provided_packages() const { return provided_packages_; }

    void set_enable_reverse_dependency_check(bool value) { enable_reverse_dependency_check_ = value; }
    bool get_enable_reverse_dependency_check() const { return enable_reverse_dependency_check_; }

    /// Appends to lst_dependencies every package that pkg needs, recursively,
    /// each once, in depth-first discovery order. A package already in the
    /// list (by name) is not expanded again. Always true.
    bool get_dependencies(const std::shared_ptr<Package>& pkg, std::vector<std::shared_ptr<Package>>& lst_dependencies);

    /// Appends the upgradable installed packages whose new versions need the
    /// new version of pkg, with their dependencies. Always true.
    bool get_reverse_dependencies(const std::shared_ptr<Package>& pkg,
                                  std::vector<std::shared_ptr<Package>>& lst_dependencies);

    /// The available package that provides the item's virtual name, or null:
    /// the first provider in scan order, and for an item with a version
    /// relation the first whose provided version fulfils it.
    std::shared_ptr<Package> get_provider(const DependencyItem& item) const;

private:
    struct Walk;
    std::shared_ptr<Package> find_provider(Walk& walk, std::string_view name, std::string_view equality_operator,
                                           std::optional<std::string_view> required_version) const;
    void run(Walk& walk);

    std::shared_ptr<const PackageMap> available_packages_;
    std::shared_ptr<const PackageMap> installed_packages_;
    std::shared_ptr<const ProvidedMap> provided_packages_;
    bool enable_reverse_dependency_check_ = false;
};

}  // namespace vexo
