// The order in which APT tries the providers of a virtual name: by their
// Essential, Important and Priority fields, then by the point where the
// records first mention them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/deb/package.hpp"

namespace vexo {

/// How APT ranks the providers of one virtual name, lower first: essential,
/// then important, then by priority.
std::tuple<int, int, int> provider_preference(const Package& package);

/// The order in which the records first mention the providers of the
/// virtual names that several packages provide: a record's own name, then the
/// names in its relation fields, record by record in reading order. APT
/// takes, among otherwise equal providers, the one its cache met last, and
/// its cache meets a name at its first mention, not at its own record.
class FirstMentions {
public:
    static constexpr std::uint32_t unranked = static_cast<std::uint32_t>(-1);

    /// Ranks the providers of the given lists (comma-separated names, which
    /// must outlive this). The records are read on up to `threads` threads
    /// (the calling one among them), each a run of consecutive records; the
    /// ranks are those of one reading in order.
    static FirstMentions of_lists(const std::vector<std::string*>& lists,
                                  const std::vector<std::shared_ptr<Package>>& records_in_reading_order,
                                  unsigned threads = 1);

    /// The place of the name's first mention among the ranked names, lower
    /// first; `unranked` for a name that is no provider's or never mentioned.
    std::uint32_t rank_of(std::string_view name) const;

    /// The ranked names, numbered in the order they were added; an open
    /// hash table, since every name of every relation field is looked up.
    class Names {
    public:
        static constexpr std::uint32_t absent = static_cast<std::uint32_t>(-1);
        /// Adds the name unless it is there already.
        void insert(std::string_view name);
        /// The name's number, or `absent`.
        std::uint32_t find(std::string_view name) const;
        std::size_t size() const { return views_.size(); }
        template <typename Visit>
        void each(Visit&& visit) const {
            for (const auto name : views_) visit(name);
        }

    private:
        struct Slot {
            std::uint32_t hash = 0;
            std::uint32_t id = absent;
        };
        static std::uint32_t hash(std::string_view name);
        void grow(std::size_t slots);

        std::vector<Slot> slots_;
        std::size_t mask_ = 0;
        std::vector<std::string_view> views_;  // by number
    };

private:
    void rank(const std::vector<std::shared_ptr<Package>>& records_in_reading_order, unsigned threads);

    Names names_;
    std::vector<std::uint32_t> ranks_;  // by number
};

/// Reorders the providers of each name that several packages provide by
/// their first mentions; the resolver tries the providers from the end of
/// each list. Providers without a rank keep their place after the others.
void order_providers_by_rank(const std::vector<std::string*>& lists, const FirstMentions& mentions);

/// The lists of the map with several providers.
std::vector<std::string*> lists_with_several(ProvidedMap& provided);

/// Both steps at once.
void order_providers_by_first_mention(ProvidedMap& provided,
                                      const std::vector<std::shared_ptr<Package>>& records_in_reading_order,
                                      unsigned threads = 1);

}  // namespace vexo
