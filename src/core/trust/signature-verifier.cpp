/*
 * Checks OpenPGP signatures by running gpgv and reading its status lines. The constructor keeps
 * the usable keyrings; verify_clearsigned() and verify_detached() both go through run(), which
 * gives gpgv a private home directory and hands its output and exit status to read_status(). Only
 * read_status() can answer VERIFIED. The signed text is filled in after that answer, from the file
 * gpgv wrote for a clear-signed message and from the checked file itself for a detached signature.
 */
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

// The space at the end belongs to the prefix, so what follows it begins with the keyword.
constexpr std::string_view status_prefix = "[GNUPG:] ";
constexpr std::string_view message_begin = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view signature_begin = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view signature_end = "-----END PGP SIGNATURE-----";

// Drops everything but hex digits and raises the case, so "ab cd 12" becomes "ABCD12". Text with
// other characters comes out shorter, which signatures_of() uses to recognise a malformed key.
std::string normalised_fingerprint(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (g_ascii_isxdigit(c)) result += g_ascii_toupper(c);
    }
    return result;
}

// Empty words are dropped, so a doubled space does not shift the positions by which
// signatures_of() picks its fields.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    for (auto& word : split(line, " ")) {
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

// Fills only the status and the message; the key, the signer and the signed text keep their
// defaults.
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
        // If the directory cannot be made the path stays empty, which run() has to test before it
        // starts gpgv.
        if (auto path = take_string(g_dir_make_tmp("vexo-gpgv-XXXXXX", nullptr))) path_ = std::move(*path);
    }
    ~ScratchHome() {
        if (path_.empty()) return;
        // The contents go first because g_rmdir() removes only an empty directory.
        for (const auto& name : list_directory(path_).value_or(std::vector<std::string>{}))
            g_remove(build_path(path_, name).c_str());
        g_rmdir(path_.c_str());
    }
    // Two copies would both remove the same directory, the first while the other may still be in
    // use.
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

SignatureVerifier::SignatureVerifier(std::vector<std::string> keyrings, std::vector<std::string> fingerprints,
                                     std::string bin_directory)
    : fingerprints_(std::move(fingerprints)), bin_directory_(std::move(bin_directory)) {
    for (auto& keyring : keyrings) {
        GStatBuf info;
        // Missing, empty and irregular files are left out. If none remains, run() can say that
        // there is no keyring instead of passing on a failure of gpgv.
        if (g_stat(keyring.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) continue;
        // gpgv looks a name without a slash up in its own home, so every path is made absolute.
        GCharPtr absolute(g_canonicalize_filename(keyring.c_str(), nullptr));
        keyrings_.emplace_back(absolute.get());
    }
    // Brought into the same shape as the keys read from gpgv, because read_status() compares them
    // as plain strings.
    for (auto& fingerprint : fingerprints_) fingerprint = normalised_fingerprint(fingerprint);
}

// Takes text with exactly one begin line, one signature begin and one signature end, in this
// order, with only white space around them. The markers are searched as substrings, so one inside
// the message counts as well, even in a dash-escaped line.
bool SignatureVerifier::is_single_clearsigned(std::string_view text) {
    const size_t begin = text.find(message_begin);
    if (begin == std::string_view::npos || !trim_view(text.substr(0, begin)).empty()) return false;
    // Two messages one after the other fail here; a search from begin + 1 cannot find the first
    // marker again.
    if (text.find(message_begin, begin + 1) != std::string_view::npos) return false;
    const size_t signature = text.find(signature_begin, begin);
    if (signature == std::string_view::npos || text.find(signature_begin, signature + 1) != std::string_view::npos)
        return false;
    const size_t end = text.find(signature_end, signature);
    if (end == std::string_view::npos || text.find(signature_end, end + 1) != std::string_view::npos) return false;
    return trim_view(text.substr(end + signature_end.size())).empty();
}

// Takes the frame off without checking the signature, so a caller has to know from elsewhere that
// the text may be used. Anything but a single clear-signed message gives an empty answer.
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
    // The first step skips the empty line that ended the headers, and the loop stops before the
    // signature.
    for (++i; i < lines.size() && trim(lines[i]) != signature_begin; ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Clear-signing puts "- " before a line that starts with a dash: "- -----x" stands for
        // "-----x". The carriage return was removed before, so it does not end up in the text.
        if (line.starts_with("- ")) line.remove_prefix(2);
        if (!first) signed_text += '\n';
        signed_text += line;
        first = false;
    }
    // Lines are joined with newlines and the text ends with one: the lines "a" and "b" give
    // "a\nb\n", an empty message gives "\n".
    return signed_text + "\n";
}

