// The control fields that a package record keeps, in one table: each field's
// key in a package index or status file, the property name its change is
// announced under, whether a repository scan keeps it, and whether it is a
// digest. Everything that lists the fields (the key look-up, the keys a scan
// passes on, the first letters the index reader looks for, the property
// names, the order of a record's block) is made from this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace vexo {

/// In the order of a record's block: the fields that the scan and the
/// resolver look up most come first, since a look-up walks the block.
enum class ControlField : std::uint8_t {
    NAME,
    VERSION,
    SECTION,
    PROVIDES,
    DEPENDS,
    PRE_DEPENDS,
    RECOMMENDS,
    FILENAME,
    SIZE,
    INSTALLED_SIZE,
    DESCRIPTION,
    SUGGESTS,
    CONFLICTS,
    BREAKS,
    PRIORITY,
    ESSENTIAL,
    IMPORTANT,
    MD5SUM,
    SHA256,
    STATUS_STRING,
    EXTRA,
    COUNT,
};

struct ControlFieldInfo {
    ControlField field;
    std::string_view key;       ///< as written in a control file; empty when no file carries it
    std::string_view property;  ///< the name Package::property_changed announces
    bool scanned;               ///< passed on to the records by a repository scan
    bool digest;                ///< lower-case hexadecimal, kept as its bytes
};

// "SHA256" is scanned because the security and updates archives carry no
// "MD5sum" at all; "Installed-Size" is not, nobody reads it after a scan.
inline constexpr ControlFieldInfo kControlFields[] = {
    {ControlField::NAME, "Package", "name", true, false},
    {ControlField::VERSION, "Version", "version", true, false},
    {ControlField::SECTION, "Section", "section", true, false},
    {ControlField::PROVIDES, "Provides", "provides", true, false},
    {ControlField::DEPENDS, "Depends", "depends", true, false},
    {ControlField::PRE_DEPENDS, "Pre-Depends", "pre-depends", true, false},
    {ControlField::RECOMMENDS, "Recommends", "recommends", true, false},
    {ControlField::FILENAME, "Filename", "filename", true, false},
    {ControlField::SIZE, "Size", "size", true, false},
    {ControlField::INSTALLED_SIZE, "Installed-Size", "installed-size", false, false},
    {ControlField::DESCRIPTION, "Description", "description", true, false},
    {ControlField::SUGGESTS, "Suggests", "suggests", true, false},
    {ControlField::CONFLICTS, "Conflicts", "conflicts", true, false},
    {ControlField::BREAKS, "Breaks", "breaks", true, false},
    // Read when a virtual name has several providers: APT prefers the essential,
    // the important and then the higher priority one.
    {ControlField::PRIORITY, "Priority", "priority", true, false},
    {ControlField::ESSENTIAL, "Essential", "essential", true, false},
    {ControlField::IMPORTANT, "Important", "important", true, false},
    {ControlField::MD5SUM, "MD5sum", "md5sum", true, true},
    {ControlField::SHA256, "SHA256", "sha256", true, true},
    {ControlField::STATUS_STRING, "Status", "status-string", true, false},
    {ControlField::EXTRA, "", "extra", false, false},
};

inline constexpr std::size_t kControlFieldCount = static_cast<std::size_t>(ControlField::COUNT);

static_assert(std::size(kControlFields) == kControlFieldCount);
static_assert(
    [] {
        for (std::size_t i = 0; i < kControlFieldCount; ++i)
            if (static_cast<std::size_t>(kControlFields[i].field) != i) return false;
        return true;
    }(),
    "the table lists the fields in their enum order");

/// The keys of the status marking, which a record keeps beside its control fields.
inline constexpr std::string_view kInstalledVersionKey = "Installed Version";
inline constexpr std::string_view kReverseDependsKey = "Reverse Depends";

constexpr const ControlFieldInfo& control_field(ControlField field) {
    return kControlFields[static_cast<std::size_t>(field)];
}

/// The number of fields a repository scan keeps.
inline constexpr std::size_t kScannedFieldCount = [] {
    std::size_t count = 0;
    for (const auto& info : kControlFields) count += info.scanned ? 1 : 0;
    return count;
}();

/// The keys a repository scan passes on to the records, in table order.
inline constexpr auto kScannedKeys = [] {
    std::array<std::string_view, kScannedFieldCount> keys{};
    std::size_t at = 0;
    for (const auto& info : kControlFields)
        if (info.scanned) keys[at++] = info.key;
    return keys;
}();

namespace control_field_lookup {

inline constexpr std::size_t kLongestKey = [] {
    std::size_t longest = 0;
    for (const auto& info : kControlFields) longest = info.key.size() > longest ? info.key.size() : longest;
    return longest;
}();

inline constexpr std::size_t kMostOfOneLength = 4;

// For each key length, the fields whose key is that long.
struct SameLength {
    std::size_t count = 0;
    std::array<ControlField, kMostOfOneLength> fields{};
};

inline constexpr auto kByLength = [] {
    std::array<SameLength, kLongestKey + 1> table{};
    for (const auto& info : kControlFields) {
        if (info.key.empty()) continue;
        auto& entry = table[info.key.size()];
        // More keys of one length than kMostOfOneLength stop the compilation here.
        entry.fields.at(entry.count++) = info.field;
    }
    return table;
}();

// The lengths that some key has, shortest first.
inline constexpr std::size_t kLengthCount = [] {
    std::size_t count = 0;
    for (const auto& entry : kByLength) count += entry.count ? 1 : 0;
    return count;
}();

inline constexpr auto kLengths = [] {
    std::array<std::size_t, kLengthCount> lengths{};
    std::size_t at = 0;
    for (std::size_t length = 0; length < kByLength.size(); ++length)
        if (kByLength[length].count) lengths[at++] = length;
    return lengths;
}();

// With the length known at compile time each comparison is a few
// instructions, not a call: every line of an index asks.
template <std::size_t Length>
inline std::optional<ControlField> of_length(const char* key) {
    constexpr SameLength candidates = kByLength[Length];
    for (std::size_t i = 0; i < candidates.count; ++i) {
        if (std::memcmp(key, control_field(candidates.fields[i]).key.data(), Length) == 0) return candidates.fields[i];
    }
    return std::nullopt;
}

template <std::size_t... I>
inline std::optional<ControlField> of_key(std::string_view key, std::index_sequence<I...>) {
    std::optional<ControlField> found;
    (void)((key.size() == kLengths[I] && ((found = of_length<kLengths[I]>(key.data())), true)) || ...);
    return found;
}

}  // namespace control_field_lookup

/// The control field a key names (keys match exactly); absent for the
/// marking keys and unknown ones.
inline std::optional<ControlField> control_field_of_key(std::string_view key) {
    return control_field_lookup::of_key(key, std::make_index_sequence<control_field_lookup::kLengthCount>());
}

/// False for the letters that begin none of the scanned keys; true for every
/// other byte, white space included (a key may be preceded by a tab).
inline bool may_begin_scanned_key(char first) {
    static constexpr auto table = [] {
        std::array<bool, 256> starts{};
        starts.fill(true);
        for (int c = 'A'; c <= 'Z'; ++c) starts[static_cast<std::size_t>(c)] = false;
        for (int c = 'a'; c <= 'z'; ++c) starts[static_cast<std::size_t>(c)] = false;
        for (const auto key : kScannedKeys) starts[static_cast<unsigned char>(key.front())] = true;
        return starts;
    }();
    return table[static_cast<unsigned char>(first)];
}

}  // namespace vexo
