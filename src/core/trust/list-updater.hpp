// ListUpdater: the way a project's package lists are refreshed from their
// archives without trusting the network. For every suite it fetches the
// clear-signed "InRelease" (or "Release" and its detached "Release.gpg"; none
// over 10 MB), checks the signature with gpgv against the keys the project
// keeps of its original computer, refuses an expired Valid-Until, a Date
// ahead of the clock or older than the stored Release's, and then fetches
// each list in the first form the Release lists (xz, bzip2, lzma, gzip,
// plain; by hash where the suite offers it) and checks its size and SHA256
// against the Release before it is unpacked, within a bound of its size. The
// component's long descriptions ("Translation-en"), where the Release lists
// them, come the same way after the list. A list replaces the previous one only when
// every step has passed; otherwise the previous list stays and the result says why. The verified Release files are
// stored beside the lists under the names APT gives them, so that APT on the original computer trusts the lists too.
//
// It also tells, for lists already on disk, whether the stored Release
// vouches for them (stored_trust).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deb/release.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

class KeyringManager;
class Source;

enum class ListTrustState : int {
    VERIFIED = 0,    ///< the list matches a Release whose signature is good
    TRUSTED = 1,     ///< taken without a signature: the source is marked trusted
    UNVERIFIED = 2,  ///< nothing vouches for the list (the detail says why)
    MISSING = 3,     ///< there is no list yet
};

const char* list_trust_state_name(ListTrustState state);

/// The outcome for one source of one list download.
struct ListResult {
    std::shared_ptr<Source> source;
    bool updated = false;  ///< the new list replaced the previous one
    /// Why not, when not updated; when updated, why the long descriptions
    /// its Release lists were not taken (the previous ones stay).
    std::string reason;
    ListTrustState trust = ListTrustState::UNVERIFIED;
    std::string detail;  ///< the signing key, or the option that trusts the source
    /// The files of this source that came only through a retry with another
    /// program, each with the failure that was retried.
    std::vector<std::string> retries;
    /// What changed in the suite's Release that APT warns of (its Suite or
    /// Codename), also named in the detail.
    std::vector<std::string> warnings;

    /// The list and everything its Release lists for it were taken.
    bool complete() const { return updated && reason.empty(); }
};

/// The trust of a list on disk.
struct ListTrust {
    ListTrustState state = ListTrustState::MISSING;
    std::string detail;
};

class ListUpdater {
public:
    /// Fetches `link` into the file `path`; an empty answer means it arrived,
    /// otherwise the answer says why not (a missing file answers with a text
    /// that contains "404" or "not found").
    using FileFetcher = std::function<std::string(const std::string& link, const std::string& path)>;
    /// One list to fetch: the source it is for, the address of the form the
    /// Release lists (or its by-hash address) and the file to write.
    struct ListRequest {
        std::shared_ptr<Source> source;
        std::string link;
        std::string path;
    };
    /// Fetches the lists asked for; answers, per request in order, the
    /// downloaded file's path or the reason of its failure.
    struct Fetched {
        std::string path;
        std::string error;
    };
    using ListFetcher = std::function<std::vector<Fetched>(const std::vector<ListRequest>&)>;

    /// `bin_directory` holds programs carried beside this one (gpgv, xz), used
    /// where the computer has none.
    ListUpdater(std::shared_ptr<const KeyringManager> keyrings, std::string list_directory, std::string temp_directory,
                std::string bin_directory = "");

    /// Refreshes the lists of the sources; one result per source, in order.
    std::vector<ListResult> update(const std::vector<std::shared_ptr<Source>>& sources, const FileFetcher& fetch_file,
                                   const ListFetcher& fetch_lists) const;

    /// Whether the stored Release files vouch for the source's list on disk.
    ListTrust stored_trust(const Source& source) const;

    /// The names APT gives a suite's Release files in its lists directory.
    static std::string in_release_name(const Source& source);
    static std::string release_name(const Source& source);
    static std::string release_signature_name(const Source& source);

    /// The current time in seconds since the epoch; tests move it.
    std::function<gint64()> now;

private:
    struct Suite;
    // How one source's list is fetched: the chosen form below the suite, its
    // addresses in the order they are tried, the download's path.
    struct Planned {
        size_t result = 0;
        size_t suite = 0;
        std::string form;
        std::vector<std::string> links;
        std::string path;
    };
    void check_suite(Suite& suite, const FileFetcher& fetch_file) const;
    // Refuses a Release dated ahead of the clock or before the stored one;
    // notes a changed Suite or Codename.
    bool check_dates(Suite& suite) const;
    std::optional<ReleaseFile> stored_release(const Source& source) const;
    std::optional<Planned> plan_list(const Source& source, const Suite& suite, std::string& reason) const;
    // Fetches the planned lists, and by name those not found by hash.
    static std::vector<Fetched> fetch_planned(const std::vector<Planned>& plans,
                                              const std::vector<ListRequest>& requests, const ListFetcher& fetch_lists);
    // Checks a downloaded form against the Release and unpacks it into `destination`.
    bool install_list(const ReleaseFile* release, const std::string& form, const std::string& downloaded,
                      const std::string& destination, std::string& reason) const;
    // The addresses of a form the Release lists, by hash first where the suite offers it.
    static std::vector<std::string> form_links(const ReleaseFile& release, const std::string& base,
                                               const std::string& form, const ReleaseEntry& entry);
    // Fetches the source's "Translation-en" where the Release lists one (once
    // per file, whichever sources share it: `done` keeps the outcomes);
    // answers why it was not taken, empty when it was or is not listed.
    std::string update_translation(const Source& source, const ReleaseFile& release, const FileFetcher& fetch_file,
                                   std::map<std::string, std::string>& done) const;
    void store_release_files(const Suite& suite) const;

    std::shared_ptr<const KeyringManager> keyrings_;
    std::string list_directory_;
    std::string temp_directory_;
    std::string bin_directory_;
    // Answers of stored_trust by list path, with the stamp of the files they
    // were made from; asked from requests and jobs alike.
    mutable Mutex cache_mutex_;
    mutable std::map<std::string, std::pair<std::string, ListTrust>> cache_ GUARDED_BY(cache_mutex_);
};

}  // namespace vexo
