// DescriptionTranslations: the long descriptions of one component, as its
// "Translation-en" list carries them beside the package lists (Debian's
// Packages files keep only the summary and a "Description-md5"). A scan
// looks each record's Description-md5 up here and takes the whole text.
//
// The file is read once into one buffer, and each description is written
// back into that same buffer in the form the records keep it ("summary",
// then each line after a line break, " ." as an empty line), so the texts
// cost no second copy; a sorted table of their digests finds them.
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
    static std::shared_ptr<const DescriptionTranslations> read(const std::string& path);
    /// The descriptions of a Translation text, for tests and the fuzzer.
    static std::shared_ptr<const DescriptionTranslations> parse(std::string text);

    /// The whole description whose Description-md5 is `md5` (32 hexadecimal
    /// digits, either case); absent when the file has none for it.
    std::optional<std::string_view> find(std::string_view md5) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Digest {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        auto operator<=>(const Digest&) const = default;
    };
    struct Entry {
        Digest digest;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    static std::optional<Digest> digest_of(std::string_view hex);
    void index();

    std::string text_;
    std::vector<Entry> entries_;  // sorted by digest, one per digest
};

/// The path of a source's English translations below its suite
/// ("main/i18n/Translation-en"); absent for a flat repository, which has no component.
std::optional<std::string> translation_index_path(const Source& source);
/// APT's list-file name for it ("deb.debian.org_debian_dists_bookworm_main_i18n_Translation-en").
std::optional<std::string> translation_filename(const Source& source);

}  // namespace vexo
