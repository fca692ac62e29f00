/*
 * Turns a list of stanzas into a look-up from a 32-digit digest to a description text. `read`
 * loads the file in shares, cuts the text at stanza borders and has `index` compact each stretch
 * in place; `parse` treats a text in memory as one stretch. `finish` then joins the entries and
 * builds the hash table that `find` probes. The order matters: borders must be known before any
 * stretch is rewritten, and `finish` follows the last `index`. Entries hold offsets into `text_`,
 * so the views from `find` live as long as the object.
 */
#include "core/deb/translation-reader.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "core/deb/index-reader.hpp"
#include "core/deb/sources.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

bool key_is(std::string_view key, std::string_view name) {
    return key.size() == name.size() && g_ascii_strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// The value of each hexadecimal digit, 16 for any other character: every
// record of a scan looks one digest up, so this is one load per digit.
constexpr auto hex_values = [] {
    std::array<unsigned char, 256> values{};
    // 16 sets a bit that no digit's value (0 to 15) has, which lets half_digest spot a bad
    // character from the OR of all values.
    values.fill(16);
    for (int c = '0'; c <= '9'; ++c) values[static_cast<size_t>(c)] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) values[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 'A' + 10);
    return values;
}();

// Sixteen hexadecimal digits as a number; false when one is no digit.
bool half_digest(const char* digits, std::uint64_t& half) {
    // The caller must supply 16 readable characters; `half` is overwritten even when the result is
    // false.
    unsigned char seen = 0;
    half = 0;
    for (size_t i = 0; i < 16; ++i) {
        const unsigned char value = hex_values[static_cast<unsigned char>(digits[i])];
        seen |= value;
        half = half << 4 | (value & 15u);
    }
    return (seen & 16u) == 0;
}

// Reads [begin, end) of the file into the same place of `buffer`.
bool read_range(int fd, char* buffer, size_t begin, size_t end) {
    while (begin < end) {
        // pread takes its offset as an argument and leaves the descriptor's own position alone, so
        // several threads can read through one fd. A short count merely advances `begin`.
        const ssize_t count = ::pread(fd, buffer + begin, end - begin, static_cast<off_t>(begin));
        if (count < 0 && errno == EINTR) continue;
        // Zero means that the file ended before `end`; the bytes still missing are uninitialized,
        // so this counts as a failure.
        if (count <= 0) return false;
        begin += static_cast<size_t>(count);
    }
    return true;
}

// Where the stanza after `from` begins: after the next empty line, or `end`.
size_t after_empty_line(const char* text, size_t from, size_t end) {
    for (size_t at = from; at + 1 < end; ++at) {
        // The last byte is left out of the search, so text[at + 1] below stays under `end`. In
        // "a\n\nb" with `from` 0 the newline is found at 1, the next byte is one too, and the
        // result is 3.
        const auto* newline = static_cast<const char*>(std::memchr(text + at, '\n', end - at - 1));
        if (!newline) break;
        at = static_cast<size_t>(newline - text);
        if (text[at + 1] == '\n') return at + 2;
    }
    return end;
}

// A digest's place in a table of 2^(64 - shift) places. The digests of a
// file are its own to choose, so they are mixed with numbers drawn at start:
// no file can crowd its digests into one place.
size_t place_of(std::uint64_t high, std::uint64_t low, unsigned shift) {
    // Drawn once per process, on the first call. They must stay the same afterwards, or `find`
    // would start at other places than `finish` used.
    static const std::uint64_t seed_high = (std::uint64_t{g_random_int()} << 32) | g_random_int();
    static const std::uint64_t seed_low = (std::uint64_t{g_random_int()} << 32) | g_random_int();
    const std::uint64_t mixed = (high ^ seed_high) * 0x9e3779b97f4a7c15ull + (low ^ seed_low) * 0xc2b2ae3d27d4eb4full;
    // The shift applies after the multiplication and keeps the top 64 - shift bits: with shift 60
    // the result is 0 to 15.
    return static_cast<size_t>((mixed ^ (mixed >> 29)) * 0x94d049bb133111ebull >> shift);
}

}  // namespace

