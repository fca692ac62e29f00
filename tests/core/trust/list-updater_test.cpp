// Package lists from signed repositories on loopback, made by the test with a
// real gpg key and apt-ftparchive: each way a list can be refused keeps the
// previous list and says why, and the good ways store the Release files
// under APT's names.
#include "core/trust/list-updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <set>
#include <string>
#include <vector>

#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/http-file-server.hpp"
#include "support/signed-repository.hpp"
#include "support/temp-dir.hpp"

using vexo::KeyringManager;
using vexo::ListResult;
using vexo::ListTrustState;
using vexo::ListUpdater;
using vexo::Source;
using vexo::SourceManager;
using namespace vexo::test;

namespace {

// The tests' fetcher: a plain libsoup GET into the path; empty when stored, else the reason.
std::string fetch_with_http(const std::string& link, const std::string& path) {
    SoupSession* session = soup_session_new_with_options(SOUP_SESSION_TIMEOUT, 60, nullptr);
    SoupMessage* message = soup_message_new("GET", link.c_str());
    std::string error;
    if (!message) {
        error = "not a web address: " + link;
    } else {
        const guint status = soup_session_send_message(session, message);
        if (SOUP_STATUS_IS_SUCCESSFUL(status)) {
            SoupBuffer* body = soup_message_body_flatten(message->response_body);
            if (!vexo::write_file_atomically(path, std::string_view(body->data, body->length), &error)) {
                error = "cannot store the file: " + error;
            }
            soup_buffer_free(body);
        } else {
            error = std::to_string(status) + " " + (message->reason_phrase ? message->reason_phrase : "");
        }
        g_object_unref(message);
    }
    g_object_unref(session);
    return error;
}

}  // namespace

namespace {

const TestKey& archive_key() {
    static const TestKey key("Vexo Test Archive <archive@example.invalid>");
    return key;
}
const TestKey& other_key() {
    static const TestKey key("Another Archive <other@example.invalid>");
    return key;
}

const std::string packages_text =
    "Package: vexo-hello\nVersion: 1.0\nArchitecture: all\nFilename: pool/vexo-hello_1.0_all.deb\nSize: 4\n"
    "SHA256: 0000000000000000000000000000000000000000000000000000000000000000\nDescription: test\n\n";
const std::string previous_text = "Package: previous\nVersion: 0.1\n\n";

class ListUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "archive";
        keyrings = dir / "keyrings";
        lists = dir / "lists";
        shell_output("mkdir -p " + shell_quoted(root) + " " + shell_quoted(keyrings + "/trusted.gpg.d") + " " +
                     shell_quoted(keyrings + "/signed-by") + " " + shell_quoted(lists + "/temp"));
        write_file(keyrings + "/trusted.gpg.d/archive.gpg", archive_key().public_key());
    }

    // Serves every file below the archive root at the same path.
    void serve() {
        for (const auto& path : vexo::split(shell_output("cd " + shell_quoted(root) + " && find . -type f"), "\n")) {
            if (path.size() < 2) continue;
            server.add_file(path.substr(1), read_file(root + path.substr(1)));
        }
    }

    std::shared_ptr<Source> one_line(const std::string& entry) {
        std::set<std::string> made;
        SourceManager::SourceList sources;
        SourceManager::read_source_line(vexo::replace_all(entry, "URL", server.url("")), "binary-amd64", made, sources);
        EXPECT_EQ(sources.size(), 1u) << entry;
        return sources.empty() ? nullptr : sources.front();
    }

    std::shared_ptr<Source> stanza(const std::string& text) {
        std::set<std::string> made;
        SourceManager::SourceList sources;
        SourceManager::Deb822Reader reader("binary-amd64", made, sources);
        for (const auto& line : vexo::split(vexo::replace_all(text, "URL", server.url("")), "\n"))
            reader.read_line(line);
        reader.finish();
        EXPECT_EQ(sources.size(), 1u) << text;
        return sources.empty() ? nullptr : sources.front();
    }

    ListResult update(const std::shared_ptr<Source>& source) {
        write_file(lists + "/" + source->get_filename().value_or(""), previous_text);
        auto keys = std::make_shared<KeyringManager>(keyrings);
        ListUpdater updater(keys, lists, lists + "/temp");
        auto fetch_lists = [](const std::vector<ListUpdater::ListRequest>& requests) {
            std::vector<ListUpdater::Fetched> fetched;
            for (const auto& request : requests)
                fetched.push_back({request.path, fetch_with_http(request.link, request.path)});
            return fetched;
        };
        const auto results = updater.update({source}, fetch_with_http, fetch_lists);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? ListResult{} : results.front();
    }

    std::string list_of(const Source& source) const { return read_file(lists + "/" + *source.get_filename()); }
    bool stored(const std::string& name) const { return vexo::is_regular_file(lists + "/" + name); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    TempDir dir;
    HttpFileServer server;
    std::string root, keyrings, lists;
};

