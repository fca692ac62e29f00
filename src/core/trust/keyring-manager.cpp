/*
 * Copies the host's package-signing keys into one directory and later picks from it the keyrings
 * that apply to a source. copy_from_host fills the directory and keys_for looks the copies up
 * again; both rely on the same Signed-By parsing and the same stored_name, so a change to either
 * must suit both sides. Inline keys are stored under a hash of their text by whichever of the two
 * calls meets them first. The object itself holds only the directory path; the rest of its state
 * is on disk.
 */
#include "core/trust/keyring-manager.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/deb/sources.hpp"
#include "core/projects/apt-information.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/openpgp-armor.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// A directory that cannot be listed counts as empty. Sorting keeps the order of copies and
// keyrings the same from run to run.
std::vector<std::string> sorted_entries(const std::string& directory) {
    auto names = list_directory(directory).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

// Empties a directory of the project's own copies (regular files only).
void clear_directory(const std::string& directory) {
    for (const auto& name : sorted_entries(directory)) {
        const std::string path = build_path(directory, name);
        if (is_regular_file(path)) g_remove(path.c_str());
    }
}

bool is_keyring_name(std::string_view name) {
    return name.ends_with(".gpg") || name.ends_with(".asc");
}

}  // namespace

SignedBy SignedBy::parse(std::string_view value) {
    SignedBy result;
    // An armoured block is taken whole before any splitting, since its spaces and line breaks
    // would otherwise cut it into false fingerprints.
    if (value.find("BEGIN PGP PUBLIC KEY BLOCK") != std::string_view::npos) {
        result.inline_key = std::string(value);
        return result;
    }
    std::string word;
    // Sorts the finished word into files or fingerprints by its first character.
    // "/usr/share/keyrings/a.gpg, ABCD!" gives that one file and the fingerprint "ABCD"; the empty
    // word between the comma and the space is skipped.
    auto flush = [&result, &word] {
        if (word.empty()) return;
        if (word.front() == '/') {
            result.files.push_back(word);
        } else {
            // "FINGERPRINT!" pins a subkey; the key itself is what gpgv names.
            std::string fingerprint = word;
            while (!fingerprint.empty() && fingerprint.back() == '!') fingerprint.pop_back();
            if (!fingerprint.empty()) result.fingerprints.push_back(fingerprint);
        }
        word.clear();
    };
    for (const char c : value) {
        if (is_ascii_space(c) || c == ',') {
            flush();
        } else {
            word += c;
        }
    }
    // The last word may have no separator after it, so it is closed here.
    flush();
    return result;
}

KeyringManager::KeyringManager(std::string directory) : directory_(std::move(directory)) {}

// Flattens a path into one file name: "/etc/keys/a.gpg" becomes "_etc_keys_a.gpg" and then
// "etc_keys_a.gpg", while "/.k.gpg" ends as "key.k.gpg".
std::string KeyringManager::stored_name(std::string_view host_path) {
    std::string name = replace_all(trim(host_path), "/", "_");
    while (!name.empty() && name.front() == '_') name.erase(name.begin());
    // A name that could climb out of the directory or hide is written plainly.
    if (name.empty() || name == "." || name == ".." || name.front() == '.') name = "key" + name;
    return name;
}

// Data without armour passes through unchanged. On failure `keys` is left as it was and `error` is
// handed to dearmor for the cause.
bool KeyringManager::binary_keys(const std::string& data, std::string& keys, std::string& error) {
    if (!is_armoured(data)) {
        keys = data;
        return true;
    }
    const auto packets = dearmor(data, &error);
    if (!packets) return false;
    keys = *packets;
    return true;
}

