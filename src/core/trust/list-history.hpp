// ListHistory: what the last download of each list did, kept in the project
// so that it can still be told after the job and after a restart: when it
// ran, whether the new list replaced the previous one, and why not. A
// download rewrites the lines of the lists it tried and keeps the others.
//
// The file has one line per list, by the list's file name: the name, the
// time (seconds since the epoch), "updated" or "failed", and the reason,
// separated by tabs. Only the list download writes it (one at a time); the
// file is replaced by a rename, so a reader sees the old or the new one.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <vector>

#include "core/trust/list-updater.hpp"
#include "core/util/result.hpp"

namespace vexo {

struct ListDownloadRecord {
    gint64 time = 0;       ///< seconds since the epoch
    bool updated = false;  ///< the new list replaced the previous one
    std::string reason;    ///< why not, when not
};

class ListHistory {
public:
    /// The name of the file in the project directory.
    static constexpr const char* file_name = "list-downloads";

    explicit ListHistory(std::string path);

    /// The records by list file name; empty when there is no file yet.
    std::map<std::string, ListDownloadRecord> read() const;
    /// Records the results of one download made at `time`.
    Result record(const std::vector<ListResult>& results, gint64 time) const;

private:
    std::string path_;
};

}  // namespace vexo
