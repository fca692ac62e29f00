#include "core/packages/provider-order.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace vexo {

namespace {

// Calls visit(piece) for every piece of a comma-separated text.
template <typename Visit>
void each_piece(std::string_view text, Visit&& visit) {
    std::size_t begin = 0;
    while (true) {
        const auto comma = text.find(',', begin);
        visit(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
        if (comma == std::string_view::npos) return;
        begin = comma + 1;
    }
}

// Characters that end a name in a relation field: the separators of
// alternatives and pieces, and what begins a version, an architecture
// qualifier or a restriction.
constexpr std::array<bool, 256> make_name_ends() {
    std::array<bool, 256> ends{};
    for (const unsigned char c : {',', '|', ' ', '\t', '\n', '(', ':', '[', '<'}) ends[c] = true;
    return ends;
}
constexpr auto kNameEnds = make_name_ends();

bool ends_name(char c) {
    return kNameEnds[static_cast<unsigned char>(c)];
}

// Calls mention(name) for the name of each alternative of a relation field,
// in order; the rest of an alternative (version, architecture) names nothing.
template <typename Mention>
void each_related_name(std::string_view text, Mention&& mention) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (true) {
        while (i < size && ends_name(text[i])) ++i;
        if (i == size) return;
        const std::size_t start = i;
        while (i < size && !ends_name(text[i])) ++i;
        mention(text.substr(start, i - start));
        while (i < size && text[i] != ',' && text[i] != '|') ++i;
    }
}

// Most names the fields mention are no provider's: a bit per cheap signature
// of the providers' names passes those by without hashing them.
constexpr std::size_t kSignatureBits = std::size_t{1} << 18;

std::size_t signature(std::string_view name) {
    return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 31 +
            static_cast<unsigned char>(name[name.size() / 2]) * 7 + static_cast<unsigned char>(name.back())) %
           kSignatureBits;
}

struct Candidates {
    const FirstMentions::Names& names;
    std::vector<bool> maybe;  // by signature
};

// Where each candidate is first mentioned: the run, then the place among
// the first mentions of that run; the smallest over the runs wins.
using FirstPlaces = std::vector<std::atomic<std::uint64_t>>;
constexpr std::uint64_t kNowhere = static_cast<std::uint64_t>(-1);

