// The marking half of RepositoryManager: the installed, upgradable and
// downloaded states on the records of a scanned index, the reverse
// dependencies, the cleanup files and the counters.
#include <glib.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/deb/package-version.hpp"
#include "core/packages/checked-files.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// The package names of the entries of a reverse-dependency text ("a (>= 2.1), x").
std::unordered_set<std::string> entry_names(std::string_view entries) {
    // An entry without " (" is kept whole, because find returns npos and substr then takes
    // everything: "a (>= 2.1), x" gives the names "a" and "x". The entries must be separated by
    // exactly ", ", which is how set_reverse_dependencies joins them.
    std::unordered_set<std::string> names;
    for (const auto& entry : split(entries, ", ")) names.insert(entry.substr(0, entry.find(" (")));
    return names;
}

// The strongest digest the index gives for the record's file, as
// "SHA256:..." or "MD5:..."; empty when it gives none.
std::string expected_digest(const Package& record) {
    // SHA256 wins when the record has both. The prefix travels with the digest, since
    // file_matches_digest chooses the algorithm from it.
    if (const auto sha256 = record.sha256_view()) return "SHA256:" + std::string(*sha256);
    if (const auto md5 = record.md5sum_view()) return "MD5:" + std::string(*md5);
    return {};
}

// Whether the file's bytes have that digest; a file with none to match is not sound.
bool file_matches_digest(const std::string& path, std::string_view digest) {
    const bool sha256 = digest.starts_with("SHA256:");
    // An empty or unknown digest is refused here, before the file is read.
    if (!sha256 && !digest.starts_with("MD5:")) return false;
    const auto actual = file_digest(path, sha256 ? DigestType::SHA256 : DigestType::MD5);
    // A file that yields no digest counts as a mismatch. The part after the first ':' is compared,
    // so the prefix never takes part.
    return actual && *actual == digest.substr(digest.find(':') + 1);
}

