#include "core/deb/index-reader.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "core/deb/translation-reader.hpp"
#include "core/util/files.hpp"
#include "core/util/line-reader.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Compares a key of the literal's length with the literal; with the length
// known at compile time the comparison is a few instructions, not a call.
template <size_t N>
inline bool key_is(std::string_view key, const char (&literal)[N]) {
    return std::memcmp(key.data(), literal, N - 1) == 0;
}

// Reads stanzas into records and hands each finished one to `emit`, which
// returns false to stop the reading. `current` holds the stanza being
// collected; when the reading ends inside a stanza that has fields but no name
// yet, those fields stay in it (in one pass over the file they go on into the
// next stanza). With `translations`, a stanza whose Description has no lines
// of its own takes the whole text its Description-md5 names there.
template <typename Emit>
void parse_stanzas(LineReader& reader, const std::optional<std::string>& archive, PackageBuilder& current,
                   const DescriptionTranslations* translations, Emit&& emit) {
    std::string_view line;
    std::optional<std::string_view> translated;
    bool has_lines = false;
    auto build = [&] {
        if (translated && !has_lines) current.set_index_value("Description", *translated);
        translated.reset();
        has_lines = false;
        return current.build();
    };
    // A last line without a colon is a file cut off in the middle of a line,
    // which APT refuses: its stanza is not read.
    bool cut_off = false;
    // Whether the continuation lines that follow belong to the Description.
    bool describing = false;
    while (reader.next(line)) {
        cut_off = false;
        // Continuation lines: the long description is kept, those of other fields not.
        if (!line.empty() && line.front() == ' ') {
            if (describing) {
                current.add_description_line(line);
                has_lines = true;
            }
            continue;
        }
        describing = false;
        // Nor lines of keys that begin with a letter no kept key begins with
        // (Architecture, Homepage, Installed-Size, Tag, ...): a line that
        // begins with a letter is no empty line either.
        if (!line.empty() && !may_begin_scanned_key(line.front())) continue;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            // Most keys have no white space around them and most values one
            // space before them: those need no trimming loop.
            std::string_view key = line.substr(0, colon);
            if (!key.empty() && (is_ascii_space(key.front()) || is_ascii_space(key.back()))) key = trim_view(key);
            std::string_view value = line.substr(colon + 1);
            if (value.size() > 1 && value[0] == ' ' && !is_ascii_space(value[1]) && !is_ascii_space(value.back()))
                value.remove_prefix(1);
            else
                value = trim_view(value);
            // Lines of the keys that are not kept change nothing.
            if (archive && key.size() == 8 && key_is(key, "Filename"))
                current.set_filename(*archive, value);
            else if (translations && key.size() == 15 && key_is(key, "Description-md5"))
                translated = translations->find(value);
            else
                describing = current.set_index_value(key, value) && key.size() == 11 && key_is(key, "Description");
            continue;
        }
        if (!line.empty() && !trim_view(line).empty()) {
            cut_off = true;
            continue;
        }
        // A stanza without a name goes on collecting into the same record.
        const auto name = current.name();
        if (!name || name->empty()) continue;
        if (!emit(build())) return;
    }
    // The last stanza of a file needs no empty line after it, as APT reads it;
    // a stretch of a large file always ends with one, so only the file's end
    // gets here with a named stanza.
    if (reader.failed() || cut_off) return;
    const auto name = current.name();
    if (name && !name->empty()) emit(build());
}

// Each reading thread reads this many stretches, so that the stretch that
// reaches the caller last is a short one.
constexpr size_t parts_per_reader = 3;

size_t file_size(const std::string& path) {
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// Offsets that split a file at empty lines ("\n\n") into `parts` stretches
// of about equal size: 0, the start of each further stretch, and the file
// size. Fewer when the file has too few empty lines.
std::vector<size_t> stanza_boundaries(const std::string& path, size_t size, size_t parts) {
    std::vector<size_t> boundaries = {0};
    const int fd = parts > 1 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        std::vector<char> window(64u * 1024u);
        for (size_t k = 1; k < parts; ++k) {
            size_t offset = std::max(size / parts * k, boundaries.back());
            char previous = '\0';
            bool found = false;
            while (!found && offset < size) {
                const ssize_t count = ::pread(fd, window.data(), window.size(), static_cast<off_t>(offset));
                if (count <= 0) break;
                for (ssize_t i = 0; i < count; ++i) {
                    if (window[static_cast<size_t>(i)] == '\n' && previous == '\n') {
                        offset += static_cast<size_t>(i) + 1;
                        found = true;
                        break;
                    }
                    previous = window[static_cast<size_t>(i)];
                }
                if (!found) offset += static_cast<size_t>(count);
            }
            if (!found) break;
            if (offset > boundaries.back() && offset < size) boundaries.push_back(offset);
        }
        ::close(fd);
    }
    boundaries.push_back(size);
    return boundaries;
}

// One stretch of a large index, read by one of the reading threads.
struct Stretch {
    RecordQueue records;
    bool failed = false;  // set before the queue is closed
    // A nameless stanza that goes on past the end of the stretch.
    PackageBuilder unfinished;
};

// Joins threads however the reading ends.
struct Threads {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    ~Threads() { join_all(); }
    void join_all() {
        stop = true;
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
        threads.clear();
    }
};

}  // namespace

