/*
 * Reads a directory of APT source lists and preferences files into shared Source and AptConstraint
 * objects, and writes new list files for PPAs. A scan lists the directory, passes each accepted
 * file line by line to a parser, then sorts the results by pin. One-line entries and deb822
 * stanzas end in the same two append helpers, which share a set of index links so that a repeated
 * index gives one source, the first one read. Parsing works on local lists, and the mutex is held
 * only to copy or replace the shared ones. Writing a PPA file does not change the lists in memory,
 * so its sources appear after a later scan.
 */
#include "core/packages/source-manager.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/line-reader.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

const char* const status_filename = "status";

bool is_list_file(std::string_view name) {
    return name.ends_with("list");
}
bool is_deb822_file(std::string_view name) {
    return name.ends_with(".sources");
}
bool is_sources_file(std::string_view name) {
    return is_list_file(name) || is_deb822_file(name);
}
bool is_preferences_file(std::string_view name) {
    return name == "preferences" || name.ends_with(".pref");
}

// Runs of spaces and tabs become one space, so that words split cleanly at
// single spaces however the line was indented.
std::string collapse_blanks(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool in_blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!in_blank) collapsed += ' ';
            in_blank = true;
        } else {
            collapsed += c;
            in_blank = false;
        }
    }
    return collapsed;
}

// Removes every "[...]" option group (shortest match from "[" to the next "]").
std::string remove_option_groups(std::string_view text) {
    // An opening bracket without a closing one ends the loop, and the text from there on is kept
    // as it is. Only the group itself is cut, so "a [x] b" keeps both blanks around the gap and
    // the caller has to collapse them again.
    std::string result;
    size_t position = 0;
    while (position < text.size()) {
        const size_t open = text.find('[', position);
        if (open == std::string_view::npos) break;
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) break;
        result.append(text.substr(position, open - position));
        position = close + 1;
    }
    result.append(text.substr(position));
    return result;
}

bool has_scheme(std::string_view address) {
    return contains(address, "://");
}

// The archive address with its final "/", behind "http://" unless it names a
// scheme of its own that the readers do not strip (https, ftp, ...).
std::string archive_url(std::string address) {
    // The slash comes first because the append helpers join paths to this address without adding
    // one: "host/debian" becomes "host/debian/" before the scheme is put in front.
    if (!ends_with(address, "/")) address += "/";
    return has_scheme(address) ? address : "http://" + address;
}

// Adds the source for one component's index. The architecture is the directory name with its
// "binary-" prefix: release "stable", component "main" and "binary-amd64" give
// "dists/stable/main/binary-amd64/Packages.gz" below the address.
void append_component_source(const std::string& entry_line, const std::string& url, const std::string& release,
                             const std::string& component, std::string_view architecture, const SourceSigning& signing,
                             std::set<std::string>& made_links, SourceManager::SourceList& sources) {
    std::string link = url + "dists/" + release + "/" + component + "/" + std::string(architecture) + "/Packages.gz";
    // The link identifies an index, so a second entry for it is dropped along with its own signing
    // options. The set takes a copy here, before the link is moved into the source below.
    if (!made_links.insert(link).second) return;
    auto source = std::make_shared<Source>(entry_line, std::move(link), url, release, component);
    source->set_signing(signing);
    sources.push_back(std::move(source));
}

// A flat repository keeps its list below the suite, without components; the
// suite "/" is the archive address itself.
void append_flat_source(const std::string& entry_line, const std::string& url, const std::string& suite,
                        const SourceSigning& signing, std::set<std::string>& made_links,
                        SourceManager::SourceList& sources) {
    // The suite must already end in "/", since nothing is put between it and the file name:
    // "stable/" gives "stable/Packages.gz". The suite "/" is left out because the address has its
    // own final slash.
    std::string link = url + (suite == "/" ? "" : suite) + "Packages.gz";
    if (!made_links.insert(link).second) return;
    auto source = Source::flat(entry_line, std::move(link), url, suite);
    source->set_signing(signing);
    sources.push_back(std::move(source));
}

