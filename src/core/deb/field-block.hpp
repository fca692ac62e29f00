// The packed block in which a package record keeps its control fields: each
// present field as [tag][length][bytes], in the order they were written. The
// tag is the field's number, with the top bit set when a lower-case
// hexadecimal text (a digest) is kept as its bytes; the length is a base-128
// varint of the stored bytes. Only the digests are ever packed, since only
// they turn back into exactly the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::field_block {

/// Set in a tag when the bytes are a packed hexadecimal text.
inline constexpr unsigned char kPackedHex = 0x80;

/// A record never comes near 4 GiB in practice; a larger field is cut rather
/// than letting the block size wrap.
inline constexpr std::size_t kBlockLimit = std::numeric_limits<std::uint32_t>::max() - 16;

/// One field found in a block.
struct Entry {
    std::size_t begin;  ///< offset of the tag
    std::size_t end;    ///< offset after the stored bytes
    const unsigned char* data;
    std::size_t stored;  ///< number of stored bytes
    bool packed;
};

/// The entry of the field numbered `field`; absent when the block has none.
std::optional<Entry> find(const unsigned char* block, std::size_t size, unsigned char field);

/// The text an entry stands for: its bytes, or a packed digest written out again.
std::string text_of(const Entry& entry);

/// True for a lower-case hexadecimal text of even length.
bool packs_as_hex(std::string_view text);
/// Packs a lower-case hexadecimal text of even length into `out` (half its
/// length); false, with `out` unspecified, for any other text.
bool pack_hex(std::string_view text, unsigned char* out);

/// The bytes one entry takes for a value of `length` characters.
std::size_t entry_size(bool packed, std::size_t length);
/// Writes one field, packing it when `packed` (the value must pack); returns
/// the end of what was written.
unsigned char* write_entry(unsigned char* at, unsigned char field, bool packed, std::string_view value);
/// Writes one field whose bytes are already in their stored form.
unsigned char* write_stored_entry(unsigned char* at, unsigned char tag, std::string_view stored);

}  // namespace vexo::field_block
