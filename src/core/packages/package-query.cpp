/*
 * Searches, sorts and pages lists of package records, and finds which records name a given one in
 * their relationship fields. A page takes two steps: build_view filters by the folded search words
 * and sorts ascending, then slice cuts out the requested part, counting from the end when
 * descending. PackageQuery::page does both on each call, while PackageViews::page keeps built
 * views until the generation changes. A PackageQuery also holds a name-ordered list, searched by
 * prefix with a binary search, and a mutex-guarded cursor; next and previous return nothing until
 * set_index or find_starts_with has set it.
 */
#include "core/packages/package-query.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace vexo {

namespace {

// A null record or one without a name matches no prefix, not even the empty one.
bool begins_with(const std::shared_ptr<Package>& record, std::string_view prefix) {
    const auto name = record ? record->name_view() : std::nullopt;
    return name && name->starts_with(prefix);
}

// Records in name order with an absent name first, as the list is sorted.
bool name_before(const std::shared_ptr<Package>& record, std::string_view text) {
    // An absent name counts as before any text, so a binary search with this predicate steps over
    // the nameless records at the front.
    const auto name = record ? record->name_view() : std::nullopt;
    return !name || *name < text;
}

// Where a letter's names begin in a view sorted by name: ascending, at the
// first name not before the letter; descending, after every name that sorts
// after all of the letter's names (those come first in that order).
size_t letter_position(const std::vector<std::shared_ptr<Package>>& by_name, std::string_view letter, bool descending) {
    if (!descending)
        return static_cast<size_t>(std::lower_bound(by_name.begin(), by_name.end(), letter, name_before) -
                                   by_name.begin());
    // The predicate holds for everything up to the last of the letter's names, so the distance
    // from there to the end is the descending offset. With a1, b1, b2, c1 and "b" it stops at c1
    // and returns 1, which slice reads as element 4 - 1 - 1, b2.
    const auto after =
        std::partition_point(by_name.begin(), by_name.end(), [&](const std::shared_ptr<Package>& record) {
            const auto name = record ? record->name_view() : std::nullopt;
            return !name || *name < letter || name->starts_with(letter);
        });
    return static_cast<size_t>(by_name.end() - after);
}

// ASCII lower case; other bytes (UTF-8 included) stay as they are.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// Splits at spaces and tabs and folds each word, as contains_folded and name_rank expect. Runs of
// separators give no empty words: " Foo  bar" becomes "foo" and "bar", and a blank search gives no
// words, which build_view takes as no filter.
std::vector<std::string> search_words(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find_first_of(" \t", start), text.size());
        if (end > start) words.push_back(folded(text.substr(start, end - start)));
        start = end + 1;
    }
    return words;
}

// Finds a folded word in a text of either case. The first letter is looked for
// in both cases with memchr, which is much faster than comparing every byte.
bool contains_folded(std::string_view text, const std::string& word) {
    // The word must be folded already; only the text's bytes are lowered while comparing.
    if (word.empty()) return true;
    if (text.size() < word.size()) return false;
    const char* data = text.data();
    // The last position where the word still fits. The size check above keeps this unsigned
    // subtraction from wrapping.
    const size_t last = text.size() - word.size();
    const auto find_from = [&](char first) {
        size_t position = 0;
        while (position <= last) {
            // Only starting positions up to `last` are scanned, so the comparison below cannot run
            // past the text. For 10 bytes and a word of 3, `last` is 7 and the first scan covers 8
            // bytes.
            const void* hit = std::memchr(data + position, first, last - position + 1);
            if (!hit) return false;
            position = static_cast<size_t>(static_cast<const char*>(hit) - data);
            size_t i = 1;
            while (i < word.size() && g_ascii_tolower(data[position + i]) == word[i]) ++i;
            if (i == word.size()) return true;
            ++position;
        }
        return false;
    };
    const char lower = word[0];
    const char upper = g_ascii_toupper(lower);
    // A digit or punctuation mark has no other case, so the second scan is skipped for it.
    return find_from(lower) || (upper != lower && find_from(upper));
}

