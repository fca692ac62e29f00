// PackageQuery: a paged, searchable view over one list of packages that the
// browser is looking at (all available packages, the installed ones, one
// section, the upgradable, downloaded or marked ones). It keeps the
// packages in name order and a cursor, the position of the next package to
// show; `next` and `previous` return pages and move the cursor, and
// `find_starts_with` returns the packages whose names begin with a text.
//
// The list is a snapshot of shared records. A query may be shared between
// the server state and a command; the cursor is guarded so that two
// requests paging the same query never tear it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/package.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

/// The order of a package page.
enum class PackageSort : int {
    NAME = 0,     ///< by name
    SIZE = 1,     ///< by the .deb's size, then by name
    SECTION = 2,  ///< by section, then by name
};

/// What a page of a list shows: the packages matching every word of `search`
/// (in the name, or with `in_descriptions` in the name or the description,
/// ASCII letters in either case), in `sort` order, `count` of them from
/// `offset` on. With `letter`, the page starts at the first name (in name
/// order, ascending or descending) of that letter or, when it has none, where
/// its names would be; `offset` is ignored.
struct PackagePageRequest {
    std::string search;
    bool in_descriptions = false;
    PackageSort sort = PackageSort::NAME;
    bool descending = false;
    std::size_t offset = 0;
    std::size_t count = 20;
    std::string letter;
};

struct PackagePage {
    std::size_t total = 0;   ///< packages matching the search
    std::size_t offset = 0;  ///< position of the first one returned among them
    std::vector<std::shared_ptr<Package>> packages;
};

/// A package that names another in one of its relationship fields.
struct ReverseDependency {
    std::string name;   ///< the package that names it
    std::string field;  ///< "Depends", "Pre-Depends", "Recommends" or "Suggests"
};

enum class PackageQueryType : int {
    ALL = 0,   ///< over the whole available map
    SOME = 1,  ///< over a chosen list
};

class PackageQuery {
public:
    using PackageList = std::vector<std::shared_ptr<Package>>;

    /// An empty query: no map, no list.
    PackageQuery() = default;

    /// A query over a map: its records in the map's key order.
    static std::shared_ptr<PackageQuery> package_map(std::shared_ptr<const PackageMap> package_map,
                                                     PackageQueryType type);
    /// A query over a list: its records sorted by name; the caller's list is not changed.
    static std::shared_ptr<PackageQuery> package_list(const PackageList& package_list, PackageQueryType type);

    std::optional<std::int32_t> get_index() const;
    void set_index(std::optional<std::int32_t> value);
    PackageQueryType get_query_type() const;
    void set_query_type(PackageQueryType value);
    const PackageList& get_current_package_list() const { return package_list_; }
    const std::shared_ptr<const PackageMap>& get_current_package_map() const { return package_map_; }

    /// With a map, the record of exactly that name; with a list, the first
    /// record whose name begins with the text. Null when there is none.
    std::shared_ptr<Package> find_package(std::string_view package_name) const;
    /// Position of the first record whose name begins with the text, or -1.
    int find_index(std::string_view package_name) const;
    /// The first `count` + 1 records whose names begin with the text; the
    /// cursor ends just after the last one returned (unchanged when none).
    PackageList find_starts_with(std::string_view package_name, int count);
    /// Up to `count` + 1 records from the cursor on, in order; the cursor
    /// ends on the first position not returned. -1 returns the rest.
    PackageList next(int count);
    /// Up to `count` + 1 records from the cursor back, in descending order;
    /// the cursor ends one before the last returned (-1 at the start).
    PackageList previous(int count);

    /// One page of the records as the request asks; the list is not changed.
    /// An offset past the end gives the last page.
    static PackagePage page(const PackageList& records, const PackagePageRequest& request);
    /// The records of the map that name `target` (or a name it provides) in
    /// Pre-Depends, Depends, Recommends or Suggests, in name order, each once
    /// with the strongest such field.
    static std::vector<ReverseDependency> reverse_dependencies(const PackageMap& records, const Package& target);
    /// The package names of a relationship field, without versions,
    /// architecture qualifiers or restrictions, in their order, each once.
    static std::vector<std::string> relationship_names(std::string_view field);

private:
    std::shared_ptr<const PackageMap> package_map_;
    PackageList package_list_;
    PackageQueryType type_ = PackageQueryType::SOME;
    std::optional<std::int32_t> index_;
    mutable Mutex mutex_;
};

/// Sorted views of the package lists, kept between requests so that a page
/// costs the page and not a sort of the whole list. A view is the records of
/// one list that match one search, in one order; it is built on the first
/// page asked of it and kept until the lists change, which the caller tells
/// by a new generation. The least recently used view goes when more than
/// `capacity` are kept.
///
/// Threads: any thread may ask for pages. The views are guarded by mutex_,
/// held only to find or make a view's slot; a view is built under its own
/// slot's lock, so concurrent requests for it wait for one build.
class PackageViews {
public:
    using PackageList = std::vector<std::shared_ptr<Package>>;
    /// The records of the list, called only when its view must be built.
    using Records = std::function<PackageList()>;

    explicit PackageViews(std::size_t capacity = 16);

    /// The page the request asks of `list` (any name the caller gives a list),
    /// as PackageQuery::page gives it for records().
    PackagePage page(const std::string& list, std::uint64_t generation, const Records& records,
                     const PackagePageRequest& request);
    void clear();
    /// Views kept.
    std::size_t size() const;

private:
    struct Slot {
        Mutex mutex;
        std::shared_ptr<const PackageList> sorted GUARDED_BY(mutex);
        std::uint64_t last_use = 0;  // guarded by the views' mutex_
    };
    void evict_oldest(const std::string& keep) REQUIRES(mutex_);

    const std::size_t capacity_;
    mutable Mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(mutex_);
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vexo
