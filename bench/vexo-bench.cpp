// vexo-bench: measures the repository scan, the status marking and the
// dependency closures of the real classes on a project-like tree.
//
//   vexo-bench scan    --sources DIR --lists DIR [--arch binary-amd64] [--repeat N]
//   vexo-bench rescan  --sources DIR --lists DIR [--arch binary-amd64] [--times N]
//   vexo-bench closure --sources DIR --lists DIR [--arch binary-amd64] [--messages FILE]
//                      [--provides-whole-pieces] [--list FILE] (--all | PKG...)
//
// --list writes each closure to FILE as one line "PKG: NAME NAME ...", the
// package first, followed by one line "unmet PKG: REQUIRER FIELD: TEXT" for
// each requirement in it that nothing satisfies.
//
// Results are "name: value" lines on standard output; usage and input errors
// go to standard error with exit status 2 (usage) or 1 (input).
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/deb/package.hpp"
#include "core/packages/dependency-manager.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/mapped-allocator.hpp"
#include "core/util/strings.hpp"

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process, which a busy machine disturbs less than the
// elapsed time: waiting for a core is not counted.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double current_rss_mib() {
    // The second field of statm is the resident set in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0.0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return 0.0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the heap holds and what it keeps free for reuse, in MiB (glibc's
// arena figures); together with the resident set they tell live data from
// allocator slack.
struct HeapFigures {
    double in_use = 0;
    double free = 0;
};

HeapFigures heap_figures() {
    const struct mallinfo2 info = mallinfo2();
    const double mib = 1024.0 * 1024.0;
    return {static_cast<double>(info.uordblks + info.hblkhd) / mib, static_cast<double>(info.fordblks) / mib};
}

int usage_error(const char* message) {
    std::fprintf(stderr, "vexo-bench: %s\n", message);
    std::fprintf(stderr,
                 "usage: vexo-bench scan --sources DIR --lists DIR [--arch binary-amd64] [--repeat N]\n"
                 "       vexo-bench rescan --sources DIR --lists DIR [--arch binary-amd64] [--times N]\n"
                 "       vexo-bench closure --sources DIR --lists DIR [--arch binary-amd64] [--messages FILE]\n"
                 "                          [--provides-whole-pieces] (--all | PKG...)\n");
    return 2;
}

struct Options {
    std::string command;
    std::string sources_dir;
    std::string lists_dir;
    std::string architecture = "binary-amd64";
    int repeat = 1;
    int times = 20;
    bool all = false;
    bool provides_whole_pieces = false;
    std::optional<std::string> messages_file;
    std::optional<std::string> list_file;
    std::vector<std::string> packages;
};

// Parses the command line; an error message when it does not fit.
std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
    if (argc < 2) return "no command given";
    options.command = argv[1];
    if (options.command != "scan" && options.command != "rescan" && options.command != "closure")
        return "unknown command: " + options.command;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--sources") {
            if (!value(options.sources_dir)) return "--sources needs a directory";
        } else if (arg == "--lists") {
            if (!value(options.lists_dir)) return "--lists needs a directory";
        } else if (arg == "--arch") {
            if (!value(options.architecture) || options.architecture.empty()) return "--arch needs a value";
        } else if ((arg == "--repeat" && options.command == "scan") ||
                   (arg == "--times" && options.command == "rescan")) {
            int& count = arg == "--repeat" ? options.repeat : options.times;
            std::string text;
            if (!value(text)) return std::string(arg) + " needs a number";
            const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
            if (result.ec != std::errc() || result.ptr != text.data() + text.size() || count < 1 || count > 1000)
                return std::string(arg) + " needs a whole number from 1 to 1000";
        } else if (arg == "--all" && options.command == "closure") {
            options.all = true;
        } else if (arg == "--provides-whole-pieces" && options.command == "closure") {
            options.provides_whole_pieces = true;
        } else if (arg == "--messages" && options.command == "closure") {
            std::string file;
            if (!value(file)) return "--messages needs a file";
            options.messages_file = file;
        } else if (arg == "--list" && options.command == "closure") {
            std::string file;
            if (!value(file)) return "--list needs a file";
            options.list_file = file;
        } else if (arg.starts_with("--")) {
            return "unknown option: " + std::string(arg);
        } else if (options.command == "closure") {
            options.packages.emplace_back(arg);
        } else {
            return "unexpected argument: " + std::string(arg);
        }
    }
    if (options.sources_dir.empty() || options.lists_dir.empty()) return "--sources and --lists are required";
    if (options.command == "closure" && options.all == !options.packages.empty())
        return "closure needs either --all or package names";
    return std::nullopt;
}

