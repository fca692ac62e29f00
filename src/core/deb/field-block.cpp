/*
 * Sizes, writes and looks up entries in a caller-owned byte buffer, and turns hexadecimal text to
 * bytes and back. The writers do not check for room: a caller reserves what entry_size gives for
 * the same arguments, then passes each returned pointer on as the place for the next entry.
 * Reading goes through find, whose result points into the block and so lasts only as long as it
 * does, and text_of, which makes an independent string.
 */
#include "core/deb/field-block.hpp"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vexo::field_block {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        // Upper-case digits count as invalid: text_of writes lower case, so "AB" would come back
        // as "ab".
        table[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                   : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                                          : std::int8_t{-1};
    }
    return table;
}

constexpr auto kHexValues = make_hex_table();

int hex_value(char c) {
    // Without the cast, a byte above 0x7f would be a negative index where char is signed.
    return kHexValues[static_cast<unsigned char>(c)];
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
    // Low seven bits go first, with the top bit set on every byte but the last: 300 becomes 0xac
    // 0x02.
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

}  // namespace

// Hops from entry to entry by their stored lengths, so the block must hold whole entries. The
// first match wins, and a field number must stay below 0x80 to be found.
std::optional<Entry> find(const unsigned char* block, std::size_t size, unsigned char field) {
    std::size_t at = 0;
    while (at < size) {
        const unsigned char tag = block[at];
        std::size_t stored;
        const unsigned char* data = read_varint(block + at + 1, stored);
        const std::size_t end = static_cast<std::size_t>(data - block) + stored;
        if ((tag & ~kPackedHex) == field) return Entry{at, end, data, stored, (tag & kPackedHex) != 0};
        at = end;
    }
    return std::nullopt;
}

std::string text_of(const Entry& entry) {
    if (!entry.packed) return std::string(reinterpret_cast<const char*>(entry.data), entry.stored);
    std::string text(entry.stored * 2, '0');
    for (std::size_t i = 0; i < entry.stored; ++i) {
        text[2 * i] = kHexDigits[entry.data[i] >> 4];
        text[2 * i + 1] = kHexDigits[entry.data[i] & 0x0f];
    }
    return text;
}

bool packs_as_hex(std::string_view text) {
    if (text.empty() || text.size() % 2) return false;
    std::int8_t all = 0;
    for (char c : text) all = static_cast<std::int8_t>(all | hex_value(c));  // -1 sets the sign bit
    return all >= 0;
}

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
        // The subtraction wraps, so a character below '0' becomes a large unsigned value and one
        // comparison checks both ends of the range.
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
        const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter);
        if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
        const __m128i value =
            _mm_or_si128(_mm_and_si128(digit, is_digit), _mm_and_si128(_mm_add_epi8(letter, ten), is_letter));
        // Each 16-bit lane holds one pair, the first character in its low byte.
        const __m128i pairs =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, low_bytes), 4), _mm_srli_epi16(value, 8));
        // For "a7" the lane holds 0x070a, which becomes 0xa0 | 0x07 = 0xa7; no lane exceeds 0xff,
        // so the saturating pack changes nothing.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(pairs, pairs));
    }
#endif
    int all = 0;
    // Here i turns from a character index into a byte index: of 40 characters the vector loop
    // takes 32, leaving bytes 16 to 19.
    for (i /= 2; i < text.size() / 2; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        all |= high | low;  // -1 sets the sign bit
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return all >= 0;
}

// A 64-digit digest takes 1 + 1 + 32 = 34 bytes packed, and 66 as text.
std::size_t entry_size(bool packed, std::size_t length) {
    const std::size_t stored = packed ? length / 2 : length;
    return 1 + varint_size(stored) + stored;
}

unsigned char* write_entry(unsigned char* at, unsigned char field, bool packed, std::string_view value) {
    const std::size_t stored = packed ? value.size() / 2 : value.size();
    *at++ = static_cast<unsigned char>(field | (packed ? kPackedHex : 0));
    at = write_varint(at, stored);
    if (packed) {
        for (std::size_t i = 0; i < stored; ++i)
            at[i] = static_cast<unsigned char>(hex_value(value[2 * i]) << 4 | hex_value(value[2 * i + 1]));
    } else if (stored) {
        // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
        std::memcpy(at, value.data(), stored);
    }
    return at + stored;
}

// The tag is written as given, so for packed bytes it must already carry kPackedHex.
unsigned char* write_stored_entry(unsigned char* at, unsigned char tag, std::string_view stored) {
    *at++ = tag;
    at = write_varint(at, stored.size());
    if (!stored.empty()) std::memcpy(at, stored.data(), stored.size());
    return at + stored.size();
}

}  // namespace vexo::field_block