// Notes in `first` where the records [begin, end), run number `run`, first
// mention each candidate. Allocates nothing (`seen` has a place for each
// candidate), so that a thread that runs this takes no memory of its own:
// each thread that allocates keeps an arena of the allocator's.
void first_mentions_in(const std::vector<std::shared_ptr<Package>>& records, std::size_t begin, std::size_t end,
                       std::uint64_t run, const Candidates& candidates, std::vector<bool>& seen, FirstPlaces& first) {
    std::size_t left = candidates.names.size();
    std::uint64_t place = run << 32;
    auto mention = [&](std::string_view name) {
        if (!candidates.maybe[signature(name)]) return;
        const std::uint32_t id = candidates.names.find(name);
        if (id == FirstMentions::Names::absent || seen[id]) return;
        seen[id] = true;
        --left;
        auto& slot = first[id];
        std::uint64_t known = slot.load(std::memory_order_relaxed);
        while (place < known && !slot.compare_exchange_weak(known, place, std::memory_order_relaxed)) {
        }
        ++place;
    };
    // The fields in the order APT's cache reads them.
    for (std::size_t r = begin; r < end && left > 0; ++r) {
        const Package& record = *records[r];
        if (const auto name = record.name_view(); name && !name->empty()) mention(*name);
        for (const auto& field :
             {record.pre_depends_view(), record.depends_view(), record.conflicts_view(), record.breaks_view(),
              record.recommends_view(), record.suggests_view(), record.provides_view()}) {
            if (field) each_related_name(*field, mention);
        }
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

FirstMentions FirstMentions::of_lists(const std::vector<std::string*>& lists,
                                      const std::vector<std::shared_ptr<Package>>& records_in_reading_order,
                                      unsigned threads) {
    FirstMentions mentions;
    for (const std::string* providers : lists) {
        each_piece(*providers, [&mentions](std::string_view provider) {
            if (!provider.empty()) mentions.names_.insert(provider);
        });
    }
    mentions.rank(records_in_reading_order, threads);
    return mentions;
}

void FirstMentions::rank(const std::vector<std::shared_ptr<Package>>& records, unsigned threads) {
    auto& names = names_;
    ranks_.assign(names.size(), unranked);
    if (names.size() == 0) return;
    Candidates candidates{names, std::vector<bool>(kSignatureBits)};
    names.each([&candidates](std::string_view name) { candidates.maybe[signature(name)] = true; });

    // Runs of consecutive records, each read on a thread of its own; a name's
    // first mention is in the first run that mentions it.
    constexpr std::size_t min_run = 4096;
    const std::size_t runs = std::clamp<std::size_t>(records.size() / min_run, 1, std::max(threads, 1u));
    FirstPlaces first(names.size());
    for (auto& place : first) place.store(kNowhere, std::memory_order_relaxed);
    std::vector<std::vector<bool>> seen(runs, std::vector<bool>(names.size()));
    const auto read_run = [&](std::size_t run) {
        first_mentions_in(records, records.size() * run / runs, records.size() * (run + 1) / runs, run, candidates,
                          seen[run], first);
    };
    {
        std::vector<std::thread> helpers;
        helpers.reserve(runs);
        for (std::size_t run = 1; run < runs; ++run) helpers.emplace_back(read_run, run);
        read_run(0);
        for (auto& helper : helpers) helper.join();
    }
    std::vector<std::uint32_t> mentioned;
    mentioned.reserve(names.size());
    for (std::uint32_t id = 0; id < first.size(); ++id) {
        if (first[id].load(std::memory_order_relaxed) != kNowhere) mentioned.push_back(id);
    }
    std::sort(mentioned.begin(), mentioned.end(), [&first](std::uint32_t a, std::uint32_t b) {
        return first[a].load(std::memory_order_relaxed) < first[b].load(std::memory_order_relaxed);
    });
    for (std::uint32_t rank = 0; rank < mentioned.size(); ++rank) ranks_[mentioned[rank]] = rank;
}

std::uint32_t FirstMentions::rank_of(std::string_view name) const {
    const std::uint32_t id = names_.find(name);
    return id == Names::absent ? unranked : ranks_[id];
}

// FNV-1a: names are short, and most share long beginnings ("librust-").
std::uint32_t FirstMentions::Names::hash(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

std::uint32_t FirstMentions::Names::find(std::string_view name) const {
    if (slots_.empty()) return absent;
    const std::uint32_t hash = Names::hash(name);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.id == absent) return absent;
        if (slot.hash == hash && views_[slot.id] == name) return slot.id;
    }
}

void FirstMentions::Names::insert(std::string_view name) {
    // At most half full, so that a search for a missing name ends soon.
    if (2 * (views_.size() + 1) > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
    const std::uint32_t hash = Names::hash(name);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        Slot& slot = slots_[at];
        if (slot.id == absent) {
            slot = {hash, static_cast<std::uint32_t>(views_.size())};
            views_.push_back(name);
            return;
        }
        if (slot.hash == hash && views_[slot.id] == name) return;
    }
}

void FirstMentions::Names::grow(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == absent) continue;
        std::size_t at = slot.hash & mask_;
        while (slots_[at].id != absent) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

std::vector<std::string*> lists_with_several(ProvidedMap& provided) {
    std::vector<std::string*> lists;
    for (auto& [name, providers] : provided) {
        if (providers.find(',') != std::string::npos) lists.push_back(&providers);
    }
    return lists;
}

void order_providers_by_rank(const std::vector<std::string*>& lists, const FirstMentions& mentions) {
    // The lists are replaced once all are sorted: the names ranked may be
    // views into them.
    std::vector<std::string> sorted_lists;
    sorted_lists.reserve(lists.size());
    std::vector<std::pair<std::uint32_t, std::string_view>> order;
    for (const std::string* providers : lists) {
        order.clear();
        each_piece(*providers,
                   [&](std::string_view provider) { order.emplace_back(mentions.rank_of(provider), provider); });
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string& sorted = sorted_lists.emplace_back();
        sorted.reserve(providers->size());
        for (const auto& [rank, provider] : order) {
            if (!sorted.empty()) sorted += ',';
            sorted += provider;
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) *lists[i] = std::move(sorted_lists[i]);
}

void order_providers_by_first_mention(ProvidedMap& provided,
                                      const std::vector<std::shared_ptr<Package>>& records_in_reading_order,
                                      unsigned threads) {
    const auto lists = lists_with_several(provided);
    order_providers_by_rank(lists, FirstMentions::of_lists(lists, records_in_reading_order, threads));
}

}  // namespace vexo