// APT reads a boolean option as true with any of these words.
bool is_true_word(std::string_view value) {
    for (const char* word : {"yes", "true", "with", "on", "enable", "1"}) {
        // The lengths are compared first, so "y" or "yesterday" does not pass for "yes". The size
        // also limits the comparison because a view need not end in a null character.
        if (value.size() == std::strlen(word) && g_ascii_strncasecmp(value.data(), word, value.size()) == 0)
            return true;
    }
    return false;
}

// The trust options of a one-line entry's "[...]" groups ("trusted=yes",
// "signed-by=/path/key.gpg,...").
SourceSigning line_signing(std::string_view text) {
    // Expects blanks already collapsed, because options are split at single spaces. When an option
    // is repeated, within one group or over several, the last one counts.
    SourceSigning signing;
    size_t position = 0;
    while (position < text.size()) {
        const size_t open = text.find('[', position);
        if (open == std::string_view::npos) break;
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) break;
        for (const auto& option : split(text.substr(open + 1, close - open - 1), " ")) {
            // Splitting at the first "=" lets a value contain further ones. Words without "=" are
            // not options and are passed over.
            const size_t equals = option.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = trim(option.substr(0, equals));
            const std::string value = trim(option.substr(equals + 1));
            // Any value outside the list of true words, such as "no", stores false. An empty
            // signed-by value, in contrast, leaves what was set before.
            if (g_ascii_strcasecmp(key.c_str(), "trusted") == 0) signing.trusted = is_true_word(value);
            if (g_ascii_strcasecmp(key.c_str(), "signed-by") == 0 && !value.empty()) signing.signed_by = value;
        }
        position = close + 1;
    }
    return signing;
}