// How well a name answers a search of its first word: the name itself, a name
// beginning with it, a name holding it, or neither (a description match).
int name_rank(std::string_view name, const std::string& word) {
    // For the word "vim": "vim" gives 0, "vim-tiny" 1, "neovim" 2 and "nano" 3. Lower is better,
    // and build_view sorts on it ascending.
    const std::string name_folded = folded(name);
    if (name_folded == word) return 0;
    if (name_folded.starts_with(word)) return 1;
    return name_folded.find(word) != std::string::npos ? 2 : 3;
}

// An absent, empty or non-numeric size counts as 0, so such packages lead the ascending size
// order. The text is copied because g_ascii_strtoull needs a terminating null, which a view does
// not promise.
std::uint64_t size_of(const Package& package) {
    const auto size = package.size_view();
    if (!size || size->empty()) return 0;
    const std::string text(*size);
    return g_ascii_strtoull(text.c_str(), nullptr, 10);
}

// Absent and empty become the same here, so records without a section sort together with those
// whose section is empty.
std::string_view view(const std::optional<std::string_view>& value) {
    return value ? *value : std::string_view();
}

}  // namespace

// Cuts the field at commas and bars, then keeps the start of each piece. "libc6 (>= 2.3), foo:any
// | bar, foo" gives libc6, foo, bar.
std::vector<std::string> PackageQuery::relationship_names(std::string_view field) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= field.size()) {
        const size_t end = std::min(field.find_first_of(",|", start), field.size());
        std::string_view piece = field.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t\n");
        if (first != std::string_view::npos) {
            piece = piece.substr(first);
            // The name ends at the first blank, version bracket, architecture colon or restriction
            // bracket. A piece that starts with one of these leaves nothing and is dropped below.
            piece = piece.substr(0, std::min(piece.find_first_of(" \t\n(:[<"), piece.size()));
            if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
                names.emplace_back(piece);
            }
        }
        start = end + 1;
    }
    return names;
}