Result KeyringManager::copy_from_host(const std::vector<std::shared_ptr<Source>>& sources,
                                      std::vector<std::string>* host_problems) {
    // A failure is noted here and the work goes on, so one bad file does not keep the others from
    // being copied.
    std::vector<std::string> problems;
    const std::string trusted_dir = build_path(directory_, std::string(trusted_directory_name));
    const std::string signed_by_dir = build_path(directory_, std::string(signed_by_directory_name));
    const std::string inline_dir = build_path(directory_, std::string(inline_directory_name));
    for (const std::string& dir : std::vector<std::string>{directory_, trusted_dir, signed_by_dir, inline_dir}) {
        if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
            // errno is saved first because building the message may overwrite it.
            const int mkdir_errno = errno;
            problems.push_back("cannot create " + dir + ": " + g_strerror(mkdir_errno));
        }
    }

    // One copy, always binary; a file that cannot be read or converted is named.
    auto store = [&problems, host_problems](const std::string& from, const std::string& to) {
        // A missing file is the host's own gap and does not fail the copy; without a
        // `host_problems` list it goes unreported.
        if (!file_exists(from)) {
            if (host_problems) host_problems->push_back(from + ": it does not exist");
            return;
        }
        std::string keys, error;
        const auto data = read_file_contents(from, &error);
        if (!data || !binary_keys(*data, keys, error)) {
            problems.push_back(from + ": " + error);
            return;
        }
        if (auto written = write_file_atomically(to, keys); !written) {
            problems.push_back(from + ": " + written.message());
            return;
        }
        g_chmod(to.c_str(), 0644);
    };

    const std::string trusted_copy = build_path(directory_, std::string(trusted_file_name));
    const std::string host_trusted = AptInformation::get_trusted_keyring_file();
    if (is_regular_file(host_trusted)) {
        store(host_trusted, trusted_copy);
    } else {
        // When the host has no such file, the earlier copy must go too, or keys the host no longer
        // has would stay in use. The directories below are emptied for the same reason.
        g_remove(trusted_copy.c_str());
    }

    clear_directory(trusted_dir);
    const std::string host_trusted_dir = AptInformation::get_trusted_keyrings_directory();
    for (const auto& name : sorted_entries(host_trusted_dir)) {
        const std::string path = build_path(host_trusted_dir, name);
        if (!is_keyring_name(name) || !is_regular_file(path)) continue;
        // shared_keyrings takes only names ending in ".gpg", so "a.asc" is stored as "a.asc.gpg";
        // keeping the ".asc" part stops it from overwriting the copy of "a.gpg".
        store(path, build_path(trusted_dir, name.ends_with(".asc") ? name + ".gpg" : name));
    }

    clear_directory(signed_by_dir);
    clear_directory(inline_dir);
    // Several sources may name the same key file; it is copied, and any trouble with it reported,
    // once.
    std::set<std::string> copied;
    for (const auto& source : sources) {
        if (!source || !source->get_signing().signed_by) continue;
        const SignedBy signed_by = SignedBy::parse(*source->get_signing().signed_by);
        for (const auto& file : signed_by.files) {
            if (!copied.insert(file).second) continue;
            // The file is read from its place on the host but named after the path as the source
            // writes it, which is what keys_for looks up.
            store(AptInformation::host_path(file), build_path(signed_by_dir, stored_name(file)));
        }
        if (!signed_by.inline_key.empty()) {
            std::string problem;
            // Called for its side effect of storing the key; the returned path is not needed here.
            inline_key_path(signed_by.inline_key, problem);
            if (!problem.empty() && host_problems)
                host_problems->push_back(source->get_name().value_or("") + ": " + problem);
        }
    }
    if (problems.empty()) return {};
    return Result::fail(FailureCode::IO_ERROR, join(problems, "; "));
}

std::string KeyringManager::inline_key_path(const std::string& armoured, std::string& problem) const {
    // Naming the file by the SHA-256 of the armoured text lets equal keys share one file, while an
    // edited key gets a new one.
    GCharPtr digest(
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, armoured.data(), static_cast<gssize>(armoured.size())));
    const std::string directory = build_path(directory_, std::string(inline_directory_name));
    const std::string path = build_path(directory, std::string(digest.get()) + ".gpg");
    // A stored copy is reused without decoding the key again.
    if (is_regular_file(path)) return path;
    std::string keys, error;
    if (!binary_keys(armoured, keys, error)) {
        problem = "the inline Signed-By key is broken: " + error;
        // The path is returned on failure as well, so callers must look at `problem` to learn
        // whether the key is there.
        return path;
    }
    g_mkdir_with_parents(directory.c_str(), 0755);
    if (auto written = write_file_atomically(path, keys); !written)
        problem = "cannot store the inline Signed-By key: " + written.message();
    return path;
}

std::vector<std::string> KeyringManager::shared_keyrings() const {
    // Listed without checking that it exists, as the host may have no such file.
    std::vector<std::string> keyrings = {build_path(directory_, std::string(trusted_file_name))};
    const std::string trusted_dir = build_path(directory_, std::string(trusted_directory_name));
    for (const auto& name : sorted_entries(trusted_dir)) {
        if (name.ends_with(".gpg")) keyrings.push_back(build_path(trusted_dir, name));
    }
    return keyrings;
}

KeyringManager::Keys KeyringManager::keys_for(const Source& source) const {
    Keys keys;
    const auto& value = source.get_signing().signed_by;
    // Without a Signed-By option the source may be signed by any of the shared keys; with an
    // inline key, that key alone is used.
    if (!value) {
        keys.keyrings = shared_keyrings();
        return keys;
    }
    const SignedBy signed_by = SignedBy::parse(*value);
    if (!signed_by.inline_key.empty()) {
        keys.keyrings.push_back(inline_key_path(signed_by.inline_key, keys.problem));
        return keys;
    }
    const std::string signed_by_dir = build_path(directory_, std::string(signed_by_directory_name));
    for (const auto& file : signed_by.files) {
        const std::string path = build_path(signed_by_dir, stored_name(file));
        // The first missing file is the one named, yet its path is still added, so the list
        // matches the files the option gives.
        if (!is_regular_file(path) && keys.problem.empty())
            keys.problem = "the key file " + file + " was not copied from the original computer";
        keys.keyrings.push_back(path);
    }
    // When files and fingerprints come together, the files remain the keyrings and the
    // fingerprints narrow the choice within them.
    keys.fingerprints = signed_by.fingerprints;
    // Fingerprints alone pick keys out of the shared keyrings.
    if (signed_by.files.empty()) keys.keyrings = shared_keyrings();
    return keys;
}

}  // namespace vexo