// Words of a deb822 field value: separated by any run of blanks (continued
// values were joined with a space), and by commas where `commas` is set.
std::vector<std::string> field_words(std::string_view value, bool commas = false) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : value) {
        if (is_ascii_space(c) || (commas && c == ',')) {
            // After the move the string's content is unspecified, so the clear that follows is
            // needed before it can collect the next word. The test for an empty word makes "amd64,
            // arm64" with commas set give two words, without an empty one between comma and blank.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view wanted) {
    return std::find(words.begin(), words.end(), wanted) != words.end();
}

// APT reads a boolean field as false with any of these words.
bool is_false_word(std::string_view value) {
    for (const char* word : {"no", "false", "without", "off", "disable", "0"}) {
        if (value.size() == std::strlen(word) && g_ascii_strncasecmp(value.data(), word, value.size()) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Reads nothing from disk. Until the first scan the source list is empty, although
// get_status_source already returns an object.
SourceManager::SourceManager(std::string sources_dir_path, std::string architecture)
    : sources_dir_path_(std::move(sources_dir_path)),
      architecture_(std::move(architecture)),
      status_source_(Source::only_filename(status_filename)) {}

Result SourceManager::scan_sources() {
    Result lists_read, constraints_read;
    SourceList sources = read_lists(lists_read);
    ConstraintList constraints = read_constraints(constraints_read);
    // Sorting happens before the status source is added, so no pin can select that source and it
    // ends up last.
    sources = ordered(std::move(sources), constraints);
    auto status_source = Source::only_filename(status_filename);
    sources.push_back(status_source);

    // When both readings fail, the problem with the lists is the one reported. Whatever was read
    // is published in either case.
    const Result& read = lists_read ? constraints_read : lists_read;
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
    constraints_ = std::move(constraints);
    status_source_ = std::move(status_source);
    read_problem_ = read.message();
    return read;
}

// Leaves the sources in reading order, without pins and without the status source. Call
// sort_sources afterwards to attach the current pins; scan_sources is what brings the status
// source back.
Result SourceManager::scan_repository_lists() {
    Result read;
    SourceList sources = read_lists(read);
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
    read_problem_ = read.message();
    return read;
}

// Replaces the pins only. Sources already loaded keep their old constraint and position until
// sort_sources or scan_sources runs.
Result SourceManager::scan_constraints() {
    Result read;
    ConstraintList constraints = read_constraints(read);
    std::lock_guard lock(mutex_);
    constraints_ = std::move(constraints);
    read_problem_ = read.message();
    return read;
}

std::string SourceManager::get_read_problem() const {
    std::lock_guard lock(mutex_);
    return read_problem_;
}

// Works on a copy of the list and takes the mutex separately for each step, because the getters
// lock it themselves. A status source in the list is sorted like any other source here.
void SourceManager::sort_sources() {
    SourceList sources = get_sources();
    sources = ordered(std::move(sources), get_constraints());
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
}

// A directory that cannot be listed is a failure, while one without accepted names gives an empty
// list, which read_directory treats as success.
Outcome<std::vector<std::string>> SourceManager::directory_entries(bool (*accept)(std::string_view),
                                                                   std::string_view first) const {
    std::vector<std::string> names;
    std::string error;
    const auto entries = list_directory(sources_dir_path_, &error);
    if (!entries) return Failure{FailureCode::IO_ERROR, error};
    for (const auto& name : *entries) {
        if (accept(name)) names.push_back(name);
    }
    // The listing order of a directory depends on the file system; reading
    // in APT's order makes the result the same on every computer.
    std::sort(names.begin(), names.end(), [first](const std::string& a, const std::string& b) {
        // When exactly one of the two is the preferred name, it goes first; otherwise bytes
        // decide. With "sources.list" preferred, "a.list", "sources.list" and "b.sources" are read
        // as "sources.list", "a.list", "b.sources".
        if ((a == first) != (b == first)) return a == first;
        return a < b;
    });
    return names;
}

// Stops at the first file that fails. The callback may have handled earlier files and part of the
// failing one by then, and its results are not taken back.
Result SourceManager::read_directory(bool (*accept)(std::string_view), std::string_view first,
                                     const std::function<void(const std::string&, LineReader&)>& read) const {
    const auto names = directory_entries(accept, first);
    if (!names) return names.result();
    for (const auto& name : *names) {
        const std::string path = build_path(sources_dir_path_, name);
        // A directory or other special entry can carry an accepted name; it is skipped without
        // counting as a failure.
        if (!is_regular_file(path)) continue;
        LineReader reader(path);
        if (!reader.is_open()) return Result::fail(FailureCode::IO_ERROR, reader.get_error_message());
        read(name, reader);
        // The callback's loop also ends on a read error, so the reader is asked here whether it
        // reached the end or broke off.
        if (reader.failed() || !reader.close()) return Result::fail(FailureCode::IO_ERROR, reader.get_error_message());
    }
    return {};
}

SourceManager::SourceList SourceManager::read_lists(Result& read) const {
    SourceList sources;
    // One set serves the whole directory, so duplicates are found across files and across both
    // formats.
    std::set<std::string> made_links;
    // One-line lists and deb822 files are read in one directory order, so the
    // first of two files naming the same index gives its source either way.
    read = read_directory(is_sources_file, "sources.list", [&](const std::string& name, LineReader& reader) {
        std::string_view line;
        if (is_deb822_file(name)) {
            // Each file gets its own reader, so an unfinished stanza cannot run on into the next
            // file. The links and sources are passed by reference and keep growing.
            Deb822Reader stanzas(architecture_, made_links, sources);
            while (reader.next(line)) stanzas.read_line(line);
            stanzas.finish();
        } else {
            while (reader.next(line)) read_source_line(line, architecture_, made_links, sources);
        }
    });
    return sources;
}

// Parses by removing parts until only address, release and components remain. "deb [trusted=yes]
// host/debian stable main contrib # note" is cut to "host/debian stable main contrib" and gives
// two sources, one for each component, both carrying the trust option. Blank lines, comments,
// deb-src and cdrom lines add nothing.
void SourceManager::read_source_line(std::string_view line, std::string_view architecture,
                                     std::set<std::string>& made_links, SourceList& sources) {
    // The sources keep this text, trimmed but with its options, scheme and trailing comment; the
    // changes below apply to a working copy.
    const std::string entry_line = trim(line);
    // Blanks are collapsed before the prefix tests so that "deb", a tab and "cdrom" still match
    // "deb cdrom".
    std::string work = collapse_blanks(entry_line);
    if (work.empty() || starts_with(work, "#") || starts_with(work, "deb-src") || starts_with(work, "deb cdrom"))
        return;
    if (const size_t hash = work.find('#'); hash != std::string::npos) work = trim(work.substr(0, hash));
    work = trim(replace_all(replace_all(work, "deb ", ""), "\"", ""));
    work = trim(replace_all(work, "http://", ""));
    // The options have to be read before the next step deletes their brackets. That step can leave
    // double blanks, which would give empty words in the split, hence the second collapse.
    const SourceSigning signing = line_signing(work);
    work = trim(collapse_blanks(remove_option_groups(work)));

    const auto words = split(work, " ");
    if (words.size() < 2 || words[0].empty()) return;
    const std::string url = archive_url(words[0]);
    const std::string& release = words[1];
    // A suite ending in "/" is a flat repository, which has no components.
    if (ends_with(release, "/")) {
        append_flat_source(entry_line, url, release, signing, made_links, sources);
        return;
    }
    // An archive address with a release but no component names no index.
    for (size_t i = 2; i < words.size(); ++i)
        append_component_source(entry_line, url, release, words[i], architecture, signing, made_links, sources);
}

// Keeps references to the link set and the source list, so both must outlive the reader. Feed it
// the lines in order and call finish once at the end.
SourceManager::Deb822Reader::Deb822Reader(std::string_view architecture, std::set<std::string>& made_links,
                                          SourceList& sources)
    : architecture_(architecture), made_links_(made_links), sources_(sources) {}

// Gathers fields until a blank line, which also may consist of spaces only, ends the stanza and
// turns it into sources.
void SourceManager::Deb822Reader::read_line(std::string_view line) {
    const std::string_view text = trim_view(line);
    if (text.empty()) {
        commit();
        return;
    }
    // Tested before the continuation rule, so an indented comment inside a long value does not
    // become part of that value.
    if (text.starts_with('#')) return;
    // The text is not empty at this point, so the line has a first character to look at.
    if (is_ascii_space(line.front())) {
        // A continued value (a long list, an inline key) belongs to the field
        // above; the line break stays, since an inline key's armour needs it.
        if (!fields_.empty()) {
            fields_.back().second += '\n';
            fields_.back().second += text;
        }
        lines_.emplace_back(text);
        return;
    }
    // Only the first colon separates name from value, so the colon in an address stays in the
    // value.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    fields_.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
    lines_.emplace_back(text);
}

void SourceManager::Deb822Reader::finish() {
    commit();
}

// Absent and empty are different results: a missing field gives no value, one written without a
// value gives an empty string. Callers rely on this for fields whose absence means "no
// restriction".
std::optional<std::string> SourceManager::Deb822Reader::field(std::string_view key) const {
    for (const auto& [name, value] : fields_) {
        if (name.size() == key.size() && g_ascii_strncasecmp(name.data(), key.data(), key.size()) == 0)
            return trim(value);
    }
    return std::nullopt;
}

bool SourceManager::Deb822Reader::selects_architecture() const {
    // The field names architectures without the directory prefix, so seven characters are cut:
    // "binary-amd64" is looked up as "amd64".
    const std::string_view own = std::string_view(architecture_).starts_with("binary-")
                                     ? std::string_view(architecture_).substr(7)
                                     : std::string_view(architecture_);
    // Without an Architectures field every architecture is accepted. A field that is there but
    // empty lists none and so rejects the stanza. Removal is checked second and wins when a name
    // stands in both fields.
    if (const auto listed = field("Architectures"); listed && !has_word(field_words(*listed, true), own)) return false;
    if (const auto removed = field("Architectures-Remove"); removed && has_word(field_words(*removed, true), own))
        return false;
    return true;
}

// Turns the gathered stanza into sources and empties both buffers on every path, so nothing leaks
// into the next one. Several blank lines in a row are harmless because a stanza without fields
// returns early.
void SourceManager::Deb822Reader::commit() {
    const std::vector<std::string> lines = std::move(lines_);
    lines_.clear();
    if (fields_.empty()) return;
    const auto types = field("Types");
    const auto enabled = field("Enabled");
    const auto uris = field("URIs");
    const auto suites = field("Suites");
    const auto components = field("Components");
    SourceSigning signing;
    if (const auto trusted = field("Trusted")) signing.trusted = is_true_word(*trusted);
    if (const auto signed_by = field("Signed-By"); signed_by && !signed_by->empty()) signing.signed_by = signed_by;
    // A stanza counts as enabled unless Enabled holds one of the false words; a missing field or
    // an unknown word leaves it on. Types must contain exactly "deb", so one listing only
    // "deb-src" gives nothing.
    const bool wanted = types && has_word(field_words(*types), "deb") && !(enabled && is_false_word(*enabled)) &&
                        uris && suites && selects_architecture();
    // The values used below are copies, so the fields can be dropped before the early return.
    fields_.clear();
    if (!wanted) return;

    const std::string entry_line = join(lines, " ");
    const auto component_words = components ? field_words(*components) : std::vector<std::string>{};
    // Set while the words of a disc label are being skipped. "cdrom:[Disc 1 main]/ host/debian"
    // splits into four words: the first opens the label, "1" lies inside it, "main]/" closes it,
    // and "host/debian" is read as an address again.
    bool in_cdrom_label = false;
    for (const auto& uri : field_words(*uris)) {
        // A disc is no download; its bracketed label may hold blanks.
        if (in_cdrom_label || starts_with(uri, "cdrom:")) {
            const size_t open = uri.find('[');
            if (!in_cdrom_label && open != std::string::npos) in_cdrom_label = true;
            if (in_cdrom_label && uri.find(']', open == std::string::npos ? 0 : open) != std::string::npos)
                in_cdrom_label = false;
            continue;
        }
        // The address as the one-line reader would leave it.
        const std::string address = trim(replace_all(replace_all(uri, "\"", ""), "http://", ""));
        if (address.empty()) continue;
        // Building the address by the same rule as for one-line entries makes equal indexes give
        // equal links, which the duplicate check depends on.
        const std::string url = archive_url(address);
        // Every address is combined with every suite and every component: one address, "stable
        // stable-updates" and "main contrib" give four sources. A suite without a final slash
        // gives none when there are no components, while a flat suite ignores them.
        for (const auto& suite : field_words(*suites)) {
            if (!ends_with(suite, "/")) {
                for (const auto& component : component_words)
                    append_component_source(entry_line, url, suite, component, architecture_, signing, made_links_,
                                            sources_);
                continue;
            }
            append_flat_source(entry_line, url, suite, signing, made_links_, sources_);
        }
    }
}

SourceManager::ConstraintList SourceManager::read_constraints(Result& read) const {
    ConstraintList constraints;
    read = read_directory(is_preferences_file, "preferences", [&constraints](const std::string&, LineReader& reader) {
        PreferencesReader preferences(constraints);
        std::string_view line;
        while (reader.next(line)) preferences.read_line(line);
        preferences.finish();
    });
    // The sort runs over the pins of all files together, and also over a partial result after a
    // failure. Its order decides which pin a source gets, since ordered takes the first that
    // matches.
    AptConstraintSorter::sort(constraints);
    return constraints;
}

// Collects one record at a time. Field names are matched with their exact case, other fields are
// ignored, and a repeated field replaces the earlier value.
void SourceManager::PreferencesReader::read_line(std::string_view line) {
    const size_t colon = line.find(':');
    const bool is_field = colon != std::string_view::npos && line.find(':', colon + 1) == std::string_view::npos;
    if (is_field) {
        const std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "Package")
            package_ = std::move(value);
        else if (key == "Pin")
            pin_ = std::move(value);
        else if (key == "Pin-Priority")
            priority_ = std::move(value);
        return;
    }
    if (trim(line).empty()) {
        // The three values are reset after each record; otherwise a record without a priority
        // would take over the previous one's.
        commit();
        package_.reset();
        pin_.reset();
        priority_.reset();
    }
}

void SourceManager::PreferencesReader::finish() {
    commit();
}

// A record lacking any of the three fields is dropped. The values stay set here, as read_line
// resets them and finish is the last call for a file.
void SourceManager::PreferencesReader::commit() {
    if (package_ && pin_ && priority_)
        constraints_.push_back(std::make_shared<AptConstraint>(*package_, *pin_, *priority_));
}

// Moves sources from the input into the result in three passes: pinned, updates, rest. Within a
// pass the input order is kept, except that pinned sources follow the order of their constraints.
// With B pinned, "A stable, B stable, C stable-updates" becomes B, C, A.
SourceManager::SourceList SourceManager::ordered(SourceList sources, const ConstraintList& constraints) {
    SourceList result;
    result.reserve(sources.size());
    // The same Source objects can be sorted again after the pins have changed, so an old pin is
    // cleared first.
    for (const auto& source : sources) source->set_constraint(nullptr);
    for (const auto& constraint : constraints) {
        for (auto it = sources.begin(); it != sources.end();) {
            if (constraint->selects(**it)) {
                (*it)->set_constraint(constraint);
                if (std::find(result.begin(), result.end(), *it) == result.end()) result.push_back(*it);
                // Taking the source out of the input means that later constraints no longer see
                // it, so the first match keeps it. erase returns the next position, which is why
                // the iterator is not advanced in this branch.
                it = sources.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = sources.begin(); it != sources.end();) {
        const auto& release = (*it)->get_release();
        if (release && contains(*release, "updates")) {
            result.push_back(*it);
            it = sources.erase(it);
        } else {
            ++it;
        }
    }
    result.insert(result.end(), sources.begin(), sources.end());
    return result;
}

bool SourceManager::check_ppa_exists(const std::string& ppa) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sources_.begin(), sources_.end(),
                       [&ppa](const std::shared_ptr<Source>& source) { return source->get_ppa_short() == ppa; });
}

// The result is a new list, but the Source objects in it are the shared ones, so changes to them
// are visible to other holders.
SourceManager::SourceList SourceManager::get_sources_from_ppa(const std::string& ppa) const {
    SourceList found;
    std::lock_guard lock(mutex_);
    for (const auto& source : sources_)
        if (source->get_ppa_short() == ppa) found.push_back(source);
    return found;
}

// "ppa:owner/archive" with release "stable" gives "owner-archive-stable.list"; an empty release
// leaves out the last part. Slashes in the PPA become dashes, while one in the release is refused.
std::optional<std::string> SourceManager::ppa_list_filename(const std::string& ppa, const std::string& release) {
    // The name must stay one entry of the sources directory, and a name
    // without control characters.
    const auto has_control = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
            // The casts matter where char is signed: bytes of UTF-8 text would be negative there
            // and count as control characters.
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
        });
    };
    if (contains(release, "/") || has_control(ppa) || has_control(release)) return std::nullopt;
    std::string filename = replace_all(replace_all(ppa, "ppa:", ""), "/", "-");
    if (!release.empty()) filename += "-" + release;
    filename += ".list";
    return filename;
}

