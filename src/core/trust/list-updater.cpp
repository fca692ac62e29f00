#include "core/trust/list-updater.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/deb/sources.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/trust/signature-verifier.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// The file's size and change time, which tell whether a cached answer still holds.
std::string stamp_of(const std::string& path) {
    GStatBuf info;
    if (g_stat(path.c_str(), &info) != 0) return "-";
    return format("%lld.%lld.%lld", static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtime),
                  static_cast<long long>(info.st_ino));
}

std::string date_text(gint64 seconds) {
    const GDateTimePtr moment(g_date_time_new_from_unix_utc(seconds));
    if (!moment) return std::to_string(seconds);
    GCharPtr text(g_date_time_format(moment.get(), "%a, %d %b %Y %H:%M:%S UTC"));
    return text ? text.get() : std::to_string(seconds);
}

// The path of the unpacked list inside the suite, as the Release names it.
std::string unpacked_path(std::string_view index_path) {
    for (const char* suffix : {".gz", ".xz", ".lz4", ".bz2"}) {
        if (index_path.ends_with(suffix))
            return std::string(index_path.substr(0, index_path.size() - std::strlen(suffix)));
    }
    return std::string(index_path);
}

// Copies `input` into a hidden temporary file beside `destination` while
// hashing what it writes, and renames it over the destination only when it
// matches `expected` (when given); nothing is left behind when a step fails.
bool write_through(GInputStream* input, const std::string& destination, const ReleaseEntry* expected,
                   std::string& reason) {
    GCharPtr directory(g_path_get_dirname(destination.c_str()));
    std::string temporary = build_path(directory.get(), ".list-XXXXXX");
    const int fd = g_mkstemp(temporary.data());
    if (fd < 0) {
        reason = std::string("cannot write the list: ") + g_strerror(errno);
        return false;
    }
    GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_SHA256));
    std::vector<char> buffer(1 << 16);
    unsigned long long size = 0;
    bool ok = true;
    while (ok) {
        GErrorHolder error;
        const gssize count = g_input_stream_read(input, buffer.data(), buffer.size(), nullptr, error.out());
        if (count < 0) {
            reason = "cannot unpack the list: " + error.message("read error");
            ok = false;
            break;
        }
        if (count == 0) break;
        g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(buffer.data()), count);
        size += static_cast<unsigned long long>(count);
        const char* data = buffer.data();
        size_t left = static_cast<size_t>(count);
        while (left > 0) {
            const ssize_t done = ::write(fd, data, left);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                reason = std::string("cannot write the list: ") + g_strerror(errno);
                ok = false;
                break;
            }
            data += done;
            left -= static_cast<size_t>(done);
        }
    }
    if (::close(fd) != 0 && ok) {
        reason = std::string("cannot write the list: ") + g_strerror(errno);
        ok = false;
    }
    if (ok && expected && (size != expected->size || g_checksum_get_string(checksum.get()) != expected->sha256)) {
        reason = "hash mismatch: the unpacked list differs from the Release";
        ok = false;
    }
    if (ok) {
        g_chmod(temporary.c_str(), 0644);
        if (g_rename(temporary.c_str(), destination.c_str()) != 0) {
            reason = std::string("cannot write the list: ") + g_strerror(errno);
            ok = false;
        }
    }
    if (!ok) g_unlink(temporary.c_str());
    return ok;
}

}  // namespace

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

struct ListUpdater::Suite {
    std::shared_ptr<Source> representative;
    std::vector<size_t> members;
    bool ok = false;
    std::string reason;
    std::optional<ReleaseFile> release;
    ListTrustState trust = ListTrustState::UNVERIFIED;
    std::string detail;
    // The fetched files in the temporary directory; empty when not used.
    std::string in_release;
    std::string release_file;
    std::string signature;
};

ListUpdater::ListUpdater(std::shared_ptr<const KeyringManager> keyrings, std::string list_directory,
                         std::string temp_directory, std::string bin_directory)
    : now([] { return g_get_real_time() / G_USEC_PER_SEC; }),
      keyrings_(std::move(keyrings)),
      list_directory_(std::move(list_directory)),
      temp_directory_(std::move(temp_directory)),
      bin_directory_(std::move(bin_directory)) {}

std::string ListUpdater::in_release_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "InRelease");
}
std::string ListUpdater::release_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "Release");
}
std::string ListUpdater::release_signature_name(const Source& source) {
    return Source::link_to_filename(source.get_release_link().value_or("") + "Release.gpg");
}

