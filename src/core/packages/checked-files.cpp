/*
 * Remembers which files matched a digest, so that an unchanged file need not be read again. The
 * constructor loads the saved lines into read_, and trusts compares a file's present identity with
 * its line there. Files that pass, and those given to record, gather in kept_, which is what save
 * writes. Because kept_ starts empty, a file that was neither confirmed nor recorded before save
 * drops out of the record.
 */
#include "core/packages/checked-files.hpp"

#include <sys/stat.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"

namespace vexo {

namespace {

// Must stay free of tabs, since the reader skips this line for not having five fields. Changing
// the text makes existing records count as absent.
constexpr std::string_view header = "#VexoGet checked package files";

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole field: "12x" stops at the x and fails, as do an empty field
    // and a value too large for the type.
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::vector<std::string_view> tab_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const size_t tab = line.find('\t');
        // Empty fields are kept, so "a\t\tb" gives three. The views point into the caller's text,
        // which must outlive them.
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// A name that a line of the record can hold.
bool recordable(const std::string& name) {
    return !name.empty() && name.find_first_of("\t\n\r") == std::string::npos;
}

}  // namespace

CheckedFiles::CheckedFiles(std::string directory) : directory_(std::move(directory)) {
    const auto contents = read_file_contents(build_path(directory_, record_name));
    if (!contents || !std::string_view(*contents).starts_with(header)) return;
    std::string_view rest(*contents);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto fields = tab_fields(line);
        if (fields.size() != 5) continue;  // the header, or a line of no use
        Entry entry;
        if (!parse_number(fields[1], entry.size) || !parse_number(fields[2], entry.modified_ns) ||
            !parse_number(fields[3], entry.inode) || fields[4].empty())
            continue;
        entry.digest = fields[4];
        // If a name occurs twice, the first line wins.
        read_.emplace(std::string(fields[0]), std::move(entry));
    }
}

bool CheckedFiles::identify(const std::string& file_name, Entry& entry) const {
    struct stat status {};
    if (::stat(build_path(directory_, file_name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    // Widened before multiplying, so the product is computed in 64 bits: 5 s and 20 ns give
    // 5000000020.
    entry.modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    entry.inode = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

bool CheckedFiles::trusts(const std::string& file_name, const std::string& digest) {
    const auto found = read_.find(file_name);
    if (found == read_.end() || digest.empty() || found->second.digest != digest) return false;
    Entry now;
    // The digests are already known to be equal; copying this one lets the comparison below turn
    // on size, time and inode alone.
    now.digest = digest;
    if (!identify(file_name, now) || !(now == found->second)) return false;
    kept_[file_name] = now;
    return true;
}

void CheckedFiles::record(const std::string& file_name, const std::string& digest) {
    Entry now;
    now.digest = digest;
    // On failure kept_ is left alone, so an earlier entry for the name remains.
    if (digest.empty() || !recordable(file_name) || !identify(file_name, now)) return;
    kept_[file_name] = std::move(now);
}

Result CheckedFiles::save() const {
    if (kept_ == read_) return {};
    std::string text(header);
    text += '\n';
    for (const auto& [name, entry] : kept_) {
        // The constructor reads the fields by position, so this order and its own must change
        // together.
        text += name + '\t' + std::to_string(entry.size) + '\t' + std::to_string(entry.modified_ns) + '\t' +
                std::to_string(entry.inode) + '\t' + entry.digest + '\n';
    }
    return write_file_atomically(build_path(directory_, record_name), text);
}

}  // namespace vexo