TEST_F(ListUpdaterTest, SignedInReleaseIsVerifiedAndStoredUnderAptsName) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    suite.sign(archive_key());
    serve();
    const auto source = one_line("deb URL stable main");
    const auto result = update(source);
    EXPECT_TRUE(result.updated) << result.reason;
    EXPECT_EQ(result.trust, ListTrustState::VERIFIED);
    EXPECT_NE(result.detail.find(archive_key().fingerprint()), std::string::npos) << result.detail;
    EXPECT_EQ(list_of(*source), packages_text);
    EXPECT_TRUE(stored(host() + "_dists_stable_InRelease"));
    EXPECT_FALSE(stored(host() + "_dists_stable_Release"));
    EXPECT_EQ(read_file(lists + "/" + host() + "_dists_stable_InRelease"),
              read_file(suite.suite_path() + "/InRelease"));

    // The stored files vouch for the list later on, and stop doing so once it changes.
    ListUpdater updater(std::make_shared<KeyringManager>(keyrings), lists, lists + "/temp");
    EXPECT_EQ(updater.stored_trust(*source).state, ListTrustState::VERIFIED);
    write_file(lists + "/" + *source->get_filename(), packages_text + "Package: smuggled\n\n");
    EXPECT_EQ(updater.stored_trust(*source).state, ListTrustState::UNVERIFIED);
}

TEST_F(ListUpdaterTest, ReleaseWithDetachedSignatureWhenThereIsNoInRelease) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    suite.sign(archive_key(), false, true);
    serve();
    const auto source = one_line("deb URL stable main");
    const auto result = update(source);
    EXPECT_TRUE(result.updated) << result.reason;
    EXPECT_EQ(result.trust, ListTrustState::VERIFIED);
    EXPECT_EQ(list_of(*source), packages_text);
    EXPECT_TRUE(stored(host() + "_dists_stable_Release"));
    EXPECT_TRUE(stored(host() + "_dists_stable_Release.gpg"));
    EXPECT_FALSE(stored(host() + "_dists_stable_InRelease"));
}

// Every refusal keeps the previous list, stores no Release and names the reason.
TEST_F(ListUpdaterTest, RefusedListsKeepThePreviousList) {
    struct Case {
        const char* name;
        std::string valid_until;  // a Valid-Until field, or ""
        bool sign_in_release, sign_detached;
        bool other_signer;
        bool change_packages_after_signing;
        bool change_in_release_after_signing;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"packages changed after signing", "", true, true, false, true, false, "hash mismatch"},
        {"signed by another key", "", true, true, true, false, false, "unknown key"},
        {"no signature at all", "", false, false, false, false, false, "missing"},
        {"InRelease changed after signing", "", true, false, false, false, true, "bad signature"},
        {"expired", "Valid-Until: Sat, 01 Jan 2022 00:00:00 UTC\n", true, true, false, false, false, "expired"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has an archive of its own: the server keeps what it served before.
        const std::string archive = "case" + std::to_string(++number);
        TestSuite suite(root + "/" + archive, "dists/stable", "main/binary-amd64");
        suite.write(packages_text, c.valid_until);
        suite.sign(c.other_signer ? other_key() : archive_key(), c.sign_in_release, c.sign_detached);
        if (c.change_packages_after_signing) {
            write_file(suite.index_path() + "/Packages", packages_text + "Package: smuggled\n\n");
            shell_output("gzip -9 -n -f " + shell_quoted(suite.index_path() + "/Packages"));
        }
        if (c.change_in_release_after_signing) {
            const std::string path = suite.suite_path() + "/InRelease";
            write_file(path, vexo::replace_all(read_file(path), "Suite: stable", "Suite: stablx"));
        }
        serve();
        const auto source = one_line("deb URL/" + archive + " stable main");
        const auto result = update(source);
        EXPECT_FALSE(result.updated);
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        EXPECT_EQ(list_of(*source), previous_text);
        EXPECT_FALSE(stored(host() + "_" + archive + "_dists_stable_InRelease"));
        EXPECT_FALSE(stored(host() + "_" + archive + "_dists_stable_Release"));
        EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists + "/temp")), "");
    }
}

