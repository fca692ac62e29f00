/*
 * Derives the names of one package index from its link, release and component, and holds the pin
 * attached to it. The public constructor and the flat factory both store their raw parts first and
 * then run the same derivation, while a source made from a file name alone skips it and leaves the
 * other names absent. The pin can be replaced later under a mutex, and listeners are signalled
 * once the lock is released.
 */
#include "core/deb/sources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/deb/apt-constraint.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Length of a leading "scheme://" (or of APT's one-slash "http:/" form), 0 when
// the text starts with neither.
size_t scheme_length(std::string_view link) {
    size_t i = 0;
    while (i < link.size()) {
        const char c = link[i];
        // Digits, "+", "-" and "." count only after the first character, which must be a letter.
        const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!scheme_char) break;
        ++i;
    }
    if (i > 0 && link.substr(i).starts_with("://")) return i + 3;
    if (link.starts_with("http:/")) return 6;
    return 0;
}

std::string_view without_scheme(std::string_view link) {
    return link.substr(scheme_length(link));
}

}  // namespace

Source::Source(std::string source_entry_line, std::string raw_link, std::string raw_url, std::string raw_release,
               std::string raw_component)
    : source_entry_line_(std::move(source_entry_line)),
      link_(std::move(raw_link)),
      release_(std::move(raw_release)),
      url_(std::move(raw_url)),
      component_(std::move(raw_component)) {
    derive_names();
}

std::shared_ptr<Source> Source::flat(std::string source_entry_line, std::string raw_link, std::string raw_url,
                                     std::string raw_release) {
    // The default constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Source> source(new Source());
    source->source_entry_line_ = std::move(source_entry_line);
    source->link_ = std::move(raw_link);
    source->release_ = std::move(raw_release);
    source->url_ = std::move(raw_url);
    source->derive_names();
    return source;
}

// Needs link_ and release_ to be set, as both are dereferenced unchecked; component_ and url_ may
// be absent.
void Source::derive_names() {
    const std::string_view address = without_scheme(*link_);
    filename_ = link_to_filename(*link_);
    origin_ = std::string(address.substr(0, address.find('/')));
    ppa_ = trim(address.substr(0, address.find("/ubuntu/dists")));
    std::string ppa_short = replace_all(*ppa_, std::string(ppa_host_name) + "/", "ppa:");
    // The second pass covers the former host, so either one shortens to "ppa:team/tools".
    ppa_short_ = replace_all(ppa_short, std::string(ppa_legacy_host_name) + "/", "ppa:");
    name_ = *ppa_ + " " + *release_;
    if (component_) *name_ += " " + *component_;
    // A component index lies below "dists/SUITE/"; a flat one below the suite's
    // own directory ("./" or "sub/"), or the archive address itself for "/".
    if (url_) {
        release_link_ = component_ ? *url_ + "dists/" + *release_ + "/" : *url_ + (*release_ == "/" ? "" : *release_);
        // The index path stays absent when the link does not lie below the suite's directory.
        if (starts_with(*link_, *release_link_)) index_path_ = link_->substr(release_link_->size());
    }
}

std::shared_ptr<Source> Source::only_filename(std::string filename) {
    std::shared_ptr<Source> source(new Source());
    source->filename_ = std::move(filename);
    return source;
}

std::shared_ptr<AptConstraint> Source::get_constraint() const {
    std::lock_guard lock(constraint_mutex_);
    return constraint_;
}

void Source::set_constraint(std::shared_ptr<AptConstraint> constraint) {
    {
        std::lock_guard lock(constraint_mutex_);
        // Compares pointers, not contents: a new object with equal values still counts as a
        // change.
        if (constraint_ == constraint) return;
        constraint_ = std::move(constraint);
    }
    // Emitted outside the locked block, so a listener can call get_constraint without meeting a
    // lock held here.
    constraint_changed.emit();
}

std::optional<std::string> Source::get_canonical_ppa() const {
    if (!ppa_) return std::nullopt;
    // The slash in the prefix keeps a longer host name that merely begins the same way from
    // matching.
    if (starts_with(*ppa_, std::string(ppa_legacy_host_name) + "/"))
        return std::string(ppa_host_name) + ppa_->substr(ppa_legacy_host_name.size());
    return ppa_;
}

std::string Source::link_to_filename(std::string_view link) {
    const std::string trimmed = trim(link);
    std::string_view rest = without_scheme(trimmed);
    // Credentials never reach a file name.
    const size_t authority_end = std::min(rest.find('/'), rest.size());
    // The search stops at the first slash, so an "@" in the path is kept and quoted as "%40".
    // Taking the last one also covers a password containing "@".
    const size_t at = rest.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.ends_with(".gz")) rest.remove_suffix(3);

    static constexpr const char* reserved = "\\|{}[]<>\"^~_=!@#$%&*";
    std::string filename;
    filename.reserve(rest.size() + 8);
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/') {
            // A literal "_" is quoted as "%5f", which keeps it distinct from a slash:
            // "host/my_suite" becomes "host_my%5fsuite".
            filename += '_';
        } else if (byte <= 0x20 || byte >= 0x7F || std::strchr(reserved, c) != nullptr) {
            // Room for "%", two hexadecimal digits and the terminator; the unsigned byte keeps
            // values from 0x80 up at two digits.
            char quoted[4];
            std::snprintf(quoted, sizeof quoted, "%%%02x", byte);
            filename += quoted;
        } else {
            filename += c;
        }
    }
    return filename;
}

}  // namespace vexo
