// CheckedFiles: the record of the downloaded package files whose digest was
// found to match their package record, kept in the packages directory beside
// them. A scan trusts a file the record names as long as it is the same file
// (same size, modification time and inode) and its record still gives the
// same digest, instead of reading every downloaded file again.
//
// The record is a text file, one line per file: its name, size, modification
// time in nanoseconds, inode and "SHA256:..." or "MD5:...", separated by tabs.
// It is written whole to a temporary file that replaces it, so a reader never
// finds half a record; an unreadable or damaged record only means the files
// are checked again.
//
// Threads: one object is used by one thread at a time (the one marking the
// downloads).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/util/result.hpp"

namespace vexo {

class CheckedFiles {
public:
    /// Reads the record of the directory, if there is one.
    explicit CheckedFiles(std::string directory);

    /// Whether the file was recorded as matching `digest` and is still the same
    /// file. A trusted file stays in the record when it is saved.
    bool trusts(const std::string& file_name, const std::string& digest);
    /// Records the file, as it is on disk now, as matching `digest`.
    void record(const std::string& file_name, const std::string& digest);
    /// Writes the files trusted or recorded since the record was read, when
    /// that differs from what was read; a failure names the record and why.
    Result save() const;

    static constexpr const char* record_name = ".checked.vexo";

private:
    struct Entry {
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        std::uint64_t inode = 0;
        std::string digest;
        bool operator==(const Entry&) const = default;
    };
    // The file's identity on disk now; false when it cannot be read.
    bool identify(const std::string& file_name, Entry& entry) const;

    std::string directory_;
    std::map<std::string, Entry> read_;
    std::map<std::string, Entry> kept_;
};

}  // namespace vexo
