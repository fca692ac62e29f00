#include "core/deb/apt-constraint.hpp"

#include <algorithm>
#include <limits>

#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// The text of a pin after its marker, trimmed.
std::string rest_after(std::string_view pin, std::string_view marker) {
    return trim(replace_all(pin, marker, ""));
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

}  // namespace

AptConstraint::AptConstraint(std::string_view package, std::string_view pin, std::string_view priority) {
    const std::string trimmed_package = trim(package);
    if (contains(trimmed_package, " ")) {
        for (const auto& piece : split(trimmed_package, " ")) packages_.push_back(trim(piece));
    } else {
        packages_.push_back(trimmed_package);
    }
    pin_ = rewrite_pin(pin);
    // Pin priorities are 32-bit; an out-of-range text saturates instead of wrapping.
    const long long value = parse_leading_integer(trim(priority));
    priority_ = static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
}

std::string AptConstraint::rewrite_pin(std::string_view pin) {
    if (contains(pin, "release o="))
        return "Origin " + replace_all(rest_after(pin, "release o="), "LP-PPA", ppa_host_name);
    if (contains(pin, "release a=")) return "Release " + rest_after(pin, "release a=");
    if (contains(pin, "origin")) return "Origin-URL " + rest_after(pin, "origin");
    return std::string(pin);
}

bool AptConstraint::selects(const Source& source) const {
    const auto pieces = split(pin_, " ");
    if (pieces.size() < 2) return false;
    const std::string value = trim(pieces[1]);
    // An empty value would match every source by substring; it names nothing.
    if (value.empty()) return false;

    if (contains(pin_, "Release")) {
        return source.get_release() && trim(*source.get_release()) == value;
    }
    if (contains(pin_, "Origin-URL")) {
        return source.get_origin() && trim(*source.get_origin()) == value;
    }
    if (contains(pin_, "Origin")) {
        const auto ppa = source.get_canonical_ppa();
        if (ppa && replace_all(*ppa, "/", "-") == value) return true;
        return source.get_origin() && contains(lower_ascii(*source.get_origin()), pieces[1]);
    }
    return false;
}

bool AptConstraint::matches_package(std::string_view package_name) const {
    for (const auto& pattern : packages_) {
        // An empty pattern (from doubled spaces) names no package.
        if (pattern.empty()) continue;
        if (SimpleRegex::check(pattern, package_name)) return true;
    }
    return false;
}

void AptConstraintSorter::sort(std::vector<std::shared_ptr<AptConstraint>>& constraints) {
    std::stable_sort(constraints.begin(), constraints.end(),
                     [](const std::shared_ptr<AptConstraint>& a, const std::shared_ptr<AptConstraint>& b) {
                         return a->get_priority() > b->get_priority();
                     });
}

}  // namespace vexo
