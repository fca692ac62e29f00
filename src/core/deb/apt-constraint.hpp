// AptConstraint: one record of an APT preferences file (a pin), with its
// package-name patterns, the pin rewritten into the form that selects
// sources, and its priority. AptConstraintSorter orders pins, highest
// priority first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class Source;

class AptConstraint {
public:
    /// Builds a record from the raw "Package", "Pin" and "Pin-Priority" values.
    AptConstraint(std::string_view package, std::string_view pin, std::string_view priority);

    const std::vector<std::string>& get_packages() const { return packages_; }
    const std::string& get_pin() const { return pin_; }
    std::int32_t get_priority() const { return priority_; }

    /// Whether this pin selects the source: by release, by origin host, or by
    /// origin (a PPA or a host containing the value).
    bool selects(const Source& source) const;

    /// Whether one of the package patterns matches the name.
    bool matches_package(std::string_view package_name) const;

    /// Rewrites a pin as written in a preferences file into its stored form.
    static std::string rewrite_pin(std::string_view pin);

private:
    std::vector<std::string> packages_;
    std::string pin_;
    std::int32_t priority_ = 0;
};

class AptConstraintSorter {
public:
    /// Stable sort by priority, highest first.
    static void sort(std::vector<std::shared_ptr<AptConstraint>>& constraints);
};

}  // namespace vexo
