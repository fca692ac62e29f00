// SourceManager turns the APT sources lists of one project into the ordered
// list of Source entries the rest of the system works with (pinned sources
// first, then "-updates" releases, then the rest, the status source last),
// reads the project's pins, and writes list files for added PPAs.
//
// A scan builds the new lists privately and publishes them at its end under
// a lock, so a request that reads the sources while a scan runs sees either
// the old lists or the new ones, never a list being built. Readers get
// copies of the lists (the Source and AptConstraint objects are shared).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/deb/apt-constraint.hpp"
#include "core/deb/sources.hpp"
#include "core/util/mutex.hpp"
#include "core/util/result.hpp"

namespace vexo {

class LineReader;

class SourceManager {
public:
    using SourceList = std::vector<std::shared_ptr<Source>>;
    using ConstraintList = std::vector<std::shared_ptr<AptConstraint>>;

    SourceManager(std::string sources_dir_path, std::string architecture);

    /// Reads the list files and the pins, orders the sources and appends the
    /// status source. A file that cannot be read ends the reading, what was
    /// read until then is kept, and the failure names it (and stays as
    /// `get_read_problem` until the next scan).
    Result scan_sources();
    /// Rebuilds `sources` from the list files.
    Result scan_repository_lists();
    /// Rebuilds `constraints` from the preferences files.
    Result scan_constraints();
    /// Why the last scan did not read every file; empty when it did.
    std::string get_read_problem() const;
    /// Attaches pins to the sources and orders them.
    void sort_sources();

    /// True if some source's short PPA form ("ppa:owner/archive") equals `ppa`.
    bool check_ppa_exists(const std::string& ppa) const;
    /// Writes a new list file for a PPA; fails with the reason when the PPA is
    /// known already, the name is unusable or the file exists or cannot be written.
    Result create_ppa_source_list(const std::string& ppa, const std::string& source_entry_contents,
                                  const std::string& release);
    SourceList get_sources_from_ppa(const std::string& ppa) const;

    SourceList get_sources() const;
    void set_sources(SourceList sources);
    ConstraintList get_constraints() const;
    const std::string& get_sources_dir_path() const { return sources_dir_path_; }
    std::shared_ptr<Source> get_status_source() const;

    /// Position of a source in `sources`, -1 when it is not there.
    int index_of(const Source& source) const;

    /// The sources one sources-list line gives, appended to `sources`; links
    /// already in `made_links` are skipped, new ones are remembered there.
    static void read_source_line(std::string_view line, std::string_view architecture,
                                 std::set<std::string>& made_links, SourceList& sources);

    /// Turns the stanzas of one deb822 sources file ("*.sources") into sources,
    /// with the link, url, release and component rules of read_source_line;
    /// each stanza's text on one line is its sources' entry line.
    class Deb822Reader {
    public:
        Deb822Reader(std::string_view architecture, std::set<std::string>& made_links, SourceList& sources);
        void read_line(std::string_view line);
        /// Ends the file: a last stanza not followed by a blank line counts too.
        void finish();

    private:
        void commit();
        // The value of the first field of that name (names compare without case).
        std::optional<std::string> field(std::string_view key) const;
        bool selects_architecture() const;

        std::string architecture_;
        std::set<std::string>& made_links_;
        SourceList& sources_;
        std::vector<std::pair<std::string, std::string>> fields_;
        std::vector<std::string> lines_;
    };

    /// Collects pins from the lines of one preferences file.
    class PreferencesReader {
    public:
        explicit PreferencesReader(ConstraintList& constraints) : constraints_(constraints) {}
        void read_line(std::string_view line);
        /// Ends the file: a last record not followed by a blank line counts too.
        void finish();

    private:
        void commit();
        ConstraintList& constraints_;
        std::optional<std::string> package_;
        std::optional<std::string> pin_;
        std::optional<std::string> priority_;
    };

    /// The list-file name `create_ppa_source_list` writes, or absent when the
    /// names cannot make a file directly inside the sources directory.
    static std::optional<std::string> ppa_list_filename(const std::string& ppa, const std::string& release);

private:
    SourceList read_lists(Result& read) const;
    ConstraintList read_constraints(Result& read) const;
    static SourceList ordered(SourceList sources, const ConstraintList& constraints);
    // Names of the directory's entries accepted by `accept`, in APT's reading
    // order: `first` before the others, the others in byte order.
    Outcome<std::vector<std::string>> directory_entries(bool (*accept)(std::string_view), std::string_view first) const;
    // Hands each accepted file's reader to `read`, in that order; a file that
    // cannot be read ends the walk, and the failure names it.
    Result read_directory(bool (*accept)(std::string_view), std::string_view first,
                          const std::function<void(const std::string&, LineReader&)>& read) const;

    std::string sources_dir_path_ = "data/sources/";
    std::string architecture_ = "binary-i386";

    mutable Mutex mutex_;
    SourceList sources_ GUARDED_BY(mutex_);
    ConstraintList constraints_ GUARDED_BY(mutex_);
    std::shared_ptr<Source> status_source_ GUARDED_BY(mutex_);
    std::string read_problem_ GUARDED_BY(mutex_);
};

}  // namespace vexo
