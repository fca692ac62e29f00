// The order in which APT tries the providers of a virtual name: by their
// Essential, Important and Priority fields, then by the point where the
// records first mention them.
#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include "core/deb/package.hpp"

namespace vexo {

/// How APT ranks the providers of one virtual name, lower first: essential,
/// then important, then by priority.
std::tuple<int, int, int> provider_preference(const Package& package);

/// Reorders the providers of each name that several packages provide by the
/// point where the records first mention them: a record's own name, then the
/// names in its relation fields, record by record in reading order. APT takes,
/// among otherwise equal providers, the one its cache met last, and its cache
/// meets a name at its first mention, not at its own record; the resolver
/// therefore tries the providers from the end of each list. Providers that no
/// record mentions keep their place after the others.
void order_providers_by_first_mention(ProvidedMap& provided,
                                      const std::vector<std::shared_ptr<Package>>& records_in_reading_order);

}  // namespace vexo
