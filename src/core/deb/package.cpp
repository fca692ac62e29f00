/*
 * Keeps the control fields of a package in one byte block and builds whole records from stanzas. A
 * setter runs set_field, which stops on an unchanged value, then store_field, which rewrites the
 * block, then notify; a read goes through find_entry, which tests the present_ bit before it
 * searches. PackageBuilder gathers values in bytes_, one slot per field, and build() writes them
 * right behind the record in a single allocation. block_inline_ marks such a block, and whoever
 * releases or grows a block must look at it first. The block has no lock here, so a change of a
 * control field must not overlap with reads of the same record.
 */
#include "core/deb/package.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "core/deb/field-block.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// An absent text and an empty one are different, so clearing a field that holds "" still counts as
// a change.
bool same_text(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// Gives set_field a value of the same optional type for the branch where the old digest is absent.
const std::optional<std::string_view> kAbsent;

// The section without its component prefix: the second "/"-piece when there
// is a "/", else the whole value.
std::string_view section_without_component(std::string_view value) {
    // "main/net" gives "net", "net" stays as it is, and "a/b/c" gives "b". Without a second slash
    // the inner find returns npos, which substr takes as "up to the end".
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return value;
    const std::string_view rest = value.substr(slash + 1);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

Package::Package() = default;

Package::~Package() {
    // An inline block is part of the allocation that holds the record and goes away with it; only
    // a block from malloc or realloc may be passed to free.
    if (!block_inline_) std::free(block_);
    delete property_changed_.load();
}

Signal<std::string_view>& Package::property_changed() {
    Signal<std::string_view>* current = property_changed_.load(std::memory_order_acquire);
    if (current) return *current;
    auto* created = new Signal<std::string_view>();
    // If two threads create the list at once, one exchange succeeds. The failed exchange loads the
    // winner's pointer into current, so both callers get the same list.
    if (property_changed_.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return *created;
    delete created;  // another thread won the race; use its list
    return *current;
}

void Package::notify(std::string_view property) {
    // A record nobody has observed has no list, so a change costs one atomic load and creates
    // nothing.
    if (Signal<std::string_view>* signal = property_changed_.load(std::memory_order_acquire)) signal->emit(property);
}

std::optional<field_block::Entry> Package::find_entry(Field field) const {
    // The bit answers for an absent field without a walk through the block, and keeps a null
    // block_ from being searched. Field values must stay below 32, the width of present_.
    if (!(present_ & (std::uint32_t{1} << static_cast<unsigned>(field)))) return std::nullopt;
    return field_block::find(block_, block_size_, static_cast<unsigned char>(field));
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
    return field_block::text_of(*entry);
}

void Package::store_field(Field field, std::optional<std::string_view> value) {
    const auto bit = std::uint32_t{1} << static_cast<unsigned>(field);
    // Copy the new text first: it may point into this very block.
    std::string incoming;
    // This happens when a view of one field is stored in another, as in set_extra(name_view()):
    // the memmove would shift those characters and the realloc could free them before they are
    // written.
    if (value && block_ && reinterpret_cast<const unsigned char*>(value->data()) >= block_ &&
        reinterpret_cast<const unsigned char*>(value->data()) < block_ + block_size_) {
        incoming.assign(*value);
        value = incoming;
    }
    if (const auto entry = find_entry(field)) {
        // Closes the gap by sliding the later entries down: with an entry at 10 to 30 in a block
        // of 50 bytes, the last 20 bytes move to 10 and the size becomes 30. The ranges may
        // overlap, hence memmove. Views taken earlier now show other bytes.
        std::memmove(block_ + entry->begin, block_ + entry->end, block_size_ - entry->end);
        block_size_ -= static_cast<std::uint32_t>(entry->end - entry->begin);
        present_ &= ~bit;
    }
    if (!value) {
        // The last field is gone, so the block is given up. Clearing block_inline_ with it lets
        // the next store start from a null pointer through realloc.
        if (block_size_ == 0) {
            if (!block_inline_) std::free(block_);
            block_ = nullptr;
            block_inline_ = false;
        }
        return;
    }
    const bool packed = control_field(field).digest && field_block::packs_as_hex(*value);
    // A value longer than the space left under the limit is cut without an error.
    const std::size_t length = std::min(value->size(), field_block::kBlockLimit - block_size_);
    const std::size_t new_size = block_size_ + field_block::entry_size(packed, length);
    unsigned char* grown;
    if (block_inline_) {
        // A block made with the record cannot grow in place: it moves out.
        grown = static_cast<unsigned char*>(std::malloc(new_size));
        // The inline bytes stay unused inside the record's allocation until that is freed; from
        // here on the block is an ordinary heap block.
        if (grown && block_size_) std::memcpy(grown, block_, block_size_);
    } else {
        // With a null block_ this acts as malloc, which covers the first field of an empty record.
        grown = static_cast<unsigned char*>(std::realloc(block_, new_size));
    }
    // A failed malloc or realloc leaves the old block in place, and block_, block_size_ and
    // present_ still describe it, so the remaining fields can be read.
    if (!grown) throw std::bad_alloc();
    block_ = grown;
    block_inline_ = false;
    // The entry is appended whatever its field is, so a replaced field moves behind the others.
    field_block::write_entry(block_ + block_size_, static_cast<unsigned char>(field), packed, value->substr(0, length));
    block_size_ = static_cast<std::uint32_t>(new_size);
    present_ |= bit;
}

void Package::set_field(Field field, OptionalText value) {
    if (control_field(field).digest) {
        // view_of gives an empty view for a packed digest, so the comparison needs the text that
        // copy_of restores.
        const auto old = copy_of(field);
        if (same_text(old ? std::optional<std::string_view>(*old) : kAbsent, value.view())) return;
    } else if (same_text(view_of(field), value.view())) {
        // An equal value stops here: no observer is called, and views into the block stay valid.
        return;
    }
    store_field(field, value.view());
    notify(control_field(field).property);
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
    // Clearing a version that was never set also returns here, so no Marking is allocated for it.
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
    // The exchange tells which thread really changed the flag, so two threads setting the same
    // value emit one signal between them.
    if (forced_.exchange(value, std::memory_order_relaxed) != value) notify("forced");
}

void Package::set_source_index(std::int32_t value) {
    if (source_index_.exchange(value, std::memory_order_relaxed) != value) notify("source-index");
}

bool Package::set_value(std::string_view key, OptionalText val) {
    if (const auto field = control_field_of_key(key)) {
        // The component prefix of a section goes.
        if (*field == Field::SECTION && val)
            set_field(*field, section_without_component(*val));
        else
            set_field(*field, val);
        return true;
    }
    if (key == kInstalledVersionKey)
        set_installed_version(val);
    else if (key == kReverseDependsKey)
        set_reverse_depends(val);
    else
        return false;
    return true;
}

std::optional<std::string> Package::get_value(std::string_view key) const {
    if (const auto field = control_field_of_key(key)) return copy_of(*field);
    if (key == kInstalledVersionKey) return get_installed_version();
    if (key == kReverseDependsKey) return get_reverse_depends();
    return std::nullopt;
}

std::string Package::get_apt_filename() const {
    std::string_view component = filename_view().value_or("");
    if (const auto slash = component.rfind('/'); slash != std::string_view::npos) component.remove_prefix(slash + 1);
    const std::string_view version = version_view().value_or("");
    if (version.find(':') == std::string_view::npos) return std::string(component);
    // Only a name of the form package_version_arch.deb is rewritten. With version "2:9.0-1",
    // "vim_9.0-1_amd64.deb" becomes "vim_2%3a9.0-1_amd64.deb": the middle piece is replaced by the
    // whole version, epoch included.
    const auto first = component.find('_');
    const auto second = first == std::string_view::npos ? first : component.find('_', first + 1);
    // With fewer or more than two underscores it is unclear which piece is the version, so the
    // name is returned unchanged.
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
    // An empty b matches every present name, and a name shorter than b never matches, because
    // substr stops at its end.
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
    // The slot keeps its old numbers after this; the cleared bit is what makes them void, so the
    // bit must be tested before a slot is read.
    live_ -= slot.length;
    // A value given again most often follows its first one directly.
    if (slot.offset + slot.length == bytes_.size()) bytes_.resize(slot.offset);
    present_ &= ~bit;
}

void PackageBuilder::keep(Package::Field field, std::string_view first, std::string_view second) {
    // std::less gives a total order even for pointers into unrelated buffers, which the plain
    // operators do not promise.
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
    // Dropping first takes the old value out of live_, so a replacement may use the room its
    // predecessor held.
    drop(field);
    // The record's block has a limit of its own; a value beyond it is cut.
    const std::size_t room = field_block::kBlockLimit - std::min(field_block::kBlockLimit, live_ + 8 * field_count);
    // The prefix has priority: with room for 10 bytes, pieces of 8 and 5 bytes are kept as 8 and
    // 2.
    if (first.size() + second.size() > room) [[unlikely]] {
        first = first.substr(0, room);
        second = second.substr(0, room - first.size());
    }
    Slot& slot = slots_[static_cast<std::size_t>(field)];
    slot.offset = bytes_.size();
    slot.packed = false;
    if (control_field(field).digest && second.empty()) {
        // Digests are packed as they arrive, so the text is read only once.
        bytes_.resize(slot.offset + first.size() / 2);
        // A digest of 32 characters takes 16 bytes. If the text cannot be packed, the space is
        // taken back and the text is kept as it came.
        slot.packed = field_block::pack_hex(first, reinterpret_cast<unsigned char*>(bytes_.data() + slot.offset));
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

// Copies the live values together in field order. The description may then no longer lie last,
// which sends add_description_line to its slower path, and a view from name() no longer holds.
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
    if (const auto field = control_field_of_key(key)) {
        if (!val)
            drop(*field);
        else if (*field == Package::Field::SECTION)
            keep(*field, section_without_component(*val));
        else
            keep(*field, *val);
        return true;
    }
    if (key == kInstalledVersionKey)
        installed_version_ = val.to_optional_string();
    else if (key == kReverseDependsKey)
        reverse_depends_ = val.to_optional_string();
    else
        return false;
    return true;
}

bool PackageBuilder::set_index_value(std::string_view key, std::string_view value) {
    const auto field = control_field_of_key(key);
    // Stricter than set_value: a known control field that is not marked as scanned is refused too.
    if (!field || !control_field(*field).scanned) return false;
    keep(*field, *field == Package::Field::SECTION ? section_without_component(value) : value);
    return true;
}

void PackageBuilder::set_filename(std::string_view prefix, std::string_view filename) {
    keep(Package::Field::FILENAME, prefix, filename);
}

void PackageBuilder::add_description_line(std::string_view line) {
    const auto field = Package::Field::DESCRIPTION;
    if (!(present_ & (std::uint32_t{1} << static_cast<unsigned>(field)))) return;
    // Only one blank goes, so deeper indentation of a line is kept.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line == ".") line = {};
    Slot& slot = slots_[static_cast<std::size_t>(field)];
    // The record's block has a limit of its own: a description beyond it ends there.
    if (live_ + 8 * field_count + line.size() + 1 > field_block::kBlockLimit) return;
    if (slot.length > 0 && slot.offset + slot.length == bytes_.size()) {
        // The usual case: the description is the last value kept, so its lines follow it in place.
        bytes_ += '\n';
        bytes_.append(line);
        slot.length += line.size() + 1;
        live_ += line.size() + 1;
        return;
    }
    // Another value follows the description, or it is empty, so it is joined in a copy and kept
    // anew at the end; the next line can then usually be appended in place.
    std::string joined = bytes_.substr(slot.offset, slot.length);
    joined += '\n';
    joined.append(line);
    keep(field, joined);
}

std::optional<std::string_view> PackageBuilder::name() const {
    if (!(present_ & (std::uint32_t{1} << static_cast<unsigned>(Package::Field::NAME)))) return std::nullopt;
    const Slot& slot = slots_[static_cast<std::size_t>(Package::Field::NAME)];
    // The view points into bytes_, so it holds only until the builder is next changed or built.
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
        // allocate_shared rebinds this allocator to its own control block type, so T is the block
        // that contains the Package, and the tail begins right after it.
        auto* memory = static_cast<unsigned char*>(::operator new(n * sizeof(T) + pending_tail));
        allocated_tail = memory + n * sizeof(T);
        return reinterpret_cast<T*>(memory);
    }
    // The size that the library passes does not count the tail, so the unsized operator delete is
    // used.
    void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer); }
    template <typename U>
    bool operator==(const WithTail<U>&) const {
        return true;
    }
};

}  // namespace

