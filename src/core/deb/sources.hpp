// Source: one package index of one APT repository (one component of one
// release of one archive, for the project's architecture), with every name
// the rest of the system needs for it: the download link of its compressed
// index, APT's list-file name, the archive address that prefixes package
// file names, a readable name, and the pin that applies to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/mutex.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class AptConstraint;

/// How a source's Release is to be trusted, from the options of its entry.
struct SourceSigning {
    /// "[trusted=yes]" or "Trusted: yes": the lists are taken without a signature.
    bool trusted = false;
    /// The "signed-by" value: key files, fingerprints or an inline key.
    std::optional<std::string> signed_by;
};

/// Host of the public PPA service; "ppa:" short forms and "LP-PPA" pins
/// refer to archives on it.
inline constexpr std::string_view ppa_host_name = "ppa.launchpadcontent.net";
/// The service's former host; sources that still name it are PPAs too.
inline constexpr std::string_view ppa_legacy_host_name = "ppa.launchpad.net";

class Source {
public:
    /// Full source made from one sources-list line and one of its components.
    /// `raw_link` is the address of the compressed index, `raw_url` the
    /// archive address ending in "/".
    Source(std::string source_entry_line, std::string raw_link, std::string raw_url, std::string raw_release,
           std::string raw_component);

    /// A flat repository's index: the list sits directly below the archive
    /// address and the suite, and there is no component (`component` absent,
    /// `name` is `ppa` and the release).
    static std::shared_ptr<Source> flat(std::string source_entry_line, std::string raw_link, std::string raw_url,
                                        std::string raw_release);

    /// A source that has only a list-file name; used for the dpkg status file.
    static std::shared_ptr<Source> only_filename(std::string filename);

    const std::optional<std::string>& get_source_entry_line() const { return source_entry_line_; }
    const std::optional<std::string>& get_link() const { return link_; }
    const std::optional<std::string>& get_release() const { return release_; }
    const std::optional<std::string>& get_url() const { return url_; }
    const std::optional<std::string>& get_origin() const { return origin_; }
    const std::optional<std::string>& get_filename() const { return filename_; }
    const std::optional<std::string>& get_ppa() const { return ppa_; }
    const std::optional<std::string>& get_ppa_short() const { return ppa_short_; }
    const std::optional<std::string>& get_component() const { return component_; }
    const std::optional<std::string>& get_name() const { return name_; }
    /// Address of the suite's directory, where its Release files lie, ending
    /// in "/" (for a flat repository the directory the suite names).
    const std::optional<std::string>& get_release_link() const { return release_link_; }
    /// Path of the compressed index below the suite's directory, as its
    /// Release lists it ("main/binary-amd64/Packages.gz", or "Packages.gz").
    const std::optional<std::string>& get_index_path() const { return index_path_; }
    const SourceSigning& get_signing() const { return signing_; }
    /// Set by the source manager while it reads the entry, before the source is shared.
    void set_signing(SourceSigning signing) { signing_ = std::move(signing); }

    /// The pin attached by the source manager; absent when none selects it.
    std::shared_ptr<AptConstraint> get_constraint() const;
    /// Announces the change through `constraint_changed` when the value differs.
    void set_constraint(std::shared_ptr<AptConstraint> constraint);

    /// `ppa` with the PPA service's former host written as its current one,
    /// so that pins and short forms treat both hosts alike.
    std::optional<std::string> get_canonical_ppa() const;

    /// APT's list-file name for an index link: the scheme, "://" and any
    /// user:password@ removed, the trailing ".gz" dropped, reserved
    /// characters percent-quoted, and "/" turned into "_".
    static std::string link_to_filename(std::string_view link);

    Signal<> constraint_changed;

private:
    Source() = default;
    // Fills filename, origin, ppa, ppa-short and name from link, release and component.
    void derive_names();

    std::optional<std::string> source_entry_line_;
    std::optional<std::string> link_;
    std::optional<std::string> release_;
    std::optional<std::string> url_;
    std::optional<std::string> origin_;
    std::optional<std::string> filename_;
    std::optional<std::string> ppa_;
    std::optional<std::string> ppa_short_;
    std::optional<std::string> component_;
    std::optional<std::string> name_;
    std::optional<std::string> release_link_;
    std::optional<std::string> index_path_;
    SourceSigning signing_;

    // The constraint is the one thing that changes after construction, and a
    // request may read it while a scan sets it.
    mutable Mutex constraint_mutex_;
    std::shared_ptr<AptConstraint> constraint_ GUARDED_BY(constraint_mutex_);
};

}  // namespace vexo