// Checks all input before touching the disk. Bad input gives INVALID_INPUT and a failed file
// operation gives IO_ERROR, so callers can tell the two apart.
Result SourceManager::create_ppa_source_list(const std::string& ppa, const std::string& source_entry_contents,
                                             const std::string& release) {
    const auto refuse = [](std::string why) { return Result::fail(FailureCode::INVALID_INPUT, std::move(why)); };
    const auto fail = [](std::string why) { return Result::fail(FailureCode::IO_ERROR, std::move(why)); };
    // A source entry is one line: a second line could add any source, trusted or not.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{"sources list entry", &source_entry_contents},
          {"PPA name", &ppa},
          {"release", &release}}) {
        if (value->find_first_of("\r\n") != std::string::npos)
            return refuse(std::string("The ") + name + " must be one line: it holds a line break");
    }
    // Looks only at the sources in memory. A list file that is on disk but not yet scanned is
    // caught later by the link.
    if (check_ppa_exists(ppa)) return refuse("The Personal Package Archive '" + ppa + "' already exist");
    const auto filename = ppa_list_filename(ppa, release);
    if (!filename) return refuse("The PPA name or release cannot name a list file: '" + ppa + "', '" + release + "'");
    const std::string path = build_path(sources_dir_path_, *filename);

    // The text goes to a hidden temporary file first and is then linked under
    // its name: the link fails when the name exists, and no reader ever sees a
    // half-written list.
    std::string temporary = build_path(sources_dir_path_, ".ppa-XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) {
        // Saved at once, since building the message may call functions that change errno.
        const int mkstemp_errno = errno;
        return fail("Could not create file " + path + ": " + g_strerror(mkstemp_errno));
    }
    const char* data = source_entry_contents.data();
    size_t left = source_entry_contents.size();
    bool written = true;
    while (left > 0) {
        const ssize_t count = ::write(fd, data, left);
        // A signal can interrupt the call before anything is written, so it is repeated. A short
        // write is normal too: the pointer and the remaining count move on by what was accepted.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            written = false;
            break;
        }
        data += count;
        left -= static_cast<size_t>(count);
    }
    const int write_errno = errno;
    if (::close(fd) != 0 && written) written = false;
    if (!written) {
        g_unlink(temporary.c_str());
        return fail("Could not write file " + path + ": " + g_strerror(write_errno));
    }
    // Unlike a rename, link never replaces an existing file. Two simultaneous calls for the same
    // PPA and release can both pass the check above, but only one gets the name.
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        const int link_errno = errno;
        g_unlink(temporary.c_str());
        return fail("Could not create file " + path + ": " + g_strerror(link_errno));
    }
    // This removes just the extra name; the content stays reachable under the final one.
    g_unlink(temporary.c_str());
    // g_mkstemp creates files that only their owner can access, so reading is opened to others
    // here.
    g_chmod(path.c_str(), 0644);
    return {};
}

SourceManager::SourceList SourceManager::get_sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

// Stores the list as given: it is not sorted and no status source is added.
void SourceManager::set_sources(SourceList sources) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
}

SourceManager::ConstraintList SourceManager::get_constraints() const {
    std::lock_guard lock(mutex_);
    return constraints_;
}

// Each scan_sources makes a new object, so a pointer from before a scan is not the one in the
// current list.
std::shared_ptr<Source> SourceManager::get_status_source() const {
    std::lock_guard lock(mutex_);
    return status_source_;
}

// Compares addresses, not contents, so an equal copy or an object from an earlier scan gives -1.
// The position holds only until the list is next replaced.
int SourceManager::index_of(const Source& source) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i].get() == &source) return static_cast<int>(i);
    return -1;
}

}  // namespace vexo
