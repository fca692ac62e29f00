// Fuzzes the package index and status file reader. The input is split at
// the first line "#status" into a repository's Packages file and the dpkg
// status file (without that line, the same text is both). The index reader
// reads the Packages file in one pass and again cut into small stretches on
// several threads; both must hand out the same named records in the same
// order. Then a fresh repository manager scans both files as a rescan of an
// open project does, marks the statuses, rereads the status file alone, and
// the resolver computes the closures of the first packages, so the
// dependency fields and Provides read from the input are walked too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/index-reader.hpp"
#include "core/deb/package.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "fuzz-support.hpp"

namespace {

using namespace vexo;

// The kept fields of each record, in reading order.
std::string dump(const std::vector<std::shared_ptr<Package>>& records) {
    std::string text;
    for (const auto& record : records) {
        for (const auto& key : IndexReader::package_keys()) {
            if (const auto value = record->get_value(key)) {
                text += key;
                text += '=';
                text += *value;
                text += '\n';
            }
        }
        text += "--\n";
    }
    return text;
}

std::vector<std::shared_ptr<Package>> read_records(const IndexReader& reader) {
    std::vector<std::shared_ptr<Package>> records;
    reader.read([&records](std::shared_ptr<Package>&& record) {
        const auto name = record->name_view();
        if (!name || name->empty()) std::abort();
        records.push_back(std::move(record));
    });
    return records;
}

struct Fixture {
    std::shared_ptr<BaseManager> base;
    std::string sources_dir;
    std::string lists_dir;
    std::string packages_dir;
    std::string index_path;
    std::string status_path;

    Fixture() {
        fuzz::silence_stdout();
        auto& scratch = fuzz::ScratchDirectory::get();
        // A data directory with the default section configuration, so that
        // the section lists are filled as in the program.
        const std::string data_dir = scratch.subdirectory("index-data");
        base = std::make_shared<BaseManager>(data_dir, data_dir + "/projects");
        scratch.subdirectory("index-data/config");
        if (!base->create_configuration_files()) std::abort();
        base->initialize_base();

        sources_dir = scratch.subdirectory("index-sources");
        lists_dir = scratch.subdirectory("index-lists");
        packages_dir = scratch.subdirectory("index-packages");
        scratch.write(sources_dir + "/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
        SourceManager sources(sources_dir, "binary-amd64");
        if (!sources.scan_sources()) std::abort();
        const auto list = sources.get_sources();
        if (list.size() != 2 || !list.front()->get_filename()) std::abort();
        index_path = lists_dir + "/" + *list.front()->get_filename();
        status_path = lists_dir + "/status";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string_view input = fuzz::as_text(data, size);

    std::string_view index = input, status = input;
    if (input.starts_with("#status\n")) {
        index = {};
        status = input.substr(8);
    } else if (const std::size_t at = input.find("\n#status\n"); at != std::string_view::npos) {
        index = input.substr(0, at + 1);  // the index keeps its last line feed
        status = input.substr(at + 9);
    }
    fuzz::ScratchDirectory::write(fixture.index_path, index);
    fuzz::ScratchDirectory::write(fixture.status_path, status);

    const IndexReader one_pass(fixture.index_path, std::string("http://deb.debian.org/debian/"));
    IndexReader in_stretches(fixture.index_path, std::string("http://deb.debian.org/debian/"));
    in_stretches.set_min_part_size(std::max<std::size_t>(1, index.size() / 5));
    in_stretches.set_max_readers(3);
    if (dump(read_records(one_pass)) != dump(read_records(in_stretches))) std::abort();

    auto sources = std::make_shared<SourceManager>(fixture.sources_dir, "binary-amd64");
    auto repository = std::make_shared<RepositoryManager>(fixture.base, sources, fixture.lists_dir);
    repository->scan_repositories();
    repository->reset_mark_packages();
    repository->mark_packages();
    repository->mark_downloaded_packages(fixture.packages_dir);
    repository->scan_status_repository();

    const auto available = repository->get_available_packages();
    DependencyFinder finder(available, repository->get_installed_packages(), repository->get_provided_packages());
    finder.set_enable_reverse_dependency_check(true);
    int closures = 0;
    for (const auto& [name, pkg] : *available) {
        if (!pkg || pkg->get_name() != name) std::abort();
        (void)pkg->get_apt_filename();
        if (closures++ < 16) {
            std::vector<std::shared_ptr<Package>> list{pkg};
            finder.get_dependencies(pkg, list);
        }
    }
    for (const auto& [name, providers] : *repository->get_provided_packages()) {
        DependencyItem item;
        item.set_package_name(name);
        (void)finder.get_provider(item);
    }
    repository->reset_all();
    return 0;
}
