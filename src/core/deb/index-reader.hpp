// IndexReader reads one package index (a repository's "Packages" file) or
// the dpkg status file and hands out its stanzas as records, in file order.
// It keeps only the control fields a scan needs (see `package_keys`), and of
// the other fields only reads a Description-md5, to take the long
// description from the component's translations when it is given them.
//
// A large file is read in stretches on several threads while the calling
// thread hands out the records, stretch by stretch, so the caller sees the
// same records in the same order as from a reading in one pass.
//
// Threads: `read` runs on the caller's thread and returns when the file is
// read; `take` is always called on that thread. The reading threads it
// starts end before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deb/package.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

class DescriptionTranslations;

class IndexReader {
public:
    /// Receives each record read; called on the thread that calls `read`.
    using Take = std::function<void(std::shared_ptr<Package>&&)>;

    /// Records travel between threads in batches of this many.
    static constexpr std::size_t batch_size = 256;

    /// `archive`, when present, is put before each "Filename" value, so the
    /// records carry the full download address.
    IndexReader(std::string path, std::optional<std::string> archive);

    /// Control-field keys passed on to the records (the scanned fields of
    /// kControlFields); every other line is dropped.
    static const std::vector<std::string>& package_keys();

    /// Files smaller than this are read by one thread. Lowered by tests to
    /// read small files in stretches.
    void set_min_part_size(std::size_t size) { min_part_size_ = size == 0 ? 1 : size; }
    /// The most reading threads used, besides the calling one (at least 1).
    void set_max_readers(unsigned count) { max_readers_ = count == 0 ? 1 : count; }
    /// The long descriptions that records with only a summary take by their Description-md5.
    void set_translations(std::shared_ptr<const DescriptionTranslations> translations) {
        translations_ = std::move(translations);
    }

    /// Reads the file and hands every complete named stanza to `take`. False
    /// when the file is not a regular file, cannot be opened, or a read fails;
    /// the records read before a read error have been handed out.
    bool read(const Take& take) const;

private:
    bool read_in_one_pass(const Take& take) const;

    std::string path_;
    std::optional<std::string> archive_;
    std::shared_ptr<const DescriptionTranslations> translations_;
    std::size_t min_part_size_ = 4u * 1024u * 1024u;
    unsigned max_readers_ = 4;
};

/// Records handed from one thread to another in batches, in order.
class RecordQueue {
public:
    /// Adds the batch (left empty) and wakes the taker.
    void put(std::vector<std::shared_ptr<Package>>& batch);
    /// No more records will come.
    void close();
    /// Waits for records and swaps them into `taken` (which must be empty);
    /// false once the queue is closed and everything is taken.
    bool take(std::vector<std::shared_ptr<Package>>& taken);

private:
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::shared_ptr<Package>> records_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

/// The number of processors this process may run on: a machine's count can be
/// far more than the ones a container or `taskset` leaves it.
unsigned usable_processors();

}  // namespace vexo
