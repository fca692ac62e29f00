// The signature check with the real gpgv and keys made by the test.
#include "core/trust/signature-verifier.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"
#include "support/signed-repository.hpp"
#include "support/temp-dir.hpp"

using vexo::SignatureResult;
using vexo::SignatureStatus;
using vexo::SignatureVerifier;
using namespace vexo::test;

namespace {

// The static local makes the key on the first call and hands the same object to later callers.
// SetUp() and the tests must share it: a second key under the same name would have another
// fingerprint, and the comparisons with signer().fingerprint() would fail.
const TestKey& signer() {
    static const TestKey key("Verifier Test <verifier@example.invalid>");
    return key;
}
// Its public key stays out of the fixture's keyring. The tests use it once as the wrong keyring
// and once as a pinned fingerprint that did not sign.
const TestKey& stranger() {
    static const TestKey key("Stranger <stranger@example.invalid>");
    return key;
}

// A key that was good when it signed and has expired since, and a key of the same age that never expires.
const TestKey& lapsed() {
    static const TestKey key("Lapsed <lapsed@example.invalid>", "1d", 5);
    return key;
}
const TestKey& companion() {
    // The last argument must stay equal to the one in lapsed(), so that the two keys differ in
    // expiry and not in age.
    static const TestKey key("Companion <companion@example.invalid>", "never", 5);
    return key;
}

class SignatureVerifierTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each TEST_F, so these files are made afresh while the keys
    // are reused. Release has to be written before the two signing calls, which read it, and a
    // test that changed it afterwards would break the detached signature.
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
    // Without a list of fingerprints, a good signature by a key in the keyring is enough.
    const SignatureVerifier verifier({keyring});
    // Both forms go through the same checks because they must give the same result, including the
    // signed text down to its final newline. For the detached form that text can only come from
    // Release itself.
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
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    ASSERT_EQ(g_chdir(previous.get()), 0);
    EXPECT_TRUE(relative.ok()) << relative.message;
}

TEST_F(SignatureVerifierTest, EveryWayASignatureFails) {
    write_file(dir / "stranger.gpg", stranger().public_key());
    const std::string in_release = read_file(dir / "InRelease");
    // The replacement keeps the length and leaves the clear-sign framing intact. The file still
    // parses as signed and fails on its digest, hence BAD_SIGNATURE and not NO_SIGNATURE.
    write_file(dir / "changed", vexo::replace_all(in_release, "Suite: stable", "Suite: stablx"));
    // In this file and the next two the signed block is itself untouched. They must still be
    // refused, since a reader of the whole file would otherwise take the lines outside the block
    // for signed ones.
    write_file(dir / "prefixed", "Suite: evil\n\n" + in_release);
    write_file(dir / "appended", in_release + "Suite: evil\n");
    write_file(dir / "doubled", in_release + in_release);
    struct Case {
        std::string file;
        std::vector<std::string> keyrings;
        std::vector<std::string> fingerprints;
        SignatureStatus status;
    };
    // The InRelease rows change one input at a time. With no keyring the answer is UNKNOWN_KEY, so
    // no default keyring steps in. With the right keyring, the pinned fingerprint alone decides
    // between NOT_ALLOWED and VERIFIED.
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
        // Four rows share the name InRelease, so the expected status is added to the label. The
        // two that expect UNKNOWN_KEY still look alike in a failure.
        SCOPED_TRACE(c.file + " " + std::to_string(static_cast<int>(c.status)));
        const auto result = SignatureVerifier(c.keyrings, c.fingerprints).verify_clearsigned(dir / c.file);
        EXPECT_EQ(result.status, c.status) << result.message;
        // A caller that forgets to look at the status must not get hold of unverified text.
        if (!result.ok()) {
            EXPECT_TRUE(result.signed_text.empty());
        }
    }
    // A detached signature of other bytes.
    write_file(dir / "Release.other", "Suite: other\n");
    EXPECT_EQ(SignatureVerifier({keyring}).verify_detached(dir / "Release.other", dir / "Release.gpg").status,
              SignatureStatus::BAD_SIGNATURE);
}

