#include "core/packages/repository-manager.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/deb/index-reader.hpp"
#include "core/deb/package-version.hpp"
#include "core/deb/translation-reader.hpp"
#include "core/packages/checked-files.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/map-position.hpp"
#include "core/packages/provided-map-builder.hpp"
#include "core/packages/provider-order.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

const char* const status_filename = "status";

// The section list an unconfigured archive section is shown under.
std::string_view fallback_section(std::string_view section) {
    if (section == "perl" || section == "python" || section == "shells" || section == "interpreters" ||
        section == "electronics" || section == "embedded")
        return "devel";
    if (section == "libdevel") return "lib";
    if (section == "gnome" || section == "kde") return "desktop";
    if (section == "math" || section == "science") return "educ";
    // Debian names this section "editors"; the singular form is accepted too.
    if (section == "editor" || section == "editors" || section == "text") return "doc";
    return {};
}

// dpkg writes the package state as the last word of "Status". Only
// "not-installed" contains the word "installed" without the package being there.
bool counts_as_installed(std::string_view status) {
    if (status.find("installed") == std::string_view::npos) return false;
    const std::string_view trimmed = trim_view(status);
    const size_t space = trimmed.find_last_of(" \t");
    const std::string_view state = space == std::string_view::npos ? trimmed : trimmed.substr(space + 1);
    return state != "not-installed";
}

// Full scans under way, and whether an index was freed during one of them.
std::atomic<int> scans_under_way{0};
std::atomic<bool> freed_during_scan{false};

void give_back_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The maps of one scan share one of these; when the last of them is freed,
// the memory of its records goes back to the system. The allocator would
// keep it for reuse, but the records of an index are read on several threads
// into their own arenas, and the next scan's records land beside the
// previous ones: without this the process grows with each rescan when the
// previous index is let go late (a request still held it).
class IndexMemory : public std::enable_shared_from_this<IndexMemory> {
public:
    ~IndexMemory() {
        // A scan reuses the memory at once; only what it leaves free goes
        // back, when it ends, so its records are not read into pages just
        // given away.
        if (scans_under_way.load() > 0)
            freed_during_scan = true;
        else
            give_back_free_memory();
    }

    /// A new map whose freeing counts towards this index.
    template <typename Map, typename... Args>
    std::shared_ptr<Map> map(Args&&... args) {
        return std::shared_ptr<Map>(new Map(std::forward<Args>(args)...),
                                    [memory = shared_from_this()](Map* map) { delete map; });
    }
};

// Counts a full scan as under way for as long as it lives.
struct ScanUnderWay {
    ScanUnderWay() { ++scans_under_way; }
    ~ScanUnderWay() {
        if (--scans_under_way == 0 && freed_during_scan.exchange(false)) give_back_free_memory();
    }
};

}  // namespace

struct RepositoryManager::Index {
    // Lists that are there but could not be read, each with its reason.
    std::vector<std::string> unread;
    // Absent maps are not touched by the scan and not replaced when published.
    std::shared_ptr<PackageMap> available;
    std::shared_ptr<PackageMap> installed;
    std::shared_ptr<ProvidedMap> provided;
    std::shared_ptr<SectionMap> sections;
    // Fills `provided`; during a full scan with processors to spare, on
    // threads of its own while this one goes on with the other maps.
    std::unique_ptr<ProvidedMapBuilder> provided_builder;
    // Records replaced by a later source's higher version. They leave their
    // section lists in one pass when the index is published, instead of one
    // search per replacement; held here so that no new record can take the
    // address of a freed one in the meantime.
    std::unordered_set<std::shared_ptr<Package>> replaced;
    std::string key_buffer;
    // The entry of the previous look-up (see position_for).
    std::optional<PackageMap::iterator> available_near;
    // Archive section -> the list its records go to (null for none), so that
    // the section map is searched once per section, not once per record.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, PackageList*, TextHash, std::equal_to<>> section_lists;
    // During a full scan, every available record read, in reading order
    // (replaced ones too), to order the providers when it is published.
    bool rank_providers = false;
    std::vector<std::shared_ptr<Package>> reading_order;

