// SignatureVerifier checks the signature of an archive's Release with gpgv
// against a given set of binary keyrings, and tells which key made it or
// why it is not good. The signed text it hands back is what gpgv checked,
// never the bytes around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

enum class SignatureStatus : int {
    VERIFIED = 0,       ///< a good signature by an allowed key
    BAD_SIGNATURE = 1,  ///< the text was changed after signing
    UNKNOWN_KEY = 2,    ///< signed by a key none of the keyrings holds
    EXPIRED_KEY = 3,    ///< signed by an expired key
    REVOKED_KEY = 4,    ///< signed by a revoked key
    NOT_ALLOWED = 5,    ///< a good signature, but by a key the source does not accept
    NO_SIGNATURE = 6,   ///< no signature, or not a clear-signed file
    FAILED = 7,         ///< gpgv missing or not runnable, a file unreadable
    WEAK_DIGEST = 8,    ///< signed over a digest that can be forged (MD5, SHA1, RIPEMD160)
};

struct SignatureResult {
    SignatureStatus status = SignatureStatus::FAILED;
    std::string fingerprint;  ///< the signing key's primary fingerprint when verified
    std::string signer;       ///< the key's user id when verified
    std::string message;      ///< one line for the user: the key, or the reason
    std::string signed_text;  ///< the text that was checked (only when verified)

    bool ok() const { return status == SignatureStatus::VERIFIED; }
};

class SignatureVerifier {
public:
    /// `keyrings` are binary keyring files (missing or empty ones are left
    /// out); when `fingerprints` is not empty only keys with one of these
    /// fingerprints (primary or subkey, hexadecimal) may sign. gpgv is looked
    /// up on PATH, then in `bin_directory`.
    explicit SignatureVerifier(std::vector<std::string> keyrings, std::vector<std::string> fingerprints = {},
                               std::string bin_directory = "");

    /// Checks a clear-signed "InRelease".
    SignatureResult verify_clearsigned(const std::string& path) const;
    /// Checks "Release" against its detached "Release.gpg".
    SignatureResult verify_detached(const std::string& path, const std::string& signature_path) const;

    /// Reads gpgv's status lines ("[GNUPG:] GOODSIG ...") and exit status, one
    /// signature per NEWSIG: a signature counts only with its own GOODSIG and
    /// VALIDSIG, a key neither expired nor revoked, a strong digest and an
    /// allowed fingerprint; the first that counts names the key.
    static SignatureResult read_status(std::string_view status_output, int exit_status,
                                       const std::vector<std::string>& fingerprints);
    /// True when the text has exactly one clear-signed message and nothing
    /// but white space around it.
    static bool is_single_clearsigned(std::string_view text);
    /// The signed text of a clear-signed message without any check (for
    /// sources that are trusted without a signature); absent when the text is
    /// not clear-signed.
    static std::optional<std::string> clearsigned_text(std::string_view text);

    static constexpr const char* program_name = "gpgv";

private:
    SignatureResult run(std::vector<std::string> files, bool clearsigned) const;

    std::vector<std::string> keyrings_;
    std::vector<std::string> fingerprints_;
    std::string bin_directory_;
};

}  // namespace vexo
