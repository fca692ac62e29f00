#include "core/deb/translation-reader.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/deb/sources.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

bool key_is(std::string_view key, std::string_view name) {
    return key.size() == name.size() && g_ascii_strncasecmp(key.data(), name.data(), name.size()) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole file in one string; absent when it cannot be read to its end.
std::optional<std::string> read_whole(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat info;
    std::optional<std::string> text;
    // The offsets into the text are 32 bits wide; no real list comes near that.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<unsigned long long>(info.st_size) < std::numeric_limits<std::uint32_t>::max()) {
        text.emplace(static_cast<size_t>(info.st_size), '\0');
        size_t done = 0;
        while (done < text->size()) {
            const ssize_t count = ::read(fd, text->data() + done, text->size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            done += static_cast<size_t>(count);
        }
        if (done != text->size()) text.reset();
    }
    ::close(fd);
    return text;
}

}  // namespace

std::shared_ptr<const DescriptionTranslations> DescriptionTranslations::read(const std::string& path) {
    auto text = read_whole(path);
    return text ? parse(std::move(*text)) : nullptr;
}

std::shared_ptr<const DescriptionTranslations> DescriptionTranslations::parse(std::string text) {
    auto translations = std::make_shared<DescriptionTranslations>();
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return translations;
    translations->text_ = std::move(text);
    translations->index();
    return translations;
}

std::optional<DescriptionTranslations::Digest> DescriptionTranslations::digest_of(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    Digest digest;
    for (size_t i = 0; i < 32; ++i) {
        const int value = hex_value(hex[i]);
        if (value < 0) return std::nullopt;
        std::uint64_t& half = i < 16 ? digest.high : digest.low;
        half = half << 4 | static_cast<std::uint64_t>(value);
    }
    return digest;
}

void DescriptionTranslations::index() {
    // Each description is moved down over the text already read: what is
    // written never passes what is read, so the buffer serves for both.
    char* const data = text_.data();
    const size_t size = text_.size();
    size_t read = 0, write = 0;
    std::optional<Digest> digest;
    std::optional<Entry> described;
    bool describing = false;
    auto append = [&](std::string_view piece) {
        std::memmove(data + write, piece.data(), piece.size());
        write += piece.size();
    };
    auto end_stanza = [&] {
        if (digest && described) {
            described->digest = *digest;
            entries_.push_back(*described);
        }
        digest.reset();
        described.reset();
        describing = false;
    };
    while (read < size) {
        const char* start = data + read;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', size - read));
        std::string_view line(start, newline ? static_cast<size_t>(newline - start) : size - read);
        read += line.size() + (newline ? 1 : 0);
        if (trim_view(line).empty()) {
            end_stanza();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (!describing) continue;
            line.remove_prefix(1);
            if (line == ".") line = {};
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
            described = Entry{{}, static_cast<std::uint32_t>(write), static_cast<std::uint32_t>(value.size())};
            append(value);
            describing = true;
        }
    }
    end_stanza();
    text_.resize(write);
    // The first description of a digest is the one kept.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return a.digest == b.digest; }),
                   entries_.end());
}

std::optional<std::string_view> DescriptionTranslations::find(std::string_view md5) const {
    const auto digest = digest_of(md5);
    if (!digest) return std::nullopt;
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), *digest,
                                        [](const Entry& entry, const Digest& wanted) { return entry.digest < wanted; });
    if (found == entries_.end() || found->digest != *digest) return std::nullopt;
    return std::string_view(text_).substr(found->offset, found->length);
}

std::optional<std::string> translation_index_path(const Source& source) {
    const auto& component = source.get_component();
    if (!component || component->empty() || !source.get_release_link()) return std::nullopt;
    return *component + "/i18n/Translation-en";
}

std::optional<std::string> translation_filename(const Source& source) {
    const auto path = translation_index_path(source);
    if (!path) return std::nullopt;
    return Source::link_to_filename(*source.get_release_link() + *path);
}

}  // namespace vexo