std::vector<ReverseDependency> PackageQuery::reverse_dependencies(const PackageMap& records, const Package& target) {
    std::vector<std::string> wanted;
    // The target can be wanted under its own name and under each name it provides; with neither,
    // nothing can depend on it.
    if (const auto name = target.name_view()) wanted.emplace_back(*name);
    if (const auto provides = target.provides_view()) {
        for (auto& name : relationship_names(*provides)) {
            if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(std::move(name));
        }
    }
    std::vector<ReverseDependency> found;
    if (wanted.empty()) return found;
    using View = std::optional<std::string_view> (Package::*)() const;
    // The order matters: the search of a record stops at the first field that matches, so the
    // strongest relationship has to come first.
    const std::pair<const char*, View> fields[] = {{"Pre-Depends", &Package::pre_depends_view},
                                                   {"Depends", &Package::depends_view},
                                                   {"Recommends", &Package::recommends_view},
                                                   {"Suggests", &Package::suggests_view}};
    for (const auto& [key, record] : records) {
        // The target is recognised by address, so a package that names itself is not listed as its
        // own dependent.
        if (!record || record.get() == &target) continue;
        for (const auto& [field_name, get] : fields) {
            const auto field = ((*record).*get)();
            if (!field) continue;
            // Most fields name none of them: a plain text search rules them out before parsing.
            const bool mentioned = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
                // This can hit too often but never miss, since parsed names are literal parts of
                // the field. "foo" is found in "foobar", which is why the parsed names are
                // compared in full below.
                return field->find(name) != std::string_view::npos;
            });
            if (!mentioned) continue;
            const auto names = relationship_names(*field);
            const bool names_it = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
            });
            if (names_it) {
                found.push_back({key, field_name});
                break;
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

namespace {

// The orders a page can take; a search sorted by name ranks its matches.
using PackageList = PackageQuery::PackageList;

// The number becomes part of the view key in PackageViews::page, so two orders must not share a
// value.
enum class ViewOrder : int { NAME = 0, RANKED = 1, SIZE = 2, SECTION = 3 };

// A letter outranks the requested sort, and an explicit size or section sort outranks search
// ranking. RANKED is returned only when there are search words, which build_view relies on when it
// reads words[0].
ViewOrder view_order(const PackagePageRequest& request, bool searching) {
    // A page by letter is taken from the name order.
    if (!request.letter.empty()) return ViewOrder::NAME;
    if (request.sort == PackageSort::SIZE) return ViewOrder::SIZE;
    if (request.sort == PackageSort::SECTION) return ViewOrder::SECTION;
    return searching ? ViewOrder::RANKED : ViewOrder::NAME;
}

// One record with its sort keys, read once instead of on every comparison.
struct Keyed {
    // The name and section are views and `record` points into the list being filtered, so an entry
    // is usable only while that list and its records live.
    std::optional<std::string_view> name;
    std::uint64_t size = 0;
    std::string_view section;
    int rank = 0;
    const std::shared_ptr<Package>* record = nullptr;
};

// The records matching every word, in ascending order. A descending page is
// read from the end of the same view.
PackageList build_view(const PackageList& records, const std::vector<std::string>& words, bool in_descriptions,
                       ViewOrder order) {
    std::vector<Keyed> keyed;
    // Only a guess at how many records a search matches; the vector grows if more do.
    keyed.reserve(words.empty() ? records.size() : records.size() / 8);
    for (const auto& record : records) {
        if (!words.empty()) {
            // A null record cannot match a search, but without search words it stays in the view
            // and counts in the total.
            if (!record) continue;
            const std::string_view name = view(record->name_view());
            const std::string_view description = in_descriptions ? view(record->description_view()) : "";
            // Each word may match in a different place: "vim editor" finds a package named vim
            // whose description mentions an editor.
            const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
                return contains_folded(name, word) || (!description.empty() && contains_folded(description, word));
            });
            if (!all) continue;
        }
        Keyed& entry = keyed.emplace_back();
        entry.record = &record;
        // A null record keeps the default keys, no name, size 0 and an empty section, and so sorts
        // to the front.
        if (!record) continue;
        entry.name = record->name_view();
        if (order == ViewOrder::SIZE) entry.size = size_of(*record);
        if (order == ViewOrder::SECTION) entry.section = view(record->section_view());
        if (order == ViewOrder::RANKED) entry.rank = name_rank(view(entry.name), words[0]);
    }
    const auto name_less = [](const Keyed& a, const Keyed& b) {
        // Two absent names compare as equal, neither before the other, which std::sort needs for a
        // consistent order.
        if (!a.name || !b.name) return !a.name && b.name;
        return *a.name < *b.name;
    };
    switch (order) {
        case ViewOrder::NAME:
            std::sort(keyed.begin(), keyed.end(), name_less);
            break;
        case ViewOrder::RANKED:
            // The best matches of a search come first.
            std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
                return a.rank != b.rank ? a.rank < b.rank : name_less(a, b);
            });
            break;
        case ViewOrder::SIZE:
            std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
                return a.size != b.size ? a.size < b.size : name_less(a, b);
            });
            break;
        case ViewOrder::SECTION:
            std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
                return a.section != b.section ? a.section < b.section : name_less(a, b);
            });
            break;
    }
    // The sort moved only the small key entries; the shared pointers are copied once here, in
    // final order.
    PackageList sorted;
    sorted.reserve(keyed.size());
    for (const auto& entry : keyed) sorted.push_back(*entry.record);
    return sorted;
}

// The page of an ascending view that the request asks for.
PackagePage slice(const PackageList& sorted, const PackagePageRequest& request) {
    const bool by_letter = !request.letter.empty();
    const bool descending = request.descending;
    size_t offset = request.offset;
    if (by_letter) {
        offset = letter_position(sorted, request.letter, descending);
        // No name stands at or beyond the letter, so the page starts at the last record instead of
        // being empty. The check for 0 keeps an empty view from wrapping the offset.
        if (offset == sorted.size() && offset > 0) --offset;
    }
    // A count of 0 is taken as 1, which also keeps the division below from dividing by zero.
    const size_t count = std::max<size_t>(request.count, 1);
    // An offset past the end moves to the start of the last page: with 45 records and a count of
    // 20 it becomes 44 / 20 * 20 = 40.
    if (sorted.empty())
        offset = 0;
    else if (offset >= sorted.size())
        offset = (sorted.size() - 1) / count * count;
    PackagePage result;
    result.total = sorted.size();
    result.offset = offset;
    const size_t end = std::min(sorted.size(), offset + count);
    result.packages.reserve(end - offset);
    // The view stays ascending either way; for a descending page the offset counts from its end,
    // so position 0 is the last element.
    for (size_t i = offset; i < end; ++i) result.packages.push_back(sorted[descending ? sorted.size() - 1 - i : i]);
    return result;
}

}  // namespace

