/*
 * Refreshes package lists suite by suite and judges the lists already on disk. update() groups the
 * sources into suites, check_suite() fills a Suite record with the checked Release and its trust,
 * plan_list() and fetch_planned() turn that into downloads, and install_list() puts a list in its
 * place. The Release files are stored last and only for a suite that had a list installed, because
 * check_dates() measures the next Release against the stored one. stored_trust() answers from the
 * stored files through a cache behind a mutex, and update() asks it about the lists it did not
 * replace.
 */
#include "core/trust/list-updater.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/deb/sources.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/trust/list-unpacker.hpp"
#include "core/trust/signature-verifier.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// The file's size and change time, which tell whether a cached answer still holds.
std::string stamp_of(const std::string& path) {
    // A file that cannot be examined gives "-", so a Release file that appears or vanishes changes
    // the stamp as well. The inode is the third part, which tells apart a file renamed into place
    // with the same size in the same second: "1200.1700000000.42".
    GStatBuf info;
    if (g_stat(path.c_str(), &info) != 0) return "-";
    return format("%lld.%lld.%lld", static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtime),
                  static_cast<long long>(info.st_ino));
}

// GLib answers null for a moment outside the years it can represent, and the bare number of
// seconds is shown then. In an English locale 0 reads "Thu, 01 Jan 1970 00:00:00 UTC".
std::string date_text(gint64 seconds) {
    const GDateTimePtr moment(g_date_time_new_from_unix_utc(seconds));
    if (!moment) return std::to_string(seconds);
    GCharPtr text(g_date_time_format(moment.get(), "%a, %d %b %Y %H:%M:%S UTC"));
    return text ? text.get() : std::to_string(seconds);
}

// A Release file larger than this is refused unread, as APT refuses it.
constexpr long long largest_release = 10LL * 1024 * 1024;
// How far a Release's Date may lie ahead of this computer's clock.
constexpr gint64 clock_allowance = 5 * 60;

// The answer is -1 for a file that cannot be examined. oversize() lets that value pass, so the
// step that opens the file next is the one to report it.
long long size_of(const std::string& path) {
    GStatBuf info;
    return g_stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A fetched Release file over the size limit; empty when it is within it.
std::string oversize(const std::string& name, const std::string& path) {
    // The limit itself still passes: 10485760 bytes are accepted and 10485761 are refused.
    const long long size = size_of(path);
    if (size <= largest_release) return {};
    return format("too large: %s has %lld bytes, more than the %lld a Release file may have", name.c_str(), size,
                  largest_release);
}

// Shows the two largest fitting units and rounds down: 90061 seconds give "1d 1h", 3725 give "1h
// 2min" and 59 give "0min 59s".
std::string span_text(gint64 seconds) {
    if (seconds >= 86400)
        return format("%lldd %lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    if (seconds >= 3600)
        return format("%lldh %lldmin", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    return format("%lldmin %llds", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new state is left out. The return
// after it covers an integer cast to the enum that matches no state.
const char* list_trust_state_name(ListTrustState state) {
    switch (state) {
        case ListTrustState::VERIFIED:
            return "verified";
        case ListTrustState::TRUSTED:
            return "trusted";
        case ListTrustState::UNVERIFIED:
            return "unverified";
        case ListTrustState::MISSING:
            return "missing";
    }
    return "unverified";
}

// What update() knows of one group of sources that share a Release and the way it is checked.
// check_suite() fills it and the later steps only read it. While ok is false the reason tells why;
// an ok suite may still have no release, so that field has to be tested before it is used.
struct ListUpdater::Suite {
    // The first source of the group. It can stand for the others because the grouping key holds
    // the Release address, the trusted mark and the signed_by value.
    std::shared_ptr<Source> representative;
    // Positions in the sources given to update(), which are the positions in its results too.
    std::vector<size_t> members;
    bool ok = false;
    std::string reason;
    // Empty in an ok suite only when a trusted source had no Release to fetch.
    std::optional<ReleaseFile> release;
    ListTrustState trust = ListTrustState::UNVERIFIED;
    std::string detail;
    std::vector<std::string> warnings;
    // The fetched files in the temporary directory; empty when not used.
    std::string in_release;
    // Not set together with in_release, since Release is asked for only after InRelease could not
    // be fetched. store_release_files() chooses the form to store by which of the two is filled.
    std::string release_file;
    // Stays empty beside a filled release_file when a trusted source's Release.gpg did not arrive.
    std::string signature;
};

// The clock is a replaceable function that gives whole seconds, the unit in which the dates of a
// Release are compared. The keyring manager may be null; the checks then work with a default set
// of keys.
ListUpdater::ListUpdater(std::shared_ptr<const KeyringManager> keyrings, std::string list_directory,
                         std::string temp_directory, std::string bin_directory)
    : now([] { return g_get_real_time() / G_USEC_PER_SEC; }),
      keyrings_(std::move(keyrings)),
      list_directory_(std::move(list_directory)),
      temp_directory_(std::move(temp_directory)),
      bin_directory_(std::move(bin_directory)) {}

// The name is made from the whole address, not just the last part, and serves in both the
// temporary and the list directory. A source without a Release link is left with the bare file
// name as its input.
std::string ListUpdater::in_release_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "InRelease");
}
std::string ListUpdater::release_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "Release");
}
std::string ListUpdater::release_signature_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "Release.gpg");
}

