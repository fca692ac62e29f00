// RelationIndex: the names of one index as dense numbers, and each record's
// relation fields parsed once per index instead of once per closure.
//
// The dependency walk asks the same questions of the same records thousands
// of times per closure: which record has this name, who provides it, what does
// this record require or conflict with. Answering them from text meant hashing
// names and splitting fields on every step. Here every name the index knows
// (the available and installed packages, the virtual names and what the
// installed packages provide) gets an id, the answers are flat vectors by id,
// and a record's relations are parsed the first time a walk needs them and
// kept for the life of the index. Only these lazily parsed relations grow with
// use; what is built up front is a few flat vectors, so keeping an index's
// resolver between scans costs little memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/deb/dependency-list.hpp"
#include "core/deb/package.hpp"
#include "core/util/mapped-allocator.hpp"

namespace vexo {

using NameId = std::uint32_t;
/// The id of a name the index does not know: nothing has it or provides it.
inline constexpr NameId kUnknownName = std::numeric_limits<NameId>::max();

/// A version relation as the walk compares it.
enum class Relation : std::uint8_t { NONE, EQUAL, LATER, EARLIER, LATER_OR_EQUAL, EARLIER_OR_EQUAL, INVALID };

/// The relation that an operator text names; NONE for an absent or empty one.
Relation relation_of(std::optional<std::string_view> equality_operator);

/// Whether the version fulfils the relation to `required` (absent: none
/// given), as DebianCompare::compare_equality_string decides it.
bool fulfils_relation(std::optional<std::string_view> version, Relation relation,
                      std::optional<std::string_view> required);

/// One alternative of a requirement, or one entry of Breaks or Conflicts.
struct RelationRef {
    NameId name = kUnknownName;
    Relation relation = Relation::NONE;
    bool has_version = false;
    /// Qualified with an architecture that the lists do not carry.
    bool foreign = false;
    // What the index holds for the name, judged once, when the record is
    // parsed: the records never change, and a finder is made after each
    // status marking. Whether there is an available record, whether its
    // version fulfils the relation, and its installed version (from the
    // marking); whether the installed record does; whether installed or
    // available packages provide the name.
    bool has_available = false;
    bool available_fulfils = false;
    bool installed_fulfils = false;
    bool installed_record_fulfils = false;
    bool installed_provided = false;
    bool provided = false;
    std::string_view version;

    std::optional<std::string_view> required_version() const {
        return has_version ? std::optional<std::string_view>(version) : std::nullopt;
    }
    bool has_relation() const { return relation != Relation::NONE; }
    bool fulfilled_by(std::optional<std::string_view> candidate) const {
        return relation == Relation::NONE || fulfils_relation(candidate, relation, required_version());
    }
};

/// The relation fields of one record, parsed. The texts are the record's own,
/// copied, so the views stay valid whatever happens to the record later.
struct RecordRelations {
    enum Field : std::uint8_t { DEPENDS, PRE_DEPENDS, RECOMMENDS, BREAKS, CONFLICTS, FIELD_COUNT };
    struct Provide {
        NameId name = kUnknownName;
        bool versioned = false;  // "x (= 1.2)": the only form that meets a versioned requirement
        std::string_view version;
    };

    /// The requirements of a field, as indices for requirement().
    std::uint32_t begin(Field field) const { return fields[field]; }
    std::uint32_t end(Field field) const { return fields[field + 1]; }
    /// The "|" alternatives of one requirement, in written order.
    std::span<const RelationRef> requirement(std::uint32_t index) const {
        return std::span<const RelationRef>(refs).subspan(starts[index], starts[index + 1] - starts[index]);
    }
    /// One requirement as a control file writes it: "a (>= 1.0) | b".
    std::string format(std::uint32_t index) const;
    /// Whether Depends, Pre-Depends and Recommends hold nothing.
    bool has_no_requirements() const { return no_requirements; }

    std::vector<RelationRef> refs;
    std::vector<std::uint32_t> starts;  // each requirement's first ref, then refs.size()
    std::array<std::uint32_t, FIELD_COUNT + 1> fields{};
    std::vector<std::string_view> texts;  // each requirement as written, for reports
    std::vector<Provide> provides;
    bool no_requirements = true;
    /// The installed packages whose newer versions come from the record's
    /// source package (see RelationIndex::newer_in_directory), or null.
    const std::vector<NameId>* siblings = nullptr;
    /// Whether installed packages break or conflict with the record's name.
    bool named_by_installed_breaks = false;
    /// Whether each of its Depends and Pre-Depends could be met, once a walk
    /// has asked (DependencyFinder::is_installable).
    enum Known : std::uint8_t { UNKNOWN, NO, YES };
    mutable std::atomic<std::uint8_t> installable{UNKNOWN};
    std::string text;                                // the fields' texts, which the views point into
    std::unique_ptr<std::deque<std::string>> owned;  // references that had to be rewritten
};

class RelationIndex {
public:
    /// A relation of an installed package (a provide, a Breaks or Conflicts
    /// entry, or a versioned requirement on one name), by the name it names.
    struct InstalledRelation {
        NameId owner = kUnknownName;  // the installed package's name
        const std::shared_ptr<Package>* package = nullptr;
        Relation relation = Relation::NONE;
        bool has_version = false;
        std::string_view version;

        std::optional<std::string_view> required_version() const {
            return has_version ? std::optional<std::string_view>(version) : std::nullopt;
        }
    };

    /// The maps are shared and never changed; null maps count as empty.
    RelationIndex(std::shared_ptr<const PackageMap> available, std::shared_ptr<const PackageMap> installed,
                  std::shared_ptr<const ProvidedMap> provided);
    RelationIndex(const RelationIndex&) = delete;
    RelationIndex& operator=(const RelationIndex&) = delete;

