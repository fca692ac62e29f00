#include "core/packages/provider-order.hpp"

#include <glib.h>

#include <algorithm>
#include <unordered_map>

namespace vexo {

namespace {

// Calls visit(piece) for every piece of a comma-separated text until it
// returns true; whether one did.
template <typename Visit>
bool any_piece(std::string_view text, Visit&& visit) {
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        if (visit(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin)))
            return true;
        if (comma == std::string_view::npos) return false;
        begin = comma + 1;
    }
}

}  // namespace

// How APT ranks the providers of one virtual name, lower first: essential,
// then important, then by priority. A record without a priority comes before
// a required one and an unknown priority after an optional one, as APT's
// choices on such lists show.
std::tuple<int, int, int> provider_preference(const Package& package) {
    // Field values are compared as dpkg does, without regard to case.
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    auto yes = [&](const std::optional<std::string_view>& value) { return value && same(*value, "yes"); };
    int priority = 0;
    if (const auto text = package.priority_view()) {
        static constexpr std::pair<std::string_view, int> kPriorities[] = {
            {"required", 1}, {"important", 2}, {"standard", 3}, {"optional", 4}, {"extra", 5}};
        priority = 6;
        for (const auto& [name, rank] : kPriorities) {
            if (same(*text, name)) priority = rank;
        }
    }
    return {yes(package.essential_view()) ? 0 : 1, yes(package.important_view()) ? 0 : 1, priority};
}

void order_providers_by_first_mention(ProvidedMap& provided,
                                      const std::vector<std::shared_ptr<Package>>& records_in_reading_order) {
    // Only the providers of names with several of them are ranked; the views
    // point into the map's lists, which stay as they are until all are ranked.
    constexpr size_t unranked = static_cast<size_t>(-1);
    std::unordered_map<std::string_view, size_t> ranks;
    for (const auto& [name, providers] : provided) {
        if (providers.find(',') == std::string::npos) continue;
        any_piece(providers, [&](std::string_view provider) {
            ranks.emplace(provider, unranked);
            return false;
        });
    }
    if (ranks.empty()) return;
    // Most names the fields mention are no provider's: a bit per cheap
    // signature of the providers' names passes those by without hashing them.
    constexpr size_t signature_bits = 1 << 16;
    auto signature = [](std::string_view name) {
        return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 31 +
                static_cast<unsigned char>(name[name.size() / 2]) * 7 + static_cast<unsigned char>(name.back())) %
               signature_bits;
    };
    std::vector<bool> maybe_provider(signature_bits);
    for (const auto& [provider, rank] : ranks) maybe_provider[signature(provider)] = true;
    size_t next_rank = 0;
    size_t left = ranks.size();
    auto mention = [&](std::string_view name) {
        if (!maybe_provider[signature(name)]) return;
        const auto entry = ranks.find(name);
        if (entry == ranks.end() || entry->second != unranked) return;
        entry->second = next_rank++;
        --left;
    };
    // The fields in the order APT's cache reads them; a name ends before its
    // version, architecture qualifier or restriction.
    for (const auto& record : records_in_reading_order) {
        if (left == 0) break;
        if (const auto name = record->name_view()) mention(*name);
        for (const auto& field :
             {record->pre_depends_view(), record->depends_view(), record->conflicts_view(), record->breaks_view(),
              record->recommends_view(), record->suggests_view(), record->provides_view()}) {
            if (!field) continue;
            // One pass over the characters (find_first_of calls memchr per character).
            const std::string_view text = *field;
            size_t start = std::string_view::npos;
            for (size_t i = 0; i <= text.size(); ++i) {
                const char c = i < text.size() ? text[i] : ',';
                const bool ends_name = c == ',' || c == '|' || c == ' ' || c == '\t' || c == '\n' || c == '(' ||
                                       c == ':' || c == '[' || c == '<';
                if (!ends_name) {
                    if (start == std::string_view::npos) start = i;
                    continue;
                }
                if (start == std::string_view::npos) continue;
                mention(text.substr(start, i - start));
                start = std::string_view::npos;
                // The rest of the piece (version, architecture) names nothing.
                if (c != ',' && c != '|') {
                    while (i + 1 < text.size() && text[i + 1] != ',' && text[i + 1] != '|') ++i;
                }
            }
        }
    }
    // The lists are replaced once all are sorted: the ranks' keys point into them.
    std::vector<std::pair<std::string*, std::string>> sorted_lists;
    std::vector<std::pair<size_t, std::string_view>> order;
    for (auto& [name, providers] : provided) {
        if (providers.find(',') == std::string::npos) continue;
        order.clear();
        any_piece(providers, [&](std::string_view provider) {
            order.emplace_back(ranks.at(provider), provider);
            return false;
        });
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string sorted;
        sorted.reserve(providers.size());
        for (const auto& [rank, provider] : order) {
            if (!sorted.empty()) sorted += ',';
            sorted += provider;
        }
        sorted_lists.emplace_back(&providers, std::move(sorted));
    }
    for (auto& [providers, sorted] : sorted_lists) *providers = std::move(sorted);
}

}  // namespace vexo