void ListUpdater::check_suite(Suite& suite, const FileFetcher& fetch_file) const {
    const Source& source = *suite.representative;
    const std::string base = source.get_release_link().value_or("");
    const bool trusted = source.get_signing().trusted;
    const auto keys = keyrings_ ? keyrings_->keys_for(source) : KeyringManager::Keys{};
    const SignatureVerifier verifier(keys.keyrings, keys.fingerprints, bin_directory_);
    auto refuse = [&suite, &keys](const std::string& reason) {
        suite.reason = reason;
        if (!keys.problem.empty()) suite.reason += " (" + keys.problem + ")";
    };

    std::string text;
    const std::string in_release = build_path(temp_directory_, in_release_name(source));
    const std::string in_release_error = fetch_file(base + "InRelease", in_release);
    if (in_release_error.empty()) {
        suite.in_release = in_release;
        if (trusted) {
            const auto contents = read_file_contents(in_release, &suite.reason);
            if (!contents) return;
            text = SignatureVerifier::clearsigned_text(*contents).value_or(*contents);
        } else {
            const auto checked = verifier.verify_clearsigned(in_release);
            if (!checked.ok()) return refuse("InRelease: " + checked.message);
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
            suite.reason = "missing: no InRelease (" + in_release_error + ") and no Release (" + release_error + ")";
            return;
        }
        suite.release_file = release;
        if (trusted) {
            auto contents = read_file_contents(release, &suite.reason);
            if (!contents) return;
            text = std::move(*contents);
            if (fetch_file(base + "Release.gpg", signature).empty()) suite.signature = signature;
        } else {
            const std::string signature_error = fetch_file(base + "Release.gpg", signature);
            if (!signature_error.empty()) {
                suite.reason = "missing: Release has no signature (Release.gpg: " + signature_error + ")";
                return;
            }
            suite.signature = signature;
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
    if (suite.release->is_expired(now())) {
        suite.reason = "expired: the Release was valid until " + date_text(*suite.release->get_valid_until());
        return;
    }
    suite.ok = true;
    suite.trust = trusted ? ListTrustState::TRUSTED : ListTrustState::VERIFIED;
    if (trusted) suite.detail = "trusted by option";
}

bool ListUpdater::install_list(const Source& source, const Suite& suite, const std::string& downloaded,
                               std::string& reason) const {
    const std::string index = source.get_index_path().value_or("");
    const ReleaseEntry* expected = suite.release ? suite.release->find(index) : nullptr;
    if (expected) {
        std::string error;
        const auto actual = file_entry(downloaded, &error);
        if (!actual) {
            reason = "cannot read the download: " + error;
            return false;
        }
        if (actual->size != expected->size) {
            reason = format("hash mismatch: %s has %llu bytes, the Release says %llu", index.c_str(), actual->size,
                            expected->size);
            return false;
        }
        if (actual->sha256 != expected->sha256) {
            reason = "hash mismatch: the SHA256 of " + index + " differs from the Release";
            return false;
        }
    }

    GObjectPtr<GFile> file(g_file_new_for_path(downloaded.c_str()));
    GErrorHolder error;
    GObjectPtr<GInputStream> input(G_INPUT_STREAM(g_file_read(file.get(), nullptr, error.out())));
    if (!input) {
        reason = "cannot read the download: " + error.message(downloaded);
        return false;
    }
    GObjectPtr<GInputStream> unpacked;
    if (ends_with(index, ".gz")) {
        GObjectPtr<GConverter> gunzip(G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP)));
        unpacked.reset(g_converter_input_stream_new(input.get(), gunzip.get()));
    } else {
        unpacked.reset(G_INPUT_STREAM(g_object_ref(input.get())));
    }
    const std::string destination = build_path(list_directory_, source.get_filename().value_or(""));
    // A checked archive whose text still differs from what the Release says
    // of the unpacked list is refused as well.
    const ReleaseEntry* expected_text = suite.release ? suite.release->find(unpacked_path(index)) : nullptr;
    if (expected_text == expected) expected_text = nullptr;
    return write_through(unpacked.get(), destination, expected_text, reason);
}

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
            g_unlink(signature.c_str());
        }
        g_unlink(in_release.c_str());
    }
}