    const std::shared_ptr<const PackageMap>& available_map() const { return available_map_; }
    const std::shared_ptr<const PackageMap>& installed_map() const { return installed_map_; }
    const std::shared_ptr<const ProvidedMap>& provided_map() const { return provided_map_; }

    std::size_t size() const { return available_.size() + names_.size(); }
    NameId find(std::string_view name) const;
    std::string_view name_of(NameId id) const {
        if (id < available_.size()) return available_[id]->first;
        return id - available_.size() < names_.size() ? std::string_view(*names_[id - available_.size()])
                                                      : std::string_view();
    }
    /// The id of the package's name; kUnknownName for a nameless package.
    NameId id_of(const Package& package) const;

    /// The available or installed record of the name, or null.
    const std::shared_ptr<Package>* available(NameId id) const {
        return id < available_.size() && available_[id]->second ? &available_[id]->second : nullptr;
    }
    const std::shared_ptr<Package>* installed(NameId id) const;
    bool has_installed_record(NameId id) const { return has_bit(installed_records_, id); }
    bool is_installed_provided(NameId id) const { return has_bit(installed_provided_, id); }

    /// The available packages that provide the name, in the order APT tries
    /// them: essential, important, by priority, then from the end of the
    /// provided map's list (see order_providers_by_first_mention). Only those
    /// whose record provides the name now.
    std::span<const NameId> providers(NameId id) const;

    std::span<const InstalledRelation> installed_provides(NameId id) const { return range(installed_provides_, id); }
    std::span<const InstalledRelation> installed_breaks(NameId id) const { return range(installed_breaks_, id); }
    std::span<const InstalledRelation> installed_depends(NameId id) const { return range(installed_depends_, id); }

    /// The available records of installed packages at another version whose
    /// files lie in the pool directory ("pool/main/m/mesa/"), or null.
    const std::vector<NameId>* newer_in_directory(std::string_view directory) const;

    /// Whether the record is this index's available record of the name.
    bool is_available_record(NameId id, const Package& package) const {
        const auto* record = available(id);
        return record && record->get() == &package;
    }

private:
    // Relations sorted by the id they name, the ids beside them.
    struct Relations {
        MappedVector<NameId> ids;
        MappedVector<InstalledRelation> entries;
        void sort_by_id(MappedVector<std::pair<NameId, InstalledRelation>> pairs);
    };

    NameId add_name(const std::string& name, const PackageMap::value_type* available = nullptr);
    void grow_table();
    void add_available_names();
    void add_installed_names();
    MappedVector<std::pair<NameId, NameId>> add_provided_names();
    void build_providers(const MappedVector<std::pair<NameId, NameId>>& provided_by);
    void build_installed_relations();
    void build_newer_by_source();
    void mark_installed_names();
    static bool has_bit(const MappedVector<std::uint64_t>& bits, NameId id) {
        return id / 64 < bits.size() && (bits[id / 64] >> (id % 64) & 1) != 0;
    }
    std::span<const InstalledRelation> range(const Relations& relations, NameId id) const;
    InstalledRelation installed_relation(NameId owner, const std::shared_ptr<Package>* package,
                                         const DependencyRef& ref);

    std::shared_ptr<const PackageMap> available_map_;
    std::shared_ptr<const PackageMap> installed_map_;
    std::shared_ptr<const ProvidedMap> provided_map_;

    // The available map's entries by id: their ids come first, in the map's
    // order. Then the names of the other ids, and an open-addressing table of
    // ids + 1 by hash.
    MappedVector<const PackageMap::value_type*> available_;
    MappedVector<const std::string*> names_;
    MappedVector<NameId> table_;
    std::vector<std::pair<NameId, const std::shared_ptr<Package>*>> installed_;  // by id
    // Providers of each name: provider_begin_[id] .. provider_begin_[id + 1].
    MappedVector<std::uint32_t> provider_begin_;
    MappedVector<NameId> providers_;
    Relations installed_provides_, installed_breaks_, installed_depends_;  // each by the id it names
    std::deque<std::string> owned_;  // names and versions copied from the installed records
    std::unordered_map<std::string_view, std::vector<NameId>> newer_by_source_;
    // One bit per id: the name has an installed record; installed packages provide it.
    MappedVector<std::uint64_t> installed_records_, installed_provided_;
};

/// The parsed relations of an index's available records, filled in as walks
/// ask and kept: each record is parsed once, by whichever walk needs it
/// first. Safe to use from several threads.
class RelationCache {
public:
    /// `native_architecture` decides which qualified requirements are foreign
    /// (see DependencyFinder::set_native_architecture); empty judges none.
    RelationCache(std::shared_ptr<const RelationIndex> index, std::string native_architecture);
    ~RelationCache();
    RelationCache(const RelationCache&) = delete;
    RelationCache& operator=(const RelationCache&) = delete;

    const RelationIndex& index() const { return *index_; }
    const std::string& native_architecture() const { return native_architecture_; }

    /// The relations of the index's available record of the name; null for
    /// any other record.
    const RecordRelations* cached(NameId id, const Package& package) const;
    /// Parses the relations of any record.
    std::unique_ptr<RecordRelations> parse(const Package& package) const;
    /// Converts a reference of a parsed field.
    /// Converts a reference of a parsed field; `judged`: with what the index
    /// holds for its name (the walk's requirements need it, Breaks and
    /// Conflicts do not).
    RelationRef ref_of(const DependencyRef& ref, bool judged = true) const;

private:
    std::shared_ptr<const RelationIndex> index_;
    std::string native_architecture_;
    mutable std::once_flag parsed_made_;
    mutable MappedVector<std::atomic<const RecordRelations*>> parsed_;  // by available id
};

}  // namespace vexo