namespace {

// What gpgv said about one signature: the lines from its NEWSIG to the next.
struct SignatureLines {
    std::string good_key;     // GOODSIG's key id
    std::string signer;       // GOODSIG's user id
    std::string signing_key;  // VALIDSIG's signing (sub)key fingerprint
    std::string primary_key;  // VALIDSIG's primary key fingerprint
    std::string hash_algorithm;
    // Kept as gpgv printed them. They serve to tell which case applies and to name the key in a
    // message, not to compare keys.
    std::string expired_key, revoked_key, missing_key;
    bool bad = false;
    // These come from status lines whose key is not stored, so read_status() names the key from
    // the other fields.
    bool key_expired = false, key_revoked = false, signature_expired = false;
    // Set by ERRSIG, which gpgv also prints beside NO_PUBKEY. read_status() counts it only when no
    // missing key was named.
    bool unreadable = false;
};

// OpenPGP hash algorithm numbers whose signatures can be forged: MD5, SHA1, RIPEMD160.
bool is_weak_hash(std::string_view algorithm) {
    return algorithm == "1" || algorithm == "2" || algorithm == "3";
}

std::string hash_name(std::string_view algorithm) {
    if (algorithm == "1") return "MD5";
    if (algorithm == "2") return "SHA1";
    if (algorithm == "3") return "RIPEMD160";
    // Other numbers are shown as they are, for instance "algorithm 8".
    return "algorithm " + std::string(algorithm);
}

// Sorts the status lines into one record per signature, in the order gpgv reports them. no_data is
// only ever set to true here, so the caller has to start it at false.
std::vector<SignatureLines> signatures_of(std::string_view status_output, bool& no_data) {
    std::vector<SignatureLines> signatures;
    for (const auto& line : split(status_output, "\n")) {
        if (!starts_with(line, status_prefix)) continue;
        const auto words = words_of(line.substr(status_prefix.size()));
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword == "NODATA") no_data = true;
        if (keyword == "NEWSIG") {
            signatures.emplace_back();
            continue;
        }
        // gpgv 2 starts every signature with NEWSIG; a status without one
        // still belongs to a signature of its own.
        if (signatures.empty()) signatures.emplace_back();
        SignatureLines& current = signatures.back();
        const std::string key = words.size() >= 2 ? words[1] : "";
        if (keyword == "BADSIG") {
            current.bad = true;
        } else if (keyword == "GOODSIG" && !key.empty()) {
            current.good_key = normalised_fingerprint(key);
            // The user id may contain spaces, so it is cut from the line rather than taken from
            // the words: "GOODSIG 0123456789ABCDEF Example Archive Key" gives "Example Archive
            // Key".
            current.signer = trim(line.substr(line.find(key) + key.size()));
        } else if (keyword == "VALIDSIG" && !key.empty()) {
            // A key with a character that is no hex digit comes out of the normalising shorter
            // than it went in, and the length test below rejects it. So does a 16-digit key id,
            // while 40 digits pass.
            const std::string signing = normalised_fingerprint(key);
            // Word 0 is the keyword, so word 10 is the tenth field, the primary key. A shorter
            // line has none, and the signing key then stands for both.
            const std::string primary = words.size() >= 11 ? normalised_fingerprint(words[10]) : signing;
            // A line whose key is not a whole fingerprint vouches for nothing.
            if (signing.size() < 32 || signing.size() != key.size() || primary.size() < 32) continue;
            current.signing_key = signing;
            current.primary_key = primary;
            current.hash_algorithm = words.size() >= 9 ? words[8] : "";
        } else if (keyword == "EXPKEYSIG") {
            current.expired_key = key;
        } else if (keyword == "REVKEYSIG") {
            current.revoked_key = key;
        } else if (keyword == "KEYEXPIRED") {
            current.key_expired = true;
        } else if (keyword == "KEYREVOKED") {
            current.key_revoked = true;
        } else if (keyword == "EXPSIG") {
            current.signature_expired = true;
        } else if (keyword == "NO_PUBKEY") {
            current.missing_key = key;
        } else if (keyword == "ERRSIG") {
            current.unreadable = true;
        }
    }
    return signatures;
}

}  // namespace

