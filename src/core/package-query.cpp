/*
 * Searches a list of package records by name prefix and pages through it with a cursor. A query is
 * built from a map or from a list, and find_index is the binary search behind the prefix lookups.
 * find_starts_with leaves the cursor just after its last result, where next goes on. The mutex
 * guards the cursor and the type; the list and the map are filled in before a query is handed out
 * and no method here changes them, so lookups read them without the lock.
 */
#include "core/package-query.hpp"

#include <algorithm>

namespace vexo {

namespace {

bool begins_with(const std::shared_ptr<Package>& record, std::string_view prefix) {
    const auto name = record ? record->name_view() : std::nullopt;
    return name && name->starts_with(prefix);
}

// Records in name order with an absent name first, as the list is sorted.
bool name_before(const std::shared_ptr<Package>& record, std::string_view text) {
    // A null record counts as nameless. Both must compare as before every text, or lower_bound
    // would meet them out of order at the front of the list.
    const auto name = record ? record->name_view() : std::nullopt;
    return !name || *name < text;
}

}  // namespace

std::shared_ptr<PackageQuery> PackageQuery::package_map(std::shared_ptr<const PackageMap> package_map,
                                                        PackageQueryType type) {
    auto query = std::make_shared<PackageQuery>();
    query->type_ = type;
    if (package_map) {
        query->package_list_.reserve(package_map->size());
        for (const auto& entry : *package_map) query->package_list_.push_back(entry.second);
    }
    // Moved only after the loop, which still reads through the pointer. A null map leaves an empty
    // list, in which find_package finds nothing.
    query->package_map_ = std::move(package_map);
    return query;
}

std::shared_ptr<PackageQuery> PackageQuery::package_list(const PackageList& package_list, PackageQueryType type) {
    auto query = std::make_shared<PackageQuery>();
    query->type_ = type;
    query->package_list_ = package_list;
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

int PackageQuery::find_index(std::string_view package_name) const {
    // The names with a given prefix stand together in a sorted list, starting
    // where the prefix itself would stand.
    const auto found = std::lower_bound(package_list_.begin(), package_list_.end(), package_name, name_before);
    // lower_bound gives an insertion point, not a match: in {apt, curl}, "bash" lands on curl,
    // which the prefix test rejects.
    if (found == package_list_.end() || !begins_with(*found, package_name)) return -1;
    return static_cast<int>(found - package_list_.begin());
}

std::shared_ptr<Package> PackageQuery::find_package(std::string_view package_name) const {
    if (package_map_) {
        const auto found = package_map_->find(std::string(package_name));
        return found == package_map_->end() ? nullptr : found->second;
    }
    // Without a map the match is by prefix: "lib" gives the first record whose name begins with
    // it, while a map needs the exact name.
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
        if (c == count) break;
        ++c;
    }
    // The cursor has a value here, because the record at start matched and the loop ran at least
    // once. For "bash" in {apt, bash, bash-doc, curl} with a count of 5, it stops on 2 and becomes
    // 3, so next starts at curl.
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
    if (count == -1) count = size - index + 1;
    // The bound is inclusive: a count of 2 gives up to three records. From cursor 3 in a list of 5
    // that is records 3 and 4, and the cursor stays at 5, where a further call returns nothing.
    for (int c = 0; c <= count && index < size; ++c, ++index)
        result.push_back(package_list_[static_cast<size_t>(index)]);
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
    // Records come out in descending order: from cursor 4 a count of 1 gives 4, then 3, and leaves
    // the cursor at 2.
    for (int c = 0; c <= count && index >= 0; ++c, --index) result.push_back(package_list_[static_cast<size_t>(index)]);
    index_ = index;
    return result;
}

}  // namespace vexo