TEST_F(ListUpdaterTest, TrustedSourceIsTakenUnsigned) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    serve();
    const auto source = one_line("deb [trusted=yes] URL stable main");
    const auto result = update(source);
    EXPECT_TRUE(result.updated) << result.reason;
    EXPECT_EQ(result.trust, ListTrustState::TRUSTED);
    EXPECT_EQ(list_of(*source), packages_text);
}

// Failures after the signature: an archive that does not unpack, a list the
// Release does not name, a list the archive does not have.
TEST_F(ListUpdaterTest, ListsThatCannotBeTakenKeepThePreviousList) {
    struct Case {
        const char* name;
        std::string entry;
        const char* reason;
    };
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    suite.sign(archive_key());
    TestSuite garbage(root + "/garbage", "dists/stable", "main/binary-amd64");
    garbage.write(packages_text);
    write_file(garbage.index_path() + "/Packages.gz", "not a gzip archive at all");
    g_remove((garbage.suite_path() + "/Release").c_str());
    TestSuite absent(root + "/absent", "dists/stable", "main/binary-amd64");
    absent.write(packages_text);
    absent.sign(archive_key());
    g_remove((absent.index_path() + "/Packages.gz").c_str());
    serve();
    const std::vector<Case> cases = {
        {"archive is garbage", "deb [trusted=yes] URL/garbage stable main", "cannot unpack"},
        {"component the Release does not list", "deb URL stable contrib", "the Release lists no"},
        {"list missing on the server", "deb URL/absent stable main", "download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = one_line(c.entry);
        ASSERT_TRUE(source);
        const auto result = update(source);
        EXPECT_FALSE(result.updated);
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        EXPECT_EQ(list_of(*source), previous_text);
        EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists) + " | grep -v '^temp$' | grep -v Packages || true"), "");
    }
}

TEST_F(ListUpdaterTest, FlatRepositoriesInBothListForms) {
    TestSuite suite(root, "flat/.", "");
    suite.write(packages_text);
    suite.sign(archive_key());
    serve();
    for (const auto& source : {one_line("deb URL/flat ./"), stanza("Types: deb\nURIs: URL/flat\nSuites: ./\n")}) {
        ASSERT_TRUE(source);
        const auto result = update(source);
        EXPECT_TRUE(result.updated) << result.reason;
        EXPECT_EQ(result.trust, ListTrustState::VERIFIED);
        EXPECT_EQ(list_of(*source), packages_text);
        EXPECT_TRUE(stored(host() + "_flat_._InRelease"));
        g_remove((lists + "/" + host() + "_flat_._InRelease").c_str());
    }
}

// A source's own Signed-By key counts for that source only, in every form
// the option takes; the shared keyrings do not count for it.
TEST_F(ListUpdaterTest, SignedByNamesTheOnlyAcceptedKeys) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    suite.sign(other_key());
    serve();
    write_file(keyrings + "/signed-by/" + KeyringManager::stored_name("/usr/share/keyrings/other.gpg"),
               other_key().public_key());
    std::string inline_key;
    for (const auto& line : vexo::split(vexo::trim(other_key().public_key(true)), "\n"))
        inline_key += " " + (vexo::trim(line).empty() ? std::string(".") : vexo::trim(line)) + "\n";
    struct Case {
        std::string entry;
        bool deb822;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"deb [signed-by=/usr/share/keyrings/other.gpg] URL stable main", false, true},
        {"Types: deb\nURIs: URL\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/other.gpg\n", true,
         true},
        {"Types: deb\nURIs: URL\nSuites: stable\nComponents: main\nSigned-By:\n" + inline_key, true, true},
        {"deb [signed-by=" + other_key().fingerprint() + "] URL stable main", false, false},
        {"deb [signed-by=/usr/share/keyrings/missing.gpg] URL stable main", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto source = c.deb822 ? stanza(c.entry) : one_line(c.entry);
        ASSERT_TRUE(source);
        const auto result = update(source);
        EXPECT_EQ(result.updated, c.verified) << result.reason;
        EXPECT_EQ(list_of(*source), c.verified ? packages_text : previous_text);
    }
    // Signed by the archive key, which only the shared keyrings hold.
    suite.sign(archive_key());
    serve();
    const auto source = one_line("deb [signed-by=/usr/share/keyrings/other.gpg] URL stable main");
    const auto result = update(source);
    EXPECT_FALSE(result.updated);
    EXPECT_NE(result.reason.find("unknown key"), std::string::npos) << result.reason;
}

}  // namespace
