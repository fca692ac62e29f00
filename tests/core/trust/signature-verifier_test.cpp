// The signature check with the real gpgv and keys made by the test.
#include "core/trust/signature-verifier.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"
#include "support/signed-repository.hpp"
#include "support/temp-dir.hpp"

using vexo::SignatureResult;
using vexo::SignatureStatus;
using vexo::SignatureVerifier;
using namespace vexo::test;

namespace {

const TestKey& signer() {
    static const TestKey key("Verifier Test <verifier@example.invalid>");
    return key;
}
const TestKey& stranger() {
    static const TestKey key("Stranger <stranger@example.invalid>");
    return key;
}

class SignatureVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = dir / "signer.gpg";
        write_file(keyring, signer().public_key());
        release = dir / "Release";
        write_file(release, "Suite: stable\nSHA256:\n");
        signer().clearsign(release, dir / "InRelease");
        signer().detach_sign(release, dir / "Release.gpg");
    }
    TempDir dir;
    std::string keyring, release;
};

TEST_F(SignatureVerifierTest, GoodSignaturesGiveTheSignedTextAndTheKey) {
    const SignatureVerifier verifier({keyring});
    for (const auto& result :
         {verifier.verify_clearsigned(dir / "InRelease"), verifier.verify_detached(release, dir / "Release.gpg")}) {
        EXPECT_EQ(result.status, SignatureStatus::VERIFIED) << result.message;
        EXPECT_EQ(result.fingerprint, signer().fingerprint());
        EXPECT_EQ(result.signer, signer().uid());
        EXPECT_EQ(result.signed_text, "Suite: stable\nSHA256:\n");
    }
    // A missing or empty keyring next to the right one changes nothing.
    write_file(dir / "empty.gpg", "");
    const SignatureVerifier with_extras({dir / "absent.gpg", dir / "empty.gpg", keyring});
    EXPECT_TRUE(with_extras.verify_clearsigned(dir / "InRelease").ok());
    // A keyring named relative to the working directory is the file there, not one in gpgv's home.
    const vexo::GCharPtr previous(g_get_current_dir());
    ASSERT_EQ(g_chdir(dir.path().c_str()), 0);
    const auto relative = SignatureVerifier({"signer.gpg"}).verify_clearsigned(dir / "InRelease");
    ASSERT_EQ(g_chdir(previous.get()), 0);
    EXPECT_TRUE(relative.ok()) << relative.message;
}

TEST_F(SignatureVerifierTest, EveryWayASignatureFails) {
    write_file(dir / "stranger.gpg", stranger().public_key());
    const std::string in_release = read_file(dir / "InRelease");
    write_file(dir / "changed", vexo::replace_all(in_release, "Suite: stable", "Suite: stablx"));
    write_file(dir / "prefixed", "Suite: evil\n\n" + in_release);
    write_file(dir / "appended", in_release + "Suite: evil\n");
    write_file(dir / "doubled", in_release + in_release);
    struct Case {
        std::string file;
        std::vector<std::string> keyrings;
        std::vector<std::string> fingerprints;
        SignatureStatus status;
    };
    const std::vector<Case> cases = {
        {"changed", {keyring}, {}, SignatureStatus::BAD_SIGNATURE},
        {"InRelease", {dir / "stranger.gpg"}, {}, SignatureStatus::UNKNOWN_KEY},
        {"InRelease", {}, {}, SignatureStatus::UNKNOWN_KEY},
        {"InRelease", {keyring}, {stranger().fingerprint()}, SignatureStatus::NOT_ALLOWED},
        {"InRelease", {keyring}, {signer().fingerprint()}, SignatureStatus::VERIFIED},
        {"Release", {keyring}, {}, SignatureStatus::NO_SIGNATURE},
        {"prefixed", {keyring}, {}, SignatureStatus::NO_SIGNATURE},
        {"appended", {keyring}, {}, SignatureStatus::NO_SIGNATURE},
        {"doubled", {keyring}, {}, SignatureStatus::NO_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(static_cast<int>(c.status)));
        const auto result = SignatureVerifier(c.keyrings, c.fingerprints).verify_clearsigned(dir / c.file);
        EXPECT_EQ(result.status, c.status) << result.message;
        if (!result.ok()) {
            EXPECT_TRUE(result.signed_text.empty());
        }
    }
    // A detached signature of other bytes.
    write_file(dir / "Release.other", "Suite: other\n");
    EXPECT_EQ(SignatureVerifier({keyring}).verify_detached(dir / "Release.other", dir / "Release.gpg").status,
              SignatureStatus::BAD_SIGNATURE);
}

// Status lines as gpgv 2.2 writes them for keys that are no longer good.
TEST(SignatureStatusTest, ExpiredAndRevokedKeysAreNotGood) {
    const std::string expired =
        "[GNUPG:] NEWSIG\n[GNUPG:] KEYEXPIRED 1700000000\n"
        "[GNUPG:] EXPKEYSIG A8B2B102BD0CD019 Test Archive <test@example.invalid>\n"
        "[GNUPG:] VALIDSIG 4F359D4D75AE580A231D1B12A8B2B102BD0CD019 2026-12-24 1798154908 0 4 0 22 8 01 "
        "4F359D4D75AE580A231D1B12A8B2B102BD0CD019\n";
    const std::string revoked =
        "[GNUPG:] NEWSIG\n[GNUPG:] REVKEYSIG A8B2B102BD0CD019 Test Archive <test@example.invalid>\n";
    EXPECT_EQ(SignatureVerifier::read_status(expired, 0, {}).status, SignatureStatus::EXPIRED_KEY);
    EXPECT_EQ(SignatureVerifier::read_status(revoked, 1, {}).status, SignatureStatus::REVOKED_KEY);
    EXPECT_EQ(SignatureVerifier::read_status("", 2, {}).status, SignatureStatus::FAILED);
}

// A good signature line beside a VALIDSIG whose key is not a fingerprint
// (the shape a fuzzer found) names no key and must not verify.
TEST(SignatureStatusTest, AValidsigWithoutAFingerprintVouchesForNothing) {
    const std::string status =
        "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 703CA2970B588B3B Other Archive <other@example.invalid>\n"
        "[GNUPG:] VALIDSIG [GNUPG:] KEY_CONSIDERED D61B96F1595E57CDA7D80BBE703CA2970B588B3B 0\n";
    const auto result = SignatureVerifier::read_status(status, 0, {});
    EXPECT_FALSE(result.ok()) << result.message;
}

TEST(SignatureVerifierTextTest, ClearSignedTextWithoutACheck) {
    const std::string text =
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nSuite: stable\n- -----dashed\n"
        "-----BEGIN PGP SIGNATURE-----\n\nxyz\n-----END PGP SIGNATURE-----\n";
    EXPECT_EQ(SignatureVerifier::clearsigned_text(text), "Suite: stable\n-----dashed\n");
    EXPECT_EQ(SignatureVerifier::clearsigned_text("Suite: stable\n"), std::nullopt);
}

}  // namespace
