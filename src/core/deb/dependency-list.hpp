// Dependency fields of Debian control data (Depends, Pre-Depends, Recommends,
// Breaks, Provides, ...): a comma-separated list of requirements, each one
// package or a "|" choice of alternatives, with an optional version relation
// and architecture qualifier. DependencyListParser splits them into
// DependencyItem values or, without copying, into DependencyRef views.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/package-version.hpp"
#include "core/util/strings.hpp"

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

/// A package reference as views: into the parsed field, or for a reference
/// that had to be rewritten, into a string the caller keeps.
struct DependencyRef {
    std::string_view name;
    std::optional<std::string_view> equality_operator;
    std::optional<std::string_view> required_version;
    /// The architecture qualifier after the name ("any", "native", "arm64"),
    /// absent without one.
    std::optional<std::string_view> architecture = std::nullopt;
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

    /// Parses one trimmed reference into views. The usual written form
    /// "name (op version)" is read in place; any other text with parentheses
    /// is rewritten without them into a new string of `owned`, which must
    /// outlive the result.
    static DependencyRef parse_reference(std::string_view text, std::deque<std::string>& owned);

    /// Calls visit(alternatives) for every requirement of a field, in written
    /// order, with its "|" alternatives in `group` (one entry for a
    /// requirement without "|"). The views last as long as the field and
    /// `owned`.
    template <typename Visit>
    static void for_each_requirement(std::string_view field, std::vector<DependencyRef>& group,
                                     std::deque<std::string>& owned, Visit&& visit);

    /// One requirement as a control file writes it: "a (>= 1.0) | b".
    static std::string format_requirement(const std::vector<DependencyRef>& alternatives);
};

template <typename Visit>
void DependencyListParser::for_each_requirement(std::string_view field, std::vector<DependencyRef>& group,
                                                std::deque<std::string>& owned, Visit&& visit) {
    if (field.find(',') == std::string_view::npos && trim_view(field).empty()) return;
    std::size_t begin = 0;
    while (true) {
        const auto comma = field.find(',', begin);
        const std::string_view requirement =
            field.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
        group.clear();
        std::size_t alternative_begin = 0;
        while (true) {
            const auto bar = requirement.find('|', alternative_begin);
            const std::string_view alternative =
                requirement.substr(alternative_begin, bar == std::string_view::npos ? bar : bar - alternative_begin);
            group.push_back(parse_reference(trim_view(alternative), owned));
            if (bar == std::string_view::npos) break;
            alternative_begin = bar + 1;
        }
        visit(static_cast<const std::vector<DependencyRef>&>(group));
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
}

}  // namespace vexo