// A throw-away data directory with the default section configuration, so
// the scan fills the section lists as it does in the program.
class DataDirectory {
public:
    DataDirectory() {
        GErrorPtr error;
        GError* raw = nullptr;
        GCharPtr made(g_dir_make_tmp("vexo-bench-XXXXXX", &raw));
        error.reset(raw);
        if (made) path_ = made.get();
    }
    ~DataDirectory() {
        if (path_.empty()) return;
        // Only what BaseManager::create_configuration_files writes lives here.
        const std::string config = build_path(path_, "config");
        for (const char* name : {"config.vexo", "sections.vexo", "app-share.vexo"})
            g_remove(build_path(config, name).c_str());
        g_rmdir(config.c_str());
        g_rmdir(path_.c_str());
    }
    DataDirectory(const DataDirectory&) = delete;
    DataDirectory& operator=(const DataDirectory&) = delete;

    const std::string& path() const { return path_; }

    std::shared_ptr<BaseManager> make_base_manager() const {
        auto base = std::make_shared<BaseManager>(path_, build_path(path_, "projects"));
        g_mkdir_with_parents(base->get_configurations_directory().c_str(), 0700);
        if (!base->create_configuration_files()) return nullptr;
        base->initialize_base();
        return base;
    }

private:
    std::string path_;
};

struct Repository {
    std::shared_ptr<BaseManager> base;
    std::shared_ptr<SourceManager> sources;
    std::shared_ptr<RepositoryManager> repository;
    double index_bytes = 0;  // the list files the scan reads
};

