// RepositoryManager holds the package index of one open project: every
// package its repositories offer (available), every package installed on
// its original computer (installed), the virtual packages with their
// providers (provided), and the available packages grouped by browser
// section. It builds them from the project's list files and the dpkg status
// file, and marks on them what the browser shows: installed, upgradable and
// downloaded packages, reverse dependencies, cleanup files and counters.
//
// Threads: scans run on a worker thread while requests read the maps. A
// scan builds new maps privately and swaps them in when it is done, under a
// lock, so a reader never sees a map being built: during a full scan it sees
// the empty maps that `reset_all` put in place, then the finished new ones
// (and the counts from before the scan, see get_list_counts).
// A published map is never changed again (its type is const); whoever holds
// a previous map keeps it, complete, until it asks again. The name lists and counters are read and replaced under the
// same lock, and their getters return copies. The records themselves are shared: the marking changes their status
// fields in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/deb/package.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/source-manager.hpp"
#include "core/util/mutex.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class BaseManager;

class RepositoryManager {
public:
    using PackageList = std::vector<std::shared_ptr<Package>>;
    /// Section keyword -> the available records shown under it.
    using SectionMap = std::map<std::string, PackageList>;

    /// Reads the project's sources (`src_mgr.scan_sources()`); the maps start empty.
    RepositoryManager(std::shared_ptr<BaseManager> base_mgr, std::shared_ptr<SourceManager> src_mgr,
                      std::string repository_dir_path);
    ~RepositoryManager();
    RepositoryManager(const RepositoryManager&) = delete;
    RepositoryManager& operator=(const RepositoryManager&) = delete;

    /// Control-field keys a scan passes on to the records; every other line is dropped.
    static const std::vector<std::string>& get_package_keys();

    /// Rebuilds the section map from the section configuration, with empty lists.
    void initialize_section_map();
    /// Reads every source's list file, the status file included, into new
    /// maps, and publishes them when all are read.
    void scan_repositories();
    /// Rereads only the status file into a new installed map.
    void scan_status_repository();
    /// Reads one list file into the maps; false when it is missing or
    /// unreadable (what was read before a read error is kept).
    /// A full scan lists the providers of each virtual name in the order the
    /// records first mention them (order_providers_by_first_mention); one
    /// list read on its own adds its new providers at the ends.
    bool scan_repository(const std::shared_ptr<Source>& source);
    /// Replaces every map (provided map included) with an empty one and
    /// empties the name lists.
    void reset_all();

    /// How many records each list and each section holds, as the browser shows them.
    struct ListCounts {
        std::size_t available = 0;
        std::size_t installed = 0;
        std::size_t upgradable = 0;
        std::size_t downloaded = 0;
        std::vector<std::pair<std::string, std::size_t>> sections;  ///< in keyword order
    };
    /// The counts of the published lists; from the start of a full scan until
    /// the downloads are marked on its maps, those from before the scan.
    ListCounts get_list_counts() const;
    /// The package lists of the last full or status scan that are there but
    /// could not be read, each as "path: reason"; empty when every one was read.
    std::vector<std::string> get_unread_lists() const;

    // Status marking.
    /// Installed and upgradable statuses from the two maps, then the reverse
    /// dependencies and the counters.
    void mark_packages();
    /// Writes into each available record the upgradable packages that depend on it.
    void set_reverse_dependencies();
    /// Marks the available packages whose verified .deb file lies in the
    /// directory as downloaded; leftovers and damaged files become cleanup entries.
    /// Files in `verified_paths` were just checked against their records and
    /// are not read again.
    void mark_downloaded_packages(const std::string& packages_directory,
                                  const std::set<std::string>& verified_paths = {});
    void update_package_counters();
    void reset_mark_packages();
    void reset_mark_downloaded_packages();
    void reset_cleanup_packages();
    PackageList get_upgradable_packages() const;
    PackageList get_downloaded_packages() const;

    std::int32_t get_available_packages_count() const { return ctr_available_packages_; }
    std::int32_t get_installed_packages_count() const { return ctr_installed_packages_; }
    std::int32_t get_upgradable_packages_count() const { return ctr_upgradable_packages_; }
    std::int32_t get_downloaded_packages_count() const { return ctr_downloaded_packages_; }
    std::int32_t get_repackaged_packages_count() const { return ctr_repackaged_packages_; }
    std::int32_t get_cleanup_packages_count() const { return ctr_cleanup_packages_; }
    std::int32_t get_broken_packages_count() const { return ctr_broken_packages_; }

