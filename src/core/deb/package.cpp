#include "core/deb/package.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "core/util/files.hpp"
#include "core/util/strings.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vexo {

namespace {

bool same_text(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

constexpr unsigned char kPackedHex = 0x80;
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                   : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                                          : std::int8_t{-1};
    }
    return table;
}

constexpr auto kHexValues = make_hex_table();

int hex_value(char c) {
    return kHexValues[static_cast<unsigned char>(c)];
}

// Digests are the only texts worth packing: lower-case hexadecimal of even
// length turns back into exactly the same text.
bool packs_as_hex(std::string_view text) {
    if (text.empty() || text.size() % 2) return false;
    std::int8_t all = 0;
    for (char c : text) all = static_cast<std::int8_t>(all | hex_value(c));  // -1 sets the sign bit
    return all >= 0;
}

// Packs a lower-case hexadecimal text of even length into `out` (half its
// length); false, with `out` unspecified, for any other text.
bool pack_hex(std::string_view text, unsigned char* out) {
    if (text.empty() || text.size() % 2) return false;
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen characters at a time: every index carries two digests per record.
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), a = _mm_set1_epi8('a'), five = _mm_set1_epi8(5),
                  ten = _mm_set1_epi8(10), low_bytes = _mm_set1_epi16(0x00ff);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i digit = _mm_sub_epi8(c, zero);
        const __m128i letter = _mm_sub_epi8(c, a);
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter);
        if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
        const __m128i value =
            _mm_or_si128(_mm_and_si128(digit, is_digit), _mm_and_si128(_mm_add_epi8(letter, ten), is_letter));
        // Each 16-bit lane holds one pair, the first character in its low byte.
        const __m128i pairs =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, low_bytes), 4), _mm_srli_epi16(value, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(pairs, pairs));
    }
#endif
    int all = 0;
    for (i /= 2; i < text.size() / 2; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        all |= high | low;  // -1 sets the sign bit
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return all >= 0;
}

std::size_t varint_size(std::size_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

unsigned char* write_varint(unsigned char* at, std::size_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<unsigned char>(value);
    return at;
}

const unsigned char* read_varint(const unsigned char* at, std::size_t& value) {
    value = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char byte = *at++;
        value |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return at;
    }
}

const std::optional<std::string_view> kAbsent;

// The section without its component prefix: the second "/"-piece when there
// is a "/", else the whole value.
std::string_view section_without_component(std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return value;
    const std::string_view rest = value.substr(slash + 1);
    return rest.substr(0, rest.find('/'));
}

// A record never comes near 4 GiB in practice; a larger field is cut rather
// than letting the block size wrap.
constexpr std::size_t kBlockLimit = std::numeric_limits<std::uint32_t>::max() - 16;

}  // namespace

namespace {

// Writes one field as [tag][length][bytes]; digests that are lower-case
// hexadecimal go in as their bytes. Returns the end of what was written.
unsigned char* write_entry(unsigned char* at, unsigned char field, bool packed, std::string_view value) {
    const std::size_t stored = packed ? value.size() / 2 : value.size();
    *at++ = static_cast<unsigned char>(field | (packed ? kPackedHex : 0));
    at = write_varint(at, stored);
    if (packed) {
        for (std::size_t i = 0; i < stored; ++i)
            at[i] = static_cast<unsigned char>(hex_value(value[2 * i]) << 4 | hex_value(value[2 * i + 1]));
    } else if (stored) {
        std::memcpy(at, value.data(), stored);
    }
    return at + stored;
}

// Writes one field whose bytes are already in their stored form.
unsigned char* write_stored_entry(unsigned char* at, unsigned char tag, std::string_view stored) {
    *at++ = tag;
    at = write_varint(at, stored.size());
    if (!stored.empty()) std::memcpy(at, stored.data(), stored.size());
    return at + stored.size();
}

std::size_t entry_size(bool packed, std::size_t length) {
    const std::size_t stored = packed ? length / 2 : length;
    return 1 + varint_size(stored) + stored;
}

}  // namespace

struct Package::Entry {
    std::size_t begin;  // offset of the tag
    std::size_t end;    // offset after the stored bytes
    const unsigned char* data;
    std::size_t stored;  // number of stored bytes
    bool packed;
};

Package::Package() = default;

Package::~Package() {
    if (!block_inline_) std::free(block_);
    delete property_changed_.load();
}