// Sets ok only at the two ends where nothing is left to check; the other returns leave it false
// with a reason. The order matters: size, then signature, then parsing, then the dates, so for a
// source that is not trusted no field is read from text whose signature has not passed.
void ListUpdater::check_suite(Suite& suite, const FileFetcher& fetch_file) const {
    const Source& source = *suite.representative;
    const std::string base = source.get_release_link().value_or("");
    const bool trusted = source.get_signing().trusted;
    const auto keys = keyrings_ ? keyrings_->keys_for(source) : KeyringManager::Keys{};
    const SignatureVerifier verifier(keys.keyrings, keys.fingerprints, bin_directory_);
    // The problem found while collecting the keys is added in brackets, because a failed signature
    // check is often just its consequence.
    auto refuse = [&suite, &keys](const std::string& reason) {
        suite.reason = reason;
        if (!keys.problem.empty()) suite.reason += " (" + keys.problem + ")";
    };

    std::string text;
    const std::string in_release = build_path(temp_directory_, in_release_name(source));
    const std::string in_release_error = fetch_file(base + "InRelease", in_release);
    // Only a failed fetch leads on to Release and Release.gpg. An InRelease that arrived but does
    // not pass its check ends the suite here, without trying the other form.
    if (in_release_error.empty()) {
        // Recorded before the checks, so update() finds the file and removes it even when the
        // suite is refused.
        suite.in_release = in_release;
        if (auto too_large = oversize("InRelease", in_release); !too_large.empty()) return refuse(too_large);
        if (trusted) {
            const auto contents = read_file_contents(in_release, &suite.reason);
            if (!contents) return;
            // For a trusted source the signature is not checked, only its frame is taken off.
            // Contents without such a frame are parsed whole.
            text = SignatureVerifier::clearsigned_text(*contents).value_or(*contents);
        } else {
            const auto checked = verifier.verify_clearsigned(in_release);
            if (!checked.ok()) return refuse("InRelease: " + checked.message);
            // This is the text gpgv wrote out as signed, not the downloaded file read again, so
            // nothing outside the signed part reaches the parser.
            text = checked.signed_text;
            suite.detail = checked.message;
        }
    } else {
        const std::string release = build_path(temp_directory_, release_name(source));
        const std::string signature = build_path(temp_directory_, release_signature_name(source));
        const std::string release_error = fetch_file(base + "Release", release);
        if (!release_error.empty()) {
            if (trusted) {
                // A trusted source may have no Release at all; its lists are taken as they come.
                suite.ok = true;
                suite.trust = ListTrustState::TRUSTED;
                suite.detail = "trusted by option, without a Release file";
                return;
            }
            // Both errors are kept, since either fetch may be the one that explains the failure.
            suite.reason = "missing: no InRelease (" + in_release_error + ") and no Release (" + release_error + ")";
            return;
        }
        suite.release_file = release;
        if (auto too_large = oversize("Release", release); !too_large.empty()) return refuse(too_large);
        if (trusted) {
            auto contents = read_file_contents(release, &suite.reason);
            if (!contents) return;
            text = std::move(*contents);
            // The signature of a trusted source is optional and is not checked; it is fetched so
            // that it can be stored beside its Release.
            if (fetch_file(base + "Release.gpg", signature).empty()) suite.signature = signature;
        } else {
            const std::string signature_error = fetch_file(base + "Release.gpg", signature);
            if (!signature_error.empty()) {
                suite.reason = "missing: Release has no signature (Release.gpg: " + signature_error + ")";
                return;
            }
            suite.signature = signature;
            // The size of Release was checked above, before the signature was fetched, so gpgv is
            // started only once both files are within the limit.
            if (auto too_large = oversize("Release.gpg", signature); !too_large.empty()) return refuse(too_large);
            const auto checked = verifier.verify_detached(release, signature);
            if (!checked.ok()) return refuse("Release.gpg: " + checked.message);
            text = checked.signed_text;
            suite.detail = checked.message;
        }
    }

    std::string error;
    suite.release = ReleaseFile::parse(text, &error);
    if (!suite.release) {
        suite.reason = error;
        return;
    }
    // The message dereferences get_valid_until(), which relies on is_expired() being true only for
    // a Release that has that field.
    if (suite.release->is_expired(now())) {
        suite.reason = "expired: the Release was valid until " + date_text(*suite.release->get_valid_until());
        return;
    }
    // check_dates() writes its own reason on refusal. Its warnings do not refuse the suite;
    // update() passes them on with the installed lists.
    if (!check_dates(suite)) return;
    suite.ok = true;
    suite.trust = trusted ? ListTrustState::TRUSTED : ListTrustState::VERIFIED;
    // For a source that is not trusted the detail already holds the verifier's message, which
    // names the signer.
    if (trusted) suite.detail = "trusted by option";
}