std::shared_ptr<const DescriptionTranslations> DescriptionTranslations::read(const std::string& path,
                                                                             unsigned max_readers,
                                                                             size_t min_part_size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat info;
    // The offsets into the text are 32 bits wide; no real list comes near that.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) >= std::numeric_limits<std::uint32_t>::max()) {
        ::close(fd);
        return nullptr;
    }
    auto translations = std::make_shared<DescriptionTranslations>();
    const size_t size = static_cast<size_t>(info.st_size);
    translations->text_.reset(new char[size + 1]);
    char* const text = translations->text_.get();
    // One part per full min_part_size: 10 MiB at 4 MiB gives 2 parts, and a file below 4 MiB gives
    // 1.
    const size_t parts = std::clamp<size_t>(size / std::max<size_t>(min_part_size, 1), 1,
                                            std::min<size_t>(std::max(max_readers, 1u), usable_processors()));
    std::vector<std::vector<Entry>> entries(parts);
    // Each thread reads its share, then, once every share is there, indexes
    // the stanzas that begin in it.
    std::vector<size_t> shares(parts + 1);
    // For size 10 and 3 parts the shares start at 0, 3 and 6; the line after the loop extends the
    // last one to 10.
    for (size_t k = 0; k <= parts; ++k) shares[k] = size / parts * k;
    shares[parts] = size;
    std::vector<size_t> begins(parts + 1, size);
    std::atomic<bool> failed{false};
    auto read_share = [&](size_t k) {
        if (!read_range(fd, text, shares[k], shares[k + 1])) failed = true;
    };
    auto index_share = [&](size_t k) { translations->index(begins[k], begins[k + 1], entries[k]); };
    if (parts == 1) {
        read_share(0);
        begins[0] = 0;
        if (!failed) index_share(0);
    } else {
        std::vector<std::thread> threads;
        for (size_t k = 1; k < parts; ++k) threads.emplace_back(read_share, k);
        read_share(0);
        // A stanza may run across shares, so the borders cannot be searched until the whole text
        // is there.
        for (auto& thread : threads) thread.join();
        threads.clear();
        begins[0] = 0;
        // Searching from one byte before the share also finds an empty line whose two newlines lie
        // on either side of the share's start. A stanza longer than a share can give neighbouring
        // stretches the same begin, and the first of them is then empty.
        for (size_t k = 1; k < parts && !failed; ++k)
            begins[k] = std::max(begins[k - 1], after_empty_line(text, shares[k] > 0 ? shares[k] - 1 : 0, size));
        if (!failed) {
            for (size_t k = 1; k < parts; ++k) threads.emplace_back(index_share, k);
            index_share(0);
            for (auto& thread : threads) thread.join();
        }
    }
    ::close(fd);
    if (failed) return nullptr;
    translations->finish(entries);
    return translations;
}

std::shared_ptr<const DescriptionTranslations> DescriptionTranslations::parse(std::string text) {
    auto translations = std::make_shared<DescriptionTranslations>();
    // Too long a text gives an object without a table rather than a null pointer; `find` checks
    // for the empty table.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return translations;
    translations->text_.reset(new char[text.size() + 1]);
    std::memcpy(translations->text_.get(), text.data(), text.size());
    std::vector<std::vector<Entry>> entries(1);
    translations->index(0, text.size(), entries[0]);
    translations->finish(entries);
    return translations;
}

std::optional<DescriptionTranslations::Digest> DescriptionTranslations::digest_of(std::string_view hex) {
    Digest digest;
    // The length test comes first, as half_digest reads its 16 characters without checking.
    if (hex.size() != 32 || !half_digest(hex.data(), digest.high) || !half_digest(hex.data() + 16, digest.low))
        return std::nullopt;
    return digest;
}

