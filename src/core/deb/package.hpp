// The record of one Debian package, filled from a stanza of a package index or
// of the dpkg status file and shared by reference between the repository maps,
// the section lists, the queries and the dependency resolver. A package is
// identified by its name alone.
//
// The control fields (see control-fields.hpp) live in one compact block per
// record (see field-block.hpp) because the repository keeps tens of
// thousands of records in memory; getters hand out
// copies, the *_view() accessors hand out views that stay valid until the same
// record's control fields are next changed. The fields that the status marking
// changes after a scan (installed version, reverse dependencies, statuses, the
// pin flag) are kept apart, so changing them never moves the control fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deb/control-fields.hpp"
#include "core/deb/field-block.hpp"
#include "core/deb/package-version.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class PackageBuilder;

enum class PackageStatusType : int {
    AVAILABLE = 0,   ///< in a repository index, not installed
    INSTALLED = 1,   ///< installed, not older than the available version
    UPGRADABLE = 2,  ///< installed, a newer version is available
    DOWNLOADED = 3,  ///< its verified .deb lies in the project's packages directory
    NEWER = 4,       ///< defined but never assigned
};

class Package {
public:
    Package();
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    /// Emitted with the property name ("name", "installed-version", ...) when a
    /// setter changes an observable field. Created on first use, so records
    /// nobody observes carry no observer list.
    Signal<std::string_view>& property_changed();

    // Control fields. get_* returns a copy, *_view() a view into the record.
    std::optional<std::string> get_name() const { return copy_of(Field::NAME); }
    std::optional<std::string_view> name_view() const { return view_of(Field::NAME); }
    void set_name(OptionalText value) { set_field(Field::NAME, value); }

    std::optional<std::string> get_version() const { return copy_of(Field::VERSION); }
    std::optional<std::string_view> version_view() const { return view_of(Field::VERSION); }
    void set_version(OptionalText value) { set_field(Field::VERSION, value); }

    std::optional<std::string> get_description() const { return copy_of(Field::DESCRIPTION); }
    std::optional<std::string_view> description_view() const { return view_of(Field::DESCRIPTION); }
    void set_description(OptionalText value) { set_field(Field::DESCRIPTION, value); }

    std::optional<std::string> get_depends() const { return copy_of(Field::DEPENDS); }
    std::optional<std::string_view> depends_view() const { return view_of(Field::DEPENDS); }
    void set_depends(OptionalText value) { set_field(Field::DEPENDS, value); }

    std::optional<std::string> get_filename() const { return copy_of(Field::FILENAME); }
    std::optional<std::string_view> filename_view() const { return view_of(Field::FILENAME); }
    void set_filename(OptionalText value) { set_field(Field::FILENAME, value); }

    std::optional<std::string> get_size() const { return copy_of(Field::SIZE); }
    std::optional<std::string_view> size_view() const { return view_of(Field::SIZE); }
    void set_size(OptionalText value) { set_field(Field::SIZE, value); }

    std::optional<std::string> get_installed_size() const { return copy_of(Field::INSTALLED_SIZE); }
    std::optional<std::string_view> installed_size_view() const { return view_of(Field::INSTALLED_SIZE); }
    void set_installed_size(OptionalText value) { set_field(Field::INSTALLED_SIZE, value); }

    std::optional<std::string> get_recommends() const { return copy_of(Field::RECOMMENDS); }
    std::optional<std::string_view> recommends_view() const { return view_of(Field::RECOMMENDS); }
    void set_recommends(OptionalText value) { set_field(Field::RECOMMENDS, value); }

    std::optional<std::string> get_pre_depends() const { return copy_of(Field::PRE_DEPENDS); }
    std::optional<std::string_view> pre_depends_view() const { return view_of(Field::PRE_DEPENDS); }
    void set_pre_depends(OptionalText value) { set_field(Field::PRE_DEPENDS, value); }

    std::optional<std::string> get_provides() const { return copy_of(Field::PROVIDES); }
    std::optional<std::string_view> provides_view() const { return view_of(Field::PROVIDES); }
    void set_provides(OptionalText value) { set_field(Field::PROVIDES, value); }

    std::optional<std::string> get_suggests() const { return copy_of(Field::SUGGESTS); }
    std::optional<std::string_view> suggests_view() const { return view_of(Field::SUGGESTS); }
    void set_suggests(OptionalText value) { set_field(Field::SUGGESTS, value); }

    std::optional<std::string> get_conflicts() const { return copy_of(Field::CONFLICTS); }
    std::optional<std::string_view> conflicts_view() const { return view_of(Field::CONFLICTS); }
    void set_conflicts(OptionalText value) { set_field(Field::CONFLICTS, value); }