std::optional<ReleaseFile> ListUpdater::stored_release(const Source& source) const {
    // The stored files passed their check when they were stored; only their fields are read here.
    std::optional<std::string> text;
    // A stored InRelease that can be read decides alone: if it is no single clear-signed message
    // the answer is empty, and the stored Release is not consulted.
    if (const auto signed_file = read_file_contents(build_path(list_directory_, in_release_name(source)))) {
        text = SignatureVerifier::clearsigned_text(*signed_file);
    } else {
        text = read_file_contents(build_path(list_directory_, release_name(source)));
    }
    if (!text) return std::nullopt;
    // Text that does not parse counts as no stored Release, and check_dates() then has nothing to
    // compare with, as on the first refresh of a suite.
    return ReleaseFile::parse(*text, nullptr);
}

// Compares the Date with the clock first and with the stored Release second. With the clock at
// 1000000, a Date of 1000300 passes and 1000301 is refused as "5min 1s" ahead. A Release without a
// Date skips both comparisons but is still looked at for a changed Suite or Codename.
bool ListUpdater::check_dates(Suite& suite) const {
    const auto date = suite.release->get_date();
    const gint64 current = now();
    if (date && *date > current + clock_allowance) {
        suite.reason = "not valid yet: the Release is dated " + date_text(*date) + ", " + span_text(*date - current) +
                       " ahead of this computer's clock";
        return false;
    }
    // This has to run before store_release_files(), which puts the new Release in the place read
    // here.
    const auto stored = stored_release(*suite.representative);
    if (!stored) return true;
    const auto stored_date = stored->get_date();
    // An equal date passes, so an unchanged Release can be fetched again and its lists refreshed.
    if (date && stored_date && *date < *stored_date) {
        suite.reason = "rollback: the Release is dated " + date_text(*date) + ", before the stored one of " +
                       date_text(*stored_date) + "; the stored lists are kept";
        return false;
    }
    for (const char* field : {"Suite", "Codename"}) {
        // A field absent from either Release is not taken as a change; only two differing values
        // give a warning.
        const auto before = stored->field(field), after = suite.release->field(field);
        if (before && after && *before != *after)
            suite.warnings.push_back(
                format("the Release changed its %s from '%s' to '%s'", field, before->c_str(), after->c_str()));
    }
    return true;
}