Signal<std::string_view>& Package::property_changed() {
    Signal<std::string_view>* current = property_changed_.load(std::memory_order_acquire);
    if (current) return *current;
    auto* created = new Signal<std::string_view>();
    if (property_changed_.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return *created;
    delete created;  // another thread won the race; use its list
    return *current;
}

void Package::notify(std::string_view property) {
    if (Signal<std::string_view>* signal = property_changed_.load(std::memory_order_acquire)) signal->emit(property);
}

std::optional<Package::Entry> Package::find_entry(Field field) const {
    if (!(present_ & (std::uint32_t{1} << static_cast<unsigned>(field)))) return std::nullopt;
    std::size_t at = 0;
    while (at < block_size_) {
        const unsigned char tag = block_[at];
        std::size_t stored;
        const unsigned char* data = read_varint(block_ + at + 1, stored);
        const std::size_t end = static_cast<std::size_t>(data - block_) + stored;
        if ((tag & ~kPackedHex) == static_cast<unsigned char>(field)) {
            return Entry{at, end, data, stored, (tag & kPackedHex) != 0};
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string_view> Package::view_of(Field field) const {
    const auto entry = find_entry(field);
    if (!entry) return std::nullopt;
    // Only the digest fields are ever packed, and they are read by copy.
    return std::string_view(reinterpret_cast<const char*>(entry->data), entry->packed ? 0 : entry->stored);
}

std::optional<std::string> Package::copy_of(Field field) const {
    const auto entry = find_entry(field);
    if (!entry) return std::nullopt;
    if (!entry->packed) return std::string(reinterpret_cast<const char*>(entry->data), entry->stored);
    std::string text(entry->stored * 2, '0');
    for (std::size_t i = 0; i < entry->stored; ++i) {
        text[2 * i] = kHexDigits[entry->data[i] >> 4];
        text[2 * i + 1] = kHexDigits[entry->data[i] & 0x0f];
    }
    return text;
}

void Package::store_field(Field field, std::optional<std::string_view> value) {
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
    // Copy the new text first: it may point into this very block.
    std::string incoming;
    if (value && block_ && reinterpret_cast<const unsigned char*>(value->data()) >= block_ &&
        reinterpret_cast<const unsigned char*>(value->data()) < block_ + block_size_) {
        incoming.assign(*value);
        value = incoming;
    }
    if (const auto entry = find_entry(field)) {
        std::memmove(block_ + entry->begin, block_ + entry->end, block_size_ - entry->end);
        block_size_ -= static_cast<std::uint32_t>(entry->end - entry->begin);
        present_ &= ~bit;
    }
    if (!value) {
        if (block_size_ == 0) {
            if (!block_inline_) std::free(block_);
            block_ = nullptr;
            block_inline_ = false;
        }
        return;
    }
    const bool packed = (field == Field::MD5SUM || field == Field::SHA256) && packs_as_hex(*value);
    const std::size_t length = std::min(value->size(), kBlockLimit - block_size_);
    const std::size_t new_size = block_size_ + entry_size(packed, length);
    unsigned char* grown;
    if (block_inline_) {
        // A block made with the record cannot grow in place: it moves out.
        grown = static_cast<unsigned char*>(std::malloc(new_size));
        if (grown && block_size_) std::memcpy(grown, block_, block_size_);
    } else {
        grown = static_cast<unsigned char*>(std::realloc(block_, new_size));
    }
    if (!grown) throw std::bad_alloc();
    block_ = grown;
    block_inline_ = false;
    write_entry(block_ + block_size_, static_cast<unsigned char>(field), packed, value->substr(0, length));
    block_size_ = static_cast<std::uint32_t>(new_size);
    present_ |= bit;
}

void Package::set_field(Field field, OptionalText value) {
    static constexpr std::string_view kPropertyNames[] = {
        "name",           "version",    "description", "depends",  "filename",      "size",
        "installed-size", "recommends", "pre-depends", "provides", "suggests",      "conflicts",
        "breaks",         "md5sum",     "sha256",      "section",  "status-string", "extra",
    };
    static_assert(std::size(kPropertyNames) == static_cast<std::size_t>(Field::COUNT));
    if (field == Field::MD5SUM || field == Field::SHA256) {
        const auto old = copy_of(field);
        if (same_text(old ? std::optional<std::string_view>(*old) : kAbsent, value.view())) return;
    } else if (same_text(view_of(field), value.view())) {
        return;
    }
    store_field(field, value.view());
    notify(kPropertyNames[static_cast<std::size_t>(field)]);
}

std::optional<std::string> Package::get_installed_version() const {
    if (!marking_) return std::nullopt;
    return marking_->installed_version;
}

std::optional<std::string_view> Package::installed_version_view() const {
    if (!marking_ || !marking_->installed_version) return std::nullopt;
    return std::string_view(*marking_->installed_version);
}

void Package::set_installed_version(OptionalText value) {
    if (same_text(installed_version_view(), value.view())) return;
    if (!marking_) marking_ = std::make_unique<Marking>();
    marking_->installed_version = value.to_optional_string();
    notify("installed-version");
}

std::optional<std::string> Package::get_reverse_depends() const {
    if (!marking_) return std::nullopt;
    return marking_->reverse_depends;
}

std::optional<std::string_view> Package::reverse_depends_view() const {
    if (!marking_ || !marking_->reverse_depends) return std::nullopt;
    return std::string_view(*marking_->reverse_depends);
}

void Package::set_reverse_depends(OptionalText value) {
    if (same_text(reverse_depends_view(), value.view())) return;
    if (!marking_) marking_ = std::make_unique<Marking>();
    marking_->reverse_depends = value.to_optional_string();
    notify("reverse-depends");
}

void Package::set_forced(bool value) {
    // Resetting every record after a scan mostly finds the flag as it is.
    if (forced_.load(std::memory_order_relaxed) == value) return;
    if (forced_.exchange(value, std::memory_order_relaxed) != value) notify("forced");
}

void Package::set_source_index(std::int32_t value) {
    if (source_index_.exchange(value, std::memory_order_relaxed) != value) notify("source-index");
}

std::optional<Package::Field> Package::field_of_key(std::string_view key) {
    // Every line of an index asks, so the length picks the candidates.
    const auto is = [key](std::string_view literal) {
        return std::memcmp(key.data(), literal.data(), literal.size()) == 0;
    };
    switch (key.size()) {
        case 4:
            if (is("Size")) return Field::SIZE;
            break;
        case 6:
            if (is("MD5sum")) return Field::MD5SUM;
            if (is("SHA256")) return Field::SHA256;
            if (is("Status")) return Field::STATUS_STRING;
            if (is("Breaks")) return Field::BREAKS;
            break;
        case 7:
            if (is("Package")) return Field::NAME;
            if (is("Version")) return Field::VERSION;
            if (is("Depends")) return Field::DEPENDS;
            if (is("Section")) return Field::SECTION;
            break;
        case 8:
            if (is("Filename")) return Field::FILENAME;
            if (is("Provides")) return Field::PROVIDES;
            if (is("Suggests")) return Field::SUGGESTS;
            break;
        case 9:
            if (is("Conflicts")) return Field::CONFLICTS;
            break;
        case 10:
            if (is("Recommends")) return Field::RECOMMENDS;
            break;
        case 11:
            if (is("Description")) return Field::DESCRIPTION;
            if (is("Pre-Depends")) return Field::PRE_DEPENDS;
            break;
        case 14:
            if (is("Installed-Size")) return Field::INSTALLED_SIZE;
            break;
        default:
            break;
    }
    return std::nullopt;
}

bool Package::set_value(std::string_view key, OptionalText val) {
    if (const auto field = field_of_key(key)) {
        // The component prefix of a section goes.
        if (*field == Field::SECTION && val)
            set_field(*field, section_without_component(*val));
        else
            set_field(*field, val);
        return true;
    }
    if (key == "Installed Version")
        set_installed_version(val);
    else if (key == "Reverse Depends")
        set_reverse_depends(val);
    else
        return false;
    return true;
}

std::optional<std::string> Package::get_value(std::string_view key) const {
    if (key == "Package") return get_name();
    if (key == "Version") return get_version();
    if (key == "Installed Version") return get_installed_version();
    if (key == "Description") return get_description();
    if (key == "Depends") return get_depends();
    if (key == "Reverse Depends") return get_reverse_depends();
    if (key == "Filename") return get_filename();
    if (key == "Size") return get_size();
    if (key == "Installed-Size") return get_installed_size();
    if (key == "Recommends") return get_recommends();
    if (key == "Pre-Depends") return get_pre_depends();
    if (key == "Provides") return get_provides();
    if (key == "Suggests") return get_suggests();
    if (key == "Conflicts") return get_conflicts();
    if (key == "Breaks") return get_breaks();
    if (key == "MD5sum") return get_md5sum();
    if (key == "SHA256") return get_sha256();
    if (key == "Section") return get_section();
    if (key == "Status") return get_status_string();
    return std::nullopt;
}

std::string Package::get_apt_filename() const {
    std::string_view component = filename_view().value_or("");
    if (const auto slash = component.rfind('/'); slash != std::string_view::npos) component.remove_prefix(slash + 1);
    const std::string_view version = version_view().value_or("");
    if (version.find(':') == std::string_view::npos) return std::string(component);
    const auto first = component.find('_');
    const auto second = first == std::string_view::npos ? first : component.find('_', first + 1);
    if (second == std::string_view::npos || component.find('_', second + 1) != std::string_view::npos) {
        return std::string(component);
    }
    std::string result(component.substr(0, first));
    result += '_';
    result += replace_all(version, ":", "%3a");
    result += '_';
    result += component.substr(second + 1);
    return result;
}

int Package::compare_to(const Package& other) const {
    return DebianCompare::compare(version_view(), other.version_view());
}

namespace {

std::optional<std::string_view> name_of(const std::shared_ptr<Package>& package) {
    if (!package) return std::nullopt;
    return package->name_view();
}

bool names_equal(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    return same_text(a, b);
}

bool name_begins_with(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (!a || !b) return false;
    return a->substr(0, b->size()) == *b;
}

int names_order(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    const int order = a->compare(*b);  // char_traits<char>::compare orders bytes as unsigned
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool Package::equals(const Package& a, const Package& b) {
    return names_equal(a.name_view(), b.name_view());
}

bool Package::equals(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
    return names_equal(name_of(a), name_of(b));
}

bool Package::equal_function(const Package& a, const Package& b) {
    return name_begins_with(a.name_view(), b.name_view());
}

bool Package::equal_function(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
    return name_begins_with(name_of(a), name_of(b));
}

int Package::compare_function(const Package& a, const Package& b) {
    return names_order(a.name_view(), b.name_view());
}

int Package::compare_function(const std::shared_ptr<Package>& a, const std::shared_ptr<Package>& b) {
    return names_order(name_of(a), name_of(b));
}

// ---------------------------------------------------------------------------
// PackageBuilder

PackageBuilder::PackageBuilder() {
    bytes_.reserve(1024);
}

void PackageBuilder::drop(Package::Field field) {
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
    if (!(present_ & bit)) return;
    const Slot& slot = slots_[static_cast<std::size_t>(field)];
    live_ -= slot.length;
    // A value given again most often follows its first one directly.
    if (slot.offset + slot.length == bytes_.size()) bytes_.resize(slot.offset);
    present_ &= ~bit;
}

void PackageBuilder::keep(Package::Field field, std::string_view first, std::string_view second) {
    const auto inside = [this](std::string_view text) {
        return !text.empty() && std::less_equal<>()(bytes_.data(), text.data()) &&
               std::less<>()(text.data(), bytes_.data() + bytes_.size());
    };
    if (inside(first) || inside(second)) [[unlikely]] {
        // A value that is a view into these very bytes is copied first.
        std::string own(first);
        own.append(second);
        keep(field, own);
        return;
    }
    drop(field);
    // The record's block has a limit of its own; a value beyond it is cut.
    const std::size_t room = kBlockLimit - std::min(kBlockLimit, live_ + 8 * field_count);
    if (first.size() + second.size() > room) [[unlikely]] {
        first = first.substr(0, room);
        second = second.substr(0, room - first.size());
    }
    Slot& slot = slots_[static_cast<std::size_t>(field)];
    slot.offset = bytes_.size();
    slot.packed = false;
    if ((field == Package::Field::MD5SUM || field == Package::Field::SHA256) && second.empty()) {
        // Digests are packed as they arrive, so the text is read only once.
        bytes_.resize(slot.offset + first.size() / 2);
        slot.packed = pack_hex(first, reinterpret_cast<unsigned char*>(bytes_.data() + slot.offset));
        if (!slot.packed) bytes_.resize(slot.offset);
    }
    if (!slot.packed) {
        bytes_.append(first);
        if (!second.empty()) bytes_.append(second);
    }
    slot.length = bytes_.size() - slot.offset;
    // An empty value sits at the start, where a cut of the bytes never leaves it behind.
    if (slot.length == 0) slot.offset = 0;
    live_ += slot.length;
    present_ |= std::uint32_t{1} << static_cast<unsigned>(field);
    // A stanza that repeats its keys must not keep every value it replaced.
    if (bytes_.size() > 2 * live_ + 4096) compact();
}

void PackageBuilder::compact() {
    std::string kept;
    kept.reserve(live_);
    for (std::size_t field = 0; field < field_count; ++field) {
        if (!(present_ & (std::uint32_t{1} << field))) continue;
        Slot& slot = slots_[field];
        const std::size_t offset = kept.size();
        kept.append(bytes_, slot.offset, slot.length);
        slot.offset = offset;
    }
    bytes_.swap(kept);
}

bool PackageBuilder::set_value(std::string_view key, OptionalText val) {
    if (const auto field = Package::field_of_key(key)) {
        if (!val)
            drop(*field);
        else if (*field == Package::Field::SECTION)
            keep(*field, section_without_component(*val));
        else
            keep(*field, *val);
        return true;
    }
    if (key == "Installed Version")
        installed_version_ = val.to_optional_string();
    else if (key == "Reverse Depends")
        reverse_depends_ = val.to_optional_string();
    else
        return false;
    return true;
}

bool PackageBuilder::set_index_value(std::string_view key, std::string_view value) {
    const auto field = Package::field_of_key(key);
    if (!field || *field == Package::Field::INSTALLED_SIZE) return false;
    keep(*field, *field == Package::Field::SECTION ? section_without_component(value) : value);
    return true;
}

void PackageBuilder::set_filename(std::string_view prefix, std::string_view filename) {
    keep(Package::Field::FILENAME, prefix, filename);
}

std::optional<std::string_view> PackageBuilder::name() const {
    if (!(present_ & (std::uint32_t{1} << static_cast<unsigned>(Package::Field::NAME)))) return std::nullopt;
    const Slot& slot = slots_[static_cast<std::size_t>(Package::Field::NAME)];
    return std::string_view(bytes_).substr(slot.offset, slot.length);
}

namespace {

// The size of the block that the next record made on this thread carries
// behind itself, and where that block then lies. The allocator has no state
// of its own, so the record's control block holds no copy of it.
thread_local std::size_t pending_tail = 0;
thread_local unsigned char* allocated_tail = nullptr;

template <typename T>
struct WithTail {
    using value_type = T;
    WithTail() = default;
    template <typename U>
    WithTail(const WithTail<U>&) {}
    T* allocate(std::size_t n) {
        auto* memory = static_cast<unsigned char*>(::operator new(n * sizeof(T) + pending_tail));
        allocated_tail = memory + n * sizeof(T);
        return reinterpret_cast<T*>(memory);
    }
    void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer); }
    template <typename U>
    bool operator==(const WithTail<U>&) const {
        return true;
    }
};

}  // namespace

std::shared_ptr<Package> PackageBuilder::build() {
    using Field = Package::Field;
    // The fields that the scan and the resolver look up most come first,
    // since a look-up walks the block.
    static constexpr Field kBuildOrder[] = {
        Field::NAME,        Field::VERSION,       Field::SECTION,   Field::PROVIDES, Field::DEPENDS,
        Field::PRE_DEPENDS, Field::RECOMMENDS,    Field::FILENAME,  Field::SIZE,     Field::INSTALLED_SIZE,
        Field::DESCRIPTION, Field::SUGGESTS,      Field::CONFLICTS, Field::BREAKS,   Field::MD5SUM,
        Field::SHA256,      Field::STATUS_STRING, Field::EXTRA,
    };
    static_assert(std::size(kBuildOrder) == field_count);
    const auto value_of = [this](std::size_t field) {
        return std::string_view(bytes_.data() + slots_[field].offset, slots_[field].length);
    };
    std::size_t size = 0;
    for (std::uint32_t rest = present_; rest != 0; rest &= rest - 1)
        size += entry_size(false, slots_[static_cast<std::size_t>(std::countr_zero(rest))].length);
    // The record and its block in one allocation: one call to the allocator
    // instead of two, and the fields lie next to the record that is read first.
    struct Tail {
        explicit Tail(std::size_t size) { pending_tail = size; }
        ~Tail() { pending_tail = 0; }
    } tail(size);
    auto record = std::allocate_shared<Package>(WithTail<Package>());
    if (size) {
        unsigned char* at = allocated_tail;
        for (const Field order : kBuildOrder) {
            const auto field = static_cast<std::size_t>(order);
            if (!(present_ & (std::uint32_t{1} << field))) continue;
            const auto tag = static_cast<unsigned char>(field | (slots_[field].packed ? kPackedHex : 0));
            at = write_stored_entry(at, tag, value_of(field));
        }
        record->block_ = allocated_tail;
        record->block_size_ = static_cast<std::uint32_t>(size);
        record->present_ = present_;
        record->block_inline_ = true;
    }
    if (installed_version_) record->set_installed_version(*installed_version_);
    if (reverse_depends_) record->set_reverse_depends(*reverse_depends_);
    clear();
    return record;
}

void PackageBuilder::clear() {
    bytes_.clear();
    present_ = 0;
    live_ = 0;
    installed_version_.reset();
    reverse_depends_.reset();
}

}  // namespace vexo
