// IdMap: a small open-addressing map from name ids to values, for the state
// of one dependency walk. A walk keeps a few thousand entries out of an index
// of tens of thousands of names: a flat vector over every id would cost more
// to clear than the walk itself, and node-based maps allocate per entry.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vexo {

template <typename Value>
class IdMap {
public:
    using Key = std::uint32_t;
    static constexpr Key empty_key = std::numeric_limits<Key>::max();

    /// The value of the key, or null.
    const Value* find(Key key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t slot = start(key);; slot = (slot + 1) & mask()) {
            if (slots_[slot].first == key) return &slots_[slot].second;
            if (slots_[slot].first == empty_key) return nullptr;
        }
    }
    Value* find(Key key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
    bool contains(Key key) const { return find(key) != nullptr; }

    /// Inserts the value unless the key has one; the key's value, and whether it was inserted.
    std::pair<Value*, bool> emplace(Key key, Value value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t slot = start(key);; slot = (slot + 1) & mask()) {
            if (slots_[slot].first == key) return {&slots_[slot].second, false};
            if (slots_[slot].first == empty_key) {
                slots_[slot] = {key, std::move(value)};
                ++size_;
                return {&slots_[slot].second, true};
            }
        }
    }
    Value& operator[](Key key) { return *emplace(key, Value{}).first; }

    std::size_t size() const { return size_; }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    // Ids are dense; a multiplicative hash spreads neighbours apart.
    std::size_t start(Key key) const { return (static_cast<std::size_t>(key) * 0x9E3779B97F4A7C15ull >> 17) & mask(); }

    void grow() {
        std::vector<std::pair<Key, Value>> old = std::move(slots_);
        // A walk of any size soon holds hundreds.
        slots_.assign(old.empty() ? 1024 : old.size() * 2, {empty_key, Value{}});
        size_ = 0;
        for (auto& [key, value] : old) {
            if (key != empty_key) emplace(key, std::move(value));
        }
    }

    std::vector<std::pair<Key, Value>> slots_;
    std::size_t size_ = 0;
};

}  // namespace vexo
