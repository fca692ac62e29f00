#include "core/packages/provided-map-builder.hpp"

#include <algorithm>

#include "core/deb/dependency-list.hpp"
#include "core/packages/map-position.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Provider lists longer than this are checked through a set of their names.
constexpr size_t many_providers_length = 4096;

// Whether `name` is one of the comma-separated names of `list`.
bool lists_name(std::string_view list, std::string_view name) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

// Records travel to the shares' threads in batches of this many.
constexpr size_t batch_size = 256;

// The share a virtual name belongs to. Most names share long beginnings
// ("librust-"), so the characters are taken from the middle and the end.
unsigned share_of(std::string_view key, unsigned count) {
    const size_t size = key.size();
    const auto at = [&key](size_t i) { return static_cast<unsigned char>(key[i]); };
    return static_cast<unsigned>((size * 131 + at(size / 2) * 31 + at(size * 3 / 4) * 7 + at(size - 1)) % count);
}

}  // namespace

void ProvidedMapBuilder::Batches::put(std::shared_ptr<const Batch> batch) {
    {
        std::lock_guard lock(mutex_);
        batches_.push_back(std::move(batch));
    }
    changed_.notify_one();
}

void ProvidedMapBuilder::Batches::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_one();
}

bool ProvidedMapBuilder::Batches::take(std::vector<std::shared_ptr<const Batch>>& taken) {
    std::unique_lock lock(mutex_);
    while (!closed_ && batches_.empty()) changed_.wait(lock);
    if (batches_.empty()) return false;
    taken.swap(batches_);
    return true;
}

ProvidedMapBuilder::ProvidedMapBuilder(ProvidedMap& target) : target_(target) {
    shares_.push_back(std::make_unique<Share>());
    shares_.back()->map = &target_;
}

ProvidedMapBuilder::~ProvidedMapBuilder() {
    stop_threads();
}

void ProvidedMapBuilder::start_threads(unsigned threads) {
    if (threads == 0 || threaded_ || added_ || !target_.empty()) return;
    threaded_ = true;
    shares_.clear();
    for (unsigned i = 0; i < threads; ++i) {
        auto share = std::make_unique<Share>();
        share->map = &share->own;
        share->index = i;
        share->count = threads;
        shares_.push_back(std::move(share));
    }
    running_ = threads;
    for (auto& share : shares_) {
        share->thread = std::thread([this, &share = *share] {
            std::vector<std::shared_ptr<const Batch>> taken;
            while (share.batches.take(taken)) {
                for (const auto& batch : taken) {
                    for (const auto& record : *batch) add_to(share, *record);
                }
                taken.clear();
            }
            if (running_.fetch_sub(1) == 1 && closed_) merge_shares();
        });
    }
}

void ProvidedMapBuilder::add(const std::shared_ptr<Package>& record) {
    added_ = true;
    if (!threaded_) {
        add_to(*shares_.front(), *record);
        return;
    }
    batch_.push_back(record);
    if (batch_.size() >= batch_size) put_batch();
}

void ProvidedMapBuilder::put_batch() {
    const auto batch = std::make_shared<const Batch>(std::move(batch_));
    batch_.clear();
    batch_.reserve(batch_size);
    for (auto& share : shares_) share->batches.put(batch);
}

void ProvidedMapBuilder::close() {
    if (!threaded_ || closed_) return;
    if (!batch_.empty()) put_batch();
    // Read by the last thread to end, which the closing of its queue orders after this.
    closed_ = true;
    for (auto& share : shares_) share->batches.close();
}

void ProvidedMapBuilder::stop_threads() {
    for (auto& share : shares_) share->batches.close();
    for (auto& share : shares_) {
        if (share->thread.joinable()) share->thread.join();
    }
}

void ProvidedMapBuilder::finish() {
    close();
    stop_threads();
    for (const auto& share : shares_) {
        lists_with_several_.insert(lists_with_several_.end(), share->lists_with_several.begin(),
                                   share->lists_with_several.end());
        share->lists_with_several.clear();
    }
    if (!threaded_) return;
    threaded_ = false;
    shares_.clear();
    shares_.push_back(std::make_unique<Share>());
    shares_.back()->map = &target_;
}

// The shares hold disjoint names: their entries are moved over in byte order,
// each at the end of the target.
void ProvidedMapBuilder::merge_shares() {
    std::vector<std::pair<ProvidedMap::iterator, ProvidedMap*>> heads;
    for (auto& share : shares_) {
        if (!share->own.empty()) heads.emplace_back(share->own.begin(), &share->own);
    }
    while (!heads.empty()) {
        size_t first = 0;
        for (size_t i = 1; i < heads.size(); ++i) {
            if (heads[i].first->first < heads[first].first->first) first = i;
        }
        auto& [at, map] = heads[first];
        target_.insert(target_.end(), map->extract(at++));
        if (at == map->end()) heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(first));
    }
}

void ProvidedMapBuilder::add_to(Share& share, const Package& record) {
    const auto provides = record.provides_view();
    if (!provides) return;
    const std::string_view name = *record.name_view();
    auto& provided = *share.map;
    // One key buffer for every look-up: most keys exist already or are long.
    std::string& owned_key = share.key_buffer;
    auto add = [&share, &provided, &owned_key, name](std::string_view key) {
        auto place = position_for(provided, key, owned_key, share.near);
        if (place != provided.end() && place->first == key) {
            share.near = place;
            owned_key.assign(key);
            // Compared by whole names: "foo" is not already listed because "foobar" is.
            std::string& providers = place->second;
            if (providers.size() < many_providers_length) {
                if (lists_name(providers, name)) return;
            } else {
                auto known = share.many_providers.find(owned_key);
                if (known == share.many_providers.end()) {
                    known = share.many_providers.emplace(owned_key, std::unordered_set<std::string>{}).first;
                    for (const auto& provider : split(providers, ",")) known->second.insert(provider);
                }
                if (!known->second.emplace(name).second) return;
            }
            if (providers.find(',') == std::string::npos) share.lists_with_several.push_back(&providers);
            providers += ',';
            providers += name;
        } else {
            share.near = provided.emplace_hint(place, std::string(key), std::string(name));
        }
    };
    // The keys of one record go in in byte order: they mostly share their
    // start ("librust-foo+bar-dev", "librust-foo-1-dev", ...), so each one
    // then lands next to the one before. Each key's providers stay in
    // reading order, whatever the order of one record's keys.
    auto& keys = share.keys;
    keys.clear();
    std::string_view rest = *provides;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view piece = trim_view(rest.substr(0, comma));
        // An empty piece (from a doubled or trailing comma) names nothing.
        if (!piece.empty()) {
            if (share.count == 1 || share_of(piece, share.count) == share.index) keys.push_back(piece);
            // A versioned provide ("x (= 1.2)") offers the bare name too.
            const ProvidedName split = DependencyListParser::split_provided_name(piece);
            if (!split.name.empty() && split.name != piece &&
                (share.count == 1 || share_of(split.name, share.count) == share.index))
                keys.push_back(split.name);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (keys.size() > 1) std::sort(keys.begin(), keys.end());
    for (const std::string_view key : keys) add(key);
}

}  // namespace vexo