// Checks the download against the entry of the form that was fetched, then has it unpacked against
// the entry of the plain list. The release may be null for a trusted source without one; the
// download is then bounded but compared with nothing.
bool ListUpdater::install_list(const ReleaseFile* release, const std::string& form, const std::string& downloaded,
                               const std::string& destination, std::string& reason) const {
    const ReleaseEntry* expected = release ? release->find(form) : nullptr;
    std::string error;
    const auto actual = file_entry(downloaded, &error);
    if (!actual) {
        reason = "cannot read the download: " + error;
        return false;
    }
    if (expected) {
        // The size is compared before the hash so that a download cut short is reported with both
        // byte counts, which says more than a differing hash.
        if (actual->size != expected->size) {
            reason = format("hash mismatch: %s has %llu bytes, the Release says %llu", form.c_str(), actual->size,
                            expected->size);
            return false;
        }
        if (actual->sha256 != expected->sha256) {
            reason = "hash mismatch: the SHA256 of " + form + " differs from the Release";
            return false;
        }
    }
    // A checked archive whose text still differs from what the Release says
    // of the unpacked list is refused as well.
    const ReleaseEntry* expected_text = release ? release->find(unpacked_path(form)) : nullptr;
    // For a plain list both look-ups use the same name and give the same entry, which the download
    // has already been compared with. When neither is listed both are null and nothing changes.
    if (expected_text == expected) expected_text = nullptr;
    // A plain list is bounded by its own size; a compressed one by what it may expand to.
    const unsigned long long bound = form == unpacked_path(form) ? actual->size : expansion_bound(actual->size);
    // With the bound of 20 times, a compressed list of 3 MB may give at most 60 MB of text. The
    // destination is replaced through a temporary file, so the previous list survives a refusal
    // here.
    return unpack_list(downloaded, form, destination, expected_text, bound, bin_directory_, reason);
}

// Called once the suite's lists are in place. A rename works only within one filesystem, so the
// temporary and the list directory have to share one. A trusted suite without any Release enters
// neither branch and leaves the stored files as they are.
void ListUpdater::store_release_files(const Suite& suite) const {
    const Source& source = *suite.representative;
    const std::string in_release = build_path(list_directory_, in_release_name(source));
    const std::string release = build_path(list_directory_, release_name(source));
    const std::string signature = build_path(list_directory_, release_signature_name(source));
    // One form per suite: a stale Release beside a new InRelease would vouch for old lists.
    if (!suite.in_release.empty()) {
        g_rename(suite.in_release.c_str(), in_release.c_str());
        g_unlink(release.c_str());
        g_unlink(signature.c_str());
    } else if (!suite.release_file.empty()) {
        g_rename(suite.release_file.c_str(), release.c_str());
        if (!suite.signature.empty()) {
            g_rename(suite.signature.c_str(), signature.c_str());
        } else {
            // An older Release.gpg was made for other contents and would not match the Release
            // just stored.
            g_unlink(signature.c_str());
        }
        g_unlink(in_release.c_str());
    }
}