const std::vector<std::string>& IndexReader::package_keys() {
    static const std::vector<std::string> keys(kScannedKeys.begin(), kScannedKeys.end());
    return keys;
}

void RecordQueue::put(std::vector<std::shared_ptr<Package>>& batch) {
    {
        std::lock_guard lock(mutex_);
        if (records_.empty()) {
            records_.swap(batch);
        } else {
            records_.insert(records_.end(), std::make_move_iterator(batch.begin()),
                            std::make_move_iterator(batch.end()));
        }
    }
    batch.clear();
    changed_.notify_one();
}

void RecordQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_one();
}

bool RecordQueue::take(std::vector<std::shared_ptr<Package>>& taken) {
    std::unique_lock lock(mutex_);
    while (!closed_ && records_.empty()) changed_.wait(lock);
    if (records_.empty()) return false;
    taken.swap(records_);
    return true;
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

bool opens_for_reading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Reads one stretch on a reading thread, handing its records to the stretch's
// queue in batches; a stanza that goes on past the stretch is kept unfinished.
void read_stretch(const std::string& path, const std::optional<std::string>& archive,
                  const DescriptionTranslations* translations, size_t begin, size_t end, Stretch& stretch,
                  std::vector<std::shared_ptr<Package>>& batch, const std::atomic<bool>& stop) {
    LineReader reader(path, begin, end);
    PackageBuilder current;
    parse_stanzas(reader, archive, current, translations, [&](std::shared_ptr<Package>&& record) {
        batch.push_back(std::move(record));
        if (batch.size() < IndexReader::batch_size) return true;
        stretch.records.put(batch);
        return !stop.load(std::memory_order_relaxed);
    });
    if (!batch.empty()) stretch.records.put(batch);
    stretch.failed = reader.failed();
    if (!current.empty()) stretch.unfinished = std::move(current);
}

}  // namespace

IndexReader::IndexReader(std::string path, std::optional<std::string> archive)
    : path_(std::move(path)), archive_(std::move(archive)) {}

bool IndexReader::read_in_one_pass(const Take& take) const {
    LineReader reader(path_);
    PackageBuilder current;
    parse_stanzas(reader, archive_, current, translations_.get(), [&take](std::shared_ptr<Package>&& record) {
        take(std::move(record));
        return true;
    });
    return !reader.failed();
}

bool IndexReader::read(const Take& take) const {
    if (!is_regular_file(path_)) return false;
    // Whether it opens at all, before any thread starts reading it.
    if (!opens_for_reading(path_)) return false;
    auto hand_out = [&take](std::shared_ptr<Package>&& record) {
        take(std::move(record));
        return true;
    };

    // Each reading thread gets the same share of the file, so that the
    // memory each one takes for its records is alike from scan to scan.
    const size_t size = file_size(path_);
    const unsigned processors = usable_processors();
    const size_t readers = std::min<size_t>({processors, max_readers_, size / min_part_size_});
    // With two processors, this thread reads the first quarter itself and one
    // thread the rest: handing out the records takes about half as long as
    // reading, so both are busy until the end, and no third thread competes.
    const bool reads_first = readers == 2;
    const size_t per_reader = readers > 1 ? std::min(parts_per_reader, size / min_part_size_ / readers) : 1;
    const auto boundaries = stanza_boundaries(path_, size, reads_first ? 4 : readers > 1 ? readers * per_reader : 1);
    const size_t count = boundaries.size() - 1;
    if (count == 1) return read_in_one_pass(take);

    // The stretches are read on several threads while this thread hands out
    // the records, stretch by stretch in file order.
    const size_t first = reads_first ? 1 : 0;
    const size_t reader_count = reads_first ? 1 : std::min(readers, count);
    std::vector<Stretch> stretches(count);
    Threads threads;
    for (size_t r = 0; r < reader_count; ++r) {
        threads.threads.emplace_back([&, r] {
            std::vector<std::shared_ptr<Package>> batch;
            for (size_t i = first + r; i < count; i += reader_count) {
                Stretch& stretch = stretches[i];
                if (!threads.stop)
                    read_stretch(path_, archive_, translations_.get(), boundaries[i], boundaries[i + 1], stretch, batch,
                                 threads.stop);
                stretch.records.close();
            }
        });
    }
    if (reads_first) {
        // Read here and handed out at once, like a small index.
        Stretch& stretch = stretches[0];
        LineReader reader(path_, boundaries[0], boundaries[1]);
        PackageBuilder& current = stretch.unfinished;
        parse_stanzas(reader, archive_, current, translations_.get(), hand_out);
        stretch.failed = reader.failed();
        stretch.records.close();
    }
    std::vector<std::shared_ptr<Package>> taken;
    for (size_t i = 0; i < count; ++i) {
        Stretch& stretch = stretches[i];
        while (stretch.records.take(taken)) {
            for (auto& record : taken) take(std::move(record));
            taken.clear();
        }
        // What was read before a read error is kept; the rest of the file is not.
        if (stretch.failed) return false;
        if (!stretch.unfinished.empty() && i + 1 < count) {
            // The stanza goes on past the stretch: the rest is read in one pass
            // from here, with that stanza's fields.
            threads.join_all();
            LineReader reader(path_, boundaries[i + 1], boundaries.back());
            parse_stanzas(reader, archive_, stretch.unfinished, translations_.get(), hand_out);
            return !reader.failed();
        }
    }
    return true;
}

}  // namespace vexo
