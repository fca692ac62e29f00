// DescriptionTranslations: the long descriptions of one component, as its
// "Translation-en" list carries them beside the package lists (Debian's
// Packages files keep only the summary and a "Description-md5"). A scan
// looks each record's Description-md5 up here and takes the whole text.
//
// The file is read once into one buffer, and each description is written
// back into that same buffer in the form the records keep it ("summary",
// then each line after a line break, " ." as an empty line), so the texts
// cost no second copy; a table of their digests finds them. A large
// file is read and indexed in stretches on several threads, each stretch
// written back within itself. (It is read, not mapped: a list replaced in
// place while mapped would stop the program.)
//
// Threads: filled by `read`, then only read, from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class Source;

class DescriptionTranslations {
public:
    /// The descriptions of the file at `path`; none when it is missing,
    /// unreadable or not a regular file (the records keep their summaries).
    /// At most `max_readers` threads read it, one per `min_part_size` bytes.
    static std::shared_ptr<const DescriptionTranslations> read(const std::string& path, unsigned max_readers = 4,
                                                               std::size_t min_part_size = 4u * 1024u * 1024u);
    /// The descriptions of a Translation text, for tests and the fuzzer.
    static std::shared_ptr<const DescriptionTranslations> parse(std::string text);

    /// The whole description whose Description-md5 is `md5` (32 hexadecimal
    /// digits, either case); absent when the file has none for it.
    std::optional<std::string_view> find(std::string_view md5) const;
    /// The number of digests with a description.
    std::size_t size() const { return count_; }

private:
    struct Digest {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool operator==(const Digest&) const = default;
    };
    struct Entry {
        Digest digest;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    static std::optional<Digest> digest_of(std::string_view hex);
    // Indexes the stanzas of [begin, end) of the text into `entries`.
    void index(std::size_t begin, std::size_t end, std::vector<Entry>& entries);
    // Takes the entries of all stretches, in file order, and places their digests.
    void finish(std::vector<std::vector<Entry>>& stretches);

    std::unique_ptr<char[]> text_;       // not cleared first: each page is first touched by the thread that reads it
    std::vector<Entry> entries_;         // in file order
    std::vector<std::uint32_t> places_;  // of the digests: 1 + an entry's index, 0 when free
    unsigned shift_ = 60;                // places_ has 2^(64 - shift_) places
    std::size_t count_ = 0;
};

/// The path of a source's English translations below its suite
/// ("main/i18n/Translation-en"); absent for a flat repository, which has no component.
std::optional<std::string> translation_index_path(const Source& source);
/// APT's list-file name for it ("deb.debian.org_debian_dists_bookworm_main_i18n_Translation-en").
std::optional<std::string> translation_filename(const Source& source);

}  // namespace vexo