// Chooses the form, the addresses and the download path for one source. The result and suite
// positions stay 0 here and are filled in by update(). An empty answer comes with a reason.
std::optional<ListUpdater::Planned> ListUpdater::plan_list(const Source& source, const Suite& suite,
                                                           std::string& reason) const {
    const std::string index = source.get_index_path().value_or("");
    const std::string base = source.get_release_link().value_or("");
    Planned plan;
    const ReleaseEntry* entry = nullptr;
    // The first form the Release lists, in the order of preference.
    for (const auto& form : list_forms(index)) {
        // Without a Release the entry stays null through the whole loop, and the case of the
        // trusted source below applies.
        entry = suite.release ? suite.release->find(form) : nullptr;
        if (!entry) continue;
        plan.form = form;
        break;
    }
    // Without an entry there is no hash to hold the list against, so only a trusted suite may go
    // on.
    if (!entry && suite.trust != ListTrustState::TRUSTED) {
        reason = "missing: the Release lists no " + index;
        return std::nullopt;
    }
    if (!entry) {
        // A trusted source's list is taken in the form its entry names.
        plan.form = index;
        // This is the only address, so fetch_planned() makes no second attempt for such a list.
        plan.links.push_back(source.get_link().value_or(""));
    } else {
        plan.links = form_links(*suite.release, base, plan.form, *entry);
    }
    // The form "main/binary-amd64/Packages.xz" leaves ".xz". A plain list leaves nothing and gets
    // ".text" instead, so its download does not carry the same name as the installed list.
    const std::string suffix = plan.form.substr(unpacked_path(plan.form).size());
    plan.path = build_path(temp_directory_, source.get_filename().value_or("") + (suffix.empty() ? ".text" : suffix));
    return plan;
}

// Expects plans and requests in the same order and of the same length: requests[k] was made from
// plans[k]. The fetcher is not called when there is nothing to fetch.
std::vector<ListUpdater::Fetched> ListUpdater::fetch_planned(const std::vector<Planned>& plans,
                                                             const std::vector<ListRequest>& requests,
                                                             const ListFetcher& fetch_lists) {
    auto fetched = requests.empty() ? std::vector<Fetched>{} : fetch_lists(requests);
    // Missing answers become failures and surplus ones are cut off, so the index k is valid for
    // each plan below.
    fetched.resize(plans.size(), Fetched{"", "not downloaded"});
    // A list not found by its hash is fetched once more by its name: an archive
    // may announce hashes it does not serve.
    std::vector<ListRequest> again;
    std::vector<size_t> again_of;
    for (size_t k = 0; k < plans.size(); ++k) {
        // A plan with a single address has nothing else to try. Where there are two, whatever
        // error the first attempt gave leads to the second.
        if (fetched[k].error.empty() || plans[k].links.size() < 2) continue;
        // The second attempt writes to the planned path again, so what the failed one left is
        // removed first.
        if (!fetched[k].path.empty()) g_unlink(fetched[k].path.c_str());
        again.push_back({requests[k].source, plans[k].links[1], plans[k].path});
        again_of.push_back(k);
    }
    if (!again.empty()) {
        auto second = fetch_lists(again);
        second.resize(again.size(), Fetched{"", "not downloaded"});
        // again_of leads back to the plan: if plans 1 and 3 failed, it holds {1, 3} and second[1]
        // goes to fetched[3]. The second answer replaces the first entirely, so the reason
        // reported is that of the fetch by name.
        for (size_t j = 0; j < again.size(); ++j) fetched[again_of[j]] = second[j];
    }
    return fetched;
}

