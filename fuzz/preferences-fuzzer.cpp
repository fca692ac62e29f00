// Fuzzes the preferences reader: the input is one preferences file. It is
// read line by line through the reader itself and again as a file of a
// project's sources directory, and every pin that comes out is sorted,
// tested against a fixed set of sources (plain archives, an updates release
// and PPAs on both hosts) and matched against a few package names.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/deb/apt-constraint.hpp"
#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

namespace {

using vexo::AptConstraintSorter;
using vexo::SourceManager;

struct Fixture {
    SourceManager::SourceList sources;
    std::string sources_dir;
    std::string preferences_path;

    Fixture() {
        vexo::fuzz::silence_stdout();
        std::set<std::string> links;
        const char* lines[] = {
            "deb http://deb.debian.org/debian bookworm main contrib",
            "deb http://deb.debian.org/debian bookworm-updates main",
            "deb http://security.debian.org/debian-security bookworm-security main",
            "deb http://ppa.launchpadcontent.net/mozillateam/ppa/ubuntu jammy main",
            "deb http://ppa.launchpad.net/deadsnakes/ppa/ubuntu jammy main",
            "deb [arch=amd64] https://packages.example.org/repo stable main",
        };
        for (const char* line : lines) SourceManager::read_source_line(line, "binary-amd64", links, sources);
        auto& scratch = vexo::fuzz::ScratchDirectory::get();
        sources_dir = scratch.subdirectory("preferences-sources");
        std::string list;
        for (const char* line : lines) list.append(line).append("\n");
        scratch.write(sources_dir + "/sources.list", list);
        preferences_path = sources_dir + "/preferences";
    }
};

void exercise(const Fixture& fixture, SourceManager::ConstraintList& constraints) {
    AptConstraintSorter::sort(constraints);
    for (std::size_t i = 1; i < constraints.size(); ++i)
        check(constraints[i - 1]->get_priority() >= constraints[i]->get_priority());
    for (const auto& constraint : constraints) {
        for (const auto& source : fixture.sources) (void)constraint->selects(*source);
        for (const char* name : {"firefox", "libc6", "python3.12", "", "*"}) (void)constraint->matches_package(name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string_view input = vexo::fuzz::as_text(data, size);

    SourceManager::ConstraintList constraints;
    SourceManager::PreferencesReader reader(constraints);
    for (const auto line : vexo::fuzz::lines_of(input)) {
        reader.read_line(line);
        (void)vexo::AptConstraint::rewrite_pin(line);
    }
    reader.finish();
    exercise(fixture, constraints);

    // The same text as a project's preferences file, through the whole scan.
    vexo::fuzz::ScratchDirectory::write(fixture.preferences_path, input);
    SourceManager manager(fixture.sources_dir, "binary-amd64");
    // A list or preferences file it cannot read is named in the result; the
    // text itself never fails the scan, whatever it holds.
    (void)manager.scan_sources();
    auto scanned = manager.get_constraints();
    check(scanned.size() == constraints.size());
    exercise(fixture, scanned);
    return 0;
}