// Reduces the signatures to one answer. A single bad signature refuses the file; otherwise the
// first one that meets every condition verifies it, and if none does, the reasons gathered on the
// way are ranked below.
SignatureResult SignatureVerifier::read_status(std::string_view status_output, int exit_status,
                                               const std::vector<std::string>& fingerprints) {
    bool no_data = false;
    const auto signatures = signatures_of(status_output, no_data);
    // An empty list accepts whatever key the keyrings hold. Otherwise a whole fingerprint has to
    // match, of the primary key or the signing subkey; a short key id in the list matches nothing.
    auto allowed = [&fingerprints](const SignatureLines& s) {
        return fingerprints.empty() || std::any_of(fingerprints.begin(), fingerprints.end(), [&](const auto& wanted) {
                   return wanted == s.primary_key || wanted == s.signing_key;
               });
    };
    // The reasons of the signatures that do not count, the first of each kind.
    std::string refused, expired, revoked, weak, missing;
    bool unreadable = false;
    // A loop of its own, because the next one returns at the first good signature and would miss a
    // bad one after it.
    for (const auto& s : signatures) {
        if (s.bad) return result_of(SignatureStatus::BAD_SIGNATURE, "bad signature");
    }
    for (const auto& s : signatures) {
        // Names the key in the messages: the primary fingerprint where VALIDSIG gave one,
        // otherwise the shorter id from GOODSIG.
        const std::string key = s.primary_key.empty() ? s.good_key : s.primary_key;
        // An unknown key is reported as such below, so its ERRSIG does not also count as an
        // unreadable signature.
        unreadable = unreadable || (s.unreadable && s.missing_key.empty());
        if (!s.missing_key.empty()) {
            if (missing.empty()) missing = "unknown key " + s.missing_key;
        } else if (!s.expired_key.empty() || s.key_expired || s.signature_expired) {
            if (expired.empty()) {
                const std::string which = s.expired_key.empty() ? key : s.expired_key;
                // Only when the signature alone has expired does the message say so; as soon as
                // the key has expired too, the key is named as the cause.
                expired = s.signature_expired && s.expired_key.empty() && !s.key_expired
                              ? "expired signature by key " + which
                              : "signed by expired key " + which;
            }
        } else if (!s.revoked_key.empty() || s.key_revoked) {
            if (revoked.empty()) revoked = "signed by revoked key " + (s.revoked_key.empty() ? key : s.revoked_key);
        } else if (s.good_key.empty() || s.signing_key.empty() || !ends_with(s.signing_key, s.good_key)) {
            // A GOODSIG counts only with the VALIDSIG of the same key.
            continue;
        } else if (is_weak_hash(s.hash_algorithm)) {
            if (weak.empty()) weak = "signed by key " + key + " with the weak digest " + hash_name(s.hash_algorithm);
        } else if (!allowed(s)) {
            if (refused.empty()) refused = "signed by key " + key + ", which this source does not accept";
        } else if (exit_status == 0 || exit_status == 2) {
            // gpgv answers 2 when another signature's key is unknown; this one stands on its own.
            SignatureResult result;
            result.status = SignatureStatus::VERIFIED;
            result.fingerprint = s.primary_key;
            result.signer = s.signer;
            result.message = "signed by " + (s.signer.empty() ? s.good_key : s.signer) + " (" + s.primary_key + ")";
            return result;
        }
    }
    // The order decides which reason is told when several signatures failed: one by an expired key
    // beside one by an unknown key gives EXPIRED_KEY.
    if (!expired.empty()) return result_of(SignatureStatus::EXPIRED_KEY, expired);
    if (!revoked.empty()) return result_of(SignatureStatus::REVOKED_KEY, revoked);
    if (!weak.empty()) return result_of(SignatureStatus::WEAK_DIGEST, weak);
    if (!refused.empty()) return result_of(SignatureStatus::NOT_ALLOWED, refused);
    if (!missing.empty()) return result_of(SignatureStatus::UNKNOWN_KEY, missing);
    if (no_data) return result_of(SignatureStatus::NO_SIGNATURE, "no signature");
    if (unreadable) return result_of(SignatureStatus::FAILED, "gpgv cannot check this kind of signature");
    // A signature that passed every other test also ends here when gpgv's exit status is neither 0
    // nor 2, such as the -1 that run() passes for a gpgv ended by a signal.
    return result_of(SignatureStatus::FAILED,
                     format("gpgv could not check the signature (exit status %d)", exit_status));
}