// Each signature of a file stands on its own: its key, its digest and the
// source's choice of keys decide, never the lines of another signature.
TEST_F(SignatureVerifierTest, EachSignatureCountsOnItsOwn) {
    write_file(dir / "lapsed.gpg", lapsed().public_key());
    write_file(dir / "companion.gpg", companion().public_key());
    TestKey::clearsign_together({&lapsed(), &companion()}, release, dir / "paired");
    // The signing key is good and in the keyring, so the digest is the one thing that can turn
    // this file down.
    signer().clearsign(release, dir / "sha1", "--digest-algo SHA1");
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> keyrings;
        std::vector<std::string> fingerprints;
        SignatureStatus status;
        std::string fingerprint;  // of the key that counts
    };
    // The first two rows use the same file and keyrings. Pinning the expired key gives
    // EXPIRED_KEY, because the companion's good signature is not by a pinned key and cannot stand
    // in; without the pin that signature carries the file. The third row shows that a signature by
    // an unknown key does not spoil a good one beside it.
    const std::vector<Case> cases = {
        {"pinned expired key beside another good key",
         "paired",
         {dir / "lapsed.gpg", dir / "companion.gpg"},
         {lapsed().fingerprint()},
         SignatureStatus::EXPIRED_KEY,
         ""},
        {"any key: the good one counts",
         "paired",
         {dir / "lapsed.gpg", dir / "companion.gpg"},
         {},
         SignatureStatus::VERIFIED,
         companion().fingerprint()},
        {"the other key unknown",
         "paired",
         {dir / "companion.gpg"},
         {companion().fingerprint()},
         SignatureStatus::VERIFIED,
         companion().fingerprint()},
        {"only the expired key known", "paired", {dir / "lapsed.gpg"}, {}, SignatureStatus::EXPIRED_KEY, ""},
        {"SHA1 digest", "sha1", {keyring}, {}, SignatureStatus::WEAK_DIGEST, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SignatureVerifier(c.keyrings, c.fingerprints).verify_clearsigned(dir / c.file);
        EXPECT_EQ(result.status, c.status) << result.message;
        // This runs for refused files too, where the fingerprint must be empty so that no key is
        // named as having vouched.
        EXPECT_EQ(result.fingerprint, c.fingerprint);
        if (result.ok()) {
            EXPECT_NE(result.message.find(c.fingerprint), std::string::npos) << result.message;
            EXPECT_EQ(result.signed_text, read_file(release));
        }
    }
}

TEST(SignatureStatusTest, GoodAndValidLinesOfDifferentSignaturesDoNotCombine) {
    // GOODSIG and EXPKEYSIG lines carry the last 16 digits of a fingerprint: A8B2B102BD0CD019
    // belongs to key_a and 79C9AC3C9E924D55 to key_b. Changing a key here means changing those
    // endings in the lines below.
    const std::string key_a = "4F359D4D75AE580A231D1B12A8B2B102BD0CD019";
    const std::string key_b = "0E815C779A00CDBB6380303079C9AC3C9E924D55";
    // The hash argument fills the digest algorithm field. The fingerprint appears twice because
    // the last field names the primary key, which here is the signing key itself.
    auto validsig = [](const std::string& key, const char* hash) {
        return "[GNUPG:] VALIDSIG " + key + " 2026-12-24 1798154908 0 4 0 22 " + hash + " 01 " + key + "\n";
    };
    // NEWSIG starts a new signature. The first has a VALIDSIG but an expired key, the second a
    // GOODSIG but no VALIDSIG, so neither is complete. A reader that looked for the two words
    // anywhere in the text would accept it.
    const std::string mixed = "[GNUPG:] NEWSIG\n[GNUPG:] EXPKEYSIG A8B2B102BD0CD019 A\n" + validsig(key_a, "8") +
                              "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 79C9AC3C9E924D55 B\n";
    EXPECT_EQ(SignatureVerifier::read_status(mixed, 0, {key_a}).status, SignatureStatus::EXPIRED_KEY);
    EXPECT_EQ(SignatureVerifier::read_status(mixed, 0, {}).status, SignatureStatus::EXPIRED_KEY);
    // A GOODSIG of one key and a VALIDSIG of another inside one signature.
    const std::string crossed = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 79C9AC3C9E924D55 B\n" + validsig(key_a, "8");
    EXPECT_FALSE(SignatureVerifier::read_status(crossed, 0, {}).ok());
    // These are the OpenPGP numbers of MD5, SHA-1 and RIPEMD-160. The GOODSIG and VALIDSIG lines
    // agree on key_b, so the digest is the sole reason to refuse.
    for (const char* weak : {"1", "2", "3"}) {
        const std::string text = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 79C9AC3C9E924D55 B\n" + validsig(key_b, weak);
        EXPECT_EQ(SignatureVerifier::read_status(text, 0, {}).status, SignatureStatus::WEAK_DIGEST) << weak;
    }
    // 10 is SHA-512. The field has to be compared whole, since a match on its first digit would
    // mistake it for 1.
    const std::string good = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 79C9AC3C9E924D55 B\n" + validsig(key_b, "10");
    EXPECT_TRUE(SignatureVerifier::read_status(good, 0, {}).ok());
    EXPECT_EQ(SignatureVerifier::read_status(good, 0, {}).fingerprint, key_b);
    // The same good lines with a nonzero second argument are refused, so the text alone is not
    // enough.
    EXPECT_EQ(SignatureVerifier::read_status(good, 1, {}).status, SignatureStatus::FAILED);
}