PackagePage PackageQuery::page(const PackageList& records, const PackagePageRequest& request) {
    const auto words = search_words(request.search);
    const ViewOrder order = view_order(request, !words.empty());
    return slice(build_view(records, words, request.in_descriptions, order), request);
}

// A capacity of 0 is raised to 1, so at least the view asked for last can be kept.
PackageViews::PackageViews(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Finds or makes the view's slot under mutex_, then builds the view under the slot's own lock. The
// two locks are never held together here, so a slow build does not hold up requests for other
// views.
PackagePage PackageViews::page(const std::string& list, std::uint64_t generation, const Records& records,
                               const PackagePageRequest& request) {
    const auto words = search_words(request.search);
    const ViewOrder order = view_order(request, !words.empty());
    // The key holds what build_view depends on: "Vim ed" searched by name in list "all" gives
    // "all", "1n", "vim" and "ed" joined by newlines. Offset, count, direction and letter are left
    // out because slice applies them to the finished view.
    std::string key = list;
    key += '\n';
    key += std::to_string(static_cast<int>(order));
    // Without words the descriptions are not read, so both settings share one view.
    key += request.in_descriptions && !words.empty() ? 'd' : 'n';
    for (const auto& word : words) {
        key += '\n';
        key += word;
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        // A request that read the generation before the lists changed gets a
        // view of its own, which is not kept.
        if (generation < generation_) slot = std::make_shared<Slot>();
    }
    // The slot made above only marks this case. The view is built with no lock held and dropped
    // once the page is cut from it.
    if (slot) return slice(build_view(records(), words, request.in_descriptions, order), request);
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            // The lists changed: no view of the previous ones is asked for again.
            slots_.clear();
            generation_ = generation;
        }
        // This adds a null entry for a new key, so size() below already counts it. With a capacity
        // of 16, the 17th view is the first to push one out.
        auto& found = slots_[key];
        if (!found) {
            if (slots_.size() > capacity_) evict_oldest(key);
            found = std::make_shared<Slot>();
        }
        // A running count of uses instead of a clock: the slot with the lowest number was used
        // longest ago.
        found->last_use = ++uses_;
        // This copy keeps the slot alive if another thread evicts or clears it meanwhile; the page
        // is still served, but the view is not kept.
        slot = found;
    }
    std::shared_ptr<const PackageList> sorted;
    {
        // Requests for a view being built wait for it instead of building it too.
        std::lock_guard lock(slot->mutex);
        // If records() or the build throws, the view stays unset and the next request for this
        // slot builds it again.
        if (!slot->sorted)
            slot->sorted =
                std::make_shared<const PackageList>(build_view(records(), words, request.in_descriptions, order));
        // The view is const once built, so slice can read it through this copy after the lock is
        // released.
        sorted = slot->sorted;
    }
    return slice(*sorted, request);
}

// The generation stays as it is, so later requests of the same generation simply build their views
// again.
void PackageViews::clear() {
    std::lock_guard lock(mutex_);
    slots_.clear();
}

// Counts slots, including those whose view is still being built.
std::size_t PackageViews::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

void PackageViews::evict_oldest(const std::string& keep) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        // The kept key's entry was just added and its slot is still null, so it must be passed
        // over before last_use is read.
        if (it->first == keep) continue;
        if (oldest == slots_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
    }
    if (oldest != slots_.end()) slots_.erase(oldest);
}

// The records are taken in key order and not sorted again, so find_index depends on the map's keys
// following the name order. A null map gives an empty query.
std::shared_ptr<PackageQuery> PackageQuery::package_map(std::shared_ptr<const PackageMap> package_map,
                                                        PackageQueryType type) {
    auto query = std::make_shared<PackageQuery>();
    query->type_ = type;
    if (package_map) {
        query->package_list_.reserve(package_map->size());
        for (const auto& entry : *package_map) query->package_list_.push_back(entry.second);
    }
    query->package_map_ = std::move(package_map);
    return query;
}