// Works in phases: group the sources, check each suite once, plan its lists, fetch the lists
// together, install them, store the Release files, clean up, and last describe the lists that were
// kept. results[i] belongs to sources[i] throughout.
std::vector<ListResult> ListUpdater::update(const std::vector<std::shared_ptr<Source>>& sources,
                                            const FileFetcher& fetch_file, const ListFetcher& fetch_lists) const {
    std::vector<ListResult> results(sources.size());
    std::vector<Suite> suites;
    std::map<std::string, size_t> suite_of;
    for (size_t i = 0; i < sources.size(); ++i) {
        results[i].source = sources[i];
        const auto& source = sources[i];
        // A source passed over here keeps its result with a reason. A null source stays null in
        // the result, which the last loop tests for.
        if (!source || !source->get_link() || !source->get_release_link()) {
            results[i].reason = "no package list to download";
            continue;
        }
        const auto& signing = source->get_signing();
        // The trusted mark and signed_by are part of the key because they decide how a Release is
        // checked; two sources with one address but different keys need a check each.
        const std::string key = *source->get_release_link() + "\n" + (signing.trusted ? "trusted" : "") + "\n" +
                                signing.signed_by.value_or("");
        // If the key is known, emplace() changes nothing and found points to the earlier suite.
        // Otherwise suites.size() is the position the new suite takes two lines below.
        auto [found, added] = suite_of.emplace(key, suites.size());
        if (added) {
            suites.emplace_back();
            suites.back().representative = source;
        }
        suites[found->second].members.push_back(i);
    }
    g_mkdir_with_parents(temp_directory_.c_str(), 0755);

    // Grows in step with plans, one entry each per planned list, as fetch_planned() requires.
    std::vector<ListRequest> to_fetch;
    std::vector<Planned> plans;
    for (size_t s = 0; s < suites.size(); ++s) {
        // The reference stays valid because no suite is added after the grouping.
        Suite& suite = suites[s];
        check_suite(suite, fetch_file);
        for (const size_t i : suite.members) {
            if (!suite.ok) {
                // One refused Release gives the same reason to every source of its suite, and none
                // of their lists is fetched.
                results[i].reason = suite.reason;
                continue;
            }
            auto plan = plan_list(*sources[i], suite, results[i].reason);
            if (!plan) continue;
            plan->result = i;
            plan->suite = s;
            // The request copies from the plan before the next line moves it away. At least one
            // address has to be there for front().
            to_fetch.push_back({sources[i], plan->links.front(), plan->path});
            plans.push_back(std::move(*plan));
        }
    }

    const auto fetched = fetch_planned(plans, to_fetch, fetch_lists);
    std::vector<bool> suite_updated(suites.size(), false);
    // Kept across the whole loop, so sources that share a description file also share the outcome
    // of fetching it.
    std::map<std::string, std::string> translations;
    for (size_t k = 0; k < plans.size(); ++k) {
        const size_t i = plans[k].result, s = plans[k].suite;
        auto& result = results[i];
        const Fetched& outcome = fetched[k];
        // An answer without an error but also without a path counts as a failure too.
        if (!outcome.error.empty() || outcome.path.empty()) {
            result.reason = "download failed: " + (outcome.error.empty() ? std::string("no file") : outcome.error);
        } else if (install_list(suites[s].release ? &*suites[s].release : nullptr, plans[k].form, outcome.path,
                                build_path(list_directory_, sources[i]->get_filename().value_or("")), result.reason)) {
            result.updated = true;
            result.trust = suites[s].trust;
            result.detail = suites[s].detail;
            result.warnings = suites[s].warnings;
            // A changed suite name ends the detail with, for instance, "; warning: the Release
            // changed its Suite from 'testing' to 'stable'".
            for (const auto& warning : result.warnings) result.detail += "; warning: " + warning;
            suite_updated[s] = true;
            // A reason written here does not undo the update: the list stays replaced, and only
            // complete() becomes false.
            if (suites[s].release)
                result.reason = update_translation(*sources[i], *suites[s].release, fetch_file, translations);
        }
        // Removes the download whether or not it was installed, since unpacking writes the list to
        // another path.
        if (!outcome.path.empty()) g_unlink(outcome.path.c_str());
    }
    for (size_t s = 0; s < suites.size(); ++s) {
        // One installed list is enough to store the new Release. If no list of the suite was
        // installed, the old Release stays beside the old lists it describes.
        if (suite_updated[s]) store_release_files(suites[s]);
        // Files that were renamed into the list directory are gone from these paths, so the unlink
        // finds nothing; those of refused suites are removed here.
        for (const std::string* left : {&suites[s].in_release, &suites[s].release_file, &suites[s].signature}) {
            if (!left->empty()) g_unlink(left->c_str());
        }
    }
    for (auto& result : results) {
        // This runs after the Release files are stored, so a kept list is measured against the
        // Release now on disk and reads as unverified if it does not match.
        if (result.updated || !result.source) continue;
        // The previous list stays; its own standing is what the browser shows.
        const auto kept = stored_trust(*result.source);
        result.trust = kept.state;
        result.detail = kept.detail;
    }
    return results;
}