// The status a record had before the marking of downloads changed it.
std::optional<PackageStatusType> status_before_download(const Package& record) {
    // While a record is DOWNLOADED, its earlier status is parked in the old status, which may be
    // empty; hence the optional result.
    const auto status = record.get_status();
    return status == PackageStatusType::DOWNLOADED ? record.get_old_status() : status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status marking

void RepositoryManager::mark_packages() {
    // Holding both pointers keeps the maps and their records alive through the loop, even if a
    // scan publishes new maps meanwhile.
    const auto available = get_available_packages();
    const auto installed = get_installed_packages();
    std::vector<std::string> upgradable;
    for (const auto& [name, installed_record] : *installed) {
        const auto found = available->find(name);
        if (found == available->end()) {
            // Installed, but no repository offers it (a local or an obsolete package).
            installed_record->set_status(PackageStatusType::INSTALLED);
            continue;
        }
        const auto& available_record = found->second;
        available_record->set_installed_version(installed_record->version_view());
        // -1 means the installed version is the older one. With 1.0 installed and 1.2 offered,
        // both records become UPGRADABLE; with 1.2 or 1.3 installed, both become INSTALLED, so a
        // newer local version is not offered a downgrade.
        if (installed_record->compare_to(*available_record) == -1) {
            installed_record->set_status(PackageStatusType::UPGRADABLE);
            available_record->set_status(PackageStatusType::UPGRADABLE);
            upgradable.push_back(name);
        } else {
            installed_record->set_status(PackageStatusType::INSTALLED);
            available_record->set_status(PackageStatusType::INSTALLED);
        }
    }
    {
        // The list is built without the lock and replaced in one step. The block ends before the
        // calls below because they take the same mutex themselves.
        std::lock_guard lock(mutex_);
        upgradable_packages_ = std::move(upgradable);
    }
    // This must follow the replacement above: it reads the upgradable names back from the member,
    // not from the local list.
    set_reverse_dependencies();
    update_package_counters();
}

// Works backwards from the dependents: each upgradable package's dependency fields are parsed, and
// the package is added to the text of every available record they name. Texts grow in a local
// table and reach the records in a final pass.
void RepositoryManager::set_reverse_dependencies() {
    const auto available = get_available_packages();
    const auto upgradable = get_upgradable_package_names();
    std::vector<std::vector<DependencyItem>> alternatives;
    std::vector<DependencyItem> items;
    // Each record's text is built here and stored once at the end, with the
    // names it lists, compared as whole names ("a" is listed even when "ab"
    // is), so that neither reading nor growing a long text is repeated.
    struct Text {
        std::string entries;
        std::unordered_set<std::string> names;
    };
    // The raw pointers used as keys stay valid because the map held in available owns the records
    // until the function returns.
    std::unordered_map<Package*, Text> texts;
    std::vector<Package*> order;  // records in the order their texts were begun
    for (const auto& name : upgradable) {
        const auto found = available->find(name);
        if (found == available->end()) continue;
        const Package& record = *found->second;
        // Depends, Pre-Depends and Recommends are joined into one list so that a single parse
        // covers them. Absent fields add nothing, and the comma is put in only after existing
        // text: Depends "a" with Recommends "b" gives "a,b".
        std::string text(record.depends_view().value_or(""));
        for (const auto& extra : {record.pre_depends_view(), record.recommends_view()}) {
            if (!extra) continue;
            if (!text.empty()) text += ',';
            text += *extra;
        }
        if (trim_view(text).empty()) continue;
        DependencyListParser::parse_dependency_string(text, alternatives, items);
        for (const auto& item : items) {
            const auto target = available->find(item.get_package_name());
            // A name without a record of its own in the available map gets no entry; the providers
            // of virtual names are not looked up here.
            if (target == available->end()) continue;
            // The entry names the dependent but carries the version it asks of the dependency. If
            // x is upgradable and depends on "a (>= 2.1)", the text of a gains "x (>= 2.1)"; an
            // unversioned dependency gives just "x".
            std::string entry = name;
            if (item.get_equality_operator()) {
                entry += " (" + *item.get_equality_operator() + " " + item.get_required_version().value_or("") + ")";
            }
            Package* dependency = target->second.get();
            auto reverse = texts.find(dependency);
            if (reverse == texts.end()) {
                Text begun;
                // The text starts from what the record already holds, so a repeated call extends
                // it without listing a name twice. Entries of an earlier marking therefore stay
                // until reset_mark_packages clears them.
                if (auto current = dependency->get_reverse_depends()) {
                    begun.names = entry_names(*current);
                    begun.entries = std::move(*current);
                }
                reverse = texts.emplace(dependency, std::move(begun)).first;
                order.push_back(dependency);
            }
            // One entry per dependent, and the first mention wins: if x depends on "a (>= 2), a
            // (<< 3)", a lists "x (>= 2)" and the second condition is not shown.
            if (!reverse->second.names.insert(name).second) continue;
            if (!reverse->second.entries.empty()) reverse->second.entries += ", ";
            reverse->second.entries += entry;
        }
    }
    for (Package* dependency : order) dependency->set_reverse_depends(texts.at(dependency).entries);
}

// Runs in three stages: judge the files into local lists, undo the previous marking, then set the
// new statuses and publish the lists. File reads happen without the lock, so readers are not held
// up by them.
void RepositoryManager::mark_downloaded_packages(const std::string& packages_directory,
                                                 const std::set<std::string>& verified_paths) {
    const auto available = get_available_packages();
    std::vector<std::string> downloaded, cleanup, cleanup_paths;
    std::vector<Package*> sound;

    // The files are judged before anything is reset, so that the lists and
    // counters show the previous marking until the new one replaces it.
    std::string error;
    // A directory that cannot be listed does not end the function. The local lists stay empty, so
    // the steps below take back the previous marks and publish empty lists.
    if (auto names = list_directory(packages_directory, &error); !names) {
        log_message(LogLevel::ERROR, "Error : %s\n", error.c_str());
    } else {
        std::erase_if(*names, [](const std::string& name) { return !ends_with(name, ".deb"); });
        // Directory order is arbitrary; sorting makes the published lists come out in file name
        // order.
        std::sort(names->begin(), names->end());
        CheckedFiles checked(packages_directory);
        for (const auto& file_name : *names) {
            // The package name is what precedes the first '_': "foo_1.2_all.deb" gives "foo".
            // Without a '_' the whole file name is looked up, suffix included.
            const std::string package_name = trim(file_name.substr(0, file_name.find('_')));
            const auto found = available->find(package_name);
            if (found == available->end()) continue;
            Package& record = *found->second;
            // Files of other versions are left alone.
            if (record.get_apt_filename() != file_name) continue;
            const std::string path = build_path(packages_directory, file_name);
            // The earlier status is asked for because a record marked last time still says
            // DOWNLOADED, which would hide that its package is now installed. Such a file is a
            // leftover and is listed for cleanup without being read.
            if (status_before_download(record) == PackageStatusType::INSTALLED) {
                cleanup.push_back(package_name);
                cleanup_paths.push_back(path);
                continue;
            }
            const std::string digest = expected_digest(record);
            bool matches = verified_paths.contains(path) || checked.trusts(file_name, digest);
            // Hashing is the costly step, so a file is read only when neither the caller nor the
            // record of checked files vouches for it.
            if (!matches && file_matches_digest(path, digest)) matches = true;
            if (matches) {
                checked.record(file_name, digest);
                downloaded.push_back(package_name);
                sound.push_back(&record);
            } else {
                // A mismatch, or a record without any digest, leads here. The file is only listed
                // for cleanup, not deleted.
                cleanup.push_back(package_name);
                cleanup_paths.push_back(path);
                log_message(LogLevel::ERROR, "Broken : %s\n", file_name.c_str());
            }
        }
        // The record only spares the next marking a read of each file: the marking stands without it.
        if (const auto saved = checked.save(); !saved)
            log_message(LogLevel::WARNING, "Warning : The record of checked files was not written: %s\n",
                        saved.message().c_str());
    }
    // The statuses the previous marking saved come back before the new ones are set.
    for (const auto& name : get_downloaded_package_names()) {
        const auto found = available->find(name);
        // The name list may predate a scan, while the records now in the map were never marked.
        // Without the status check, such a record would have its status overwritten by an empty
        // old one.
        if (found == available->end() || found->second->get_status() != PackageStatusType::DOWNLOADED) continue;
        found->second->set_status(found->second->get_old_status());
        found->second->set_old_status(std::nullopt);
    }
    for (Package* record : sound) {
        // Restoring first matters here: a record still DOWNLOADED would save that as its old
        // status and lose the real one. An UPGRADABLE record marked twice in a row thus goes back
        // to UPGRADABLE in between and saves it again.
        record->set_old_status(record->get_status());
        record->set_status(PackageStatusType::DOWNLOADED);
    }
    {
        std::lock_guard lock(mutex_);
        downloaded_packages_ = std::move(downloaded);
        cleanup_packages_ = std::move(cleanup);
        cleanup_package_paths_ = std::move(cleanup_paths);
        // From here on get_list_counts counts the published lists again. Dropping the saved counts
        // under the same lock as the new names keeps a reader from pairing new lists with old
        // counts.
        counts_before_scan_.reset();
    }
    update_package_counters();
}

RepositoryManager::ListCounts RepositoryManager::get_list_counts() const {
    std::lock_guard lock(mutex_);
    if (counts_before_scan_) return *counts_before_scan_;
    // All sizes are taken under one lock, so they describe the same moment.
    ListCounts counts;
    counts.available = available_packages_->size();
    counts.installed = installed_packages_->size();
    counts.upgradable = upgradable_packages_.size();
    counts.downloaded = downloaded_packages_.size();
    for (const auto& [section, records] : *section_map_) counts.sections.emplace_back(section, records.size());
    return counts;
}

void RepositoryManager::update_package_counters() {
    // Takes the mutex itself, so callers must have released it. The counter getters read the
    // atomics without this lock; counts that must agree with each other come from get_list_counts.
    std::lock_guard lock(mutex_);
    ctr_downloaded_packages_ = 0;
    ctr_repackaged_packages_ = 0;
    ctr_broken_packages_ = 0;
    ctr_available_packages_ = static_cast<std::int32_t>(available_packages_->size());
    ctr_installed_packages_ = static_cast<std::int32_t>(installed_packages_->size());
    ctr_upgradable_packages_ = static_cast<std::int32_t>(upgradable_packages_.size());
    ctr_downloaded_packages_ = static_cast<std::int32_t>(downloaded_packages_.size());
    ctr_cleanup_packages_ = static_cast<std::int32_t>(cleanup_packages_.size());
    // Raised after the counters and after the callers have replaced their lists, so whatever was
    // computed from the earlier state is recognised as out of date.
    ++generation_;
}

// Needed before marking the same maps afresh: mark_packages visits installed names only, so an
// available record whose package is gone would otherwise keep its former status. Installed records
// are left alone, as mark_packages writes each of their statuses anew.
void RepositoryManager::reset_mark_packages() {
    for (const auto& [name, record] : *get_available_packages()) {
        record->set_status(PackageStatusType::AVAILABLE);
        record->set_reverse_depends(std::nullopt);
        record->set_installed_version(std::nullopt);
        record->set_forced(false);
    }
    {
        std::lock_guard lock(mutex_);
        upgradable_packages_.clear();
        downloaded_packages_.clear();
        cleanup_packages_.clear();
        cleanup_package_paths_.clear();
    }
    update_package_counters();
}

void RepositoryManager::reset_mark_downloaded_packages() {
    const auto available = get_available_packages();
    // The name list is what leads to the marked records, so it is read before it is cleared below.
    for (const auto& name : get_downloaded_package_names()) {
        const auto found = available->find(name);
        if (found == available->end()) continue;
        found->second->set_status(found->second->get_old_status());
        found->second->set_old_status(std::nullopt);
    }
    {
        std::lock_guard lock(mutex_);
        downloaded_packages_.clear();
        cleanup_packages_.clear();
        cleanup_package_paths_.clear();
    }
    update_package_counters();
}

// Forgets the cleanup entries only; the files on disk and the statuses of the records are not
// touched.
void RepositoryManager::reset_cleanup_packages() {
    {
        std::lock_guard lock(mutex_);
        cleanup_packages_.clear();
        cleanup_package_paths_.clear();
    }
    update_package_counters();
}

// Names are resolved against the current available map, and one without a record there is skipped,
// so the result can be shorter than the name list. The records are the shared ones, not copies.
RepositoryManager::PackageList RepositoryManager::get_upgradable_packages() const {
    PackageList records;
    const auto available = get_available_packages();
    for (const auto& name : get_upgradable_package_names())
        if (const auto found = available->find(name); found != available->end()) records.push_back(found->second);
    return records;
}

RepositoryManager::PackageList RepositoryManager::get_downloaded_packages() const {
    PackageList records;
    const auto available = get_available_packages();
    for (const auto& name : get_downloaded_package_names())
        if (const auto found = available->find(name); found != available->end()) records.push_back(found->second);
    return records;
}

std::vector<std::string> RepositoryManager::get_upgradable_package_names() const {
    std::lock_guard lock(mutex_);
    return upgradable_packages_;
}

std::vector<std::string> RepositoryManager::get_downloaded_package_names() const {
    std::lock_guard lock(mutex_);
    return downloaded_packages_;
}

std::vector<std::string> RepositoryManager::get_cleanup_package_names() const {
    std::lock_guard lock(mutex_);
    return cleanup_packages_;
}

std::vector<std::string> RepositoryManager::get_cleanup_package_paths() const {
    std::lock_guard lock(mutex_);
    return cleanup_package_paths_;
}

std::shared_ptr<const PackageMap> RepositoryManager::get_available_packages() const {
    // The lock covers just the copying of the pointer. The caller then reads the map without it,
    // which works because a published map is not changed.
    std::lock_guard lock(mutex_);
    return available_packages_;
}

std::shared_ptr<const PackageMap> RepositoryManager::get_installed_packages() const {
    std::lock_guard lock(mutex_);
    return installed_packages_;
}

std::shared_ptr<const ProvidedMap> RepositoryManager::get_provided_packages() const {
    std::lock_guard lock(mutex_);
    return provided_packages_;
}

std::shared_ptr<const RepositoryManager::SectionMap> RepositoryManager::get_section_map() const {
    std::lock_guard lock(mutex_);
    return section_map_;
}

}  // namespace vexo