// gpgv is found on PATH or, failing that, among the programs carried beside this one.
TEST_F(SignatureVerifierTest, GpgvCarriedBesideTheProgram) {
    const auto gpgv = vexo::Which::which("gpgv", "");
    ASSERT_TRUE(gpgv);
    const std::string bin = dir / "bin";
    ASSERT_EQ(g_mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(gpgv->c_str(), (bin + "/gpgv").c_str()), 0);
    // The value is copied because g_setenv may invalidate the pointer that g_getenv returned.
    const std::string saved = g_getenv("PATH") ? g_getenv("PATH") : "";
    // This directory is never created, so no gpgv can be found through PATH. Both checks must run
    // before PATH is restored, as it applies to the whole process.
    g_setenv("PATH", (dir / "empty-path").c_str(), TRUE);
    const auto carried = SignatureVerifier({keyring}, {}, bin).verify_clearsigned(dir / "InRelease");
    const auto missing = SignatureVerifier({keyring}).verify_clearsigned(dir / "InRelease");
    g_setenv("PATH", saved.c_str(), TRUE);
    EXPECT_TRUE(carried.ok()) << carried.message;
    EXPECT_EQ(missing.status, SignatureStatus::FAILED);
}

// Status lines as gpgv 2.2 writes them for keys that are no longer good.
TEST(SignatureStatusTest, ExpiredAndRevokedKeysAreNotGood) {
    // An expired key still gets a VALIDSIG line, and the second argument below is 0, so neither of
    // these proves the key good. EXPKEYSIG in place of GOODSIG is what tells.
    const std::string expired =
        "[GNUPG:] NEWSIG\n[GNUPG:] KEYEXPIRED 1700000000\n"
        "[GNUPG:] EXPKEYSIG A8B2B102BD0CD019 Test Archive <test@example.invalid>\n"
        "[GNUPG:] VALIDSIG 4F359D4D75AE580A231D1B12A8B2B102BD0CD019 2026-12-24 1798154908 0 4 0 22 8 01 "
        "4F359D4D75AE580A231D1B12A8B2B102BD0CD019\n";
    const std::string revoked =
        "[GNUPG:] NEWSIG\n[GNUPG:] REVKEYSIG A8B2B102BD0CD019 Test Archive <test@example.invalid>\n";
    EXPECT_EQ(SignatureVerifier::read_status(expired, 0, {}).status, SignatureStatus::EXPIRED_KEY);
    // The second argument is nonzero here as well, yet the answer must be the precise REVOKED_KEY
    // and not the general FAILED, which is left for output that explains nothing, as in the next
    // check.
    EXPECT_EQ(SignatureVerifier::read_status(revoked, 1, {}).status, SignatureStatus::REVOKED_KEY);
    EXPECT_EQ(SignatureVerifier::read_status("", 2, {}).status, SignatureStatus::FAILED);
}

// A good signature line beside a VALIDSIG whose key is not a fingerprint
// (the shape a fuzzer found) names no key and must not verify.
TEST(SignatureStatusTest, AValidsigWithoutAFingerprintVouchesForNothing) {
    // The field after VALIDSIG is "[GNUPG:]". A fingerprint that does end in the GOODSIG key ID
    // stands further along the same line, so a search through the whole line would wrongly pair
    // the two.
    const std::string status =
        "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 703CA2970B588B3B Other Archive <other@example.invalid>\n"
        "[GNUPG:] VALIDSIG [GNUPG:] KEY_CONSIDERED D61B96F1595E57CDA7D80BBE703CA2970B588B3B 0\n";
    const auto result = SignatureVerifier::read_status(status, 0, {});
    EXPECT_FALSE(result.ok()) << result.message;
}

TEST(SignatureVerifierTextTest, ClearSignedTextWithoutACheck) {
    // The text starts after the blank line that ends the Hash header and stops before the
    // signature block. The "- " put before a line that starts with a dash is taken off again, so
    // "- -----dashed" becomes "-----dashed". The signature "xyz" is not a real one, so getting
    // text back here says nothing about who signed it.
    const std::string text =
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nSuite: stable\n- -----dashed\n"
        "-----BEGIN PGP SIGNATURE-----\n\nxyz\n-----END PGP SIGNATURE-----\n";
    EXPECT_EQ(SignatureVerifier::clearsigned_text(text), "Suite: stable\n-----dashed\n");
    // Text without the clear-sign framing gives nullopt, which a caller can tell from a signed but
    // empty text.
    EXPECT_EQ(SignatureVerifier::clearsigned_text("Suite: stable\n"), std::nullopt);
}

}  // namespace