// Goes from the cheap answers to the costly one: no list, trusted by option, a cached answer, and
// only then gpgv and a hash of the whole list.
ListTrust ListUpdater::stored_trust(const Source& source) const {
    if (!source.get_link() || !source.get_filename()) return {ListTrustState::MISSING, "no package list"};
    const std::string list = build_path(list_directory_, *source.get_filename());
    if (!is_regular_file(list)) return {ListTrustState::MISSING, "the list has not been downloaded"};
    if (source.get_signing().trusted) return {ListTrustState::TRUSTED, "trusted by option"};

    const std::string in_release = build_path(list_directory_, in_release_name(source));
    const std::string release = build_path(list_directory_, release_name(source));
    const std::string signature = build_path(list_directory_, release_signature_name(source));
    // signed_by is part of the stamp because another key setting can change the answer while the
    // files stay the same. Files that are absent add "-" in their place.
    const std::string stamp = stamp_of(list) + "|" + stamp_of(in_release) + "|" + stamp_of(release) + "|" +
                              stamp_of(signature) + "|" + source.get_signing().signed_by.value_or("");
    {
        // The lock covers only the look-up, not the gpgv run below. Two callers may therefore work
        // out the same answer at once, and the later one is kept.
        std::lock_guard lock(cache_mutex_);
        const auto cached = cache_.find(list);
        if (cached != cache_.end() && cached->second.first == stamp) return cached->second.second;
    }

    const auto keys = keyrings_ ? keyrings_->keys_for(source) : KeyringManager::Keys{};
    const SignatureVerifier verifier(keys.keyrings, keys.fingerprints, bin_directory_);
    ListTrust trust{ListTrustState::UNVERIFIED, ""};
    SignatureResult checked;
    bool have_release = true;
    if (is_regular_file(in_release)) {
        checked = verifier.verify_clearsigned(in_release);
    } else if (is_regular_file(release) && is_regular_file(signature)) {
        checked = verifier.verify_detached(release, signature);
    } else {
        have_release = false;
        trust.detail = "no signed Release is stored for this list";
    }
    // When no signed Release was found, checked is still a default value, so have_release has to
    // be tested before it.
    if (have_release && !checked.ok()) {
        trust.detail = "the stored Release: " + checked.message;
    } else if (have_release) {
        std::string error;
        const auto parsed = ReleaseFile::parse(checked.signed_text, &error);
        // The list on disk is unpacked, so the entry of the plain path is needed. A Release that
        // names only "Packages.xz" ends as "lists no hash".
        const ReleaseEntry* entry =
            parsed ? parsed->find(unpacked_path(source.get_index_path().value_or(""))) : nullptr;
        // Hashing the list is the costly part and is skipped when there is no entry to compare
        // with.
        const auto actual = entry ? file_entry(list, &error) : std::nullopt;
        if (!parsed) {
            trust.detail = "the stored Release: " + error;
        } else if (!entry) {
            trust.detail = "the stored Release lists no hash of the unpacked list";
        } else if (!actual || actual->size != entry->size || actual->sha256 != entry->sha256) {
            trust.detail = "the list does not match its stored Release";
        } else {
            trust = {ListTrustState::VERIFIED, checked.message};
        }
    }
    std::lock_guard lock(cache_mutex_);
    // Unfavourable answers are cached as well and hold until the stamp changes. There is one entry
    // per list path, so an outdated one is overwritten.
    cache_[list] = {stamp, trust};
    return trust;
}

}  // namespace vexo