std::vector<ListResult> ListUpdater::update(const std::vector<std::shared_ptr<Source>>& sources,
                                            const FileFetcher& fetch_file, const ListFetcher& fetch_lists) const {
    std::vector<ListResult> results(sources.size());
    std::vector<Suite> suites;
    std::map<std::string, size_t> suite_of;
    for (size_t i = 0; i < sources.size(); ++i) {
        results[i].source = sources[i];
        const auto& source = sources[i];
        if (!source || !source->get_link() || !source->get_release_link()) {
            results[i].reason = "no package list to download";
            continue;
        }
        const auto& signing = source->get_signing();
        const std::string key = *source->get_release_link() + "\n" + (signing.trusted ? "trusted" : "") + "\n" +
                                signing.signed_by.value_or("");
        auto [found, added] = suite_of.emplace(key, suites.size());
        if (added) {
            suites.emplace_back();
            suites.back().representative = source;
        }
        suites[found->second].members.push_back(i);
    }
    g_mkdir_with_parents(temp_directory_.c_str(), 0755);

    std::vector<std::shared_ptr<Source>> to_fetch;
    std::vector<std::pair<size_t, size_t>> fetch_owner;  // (result index, suite index)
    for (size_t s = 0; s < suites.size(); ++s) {
        Suite& suite = suites[s];
        check_suite(suite, fetch_file);
        for (const size_t i : suite.members) {
            auto& result = results[i];
            if (!suite.ok) {
                result.reason = suite.reason;
                continue;
            }
            const std::string index = sources[i]->get_index_path().value_or("");
            if (suite.release && !suite.release->find(index) && suite.trust != ListTrustState::TRUSTED) {
                result.reason = "missing: the Release lists no " + index;
                continue;
            }
            to_fetch.push_back(sources[i]);
            fetch_owner.emplace_back(i, s);
        }
    }

    const auto fetched = to_fetch.empty() ? std::vector<Fetched>{} : fetch_lists(to_fetch);
    std::vector<bool> suite_updated(suites.size(), false);
    for (size_t k = 0; k < fetch_owner.size(); ++k) {
        const auto [i, s] = fetch_owner[k];
        auto& result = results[i];
        const Fetched outcome = k < fetched.size() ? fetched[k] : Fetched{"", "not downloaded"};
        if (!outcome.error.empty() || outcome.path.empty()) {
            result.reason = "download failed: " + (outcome.error.empty() ? std::string("no file") : outcome.error);
        } else if (install_list(*sources[i], suites[s], outcome.path, result.reason)) {
            result.updated = true;
            result.trust = suites[s].trust;
            result.detail = suites[s].detail;
            suite_updated[s] = true;
        }
        if (!outcome.path.empty()) g_unlink(outcome.path.c_str());
    }
    for (size_t s = 0; s < suites.size(); ++s) {
        if (suite_updated[s]) store_release_files(suites[s]);
        for (const std::string* left : {&suites[s].in_release, &suites[s].release_file, &suites[s].signature}) {
            if (!left->empty()) g_unlink(left->c_str());
        }
    }
    for (auto& result : results) {
        if (result.updated || !result.source) continue;
        // The previous list stays; its own standing is what the browser shows.
        const auto kept = stored_trust(*result.source);
        result.trust = kept.state;
        result.detail = kept.detail;
    }
    return results;
}

ListTrust ListUpdater::stored_trust(const Source& source) const {
    if (!source.get_link() || !source.get_filename()) return {ListTrustState::MISSING, "no package list"};
    const std::string list = build_path(list_directory_, *source.get_filename());
    if (!is_regular_file(list)) return {ListTrustState::MISSING, "the list has not been downloaded"};
    if (source.get_signing().trusted) return {ListTrustState::TRUSTED, "trusted by option"};

    const std::string in_release = build_path(list_directory_, in_release_name(source));
    const std::string release = build_path(list_directory_, release_name(source));
    const std::string signature = build_path(list_directory_, release_signature_name(source));
    const std::string stamp = stamp_of(list) + "|" + stamp_of(in_release) + "|" + stamp_of(release) + "|" +
                              stamp_of(signature) + "|" + source.get_signing().signed_by.value_or("");
    {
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
    if (have_release && !checked.ok()) {
        trust.detail = "the stored Release: " + checked.message;
    } else if (have_release) {
        std::string error;
        const auto parsed = ReleaseFile::parse(checked.signed_text, &error);
        const ReleaseEntry* entry =
            parsed ? parsed->find(unpacked_path(source.get_index_path().value_or(""))) : nullptr;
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
    cache_[list] = {stamp, trust};
    return trust;
}

}  // namespace vexo