    void build_provided(unsigned threads = 0) {
        if (!provided) return;
        provided_builder = std::make_unique<ProvidedMapBuilder>(*provided);
        provided_builder->start_threads(threads);
    }
};

RepositoryManager::RepositoryManager(std::shared_ptr<BaseManager> base_mgr, std::shared_ptr<SourceManager> src_mgr,
                                     std::string repository_dir_path)
    : src_mgr_(std::move(src_mgr)),
      base_mgr_(std::move(base_mgr)),
      repository_dir_path_(std::move(repository_dir_path)),
      available_packages_(std::make_shared<const PackageMap>()),
      installed_packages_(std::make_shared<const PackageMap>()),
      provided_packages_(std::make_shared<const ProvidedMap>()),
      section_map_(std::make_shared<const SectionMap>()) {
    // A file that cannot be read stays named by the source manager, where the sources' answer finds it.
    if (src_mgr_) (void)src_mgr_->scan_sources();
}

RepositoryManager::~RepositoryManager() = default;

const std::vector<std::string>& RepositoryManager::get_package_keys() {
    return IndexReader::package_keys();
}

RepositoryManager::SectionMap RepositoryManager::configured_sections() const {
    SectionMap sections;
    if (!base_mgr_) return sections;
    const auto configuration = base_mgr_->get_section_configuration_file();
    if (!configuration) return sections;
    for (const auto& entry : configuration->get_configuration_map()) sections.emplace(entry.first, PackageList{});
    return sections;
}

void RepositoryManager::initialize_section_map() {
    auto sections = std::make_shared<const SectionMap>(configured_sections());
    std::shared_ptr<const SectionMap> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(section_map_, std::move(sections));
    }
}

// A full scan lists the providers of each virtual name by the first mention
// of their names, read once the provided map is whole.
void RepositoryManager::finish_provided(Index& index) const {
    if (!index.provided_builder) return;
    index.provided_builder->finish();
    if (!index.reading_order.empty()) {
        const auto& lists = index.provided_builder->lists_with_several();
        order_providers_by_rank(lists, FirstMentions::of_lists(lists, index.reading_order, usable_processors()));
    }
    index.provided_builder.reset();
    index.reading_order = {};
}

void RepositoryManager::publish(Index& index, bool clear_names) {
    finish_provided(index);
    if (index.sections && !index.replaced.empty()) {
        for (auto& entry : *index.sections)
            std::erase_if(entry.second, [&index](const std::shared_ptr<Package>& record) {
                return index.replaced.count(record) != 0;
            });
    }
    index.replaced.clear();
    std::vector<std::shared_ptr<const void>> previous;
    {
        std::lock_guard lock(mutex_);
        if (index.available) previous.push_back(std::exchange(available_packages_, std::move(index.available)));
        if (index.installed) previous.push_back(std::exchange(installed_packages_, std::move(index.installed)));
        if (index.provided) previous.push_back(std::exchange(provided_packages_, std::move(index.provided)));
        if (index.sections) previous.push_back(std::exchange(section_map_, std::move(index.sections)));
        if (clear_names) {
            upgradable_packages_.clear();
            downloaded_packages_.clear();
            cleanup_packages_.clear();
            cleanup_package_paths_.clear();
        }
        ++generation_;
    }
    // The previous maps are let go outside the lock: freeing a large index
    // takes a while. Readers hold their own references, so this need not be
    // the last one.
    previous.clear();
}

void RepositoryManager::reset_all() {
    reset_all(true);
}

void RepositoryManager::reset_all(bool forget_counts) {
    if (forget_counts) {
        std::lock_guard lock(mutex_);
        counts_before_scan_.reset();
    }
    Index index;
    index.available = std::make_shared<PackageMap>();
    index.installed = std::make_shared<PackageMap>();
    index.provided = std::make_shared<ProvidedMap>();
    index.sections = std::make_shared<SectionMap>();
    publish(index, true);
}