    const std::string& get_repository_dir_path() const { return repository_dir_path_; }
    std::vector<std::string> get_upgradable_package_names() const;
    std::vector<std::string> get_downloaded_package_names() const;
    std::vector<std::string> get_cleanup_package_names() const;
    std::vector<std::string> get_cleanup_package_paths() const;
    std::shared_ptr<const PackageMap> get_available_packages() const;
    std::shared_ptr<const PackageMap> get_installed_packages() const;
    std::shared_ptr<const ProvidedMap> get_provided_packages() const;
    std::shared_ptr<const SectionMap> get_section_map() const;
    const std::shared_ptr<SourceManager>& get_source_manager() const { return src_mgr_; }
    /// Changes whenever the published maps or the name lists change, so that
    /// what was computed from them can tell it is out of date.
    std::uint64_t get_generation() const { return generation_; }
    /// The sorted views of this index's lists that the pages are cut from.
    PackageViews& get_package_views() const { return views_; }

    /// Index files smaller than this are read by one thread (see
    /// IndexReader); 0 keeps the reader's own limit. Lowered by tests, before
    /// any scan, to read small files in stretches.
    void set_min_part_size(std::size_t size) { min_part_size_ = size; }

    /// Progress of `scan_repositories`: message, current, maximum.
    Signal<const std::string&, int, int> process_progress_changed;

private:
    // The maps of one scan while they are built.
    struct Index;

    /// Swaps the index's maps in. The previous ones are freed on the spot
    /// unless someone else still holds them.
    void publish(Index& index, bool clear_names);
    void reset_all(bool forget_counts);
    void finish_provided(Index& index) const;
    void keep_unread_lists(std::vector<std::string> unread);
    bool read_into(Index& index, const Source& source, std::int32_t source_index) const;
    void add_to_available_packages(Index& index, std::shared_ptr<Package> pkg,
                                   const std::shared_ptr<AptConstraint>& constraint, std::int32_t source_index) const;
    void add_to_installed_packages(Index& index, std::shared_ptr<Package> pkg) const;
    void add_to_section_map(Index& index, const std::shared_ptr<Package>& pkg) const;
    void remove_from_section_map(Index& index, const std::shared_ptr<Package>& pkg) const;
    bool forced_by_constraint_(const Package& pkg, const std::shared_ptr<AptConstraint>& constraint) const;
    SectionMap configured_sections() const;

    std::shared_ptr<SourceManager> src_mgr_;
    std::shared_ptr<BaseManager> base_mgr_;
    std::string repository_dir_path_;

    mutable Mutex mutex_;
    std::shared_ptr<const PackageMap> available_packages_ GUARDED_BY(mutex_);
    std::shared_ptr<const PackageMap> installed_packages_ GUARDED_BY(mutex_);
    std::shared_ptr<const ProvidedMap> provided_packages_ GUARDED_BY(mutex_);
    std::shared_ptr<const SectionMap> section_map_ GUARDED_BY(mutex_);
    std::vector<std::string> upgradable_packages_ GUARDED_BY(mutex_);
    std::vector<std::string> downloaded_packages_ GUARDED_BY(mutex_);
    std::vector<std::string> cleanup_packages_ GUARDED_BY(mutex_);
    std::vector<std::string> cleanup_package_paths_ GUARDED_BY(mutex_);
    std::optional<ListCounts> counts_before_scan_ GUARDED_BY(mutex_);
    std::vector<std::string> unread_lists_ GUARDED_BY(mutex_);

    std::atomic<std::int32_t> ctr_available_packages_{0};
    std::atomic<std::int32_t> ctr_installed_packages_{0};
    std::atomic<std::int32_t> ctr_upgradable_packages_{0};
    std::atomic<std::int32_t> ctr_downloaded_packages_{0};
    std::atomic<std::int32_t> ctr_repackaged_packages_{0};
    std::atomic<std::int32_t> ctr_cleanup_packages_{0};
    std::atomic<std::int32_t> ctr_broken_packages_{0};
    std::atomic<std::uint64_t> generation_{1};
    std::size_t min_part_size_ = 0;
    mutable PackageViews views_;
};

}  // namespace vexo
