// Fuzzes the sources-list reader: the input is one sources list. Each line
// goes through the line reader itself, then the whole text is scanned as a
// project's sources.list beside a fixed preferences file, so the ordering
// and the pins see the sources too. The list-file names that come out must
// stay names of files directly inside the lists directory, and a PPA list
// file name must never leave the sources directory.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

namespace {

using vexo::Source;
using vexo::SourceManager;

struct Fixture {
    std::string sources_dir;
    std::string list_path;

    Fixture() {
        vexo::fuzz::silence_stdout();
        auto& scratch = vexo::fuzz::ScratchDirectory::get();
        sources_dir = scratch.subdirectory("sources-list-sources");
        list_path = sources_dir + "/sources.list";
        scratch.write(sources_dir + "/preferences",
                      "Package: *\nPin: release a=bookworm-backports\nPin-Priority: 990\n\n"
                      "Package: firefox*\nPin: release o=LP-PPA-mozillateam\nPin-Priority: 1001\n\n"
                      "Package: libc6\nPin: origin \"deb.debian.org\"\nPin-Priority: 500\n");
    }
};

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void check_sources(const SourceManager::SourceList& sources) {
    for (const auto& source : sources) {
        check(source != nullptr);
        if (const auto& filename = source->get_filename()) check(is_plain_file_name(*filename));
        if (const auto& link = source->get_link()) check(Source::link_to_filename(*link) == source->get_filename());
        (void)source->get_canonical_ppa();
        if (const auto& ppa = source->get_ppa_short()) {
            for (const auto& release : {source->get_release().value_or(""), std::string("jammy"), std::string()}) {
                if (const auto name = SourceManager::ppa_list_filename(*ppa, release)) check(is_plain_file_name(*name));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string_view input = vexo::fuzz::as_text(data, size);

    std::set<std::string> links;
    SourceManager::SourceList sources;
    for (const auto line : vexo::fuzz::lines_of(input))
        SourceManager::read_source_line(line, "binary-amd64", links, sources);
    check(links.size() == sources.size());
    check_sources(sources);

    vexo::fuzz::ScratchDirectory::write(fixture.list_path, input);
    SourceManager manager(fixture.sources_dir, "binary-amd64");
    // A list or preferences file it cannot read is named in the result; the
    // text itself never fails the scan, whatever it holds.
    (void)manager.scan_sources();
    const auto scanned = manager.get_sources();
    // Every source that the lines give, then the status source.
    check(scanned.size() == sources.size() + 1);
    check(scanned.back() == manager.get_status_source());
    check_sources(scanned);
    for (const auto& source : scanned) {
        if (const auto& ppa = source->get_ppa_short()) {
            check(manager.check_ppa_exists(*ppa));
            check(!manager.get_sources_from_ppa(*ppa).empty());
        }
    }
    return 0;
}