void RepositoryManager::scan_repositories() {
    // Readers see empty maps while the new ones are built. When nobody else
    // holds the previous ones, they are freed before the new ones are read,
    // so the new records reuse that memory instead of adding to it (two
    // indexes alive at once leave the heap a little more scattered with
    // each rescan). The counts of the lists stay those from before the scan
    // until the downloads are marked on the new maps.
    const ScanUnderWay under_way;
    {
        auto counts = get_list_counts();
        std::lock_guard lock(mutex_);
        counts_before_scan_ = std::move(counts);
    }
    reset_all(false);
    Index index;
    const auto generation = std::make_shared<IndexMemory>();
    index.available = generation->map<PackageMap>();
    index.installed = generation->map<PackageMap>();
    index.provided = generation->map<ProvidedMap>();
    index.sections = generation->map<SectionMap>(configured_sections());
    // With processors for it besides the reading threads and this one, the
    // provided map is filled on threads of its own.
    const unsigned processors = usable_processors();
    index.build_provided(processors > 2 ? std::min(2u, processors - 2) : 0);
    index.rank_providers = true;

    const auto sources = src_mgr_ ? src_mgr_->get_sources() : SourceManager::SourceList{};
    const int count = static_cast<int>(sources.size());
    for (int i = 0; i < count; ++i) {
        process_progress_changed.emit("Reading Repositories...", i, count);
        read_into(index, *sources[static_cast<size_t>(i)], i);
    }
    publish(index, true);
    keep_unread_lists(std::move(index.unread));
    process_progress_changed.emit("Reading Repositories Finished...", count, count);
}

void RepositoryManager::scan_status_repository() {
    Index index;
    index.installed = std::make_shared<IndexMemory>()->map<PackageMap>();
    if (src_mgr_) read_into(index, *src_mgr_->get_status_source(), -1);
    publish(index, true);
    keep_unread_lists(std::move(index.unread));
}

void RepositoryManager::keep_unread_lists(std::vector<std::string> unread) {
    std::lock_guard lock(mutex_);
    unread_lists_ = std::move(unread);
}

std::vector<std::string> RepositoryManager::get_unread_lists() const {
    std::lock_guard lock(mutex_);
    return unread_lists_;
}

bool RepositoryManager::scan_repository(const std::shared_ptr<Source>& source) {
    if (!source) return false;
    // The published maps never change: a single list is read into copies
    // (of the maps, not of the records), which then replace them.
    Index index;
    const auto generation = std::make_shared<IndexMemory>();
    index.available = generation->map<PackageMap>(*get_available_packages());
    index.installed = generation->map<PackageMap>(*get_installed_packages());
    index.provided = generation->map<ProvidedMap>(*get_provided_packages());
    index.sections = generation->map<SectionMap>(*get_section_map());
    index.build_provided();
    const int source_index = src_mgr_ ? src_mgr_->index_of(*source) : -1;
    const bool result = read_into(index, *source, source_index);
    publish(index, false);
    return result;
}

namespace {

std::string why_unreadable(const std::string& path) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return path + ": not a file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + ": " + g_strerror(errno);
    ::close(fd);
    return path + ": could not be read to its end";
}

}  // namespace

bool RepositoryManager::read_into(Index& index, const Source& source, std::int32_t source_index) const {
    const auto& filename = source.get_filename();
    if (!filename) return false;
    const std::string path = build_path(repository_dir_path_, *filename);
    const bool is_status = *filename == status_filename;
    // Other list files (source indexes, translations) are no package indexes.
    if (!ends_with(path, "Packages") && path != build_path(repository_dir_path_, status_filename)) return true;
    // An index names each file relative to its archive; the records keep the
    // full download address.
    IndexReader reader(path, is_status ? std::nullopt : source.get_url());
    // Debian's lists leave the long descriptions to the component's translations list.
    if (const auto translations = is_status ? std::nullopt : translation_filename(source))
        reader.set_translations(DescriptionTranslations::read(build_path(repository_dir_path_, *translations)));
    if (min_part_size_ > 0) reader.set_min_part_size(min_part_size_);
    bool read = false;
    if (is_status) {
        read = reader.read(
            [&](std::shared_ptr<Package>&& record) { add_to_installed_packages(index, std::move(record)); });
    } else {
        const auto constraint = source.get_constraint();  // under a lock: once, not per record
        read = reader.read([&](std::shared_ptr<Package>&& record) {
            add_to_available_packages(index, std::move(record), constraint, source_index);
        });
    }
    // A list not downloaded yet is no fault; one that is there and cannot be read is.
    if (!read && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) index.unread.push_back(why_unreadable(path));
    return read;
}

