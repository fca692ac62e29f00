// Where a key belongs in one of the repository's ordered maps, for a scan
// that inserts tens of thousands of keys one after another.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

/// Where a key belongs in a map: its entry, or the place to insert it (the
/// first entry not before it). The status file is sorted by name, so a key
/// that goes after the last entry costs one comparison, not a search; and
/// keys that come one after another often go next to each other (the
/// packages of one source, the provides of one package), so the place of the
/// previous key is tried next.
template <typename Map>
typename Map::iterator position_for(Map& map, std::string_view key, std::string& buffer,
                                    const std::optional<typename Map::iterator>& near = std::nullopt) {
    if (map.empty()) return map.end();
    if (near) {
        const auto at = *near;
        if (std::string_view(at->first) < key) {
            const auto next = std::next(at);
            if (next == map.end() || key <= std::string_view(next->first)) return next;
        } else if (at == map.begin() || std::string_view(std::prev(at)->first) < key) {
            return at;
        }
    }
    if (std::string_view(map.rbegin()->first) < key) return map.end();
    buffer.assign(key);  // one buffer for every search: most names are too long for a string's own room
    return map.lower_bound(buffer);
}

}  // namespace vexo