std::shared_ptr<Package> PackageBuilder::build() {
    const auto value_of = [this](std::size_t field) {
        return std::string_view(bytes_.data() + slots_[field].offset, slots_[field].length);
    };
    std::size_t size = 0;
    // Each step clears the lowest set bit: for binary 1010 the fields are 1, then 3. The size is
    // asked for as unpacked because a slot's length already counts the stored bytes, packed or
    // not.
    for (std::uint32_t rest = present_; rest != 0; rest &= rest - 1)
        size += field_block::entry_size(false, slots_[static_cast<std::size_t>(std::countr_zero(rest))].length);
    // The record and its block in one allocation: one call to the allocator
    // instead of two, and the fields lie next to the record that is read first.
    struct Tail {
        explicit Tail(std::size_t size) { pending_tail = size; }
        // Resets the size even when the allocation throws, so that a later one on this thread does
        // not carry a stale tail.
        ~Tail() { pending_tail = 0; }
    } tail(size);
    auto record = std::allocate_shared<Package>(WithTail<Package>());
    if (size) {
        unsigned char* at = allocated_tail;
        // In field order, which is the order of the block (see ControlField).
        for (std::uint32_t rest = present_; rest != 0; rest &= rest - 1) {
            const auto field = static_cast<std::size_t>(std::countr_zero(rest));
            // The tag carries the packed flag, which tells a reader to turn the stored bytes back
            // into hexadecimal text.
            const auto tag = static_cast<unsigned char>(field | (slots_[field].packed ? field_block::kPackedHex : 0));
            at = field_block::write_stored_entry(at, tag, value_of(field));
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

// The slots are left as they are, since no bit of present_ refers to them any more.
void PackageBuilder::clear() {
    bytes_.clear();
    present_ = 0;
    live_ = 0;
    installed_version_.reset();
    reverse_depends_.reset();
}

}  // namespace vexo