void DescriptionTranslations::index(size_t begin, size_t end, std::vector<Entry>& entries) {
    // Each description is moved down over the text already read: what is
    // written never passes what is read, so the buffer serves for both.
    char* const data = text_.get();
    size_t read = begin, write = begin;
    // The digest and the description may come in either order within a stanza, so both wait here
    // until the stanza ends. Without both there is no entry.
    std::optional<Digest> digest;
    std::optional<Entry> described;
    bool describing = false;
    auto append = [&](std::string_view piece) {
        // An empty view may hold a null pointer, as the one made for " ." does, which memmove must
        // not be given.
        if (piece.empty()) return;
        std::memmove(data + write, piece.data(), piece.size());
        write += piece.size();
    };
    auto end_stanza = [&] {
        if (digest && described) {
            described->digest = *digest;
            entries.push_back(*described);
        }
        digest.reset();
        described.reset();
        describing = false;
    };
    while (read < end) {
        const char* start = data + read;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end - read));
        std::string_view line(start, newline ? static_cast<size_t>(newline - start) : end - read);
        read += line.size() + (newline ? 1 : 0);
        if (trim_view(line).empty()) {
            end_stanza();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (!describing) continue;
            line.remove_prefix(1);
            if (line == ".") line = {};
            // The break takes the room of the blank removed from the line, so the text cannot
            // outgrow its source. From "Description: ab", " c", " ." and " d" this builds
            // "ab\nc\n\nd", 7 bytes long.
            data[write++] = '\n';
            append(line);
            described->length = static_cast<std::uint32_t>(write - described->offset);
            continue;
        }
        describing = false;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim_view(line.substr(0, colon));
        const std::string_view value = trim_view(line.substr(colon + 1));
        if (key_is(key, "Description-md5")) {
            digest = digest_of(value);
        } else if (key_is(key, "Description-en") || key_is(key, "Description")) {
            // The offset is taken before `append` moves `write`. A second description in the
            // stanza replaces the first.
            described = Entry{{}, static_cast<std::uint32_t>(write), static_cast<std::uint32_t>(value.size())};
            append(value);
            describing = true;
        }
    }
    end_stanza();
}

void DescriptionTranslations::finish(std::vector<std::vector<Entry>>& stretches) {
    size_t count = 0;
    for (const auto& stretch : stretches) count += stretch.size();
    entries_.reserve(count);
    for (auto& stretch : stretches) {
        entries_.insert(entries_.end(), stretch.begin(), stretch.end());
        stretch = {};
    }
    // A table of twice as many places as digests, open to the next free one.
    // The entries come in file order, and the first text of a digest is kept.
    size_t places = 16;
    shift_ = 60;
    // Twenty entries need 40 places: 16 grows to 64 and shift_ falls from 60 to 58, since 2^(64 -
    // 58) is 64. At least half of the places stay free, so each probe comes to an end.
    while (places < entries_.size() * 2) {
        places *= 2;
        --shift_;
    }
    places_.assign(places, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
        size_t at = place_of(entries_[i].digest.high, entries_[i].digest.low, shift_);
        while (places_[at] != 0 && entries_[places_[at] - 1].digest != entries_[i].digest) at = (at + 1) & (places - 1);
        if (places_[at] != 0) continue;
        places_[at] = static_cast<std::uint32_t>(i + 1);
        ++count_;
    }
}

std::optional<std::string_view> DescriptionTranslations::find(std::string_view md5) const {
    const auto digest = digest_of(md5);
    if (!digest || places_.empty()) return std::nullopt;
    const size_t mask = places_.size() - 1;
    // Walks the same places as `finish` did, wrapping at the table's end; a free place proves the
    // digest absent, since entries are not removed.
    for (size_t at = place_of(digest->high, digest->low, shift_); places_[at] != 0; at = (at + 1) & mask) {
        const Entry& entry = entries_[places_[at] - 1];
        if (entry.digest == *digest) return std::string_view(text_.get() + entry.offset, entry.length);
    }
    return std::nullopt;
}

std::optional<std::string> translation_index_path(const Source& source) {
    const auto& component = source.get_component();
    if (!component || component->empty() || !source.get_release_link()) return std::nullopt;
    return *component + "/i18n/Translation-en";
}

std::optional<std::string> translation_filename(const Source& source) {
    const auto path = translation_index_path(source);
    if (!path) return std::nullopt;
    // A path is returned only when the release link is set, so the link can be dereferenced here.
    return Source::link_to_filename(*source.get_release_link() + *path);
}

}  // namespace vexo