std::shared_ptr<PackageQuery> PackageQuery::package_list(const PackageList& package_list, PackageQueryType type) {
    auto query = std::make_shared<PackageQuery>();
    query->type_ = type;
    query->package_list_ = package_list;
    // The sort is stable: records that compare equal keep the caller's order, and find_index
    // returns the first of them.
    std::stable_sort(query->package_list_.begin(), query->package_list_.end(),
                     [](const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
                         return Package::compare_function(a, b) < 0;
                     });
    return query;
}

std::optional<std::int32_t> PackageQuery::get_index() const {
    std::lock_guard lock(mutex_);
    return index_;
}

// Any value is stored unchecked, since next and previous clamp it to the list. An empty value
// makes both return nothing.
void PackageQuery::set_index(std::optional<std::int32_t> value) {
    std::lock_guard lock(mutex_);
    index_ = value;
}

PackageQueryType PackageQuery::get_query_type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

void PackageQuery::set_query_type(PackageQueryType value) {
    std::lock_guard lock(mutex_);
    type_ = value;
}

// Takes no lock, because the list does not change once package_map or package_list has filled it.
int PackageQuery::find_index(std::string_view package_name) const {
    // The names with a given prefix stand together in a sorted list, starting
    // where the prefix itself would stand.
    const auto found = std::lower_bound(package_list_.begin(), package_list_.end(), package_name, name_before);
    // The search can stop at a later name that lacks the prefix, as "vlc" does for "vim", so the
    // hit is checked before it counts.
    if (found == package_list_.end() || !begins_with(*found, package_name)) return -1;
    return static_cast<int>(found - package_list_.begin());
}

std::shared_ptr<Package> PackageQuery::find_package(std::string_view package_name) const {
    if (package_map_) {
        const auto found = package_map_->find(std::string(package_name));
        return found == package_map_->end() ? nullptr : found->second;
    }
    const int position = find_index(package_name);
    return position < 0 ? nullptr : package_list_[static_cast<size_t>(position)];
}

PackageQuery::PackageList PackageQuery::find_starts_with(std::string_view package_name, int count) {
    PackageList result;
    const int start = find_index(package_name);
    if (start < 0) return result;
    std::lock_guard lock(mutex_);
    const int size = static_cast<int>(package_list_.size());
    if (count == -1) count = size - index_.value_or(0) + 1;
    int c = 0;
    for (int i = start; i < size; ++i) {
        if (!begins_with(package_list_[static_cast<size_t>(i)], package_name)) break;  // past the prefix's run
        result.push_back(package_list_[static_cast<size_t>(i)]);
        index_ = i;
        // Tested after the record is added, hence `count` + 1 records: a count of 2 lets c reach
        // 0, 1 and 2.
        if (c == count) break;
        ++c;
    }
    // The cursor is certainly set here, because the record at `start` matched and the loop ran at
    // least once.
    index_ = *index_ + 1;
    return result;
}

PackageQuery::PackageList PackageQuery::next(int count) {
    PackageList result;
    std::lock_guard lock(mutex_);
    const int size = static_cast<int>(package_list_.size());
    if (!index_ || *index_ == size || size == 0) return result;
    // A cursor outside the list starts at the nearest record.
    int index = std::clamp(*index_, 0, size - 1);
    // One more than can be left, so the end of the list stops the loop, not the count.
    if (count == -1) count = size - index + 1;
    for (int c = 0; c <= count && index < size; ++c, ++index)
        result.push_back(package_list_[static_cast<size_t>(index)]);
    // With 10 records, a cursor of 8 and a count of 4, records 8 and 9 are returned and the cursor
    // becomes 10; the following call then returns nothing.
    index_ = index;
    return result;
}

PackageQuery::PackageList PackageQuery::previous(int count) {
    PackageList result;
    std::lock_guard lock(mutex_);
    const int size = static_cast<int>(package_list_.size());
    if (!index_ || *index_ == 0 || size == 0) return result;
    // A cursor outside the list (at the end, or -1 after reaching the start)
    // starts at the nearest record.
    int index = std::clamp(*index_, 0, size - 1);
    if (count == -1) count = size - index + 1;
    // From a cursor of 5 with a count of 2 this returns records 5, 4 and 3 and leaves the cursor
    // at 2.
    for (int c = 0; c <= count && index >= 0; ++c, --index) result.push_back(package_list_[static_cast<size_t>(index)]);
    index_ = index;
    return result;
}

}  // namespace vexo