    std::optional<std::string> get_breaks() const { return copy_of(Field::BREAKS); }
    std::optional<std::string_view> breaks_view() const { return view_of(Field::BREAKS); }
    void set_breaks(OptionalText value) { set_field(Field::BREAKS, value); }

    std::optional<std::string_view> priority_view() const { return view_of(Field::PRIORITY); }
    std::optional<std::string_view> essential_view() const { return view_of(Field::ESSENTIAL); }
    std::optional<std::string_view> important_view() const { return view_of(Field::IMPORTANT); }

    /// Lower-case hexadecimal MD5 digest of the .deb file. Digests are kept as
    /// bytes, so md5sum_view() and sha256_view() return copies too.
    std::optional<std::string> get_md5sum() const { return copy_of(Field::MD5SUM); }
    std::optional<std::string> md5sum_view() const { return copy_of(Field::MD5SUM); }
    void set_md5sum(OptionalText value) { set_field(Field::MD5SUM, value); }

    /// Lower-case hexadecimal SHA256 digest of the .deb file; the security and
    /// updates archives carry only this one.
    std::optional<std::string> get_sha256() const { return copy_of(Field::SHA256); }
    std::optional<std::string> sha256_view() const { return copy_of(Field::SHA256); }
    void set_sha256(OptionalText value) { set_field(Field::SHA256, value); }

    /// The archive section without its component prefix. The setter stores the
    /// value as given; set_value("Section", ...) applies the prefix rule.
    std::optional<std::string> get_section() const { return copy_of(Field::SECTION); }
    std::optional<std::string_view> section_view() const { return view_of(Field::SECTION); }
    void set_section(OptionalText value) { set_field(Field::SECTION, value); }

    /// The raw dpkg status text of a status-file stanza.
    std::optional<std::string> get_status_string() const { return copy_of(Field::STATUS_STRING); }
    std::optional<std::string_view> status_string_view() const { return view_of(Field::STATUS_STRING); }
    void set_status_string(OptionalText value) { set_field(Field::STATUS_STRING, value); }

    std::optional<std::string> get_extra() const { return copy_of(Field::EXTRA); }
    std::optional<std::string_view> extra_view() const { return view_of(Field::EXTRA); }
    void set_extra(OptionalText value) { set_field(Field::EXTRA, value); }

    // Fields of the status marking.
    /// On an available record: the version of the installed package of the same name.
    std::optional<std::string> get_installed_version() const;
    /// A view valid until the installed version is next set.
    std::optional<std::string_view> installed_version_view() const;
    void set_installed_version(OptionalText value);
    /// The upgradable packages that depend on this one, as a dependency field.
    std::optional<std::string> get_reverse_depends() const;
    /// A view valid until the reverse dependencies are next set.
    std::optional<std::string_view> reverse_depends_view() const;
    void set_reverse_depends(OptionalText value);

    std::optional<PackageStatusType> get_status() const {
        return decode_status(status_.load(std::memory_order_relaxed));
    }
    void set_status(std::optional<PackageStatusType> value) {
        status_.store(encode_status(value), std::memory_order_relaxed);
    }
    std::optional<PackageStatusType> get_old_status() const {
        return decode_status(old_status_.load(std::memory_order_relaxed));
    }
    void set_old_status(std::optional<PackageStatusType> value) {
        old_status_.store(encode_status(value), std::memory_order_relaxed);
    }

    /// True when a pin of the record's source names this package.
    bool get_forced() const { return forced_.load(std::memory_order_relaxed); }
    void set_forced(bool value);
    /// Position of the record's source in the source manager's list; -1 when unknown.
    std::int32_t get_source_index() const { return source_index_.load(std::memory_order_relaxed); }
    void set_source_index(std::int32_t value);

    /// Stores val into the field that the key names: a control-field key of
    /// kControlFields, or "Installed Version" or "Reverse Depends" of the
    /// marking. Keys match exactly. False, and nothing stored, for any other
    /// key; an absent val clears the field.
    bool set_value(std::string_view key, OptionalText val);
    /// A copy of the field that the key names; absent for an unknown key or an absent field.
    std::optional<std::string> get_value(std::string_view key) const;

    /// The name under which the .deb file is stored in a download directory:
    /// the last component of filename, with the version's ":" written "%3a"
    /// when the version has an epoch.
    std::string get_apt_filename() const;

    /// Orders by version: 1, -1, or 0 when equal or either version is absent.
    int compare_to(const Package& other) const;