// The file is read here only to judge its frame; the signed text in the result is the one run()
// takes from gpgv's output.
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
    // gpgv expects the signature first and the signed file after it.
    auto result = run({signature_path, path}, false);
    // A failed check returns before the file is read, so its result carries no signed text.
    if (!result.ok()) return result;
    std::string error;
    auto text = read_file_contents(path, &error);
    if (!text) return result_of(SignatureStatus::FAILED, error);
    result.signed_text = std::move(*text);
    return result;
}

SignatureResult SignatureVerifier::run(std::vector<std::string> files, bool clearsigned) const {
    if (keyrings_.empty()) return result_of(SignatureStatus::UNKNOWN_KEY, "no keyring to check the signature with");
    // A copy carried beside the program counts where the computer has none.
    const auto program = Which::which(program_name, bin_directory_);
    if (!program) return result_of(SignatureStatus::FAILED, "gpgv is not installed");
    // Has to live until the signed text has been read, since gpgv writes it into this directory
    // and the destructor removes it.
    ScratchHome home;
    if (home.path().empty()) return result_of(SignatureStatus::FAILED, "cannot make a directory for gpgv");
    const std::string output = build_path(home.path(), std::string("signed-text"));

    // The status goes to standard output, which is captured below. For a clear-signed message
    // --output sends the text to a file, so the two do not mix.
    std::vector<std::string> arguments = {*program, "--status-fd", "1"};
    for (const auto& keyring : keyrings_) {
        arguments.push_back("--keyring");
        arguments.push_back(keyring);
    }
    if (clearsigned) {
        arguments.push_back("--output");
        arguments.push_back(output);
    }
    // Ends the options, so a path that starts with a dash is still taken as a file.
    arguments.push_back("--");
    for (auto& file : files) arguments.push_back(std::move(file));

    std::vector<gchar*> argv;
    // The pointers lead into the strings of arguments, which must not change from here until gpgv
    // has ended. That is why the list is completed first.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    GStrvPtr environment(g_get_environ());
    // g_environ_setenv() takes over the array and may return another one, so the holder gives it
    // up and takes the answer back.
    environment.reset(g_environ_setenv(environment.release(), "GNUPGHOME", home.path().c_str(), TRUE));
    environment.reset(g_environ_setenv(environment.release(), "LC_ALL", "C", TRUE));

    gchar* raw_output = nullptr;
    gint wait_status = 0;
    GErrorHolder error;
    const gboolean spawned = g_spawn_sync(nullptr, argv.data(), environment.get(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                          nullptr, &raw_output, nullptr, &wait_status, error.out());
    // Taken into a holder before the test, so the output is freed on either path.
    GCharPtr status_output(raw_output);
    if (!spawned) return result_of(SignatureStatus::FAILED, "cannot run gpgv: " + error.message());
    // A gpgv ended by a signal has no exit status; -1 is not among the values read_status()
    // accepts.
    const int exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    auto result = read_status(status_output ? status_output.get() : "", exit_status, fingerprints_);
    if (result.ok() && clearsigned) {
        std::string read_error;
        auto text = read_file_contents(output, &read_error);
        // A good signature whose text cannot be read becomes a failure, so a caller does not take
        // an empty text as the signed one.
        if (!text) return result_of(SignatureStatus::FAILED, "gpgv left no signed text: " + read_error);
        result.signed_text = std::move(*text);
    }
    return result;
}

}  // namespace vexo
