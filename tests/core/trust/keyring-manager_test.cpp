// The keyrings a project copies from its host, always binary, and the keys
// each source's Release may be signed with.
#include "core/trust/keyring-manager.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/packages/source-manager.hpp"
#include "core/projects/apt-information.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/signed-repository.hpp"
#include "support/temp-dir.hpp"

using vexo::KeyringManager;
using vexo::SignedBy;
using vexo::SourceManager;
using namespace vexo::test;

namespace {

// A function-local static is constructed on the first call and then shared, so the tests that need
// this key use the same one, and the returned reference stays valid until the process ends.
const TestKey& key_a() {
    static const TestKey key("Keyring A <a@example.invalid>");
    return key;
}
const TestKey& key_b() {
    static const TestKey key("Keyring B <b@example.invalid>");
    return key;
}

// Returns what the reader made of one line for one architecture. The `made` set is new on each
// call, so lines read by separate calls share no state. A caller that takes front() or an index
// relies on the line having given a source.
SourceManager::SourceList sources_of(const std::string& line) {
    std::set<std::string> made;
    SourceManager::SourceList sources;
    SourceManager::read_source_line(line, "binary-amd64", made, sources);
    return sources;
}

TEST(KeyringManagerTest, CopiesTheHostsKeyringsInBinaryForm) {
    TempDir dir;
    const std::string host = dir / "host";
    shell_output("mkdir -p " + shell_quoted(host + "/etc/apt/trusted.gpg.d") + " " +
                 shell_quoted(host + "/usr/share/keyrings"));
    // public_key(true) is the armored text form and public_key() the binary one. Writing the first
    // here and comparing with the second further down is what shows that the copy was converted.
    write_file(host + "/etc/apt/trusted.gpg.d/archive.asc", key_a().public_key(true));
    write_file(host + "/etc/apt/trusted.gpg.d/other.gpg", key_b().public_key());
    // A name with neither `.asc` nor `.gpg` at its end: the copy has to pass over it without
    // counting it as a failure.
    write_file(host + "/etc/apt/trusted.gpg.d/README", "not a key");
    write_file(host + "/etc/apt/trusted.gpg", key_b().public_key());
    write_file(host + "/usr/share/keyrings/own.asc", key_a().public_key(true));
    // The host's root comes from the environment, so absolute paths such as
    // /usr/share/keyrings/own.asc are looked up below the temporary directory. This has to be set
    // before copy_from_host runs.
    g_setenv(vexo::AptInformation::host_root_variable, host.c_str(), TRUE);

    const std::string keyrings = dir / "project/keyrings";
    KeyringManager manager(keyrings);
    // A stale copy from an earlier update goes.
    shell_output("mkdir -p " + shell_quoted(keyrings + "/trusted.gpg.d"));
    write_file(keyrings + "/trusted.gpg.d/removed.gpg", key_b().public_key());

    auto sources = sources_of("deb [signed-by=/usr/share/keyrings/own.asc] http://example.org/debian stable main");
    const auto missing = sources_of("deb [signed-by=/usr/share/keyrings/absent.gpg] http://example.org/x stable main");
    // The order matters further down: sources[0] is the source with own.asc and sources[1] the one
    // whose key file is absent.
    sources.insert(sources.end(), missing.begin(), missing.end());
    // A key file the host lacks is the host's problem, named but no failure to copy.
    std::vector<std::string> host_problems;
    // Two channels report trouble here: the result stays true because nothing present failed to
    // copy, while the absent file arrives in host_problems.
    const auto copied = manager.copy_from_host(sources, &host_problems);
    EXPECT_TRUE(copied) << copied.message();
    ASSERT_EQ(host_problems.size(), 1u);
    EXPECT_NE(host_problems[0].find("absent.gpg"), std::string::npos) << host_problems[0];
    // The variable belongs to the whole process, so it is cleared before later tests could inherit
    // a root that disappears with this temporary directory.
    g_unsetenv(vexo::AptInformation::host_root_variable);

    EXPECT_EQ(read_file(keyrings + "/trusted.gpg"), key_b().public_key());
    // `.gpg` is appended and `.asc` is kept, so archive.asc becomes archive.asc.gpg and could not
    // collide with a host file named archive.gpg.
    EXPECT_EQ(read_file(keyrings + "/trusted.gpg.d/archive.asc.gpg"), key_a().public_key());
    EXPECT_EQ(read_file(keyrings + "/trusted.gpg.d/other.gpg"), key_b().public_key());
    EXPECT_FALSE(vexo::file_exists(keyrings + "/trusted.gpg.d/README"));
    EXPECT_FALSE(vexo::file_exists(keyrings + "/trusted.gpg.d/removed.gpg"));
    // The copy's name is derived from the whole host path, and it lies in `signed-by`, apart from
    // `trusted.gpg.d`, so it is not counted among the shared keyrings.
    const std::string own = keyrings + "/signed-by/" + KeyringManager::stored_name("/usr/share/keyrings/own.asc");
    EXPECT_EQ(read_file(own), key_a().public_key());

    // Without Signed-By every shared keyring counts; with it only its own file.
    const auto shared = manager.keys_for(*sources_of("deb http://example.org/debian stable main").front());
    // The three are trusted.gpg, archive.asc.gpg and other.gpg. The first and last hold the same
    // key, so files are counted, not distinct keys.
    EXPECT_EQ(shared.keyrings.size(), 3u);
    EXPECT_TRUE(shared.problem.empty());
    const auto own_keys = manager.keys_for(*sources[0]);
    EXPECT_EQ(own_keys.keyrings, std::vector<std::string>{own});
    EXPECT_TRUE(own_keys.problem.empty());
    // The absent key file is reported again when its keys are asked for: the copy went through as
    // a success, yet this source has no keyring to check against.
    EXPECT_NE(manager.keys_for(*sources[1]).problem.find("absent.gpg"), std::string::npos);
}

// A copy that fails names the file and the reason; the other keyrings are still copied.
TEST(KeyringManagerTest, FailedCopiesAreNamedAndTheOthersStillMade) {
    // `prepare` is a plain function pointer, so the lambdas below cannot capture; the directories
    // they work in come as arguments.
    struct Case {
        const char* name;
        std::string (*prepare)(const std::string& host, const std::string& keyrings);  // gives the source line
        const char* reason;                                                            // part of the failure
    };
    const Case cases[] = {
        {"a named key that is a directory",
         [](const std::string& host, const std::string&) {
             // Something exists under this name but it is no file to read, which makes the copy
             // fail, unlike the absent file in the test above.
             shell_output("mkdir -p " + shell_quoted(host + "/usr/share/keyrings/dir.gpg"));
             return std::string("deb [signed-by=/usr/share/keyrings/dir.gpg] http://example.org/d stable main");
         },
         "dir.gpg"},
        {"a store directory that is a file",
         [](const std::string&, const std::string& keyrings) {
             // A plain file sits where the `signed-by` directory has to be made, so own.asc cannot
             // be stored although the host has it.
             write_file(keyrings + "/signed-by", "in the way");
             return std::string("deb [signed-by=/usr/share/keyrings/own.asc] http://example.org/d stable main");
         },
         "cannot create"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string host = dir / "host";
        const std::string keyrings = dir / "keyrings";
        shell_output("mkdir -p " + shell_quoted(host + "/etc/apt/trusted.gpg.d") + " " +
                     shell_quoted(host + "/usr/share/keyrings") + " " + shell_quoted(keyrings));
        write_file(host + "/etc/apt/trusted.gpg.d/other.gpg", key_b().public_key());
        write_file(host + "/usr/share/keyrings/own.asc", key_a().public_key(true));
        // Runs after the common layout is in place, because the second case writes straight into
        // `keyrings`, which must exist by then.
        const std::string line = c.prepare(host, keyrings);
        g_setenv(vexo::AptInformation::host_root_variable, host.c_str(), TRUE);
        const auto copied = KeyringManager(keyrings).copy_from_host(sources_of(line));
        // Cleared before the assertion: ASSERT_FALSE returns from the test on failure and would
        // otherwise leave the variable set for the tests that follow.
        g_unsetenv(vexo::AptInformation::host_root_variable);
        ASSERT_FALSE(copied) << c.name;
        EXPECT_NE(copied.message().find(c.reason), std::string::npos) << c.name << ": " << copied.message();
        // The shared keyring must be in place although the call as a whole reported a failure, so
        // one bad key does not cost the project the rest.
        EXPECT_EQ(read_file(keyrings + "/trusted.gpg.d/other.gpg"), key_b().public_key()) << c.name;
    }
}

TEST(KeyringManagerTest, ReadsEveryFormOfSignedBy) {
    // Here the entries are separated by a comma and a space, and the space does not end up in the
    // second path. The fingerprints below are separated by a space alone.
    const auto files = SignedBy::parse("/usr/share/keyrings/a.gpg, /etc/apt/keyrings/b.asc");
    EXPECT_EQ(files.files, (std::vector<std::string>{"/usr/share/keyrings/a.gpg", "/etc/apt/keyrings/b.asc"}));
    EXPECT_TRUE(files.fingerprints.empty());
    // The first fingerprint goes in with a trailing `!`, 41 characters, and comes out as its 40
    // hex digits; the second is unchanged.
    const auto prints =
        SignedBy::parse("4F359D4D75AE580A231D1B12A8B2B102BD0CD019! 0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(prints.fingerprints, (std::vector<std::string>{"4F359D4D75AE580A231D1B12A8B2B102BD0CD019",
                                                             "0123456789ABCDEF0123456789ABCDEF01234567"}));
    // A value that starts with the armor header is one key, not a list to split at its spaces. The
    // line with a single dot stands for an empty line, as in other multi-line fields of this
    // format.
    const auto inline_key =
        SignedBy::parse("-----BEGIN PGP PUBLIC KEY BLOCK-----\n.\nabc\n-----END PGP PUBLIC KEY BLOCK-----");
    EXPECT_FALSE(inline_key.inline_key.empty());
    EXPECT_TRUE(inline_key.files.empty());
    // Stored names stay inside the directory.
    EXPECT_EQ(KeyringManager::stored_name("/usr/share/keyrings/a.gpg"), "usr_share_keyrings_a.gpg");
    // The leading slash is dropped and the other becomes an underscore, which leaves `.._x`; `key`
    // in front keeps the name from starting with a dot. With no slash left, the name is a single
    // path component.
    EXPECT_EQ(KeyringManager::stored_name("/../x"), "key.._x");
}

}  // namespace