    /// Name equality (two absent names are equal); the equality of every package list.
    static bool equals(const Package& a, const Package& b);
    static bool equals(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);
    /// True when a's name begins with b's name; used by the package query's search.
    static bool equal_function(const Package& a, const Package& b);
    static bool equal_function(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);
    /// Byte-wise order of the names, an absent name first: -1, 0 or 1.
    /// Sort with `compare_function(a, b) < 0`.
    static int compare_function(const Package& a, const Package& b);
    static int compare_function(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b);

private:
    friend class PackageBuilder;

    using Field = ControlField;

    static std::int8_t encode_status(std::optional<PackageStatusType> value) {
        return value ? static_cast<std::int8_t>(*value) : std::int8_t{-1};
    }
    static std::optional<PackageStatusType> decode_status(std::int8_t value) {
        if (value < 0) return std::nullopt;
        return static_cast<PackageStatusType>(value);
    }

    std::optional<field_block::Entry> find_entry(Field field) const;
    std::optional<std::string_view> view_of(Field field) const;
    std::optional<std::string> copy_of(Field field) const;
    void set_field(Field field, OptionalText value);
    void store_field(Field field, std::optional<std::string_view> value);
    void notify(std::string_view property);

    struct Marking {
        std::optional<std::string> installed_version;
        std::optional<std::string> reverse_depends;
    };

    // The present control fields in the block's encoding (field-block.hpp);
    // present_ has one bit per field.
    unsigned char* block_ = nullptr;
    std::uint32_t block_size_ = 0;
    std::uint32_t present_ = 0;
    std::unique_ptr<Marking> marking_;  // only records the marking touched
    std::atomic<Signal<std::string_view>*> property_changed_{nullptr};
    std::atomic<std::int32_t> source_index_{-1};
    std::atomic<std::int8_t> status_{0};
    std::atomic<std::int8_t> old_status_{-1};
    std::atomic<bool> forced_{false};
    bool block_inline_ = false;  // the block lies in the record's own allocation (PackageBuilder)
};

/// Collects the fields of one stanza and makes its record at the end, in one
/// allocation with all of its control fields: filling a record through
/// set_value grows it once per field, which a scan of tens of thousands of
/// stanzas cannot afford. The record made is the one that the same calls of
/// set_value on a fresh record would give.
class PackageBuilder {
public:
    PackageBuilder();

    /// The keys and rules of Package::set_value, the section rule included; a
    /// key given again replaces its value, an absent value clears it. False,
    /// and nothing kept, for any other key.
    bool set_value(std::string_view key, OptionalText val);
    /// set_value for the lines of a package index: only the keys that a
    /// repository scan keeps (the scanned fields of kControlFields);
    /// false, and nothing kept, for any other key. One look-up of the key for
    /// each line of the index.
    bool set_index_value(std::string_view key, std::string_view value);
    /// Keeps `prefix` followed by `filename` as the "Filename" value, so that
    /// the full download address needs no copy of its own.
    void set_filename(std::string_view prefix, std::string_view filename);
    /// Adds a continuation line of the "Description" (as the index has it,
    /// with its leading space; " ." is an empty line) to the description
    /// kept so far, after a line break. Nothing without a description.
    void add_description_line(std::string_view line);

    /// True while no field is kept.
    bool empty() const { return present_ == 0 && !installed_version_ && !reverse_depends_; }
    /// The "Package" value kept so far.
    std::optional<std::string_view> name() const;

    /// The record of the fields kept so far; the builder starts over empty.
    std::shared_ptr<Package> build();
    void clear();

private:
    static constexpr std::size_t field_count = kControlFieldCount;
    struct Slot {
        std::size_t offset = 0;
        std::size_t length = 0;  // of the kept bytes
        bool packed = false;     // a digest kept as the bytes of its hexadecimal text
    };

    void keep(Package::Field field, std::string_view first, std::string_view second = {});
    void drop(Package::Field field);
    void compact();

    // The kept values, each at its slot; a replaced value stays behind until
    // the dead bytes outweigh the live ones.
    std::string bytes_;
    Slot slots_[field_count];
    std::uint32_t present_ = 0;
    std::size_t live_ = 0;
    std::optional<std::string> installed_version_;
    std::optional<std::string> reverse_depends_;
};

/// Package name -> record, in byte order of the names (the available and installed maps).
using PackageMap = std::map<std::string, std::shared_ptr<Package>>;
/// Virtual package name -> the names of its providers, joined by "," in scan order.
using ProvidedMap = std::map<std::string, std::string>;

}  // namespace vexo
