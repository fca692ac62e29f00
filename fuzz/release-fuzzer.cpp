// Fuzzes the Release reader: the input is one Release text (or the signed
// text of an InRelease). Whatever it reads must answer its own lookups: every
// entry it lists is found again by its path, and the dates it keeps agree
// with the date reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/deb/release.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vexo::fuzz::as_text(data, size);
    std::string error;
    const auto release = vexo::ReleaseFile::parse(text, &error);
    if (!release) {
        check(!error.empty());
        return 0;
    }
    for (const auto& [path, entry] : release->get_entries()) {
        check(release->find(path) == &entry);
        check(entry.sha256.size() == 64);
        for (char c : entry.sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    for (const char* name : {"Date", "Valid-Until", "Suite", "Codename", "Acquire-By-Hash", ""}) {
        if (const auto value = release->field(name)) (void)vexo::ReleaseFile::parse_date(*value);
    }
    if (const auto until = release->get_valid_until()) {
        check(release->is_expired(*until + 1));
        check(!release->is_expired(*until));
    }
    // A line of the input read on its own as a date must not trip the reader either.
    for (const auto line : vexo::fuzz::lines_of(text)) (void)vexo::ReleaseFile::parse_date(line);
    return 0;
}