void RepositoryManager::add_to_available_packages(Index& index, std::shared_ptr<Package> pkg,
                                                  const std::shared_ptr<AptConstraint>& constraint,
                                                  std::int32_t source_index) const {
    if (!index.available) return;
    pkg->set_source_index(source_index);
    if (index.rank_providers) index.reading_order.push_back(pkg);
    const std::string_view name = *pkg->name_view();
    auto& available = *index.available;
    auto place = position_for(available, name, index.key_buffer, index.available_near);
    if (place != available.end() && place->first == name) {
        index.available_near = place;
        const std::shared_ptr<Package> existing = place->second;
        if (existing->get_forced()) return;
        if (DebianCompare::compare(existing->version_view(), pkg->version_view()) == -1) {
            remove_from_section_map(index, existing);
            place->second = pkg;
            add_to_section_map(index, pkg);
        }
    } else {
        if (forced_by_constraint_(*pkg, constraint)) pkg->set_forced(true);
        index.available_near = available.emplace_hint(place, std::string(name), pkg);
        add_to_section_map(index, pkg);
    }
    const auto provides = pkg->provides_view();
    if (!provides) return;
    // The stored "Provides" is trimmed here, so that the thread that reads the
    // pieces never sees the record change.
    if (const std::string_view trimmed = trim_view(*provides); trimmed.size() != provides->size()) {
        const std::string copy(trimmed);
        pkg->set_provides(copy);
    }
    if (index.provided_builder) index.provided_builder->add(pkg);
}

bool RepositoryManager::forced_by_constraint_(const Package& pkg,
                                              const std::shared_ptr<AptConstraint>& constraint) const {
    if (!constraint) return false;
    const auto name = pkg.name_view();
    return name && constraint->matches_package(*name);
}

void RepositoryManager::add_to_installed_packages(Index& index, std::shared_ptr<Package> pkg) const {
    if (!index.installed) return;
    std::string name(*pkg->name_view());
    auto& installed = *index.installed;
    auto place = position_for(installed, name, index.key_buffer);
    if (place != installed.end() && place->first == name) return;  // the first stanza of a name wins
    const auto status = pkg->status_string_view();
    if (!status || !counts_as_installed(*status)) return;
    pkg->set_status_string(std::nullopt);
    installed.emplace_hint(place, std::move(name), std::move(pkg));
}

void RepositoryManager::add_to_section_map(Index& index, const std::shared_ptr<Package>& pkg) const {
    if (!index.sections) return;
    const auto section = pkg->section_view();
    if (!section) return;
    auto known = index.section_lists.find(*section);
    if (known == index.section_lists.end()) {
        auto& sections = *index.sections;
        PackageList* target = nullptr;
        auto list = sections.find(std::string(*section));
        if (list == sections.end()) {
            const std::string_view fallback = fallback_section(*section);
            if (!fallback.empty()) list = sections.find(std::string(fallback));
        }
        if (list != sections.end()) target = &list->second;
        known = index.section_lists.emplace(std::string(*section), target).first;
    }
    if (known->second) known->second->push_back(pkg);
}

void RepositoryManager::remove_from_section_map(Index& index, const std::shared_ptr<Package>& pkg) const {
    if (pkg->section_view()) index.replaced.insert(pkg);
}

}  // namespace vexo
