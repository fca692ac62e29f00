#include "core/trust/signature-verifier.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>

#include <algorithm>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr std::string_view status_prefix = "[GNUPG:] ";
constexpr std::string_view message_begin = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view signature_begin = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view signature_end = "-----END PGP SIGNATURE-----";

std::string normalised_fingerprint(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (g_ascii_isxdigit(c)) result += g_ascii_toupper(c);
    }
    return result;
}

std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    for (auto& word : split(line, " ")) {
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

SignatureResult result_of(SignatureStatus status, std::string message) {
    SignatureResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

// A private, empty home for gpgv, so no keyring of the user running the
// program ever counts, and removed with whatever gpgv left in it.
class ScratchHome {
public:
    ScratchHome() {
        if (auto path = take_string(g_dir_make_tmp("vexo-gpgv-XXXXXX", nullptr))) path_ = std::move(*path);
    }
    ~ScratchHome() {
        if (path_.empty()) return;
        for (const auto& name : list_directory(path_).value_or(std::vector<std::string>{}))
            g_remove(build_path(path_, name).c_str());
        g_rmdir(path_.c_str());
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

SignatureVerifier::SignatureVerifier(std::vector<std::string> keyrings, std::vector<std::string> fingerprints)
    : fingerprints_(std::move(fingerprints)) {
    for (auto& keyring : keyrings) {
        GStatBuf info;
        if (g_stat(keyring.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) continue;
        // gpgv looks a name without a slash up in its own home, so every path is made absolute.
        GCharPtr absolute(g_canonicalize_filename(keyring.c_str(), nullptr));
        keyrings_.emplace_back(absolute.get());
    }
    for (auto& fingerprint : fingerprints_) fingerprint = normalised_fingerprint(fingerprint);
}

bool SignatureVerifier::is_single_clearsigned(std::string_view text) {
    const size_t begin = text.find(message_begin);
    if (begin == std::string_view::npos || !trim_view(text.substr(0, begin)).empty()) return false;
    if (text.find(message_begin, begin + 1) != std::string_view::npos) return false;
    const size_t signature = text.find(signature_begin, begin);
    if (signature == std::string_view::npos || text.find(signature_begin, signature + 1) != std::string_view::npos)
        return false;
    const size_t end = text.find(signature_end, signature);
    if (end == std::string_view::npos || text.find(signature_end, end + 1) != std::string_view::npos) return false;
    return trim_view(text.substr(end + signature_end.size())).empty();
}

std::optional<std::string> SignatureVerifier::clearsigned_text(std::string_view text) {
    if (!is_single_clearsigned(text)) return std::nullopt;
    const auto lines = split(text, "\n");
    size_t i = 0;
    while (i < lines.size() && trim(lines[i]) != message_begin) ++i;
    // Armour headers ("Hash: SHA512") end at the first empty line.
    for (++i; i < lines.size() && !trim(lines[i]).empty(); ++i) {
    }
    std::string signed_text;
    bool first = true;
    for (++i; i < lines.size() && trim(lines[i]) != signature_begin; ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("- ")) line.remove_prefix(2);
        if (!first) signed_text += '\n';
        signed_text += line;
        first = false;
    }
    return signed_text + "\n";
}

SignatureResult SignatureVerifier::read_status(std::string_view status_output, int exit_status,
                                               const std::vector<std::string>& fingerprints) {
    bool bad = false, good = false, no_data = false, unreadable = false;
    std::string expired_key, revoked_key, missing_key, signer, good_key;
    std::vector<std::string> valid;  // fingerprints of good signatures: signing key, primary key
    std::string refused;
    for (const auto& line : split(status_output, "\n")) {
        if (!starts_with(line, status_prefix)) continue;
        const auto words = words_of(line.substr(status_prefix.size()));
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword == "BADSIG") {
            bad = true;
        } else if (keyword == "GOODSIG" && words.size() >= 2) {
            good = true;
            good_key = words[1];
            signer = trim(line.substr(line.find(words[1]) + words[1].size()));
        } else if (keyword == "VALIDSIG" && words.size() >= 2) {
            const std::string primary = normalised_fingerprint(words.back());
            const std::string signing = normalised_fingerprint(words[1]);
            // A line whose key is not a whole fingerprint vouches for nothing.
            if (signing.size() < 32 || signing.size() != words[1].size() || primary.size() < 32) continue;
            const bool allowed = fingerprints.empty() ||
                                 std::any_of(fingerprints.begin(), fingerprints.end(), [&](const std::string& wanted) {
                                     return wanted == primary || wanted == signing;
                                 });
            if (allowed) {
                valid.push_back(words.size() >= 11 ? primary : signing);
            } else {
                refused = words.size() >= 11 ? primary : signing;
            }
        } else if (keyword == "EXPKEYSIG" && words.size() >= 2) {
            expired_key = words[1];
        } else if (keyword == "REVKEYSIG" && words.size() >= 2) {
            revoked_key = words[1];
        } else if (keyword == "NO_PUBKEY" && words.size() >= 2) {
            missing_key = words[1];
        } else if (keyword == "ERRSIG") {
            unreadable = true;
        } else if (keyword == "NODATA") {
            no_data = true;
        }
    }
    if (bad) return result_of(SignatureStatus::BAD_SIGNATURE, "bad signature");
    if (good && !valid.empty() && exit_status == 0) {
        SignatureResult result;
        result.status = SignatureStatus::VERIFIED;
        result.fingerprint = valid.front();
        result.signer = signer;
        result.message = "signed by " + (signer.empty() ? good_key : signer) + " (" + result.fingerprint + ")";
        return result;
    }
    if (!refused.empty())
        return result_of(SignatureStatus::NOT_ALLOWED,
                         "signed by key " + refused + ", which this source does not accept");
    if (!expired_key.empty()) return result_of(SignatureStatus::EXPIRED_KEY, "signed by expired key " + expired_key);
    if (!revoked_key.empty()) return result_of(SignatureStatus::REVOKED_KEY, "signed by revoked key " + revoked_key);
    if (!missing_key.empty()) return result_of(SignatureStatus::UNKNOWN_KEY, "unknown key " + missing_key);
    if (no_data) return result_of(SignatureStatus::NO_SIGNATURE, "no signature");
    if (unreadable) return result_of(SignatureStatus::FAILED, "gpgv cannot check this kind of signature");
    return result_of(SignatureStatus::FAILED,
                     format("gpgv could not check the signature (exit status %d)", exit_status));
}

SignatureResult SignatureVerifier::verify_clearsigned(const std::string& path) const {
    std::string error;
    const auto text = read_file_contents(path, &error);
    if (!text) return result_of(SignatureStatus::FAILED, error);
    // gpgv would check one message among others and let the rest through
    // unnoticed; only a lone clear-signed message is taken.
    if (!is_single_clearsigned(*text)) return result_of(SignatureStatus::NO_SIGNATURE, "not a clear-signed file");
    return run({path}, true);
}

SignatureResult SignatureVerifier::verify_detached(const std::string& path, const std::string& signature_path) const {
    auto result = run({signature_path, path}, false);
    if (!result.ok()) return result;
    std::string error;
    auto text = read_file_contents(path, &error);
    if (!text) return result_of(SignatureStatus::FAILED, error);
    result.signed_text = std::move(*text);
    return result;
}

SignatureResult SignatureVerifier::run(std::vector<std::string> files, bool clearsigned) const {
    if (keyrings_.empty()) return result_of(SignatureStatus::UNKNOWN_KEY, "no keyring to check the signature with");
    const auto program = take_string(g_find_program_in_path(program_name));
    if (!program) return result_of(SignatureStatus::FAILED, "gpgv is not installed");
    ScratchHome home;
    if (home.path().empty()) return result_of(SignatureStatus::FAILED, "cannot make a directory for gpgv");
    const std::string output = build_path(home.path(), std::string("signed-text"));

    std::vector<std::string> arguments = {*program, "--status-fd", "1"};
    for (const auto& keyring : keyrings_) {
        arguments.push_back("--keyring");
        arguments.push_back(keyring);
    }
    if (clearsigned) {
        arguments.push_back("--output");
        arguments.push_back(output);
    }
    arguments.push_back("--");
    for (auto& file : files) arguments.push_back(std::move(file));

    std::vector<gchar*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    GStrvPtr environment(g_get_environ());
    environment.reset(g_environ_setenv(environment.release(), "GNUPGHOME", home.path().c_str(), TRUE));
    environment.reset(g_environ_setenv(environment.release(), "LC_ALL", "C", TRUE));

    gchar* raw_output = nullptr;
    gint wait_status = 0;
    GErrorHolder error;
    const gboolean spawned = g_spawn_sync(nullptr, argv.data(), environment.get(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                          nullptr, &raw_output, nullptr, &wait_status, error.out());
    GCharPtr status_output(raw_output);
    if (!spawned) return result_of(SignatureStatus::FAILED, "cannot run gpgv: " + error.message());
    const int exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    auto result = read_status(status_output ? status_output.get() : "", exit_status, fingerprints_);
    if (result.ok() && clearsigned) {
        std::string read_error;
        auto text = read_file_contents(output, &read_error);
        if (!text) return result_of(SignatureStatus::FAILED, "gpgv left no signed text: " + read_error);
        result.signed_text = std::move(*text);
    }
    return result;
}

}  // namespace vexo