std::optional<Repository> open_repository(const Options& options, const DataDirectory& data) {
    if (!is_directory(options.sources_dir)) {
        std::fprintf(stderr, "vexo-bench: not a directory: %s\n", options.sources_dir.c_str());
        return std::nullopt;
    }
    if (!is_directory(options.lists_dir)) {
        std::fprintf(stderr, "vexo-bench: not a directory: %s\n", options.lists_dir.c_str());
        return std::nullopt;
    }
    if (data.path().empty()) {
        std::fprintf(stderr, "vexo-bench: cannot make a temporary data directory\n");
        return std::nullopt;
    }
    Repository repo;
    repo.base = data.make_base_manager();
    repo.sources = std::make_shared<SourceManager>(options.sources_dir, options.architecture);
    repo.repository = std::make_shared<RepositoryManager>(repo.base, repo.sources, options.lists_dir);
    for (const auto& source : repo.sources->get_sources()) {
        const auto& filename = source->get_filename();
        if (!filename) continue;
        GStatBuf info;
        if (g_stat(build_path(options.lists_dir, *filename).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            repo.index_bytes += static_cast<double>(info.st_size);
    }
    return repo;
}

void print_counts(const RepositoryManager& repository) {
    std::printf("available: %d\n", repository.get_available_packages_count());
    std::printf("installed: %d\n", repository.get_installed_packages_count());
    std::printf("upgradable: %d\n", repository.get_upgradable_packages_count());
}

int run_scan(const Options& options) {
    const double rss_start = current_rss_mib();
    DataDirectory data;
    auto repo = open_repository(options, data);
    if (!repo) return 1;
    std::vector<double> scan_times, mark_times, scan_cpu_times, mark_cpu_times;
    double rss_after_scan = 0;
    HeapFigures heap_after_scan;
    for (int round = 0; round < options.repeat; ++round) {
        // Each round starts from empty maps, as the first scan of an opened
        // project does, so the peak is that of one index.
        repo->repository->reset_all();
        auto start = Clock::now();
        double cpu_start = cpu_seconds();
        repo->repository->scan_repositories();
        scan_times.push_back(seconds_since(start));
        scan_cpu_times.push_back(cpu_seconds() - cpu_start);
        if (round == 0) {
            rss_after_scan = current_rss_mib();
            heap_after_scan = heap_figures();
        }
        start = Clock::now();
        cpu_start = cpu_seconds();
        repo->repository->reset_mark_packages();
        repo->repository->mark_packages();
        mark_times.push_back(seconds_since(start));
        mark_cpu_times.push_back(cpu_seconds() - cpu_start);
    }
    const double peak_first_scans = peak_rss_mib();

    // A rescan of an open project: the previous maps are still published
    // when the scan starts, so what it costs to let them go counts here.
    std::vector<double> rescan_times;
    for (int round = 0; round < options.repeat; ++round) {
        const auto start = Clock::now();
        repo->repository->scan_repositories();
        rescan_times.push_back(seconds_since(start));
    }
    repo->repository->reset_mark_packages();
    repo->repository->mark_packages();

    std::printf("sources: %zu\n", repo->sources->get_sources().size());
    print_counts(*repo->repository);
    std::printf("scan_seconds: %.6f\n", median(scan_times));
    std::printf("mark_seconds: %.6f\n", median(mark_times));
    std::printf("scan_cpu_seconds: %.6f\n", median(scan_cpu_times));
    std::printf("mark_cpu_seconds: %.6f\n", median(mark_cpu_times));
    std::printf("peak_rss_mib: %.1f\n", peak_first_scans);
    std::printf("rescan_seconds: %.6f\n", median(rescan_times));
    std::printf("peak_rss_with_rescans_mib: %.1f\n", peak_rss_mib());
    std::printf("rss_start_mib: %.1f\n", rss_start);
    std::printf("rss_after_scan_mib: %.1f\n", rss_after_scan);
    std::printf("heap_in_use_mib: %.1f\n", heap_after_scan.in_use);
    std::printf("heap_free_mib: %.1f\n", heap_after_scan.free);
    std::printf("index_mib: %.1f\n", repo->index_bytes / (1024.0 * 1024.0));
    std::printf("repeat: %d\n", options.repeat);
    return 0;
}

// The resident memory of an open project that is rescanned again and again,
// as the server does on every "scan" command: each rescan reads the index
// into new maps while the previous ones are still published, then marks the
// statuses. The figure is the resident set against the index's bytes on disk.
int run_rescan(const Options& options) {
    DataDirectory data;
    auto repo = open_repository(options, data);
    if (!repo) return 1;
    // As in the server: a resolver over the maps of the last scan is kept
    // between scans and let go when the next one starts.
    std::shared_ptr<DependencyFinder> finder;
    const auto scan_and_mark = [&repo, &finder] {
        finder.reset();
        repo->repository->scan_repositories();
        repo->repository->reset_mark_packages();
        repo->repository->mark_packages();
        finder = std::make_shared<DependencyFinder>(repo->repository->get_available_packages(),
                                                    repo->repository->get_installed_packages(),
                                                    repo->repository->get_provided_packages());
    };
    scan_and_mark();
    const double rss_first = current_rss_mib();
    std::vector<double> rescan_times;
    std::string rss_each;
    double rss_highest = rss_first;
    for (int round = 0; round < options.times; ++round) {
        const auto start = Clock::now();
        scan_and_mark();
        rescan_times.push_back(seconds_since(start));
        const double rss = current_rss_mib();
        rss_highest = std::max(rss_highest, rss);
        char figure[32];
        std::snprintf(figure, sizeof figure, "%s%.1f", rss_each.empty() ? "" : " ", rss);
        rss_each += figure;
    }
    const double rss_last = current_rss_mib();
    const HeapFigures heap = heap_figures();
    const double index_mib = repo->index_bytes / (1024.0 * 1024.0);
    std::printf("sources: %zu\n", repo->sources->get_sources().size());
    print_counts(*repo->repository);
    std::printf("rescans: %d\n", options.times);
    std::printf("rescan_seconds: %.6f\n", median(rescan_times));
    std::printf("index_mib: %.1f\n", index_mib);
    std::printf("rss_after_first_scan_mib: %.1f\n", rss_first);
    std::printf("rss_after_rescans_mib: %.1f\n", rss_last);
    std::printf("rss_highest_after_a_rescan_mib: %.1f\n", rss_highest);
    std::printf("rss_after_each_rescan_mib: %s\n", rss_each.c_str());
    std::printf("peak_rss_mib: %.1f\n", peak_rss_mib());
    std::printf("heap_in_use_mib: %.1f\n", heap.in_use);
    std::printf("heap_free_mib: %.1f\n", heap.free);
    std::printf("rss_per_index_after_first_scan: %.3f\n", index_mib > 0 ? rss_first / index_mib : 0.0);
    std::printf("rss_per_index_after_rescans: %.3f\n", index_mib > 0 ? rss_last / index_mib : 0.0);
    return 0;
}

// Counts the resolver's message lines while the closures run. The resolver
// prints to standard output, so that descriptor is pointed at a pipe that a
// reader thread drains; nothing in the resolver needs to change for this.
class MessageCounter {
public:
    std::size_t not_satisfied = 0;  // every line with "Not Satisfied"
    std::size_t or_groups = 0;      // "OR Dependency Not Satisfied"
    std::size_t no_provider = 0;    // "AND Dependency Not Satisfied ... Provided package"
    std::size_t unfulfilled = 0;    // "AND dependency Not Satisfied" (missing or wrong version)
    std::size_t reverse = 0;        // "Reverse Dependency not satisifed"
    std::size_t lines = 0;

    bool start(const std::optional<std::string>& copy_to) {
        if (copy_to) {
            copy_ = std::fopen(copy_to->c_str(), "w");
            if (!copy_) {
                std::fprintf(stderr, "vexo-bench: cannot write %s: %s\n", copy_to->c_str(), std::strerror(errno));
                return false;
            }
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        if (saved_stdout_ < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        close(ends[1]);
        reader_ = std::thread([this, fd = ends[0]] { drain(fd); });
        return true;
    }

    void stop() {
        if (saved_stdout_ < 0) return;
        std::fflush(stdout);
        // Putting the terminal back closes the pipe's last writer: the reader sees its end.
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        saved_stdout_ = -1;
        reader_.join();
        if (copy_) std::fclose(copy_);
        copy_ = nullptr;
    }

private:
    void drain(int fd) {
        std::vector<char> buffer(1 << 16);
        std::string pending;
        while (true) {
            const ssize_t count = read(fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            if (copy_) std::fwrite(buffer.data(), 1, static_cast<size_t>(count), copy_);
            pending.append(buffer.data(), static_cast<size_t>(count));
            size_t begin = 0;
            for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1)
                classify(std::string_view(pending).substr(begin, end - begin));
            pending.erase(0, begin);
        }
        if (!pending.empty()) classify(pending);
        close(fd);
    }

    void classify(std::string_view line) {
        ++lines;
        if (line.find("Not Satisfied") != std::string_view::npos) {
            ++not_satisfied;
            if (line.find("OR Dependency Not Satisfied") != std::string_view::npos)
                ++or_groups;
            else if (line.find("AND Dependency Not Satisfied") != std::string_view::npos)
                ++no_provider;
            else
                ++unfulfilled;
        } else if (line.find("Reverse Dependency not satisifed") != std::string_view::npos) {
            ++reverse;
        }
    }

    int saved_stdout_ = -1;
    std::thread reader_;
    std::FILE* copy_ = nullptr;
};

bool has_piece(std::string_view list, std::string_view wanted) {
    size_t begin = 0;
    while (true) {
        const size_t comma = list.find(',', begin);
        std::string_view piece = list.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
        while (!piece.empty() && g_ascii_isspace(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && g_ascii_isspace(piece.back())) piece.remove_suffix(1);
        if (piece == wanted) return true;
        if (comma == std::string_view::npos) return false;
        begin = comma + 1;
    }
}

// The provided map as it is keyed when every Provides piece is its own key
// and a versioned piece ("x (= 1.2)") does not register the bare name: bare
// keys keep only the providers that offer the name without a version. Used
// to compare the resolver's misses under both keyings on the same index.
std::shared_ptr<const ProvidedMap> whole_piece_provided_map(const ProvidedMap& provided, const PackageMap& available) {
    auto result = std::make_shared<ProvidedMap>();
    for (const auto& [key, providers] : provided) {
        if (key.find('(') != std::string::npos) {
            result->emplace(key, providers);
            continue;
        }
        std::string kept;
        for (const auto& name : split(providers, ",")) {
            const auto found = available.find(name);
            if (found == available.end()) continue;
            const auto provides = found->second->provides_view();
            if (!provides || !has_piece(*provides, key)) continue;
            if (!kept.empty()) kept += ',';
            kept += name;
        }
        if (!kept.empty()) result->emplace(key, std::move(kept));
    }
    return result;
}

int run_closure(const Options& options) {
    DataDirectory data;
    auto repo = open_repository(options, data);
    if (!repo) return 1;
    auto start = Clock::now();
    repo->repository->scan_repositories();
    repo->repository->reset_mark_packages();
    repo->repository->mark_packages();
    const double scan_seconds = seconds_since(start);

    const auto available = repo->repository->get_available_packages();
    const auto installed = repo->repository->get_installed_packages();
    auto provided = repo->repository->get_provided_packages();
    if (options.provides_whole_pieces) provided = whole_piece_provided_map(*provided, *available);

    std::vector<std::shared_ptr<Package>> wanted;
    if (options.all) {
        wanted.reserve(available->size());
        for (const auto& entry : *available) wanted.push_back(entry.second);
    } else {
        for (const auto& name : options.packages) {
            const auto found = available->find(name);
            if (found == available->end()) {
                std::fprintf(stderr, "vexo-bench: no available package named %s\n", name.c_str());
                return 1;
            }
            wanted.push_back(found->second);
        }
    }

    // As the core facade does: one finder over the scan's maps with the
    // reverse-dependency check on, and each closure starting with the package.
    DependencyFinder finder(available, installed, provided);
    finder.set_native_architecture(options.architecture);
    finder.set_enable_reverse_dependency_check(true);

    MessageCounter messages;
    if (!messages.start(options.messages_file)) {
        std::fprintf(stderr, "vexo-bench: cannot capture the resolver's messages\n");
        return 1;
    }
    std::FILE* list_out = nullptr;
    if (options.list_file && !(list_out = std::fopen(options.list_file->c_str(), "w"))) {
        std::fprintf(stderr, "vexo-bench: cannot write %s\n", options.list_file->c_str());
        return 1;
    }
    std::size_t packages_total = 0, largest = 0;
    double slowest = 0;
    std::string largest_name, slowest_name;
    const auto all_start = Clock::now();
    for (const auto& pkg : wanted) {
        const auto one_start = Clock::now();
        std::vector<std::shared_ptr<Package>> list;
        list.push_back(pkg);
        std::vector<UnmetRequirement> unmet;
        finder.get_dependencies(pkg, list, list_out ? &unmet : nullptr);
        const double one = seconds_since(one_start);
        if (list_out) {
            const std::string name(pkg->name_view().value_or(""));
            std::fprintf(list_out, "%s:", name.c_str());
            for (const auto& listed : list) {
                const std::string listed_name(listed->name_view().value_or(""));
                std::fprintf(list_out, " %s", listed_name.c_str());
            }
            std::fputc('\n', list_out);
            for (const auto& requirement : unmet) {
                std::fprintf(list_out, "unmet %s: %s %s: %s\n", name.c_str(), requirement.package.c_str(),
                             requirement.field.c_str(), requirement.requirement.c_str());
            }
        }
        packages_total += list.size();
        if (list.size() > largest) {
            largest = list.size();
            largest_name = pkg->name_view().value_or("");
        }
        if (one > slowest) {
            slowest = one;
            slowest_name = pkg->name_view().value_or("");
        }
    }
    const double seconds_total = seconds_since(all_start);
    messages.stop();
    if (list_out && std::fclose(list_out) != 0) {
        std::fprintf(stderr, "vexo-bench: cannot write %s\n", options.list_file->c_str());
        return 1;
    }

    const std::size_t closures = wanted.size();
    std::printf("closures: %zu\n", closures);
    std::printf("packages_total: %zu\n", packages_total);
    std::printf("seconds_total: %.6f\n", seconds_total);
    std::printf("seconds_per_closure: %.9f\n", closures ? seconds_total / static_cast<double>(closures) : 0.0);
    std::printf("not_satisfied_lines: %zu\n", messages.not_satisfied);
    std::printf("or_not_satisfied_lines: %zu\n", messages.or_groups);
    std::printf("no_provider_lines: %zu\n", messages.no_provider);
    std::printf("unfulfilled_lines: %zu\n", messages.unfulfilled);
    std::printf("reverse_not_satisfied_lines: %zu\n", messages.reverse);
    std::printf("message_lines: %zu\n", messages.lines);
    std::printf("largest_closure: %zu %s\n", largest, largest_name.c_str());
    std::printf("slowest_closure_seconds: %.6f %s\n", slowest, slowest_name.c_str());
    std::printf("provides_keying: %s\n", options.provides_whole_pieces ? "whole-pieces" : "as-scanned");
    std::printf("scan_and_mark_seconds: %.6f\n", scan_seconds);
    std::printf("peak_rss_mib: %.1f\n", peak_rss_mib());
    return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
    // As the program does, so that the figures are the program's.
    vexo::hold_mapping_threshold();
    vexo::Options options;
    if (const auto error = vexo::parse_options(argc, argv, options)) return vexo::usage_error(error->c_str());
    if (options.command == "scan") return vexo::run_scan(options);
    if (options.command == "rescan") return vexo::run_rescan(options);
    return vexo::run_closure(options);
}
