// Package lists from signed repositories on loopback, made by the test with a
// real gpg key and apt-ftparchive: each way a list can be refused keeps the
// previous list and says why, and the good ways store the Release files
// under APT's names.
#include "core/trust/list-updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/deb/sources.hpp"
#include "core/packages/source-manager.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"
#include "support/apt-get-update.hpp"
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
    // The timeout is in seconds and keeps a stalled connection from hanging the test run.
    SoupSession* session = soup_session_new_with_options(SOUP_SESSION_TIMEOUT, 60, nullptr);
    SoupMessage* message = soup_message_new("GET", link.c_str());
    std::string error;
    // libsoup returns null for text it cannot parse as an address. There is then no message to
    // send or release, only the session.
    if (!message) {
        error = "not a web address: " + link;
    } else {
        // The call blocks until the answer is complete and takes no reference of its own to keep,
        // so the message is still ours to release below.
        const guint status = soup_session_send_message(session, message);
        if (SOUP_STATUS_IS_SUCCESSFUL(status)) {
            // The flattened buffer belongs to the caller. The string view points into it, so the
            // file must be written before the buffer is freed.
            SoupBuffer* body = soup_message_body_flatten(message->response_body);
            if (const auto stored = vexo::write_file_atomically(path, std::string_view(body->data, body->length));
                !stored) {
                error = "cannot store the file: " + stored.message();
            }
            soup_buffer_free(body);
        } else {
            // A failed connection also ends here, since libsoup reports it as a status outside the
            // successful range; a missing file gives `404 Not Found`. The phrase may be null,
            // which std::string could not take.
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
// SetUp puts only the archive key into the shared keyrings, so a signature by this key is unknown
// unless a test stores the key for a source itself.
const TestKey& other_key() {
    static const TestKey key("Another Archive <other@example.invalid>");
    return key;
}

const std::string packages_text =
    "Package: vexo-hello\nVersion: 1.0\nArchitecture: all\nFilename: pool/vexo-hello_1.0_all.deb\nSize: 4\n"
    "SHA256: 0000000000000000000000000000000000000000000000000000000000000000\nDescription: test\n\n";
// Put in place of the list before an update. It differs from the published text, so reading it
// back afterwards proves that a refused list did not overwrite anything.
const std::string previous_text = "Package: previous\nVersion: 0.1\n\n";

// Gives each test an archive directory, a loopback server and a project's keyrings and lists of
// its own. A test writes and signs a suite below `root`, calls serve() to publish it, turns a
// sources entry into a Source with one_line() or stanza(), and passes that to update(). The files
// in `lists` and the returned ListResult are what it then checks.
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
        // find prints paths such as `./dists/stable/Release`. Without the dot the rest serves
        // twice: as the path on the server and as the part to append to `root`.
        for (const auto& path : vexo::split(shell_output("cd " + shell_quoted(root) + " && find . -type f"), "\n")) {
            // The output ends in a line break, which can leave an empty last piece; substr(1)
            // would throw on it.
            if (path.size() < 2) continue;
            // The server is given the content as it is now. A later change on disk is not
            // published until serve() runs again, and a file deleted on disk is still served if it
            // was added before.
            server.add_file(path.substr(1), read_file(root + path.substr(1)));
        }
    }

    // The server's address is known only at run time, so entries are written with the placeholder
    // URL and filled in here.
    std::shared_ptr<Source> one_line(const std::string& entry) {
        std::set<std::string> made;
        SourceManager::SourceList sources;
        SourceManager::read_source_line(vexo::replace_all(entry, "URL", server.url("")), "binary-amd64", made, sources);
        EXPECT_EQ(sources.size(), 1u) << entry;
        // An ASSERT cannot be used in a function that returns a value, so a bad entry is reported
        // by the EXPECT above and gives null; callers that go on to use the source check for it.
        return sources.empty() ? nullptr : sources.front();
    }

    std::shared_ptr<Source> stanza(const std::string& text) {
        std::set<std::string> made;
        SourceManager::SourceList sources;
        SourceManager::Deb822Reader reader("binary-amd64", made, sources);
        for (const auto& line : vexo::split(vexo::replace_all(text, "URL", server.url("")), "\n"))
            reader.read_line(line);
        // The end of the text is not a line the reader would see, so it has to be told that the
        // last stanza is over before `sources` is looked at.
        reader.finish();
        EXPECT_EQ(sources.size(), 1u) << text;
        return sources.empty() ? nullptr : sources.front();
    }

    // One update of the source's list over loopback, with the project's keyrings.
    std::vector<ListResult> results_of(const std::shared_ptr<Source>& source) {
        // Both objects are new on each call, so whatever one update passes on to the next, such as
        // the stored Release, goes through the files in `keyrings` and `lists`.
        ListUpdater updater(std::make_shared<KeyringManager>(keyrings), lists, lists + "/temp");
        // The updater takes two fetchers: one for a single file and this one for a batch of lists.
        // It answers with one entry per request, in the order asked, holding the path and the
        // reason, which is empty on success.
        auto fetch_lists = [](const std::vector<ListUpdater::ListRequest>& requests) {
            std::vector<ListUpdater::Fetched> fetched;
            for (const auto& request : requests)
                fetched.push_back({request.path, fetch_with_http(request.link, request.path)});
            return fetched;
        };
        return updater.update({source}, fetch_with_http, fetch_lists);
    }
    // Resets the list to the previous text first, so consecutive calls for one source start alike
    // and a success in one case cannot hide a refusal in the next.
    ListResult update(const std::shared_ptr<Source>& source) {
        write_file(lists + "/" + source->get_filename().value_or(""), previous_text);
        const auto results = results_of(source);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? ListResult{} : results.front();
    }

    std::string list_of(const Source& source) const { return read_file(lists + "/" + *source.get_filename()); }
    bool stored(const std::string& name) const { return vexo::is_regular_file(lists + "/" + name); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // Declared before the server, so it is destroyed after it. The strings below stay empty until
    // SetUp runs.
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
    // The InRelease holds the Release text and its signature in one, so no separate Release is
    // kept beside it.
    EXPECT_FALSE(stored(host() + "_dists_stable_Release"));
    EXPECT_EQ(read_file(lists + "/" + host() + "_dists_stable_InRelease"),
              read_file(suite.suite_path() + "/InRelease"));

    // The stored files vouch for the list later on, and stop doing so once it changes.
    ListUpdater updater(std::make_shared<KeyringManager>(keyrings), lists, lists + "/temp");
    // This updater has run no update, so its answer rests on the stored InRelease, the keyrings
    // and the list file alone.
    EXPECT_EQ(updater.stored_trust(*source).state, ListTrustState::VERIFIED);
    // The added package changes the bytes of the list while the stored InRelease stays as it was,
    // so the hash there no longer matches.
    write_file(lists + "/" + *source->get_filename(), packages_text + "Package: smuggled\n\n");
    EXPECT_EQ(updater.stored_trust(*source).state, ListTrustState::UNVERIFIED);
}

TEST_F(ListUpdaterTest, ReleaseWithDetachedSignatureWhenThereIsNoInRelease) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    // The two flags ask for no InRelease and for a detached signature, so the updater has to go on
    // to Release and Release.gpg after finding no InRelease.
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
    // Each case switches on one departure from a good suite. With both signing flags off, the
    // suite has a Release but no signature to check.
    struct Case {
        const char* name;
        std::string valid_until;  // a Valid-Until field, or ""
        bool sign_in_release, sign_detached;
        bool other_signer;
        bool change_packages_after_signing;
        bool change_in_release_after_signing;
        const char* reason;
    };
    // The expired case is signed by the accepted key and its hashes match, so the date alone has
    // to be enough for a refusal.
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
        // The Release is already signed at this point, so the new archive has a hash it does not
        // list. `-f` lets gzip replace the Packages.gz that exists, and gzip removes the plain
        // file afterwards.
        if (c.change_packages_after_signing) {
            write_file(suite.index_path() + "/Packages", packages_text + "Package: smuggled\n\n");
            shell_output("gzip -9 -n -f " + shell_quoted(suite.index_path() + "/Packages"));
        }
        if (c.change_in_release_after_signing) {
            const std::string path = suite.suite_path() + "/InRelease";
            // One changed letter keeps the file well-formed, so it is the signature check that has
            // to refuse it. This case has no detached signature that could be taken instead.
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
        // A refusal also has to clear away what was downloaded on the way to it.
        EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists + "/temp")), "");
    }
}

TEST_F(ListUpdaterTest, TrustedSourceIsTakenUnsigned) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    serve();
    // sign() is not called, so there is no signature to find. The list is taken on the strength of
    // the option, and the state TRUSTED keeps it distinguishable from a VERIFIED one.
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
    // Without a Release there is no hash to compare, so the broken archive gets as far as
    // unpacking. With one, it could be refused for a hash mismatch and the case would test
    // something else.
    g_remove((garbage.suite_path() + "/Release").c_str());
    TestSuite absent(root + "/absent", "dists/stable", "main/binary-amd64");
    absent.write(packages_text);
    absent.sign(archive_key());
    // Removed after signing, so the Release still lists a hash for a file the server answers with
    // an error.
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
        // The filters drop `temp` and the package lists, so any name left would be a stored
        // Release file. grep fails when it selects nothing, which is the wanted outcome here,
        // hence `|| true`.
        EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists) + " | grep -v '^temp$' | grep -v Packages || true"), "");
    }
}

TEST_F(ListUpdaterTest, FlatRepositoriesInBothListForms) {
    // A flat repository has no component or architecture directory: the index path is empty and
    // Packages lies beside the Release. The `./` of the entry shows up in the stored name as
    // `_flat_._`.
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
        // Removed so that the second form has to store the file itself; otherwise the one left by
        // the first form would satisfy its check.
        g_remove((lists + "/" + host() + "_flat_._InRelease").c_str());
    }
}

// A source's own Signed-By key counts for that source only, in every form
// the option takes; the shared keyrings do not count for it.
TEST_F(ListUpdaterTest, SignedByNamesTheOnlyAcceptedKeys) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write(packages_text);
    // Signed with the key the shared keyrings lack, so a success below can only come from what the
    // entry's Signed-By brings in.
    suite.sign(other_key());
    serve();
    // Puts the key where copying from the host would have stored it, so the host path in the
    // entries resolves to this copy.
    write_file(keyrings + "/signed-by/" + KeyringManager::stored_name("/usr/share/keyrings/other.gpg"),
               other_key().public_key());
    std::string inline_key;
    // Puts the armored key into the form of a multi-line field: each line starts with a space, and
    // an empty line becomes a dot. The armor has an empty line after its header, which would
    // otherwise end the stanza in the middle of the key.
    for (const auto& line : vexo::split(vexo::trim(other_key().public_key(true)), "\n"))
        inline_key += " " + (vexo::trim(line).empty() ? std::string(".") : vexo::trim(line)) + "\n";
    struct Case {
        std::string entry;
        bool deb822;
        bool verified;
    };
    // The fingerprint names the right key but does not supply it, and no shared keyring holds it,
    // so that entry is refused like the one whose key file has no copy.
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
    // Signing changed the files on disk only; the server still has the earlier signature until
    // they are added again.
    serve();
    const auto source = one_line("deb [signed-by=/usr/share/keyrings/other.gpg] URL stable main");
    const auto result = update(source);
    EXPECT_FALSE(result.updated);
    EXPECT_NE(result.reason.find("unknown key"), std::string::npos) << result.reason;
}

}  // namespace

namespace {

// The filler goes in between two fields, so it must be empty or made of whole field lines, each
// with its line break.
std::string packages_of(const std::string& version, const std::string& filler = "") {
    return "Package: vxd\nVersion: " + version + "\nArchitecture: all\nFilename: pool/vxd_" + version +
           "_all.deb\nSize: 4\nSHA256: 0000000000000000000000000000000000000000000000000000000000000000\n" + filler +
           "Description: test\n\n";
}

// Gives an apt-ftparchive option that dates the Release relative to now: release_date(-3600) is an
// hour ago, a positive offset lies ahead. The single quotes hold the date together, spaces
// included, when the shell reads the command.
std::string release_date(long long offset_seconds) {
    vexo::GDateTimePtr moment(g_date_time_new_from_unix_utc(static_cast<gint64>(time(nullptr)) + offset_seconds));
    vexo::GCharPtr text(g_date_time_format(moment.get(), "%a, %d %b %Y %H:%M:%S UTC"));
    return std::string("-o 'APT::FTPArchive::Release::Date=") + text.get() + "'";
}

// The case that pins this key expects the reason `expired key`, so its arguments must leave it
// lapsed by the time the suite is checked, while a signature can still be made with it.
const TestKey& lapsed_key() {
    static const TestKey key("Lapsed Archive <lapsed@example.invalid>", "1d", 5);
    return key;
}
const TestKey& companion_key() {
    static const TestKey key("Companion Archive <companion@example.invalid>", "never", 5);
    return key;
}

// Each way a suite can be published, through the program and through APT:
// the list either becomes `taken` or the previous one stays, in both.
class ListCasesTest : public ListUpdaterTest {
protected:
    // `apt` and `apt_list` keep their default values where AptLists::program() finds no APT, so
    // they mean something only after that check.
    struct Outcome {
        ListResult result;
        AptUpdate apt;
        std::string apt_list;
    };
    // Runs both over the archive as it is now; `entry` is a sources line with URL.
    Outcome run_both(const std::string& entry, const std::string& apt_list_name) {
        // Publishing comes first, so the program and APT fetch the same state of the archive.
        serve();
        const auto source = one_line(entry);
        Outcome outcome;
        outcome.result = update_keeping(source);
        if (AptLists::program()) {
            outcome.apt = apt.update(vexo::replace_all(entry, "URL", server.url("")));
            outcome.apt_list = apt.list(apt_list_name);
        }
        return outcome;
    }
    // Like update, but the list the last update stored stays as the previous one.
    ListResult update_keeping(const std::shared_ptr<Source>& source) {
        const auto results = results_of(source);
        return results.empty() ? ListResult{} : results.front();
    }
    // Reads the entry again to learn the file name, so the entry must be one that gives a source
    // with a name.
    std::string our_list(const std::string& entry) { return read_file(lists + "/" + *one_line(entry)->get_filename()); }

    // Members are built before SetUp runs, when `keyrings` is still empty, so the path is spelled
    // out from `dir`. It is the directory of shared keyrings the program uses too.
    AptLists apt{dir / "keyrings/trusted.gpg.d"};
    // Kept in the fixture because the `publish` functions are made before the loop that sets these
    // names; they read the current case's values when called.
    std::string suite_name, apt_name;
};

TEST_F(ListCasesTest, ProgramAndAptAgreeOnEachSuite) {
    const std::string expired_pin = dir / "lapsed.gpg";
    write_file(expired_pin, lapsed_key().public_key());
    // The entry names one path for both: APT reads the key file there, while the program looks for
    // its own copy under the stored name.
    write_file(keyrings + "/signed-by/" + KeyringManager::stored_name(expired_pin), lapsed_key().public_key());
    // The companion key is valid and shared, which makes it acceptable to a source without
    // Signed-By. The pinned case depends on that contrast.
    write_file(keyrings + "/trusted.gpg.d/companion.gpg", companion_key().public_key());
    struct Case {
        const char* name;
        std::string entry_options;  // between "deb" and the address
        std::function<void(TestSuite&)> publish;
        bool taken;
        const char* reason;  // in the program's reason when not taken
    };
    const std::string old_text = packages_of("0.9-1"), new_text = packages_of("1.1-1");
    const std::vector<Case> cases = {
        {"rollback to an older, correctly signed Release", "",
         [&](TestSuite& suite) {
             // Publishes twice. The first Release is dated an hour ago and is taken by both sides,
             // the second three hours ago, so it is two hours older than what they hold. Both
             // dates are past, which keeps the refusal from being about a future date.
             suite.write_forms(new_text, {"gz"}, "", release_date(-3600));
             suite.sign(archive_key());
             run_both("deb URL/" + suite_name + " stable main", apt_name);
             suite.write_forms(old_text, {"gz"}, "", release_date(-3 * 3600));
             suite.sign(archive_key());
         },
         false, "rollback"},
        {"Release dated two days ahead", "",
         [&](TestSuite& suite) {
             // 2 * 86400 seconds are two full days, so the Release is correctly signed but its
             // date has not come yet.
             suite.write_forms(new_text, {"gz"}, "", release_date(2 * 86400));
             suite.sign(archive_key());
         },
         false, "not valid yet"},
        {"SHA1 digest", "",
         [&](TestSuite& suite) {
             suite.write_forms(new_text, {"gz"});
             // The option concerns the digest of the signature, not the hashes of the lists: the
             // key is accepted and the signature is still refused.
             suite.sign(archive_key(), true, false, "--digest-algo SHA1");
         },
         false, "weak digest SHA1"},
        {"pinned expired key beside a key of the shared keyrings", "[signed-by=" + expired_pin + "] ",
         [&](TestSuite& suite) {
             suite.write_forms(new_text, {"gz"});
             // One InRelease carries two signatures. The good one is by a key this source does not
             // accept, and the accepted key has expired, so neither may carry the list.
             TestKey::clearsign_together({&lapsed_key(), &companion_key()}, suite.suite_path() + "/Release",
                                         suite.suite_path() + "/InRelease");
         },
         false, "expired key"},
        {"xz only", "",
         [&](TestSuite& suite) {
             suite.write_forms(new_text, {"xz"});
             suite.sign(archive_key());
         },
         true, ""},
        {"bzip2 and plain", "",
         [&](TestSuite& suite) {
             // The empty string stands for the uncompressed Packages. This suite has no gz form,
             // so the updater has to choose from what the Release lists.
             suite.write_forms(new_text, {"", "bz2"});
             suite.sign(archive_key());
         },
         true, ""},
        {"by hash while the named file is already newer", "",
         [&](TestSuite& suite) {
             // As Debian's archive, the Release lists SHA256 as its strongest hash.
             suite.write_forms(new_text, {"xz"}, "Acquire-By-Hash: yes\n", "-o APT::FTPArchive::SHA512=false");
             suite.sign(archive_key());
             // The signed archive is copied to its by-hash name first, and only then does version
             // 1.2-1 take over the ordinary name. From here on the ordinary file no longer matches
             // the Release, so getting 1.1-1 proves that the by-hash path was used.
             const std::string xz = suite.index_path() + "/Packages.xz";
             const std::string hashed = suite.index_path() + "/by-hash/SHA256/" + sha256_of(read_file(xz));
             shell_output("mkdir -p " + shell_quoted(suite.index_path() + "/by-hash/SHA256") + " && cp " +
                          shell_quoted(xz) + " " + shell_quoted(hashed));
             write_file(suite.index_path() + "/Packages", packages_of("1.2-1"));
             shell_output("xz -f " + shell_quoted(suite.index_path() + "/Packages"));
         },
         true, ""},
        {"by hash announced but not served", "",
         [&](TestSuite& suite) {
             // No by-hash directory is made, so that request fails and the list has to come from
             // its ordinary name after all.
             suite.write_forms(new_text, {"xz"}, "Acquire-By-Hash: yes\n", "-o APT::FTPArchive::SHA512=false");
             suite.sign(archive_key());
         },
         true, ""},
        {"InRelease over 10 MB", "",
         [&](TestSuite& suite) {
             std::string padding = "X-Padding: 11 MB\n";
             // 11 * 1024 lines of 1025 bytes, counting the leading space and the line break, are
             // 11,545,600 bytes. That is past 10 MB by either reckoning, as 10 * 1024 * 1024 is
             // 10,485,760. The space makes each line a continuation of the one padding field.
             for (int line = 0; line < 11 * 1024; ++line) padding += " " + std::string(1023, 'x') + "\n";
             suite.write_forms(new_text, {"gz"}, padding);
             suite.sign(archive_key());
         },
         false, "too large"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        suite_name = "case" + std::to_string(++number);
        apt_name = host() + "_" + suite_name + "_dists_stable_main_binary-amd64_Packages";
        TestSuite suite(root + "/" + suite_name, "dists/stable", "main/binary-amd64");
        const std::string entry = "deb " + c.entry_options + "URL/" + suite_name + " stable main";
        // Written before `publish`, because the rollback case runs an update of its own in there;
        // a write afterwards would wipe out the newer list it has to protect.
        write_file(lists + "/" + *one_line(entry)->get_filename(), previous_text);
        c.publish(suite);
        const auto outcome = run_both(entry, apt_name);
        EXPECT_EQ(outcome.result.updated, c.taken) << outcome.result.reason;
        // The version APT should hold. After a refused rollback that is 1.1-1 from the first
        // publication. In the other refused cases APT had no earlier list, as the previous text
        // was put only into the program's lists, so the string is empty and nothing may be found.
        const std::string expected_version = c.taken || std::string(c.reason) == "rollback" ? "1.1-1" : "";
        if (c.taken) {
            EXPECT_EQ(our_list(entry), new_text);
        } else {
            EXPECT_NE(outcome.result.reason.find(c.reason), std::string::npos) << outcome.result.reason;
            EXPECT_EQ(our_list(entry), std::string(c.reason) == "rollback" ? new_text : previous_text);
        }
        if (!AptLists::program()) continue;
        // APT holds the same list: the new one, the one it kept, or none.
        EXPECT_EQ(vexo::contains(outcome.apt_list, "Version: 1.1-1"), !expected_version.empty()) << outcome.apt.output;
        EXPECT_FALSE(vexo::contains(outcome.apt_list, "Version: 0.9-1")) << outcome.apt.output;
        EXPECT_FALSE(vexo::contains(outcome.apt_list, "Version: 1.2-1")) << outcome.apt.output;
        // For the rollback only the kept list is compared, not whether APT calls the run a
        // success.
        if (c.taken || std::string(c.reason) != "rollback") {
            EXPECT_EQ(outcome.apt.ok(), c.taken) << outcome.apt.output;
        }
    }
}

// A changed Suite is taken with the warning APT gives; a list that would
// expand past its bound is refused (APT sets no such bound).
TEST_F(ListCasesTest, SuiteChangeIsNamedAndExpansionIsBounded) {
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    suite.write_forms(packages_of("1.0-1"), {"gz"}, "", "-o APT::FTPArchive::Release::Codename=bookworm");
    suite.sign(archive_key());
    serve();
    const auto source = one_line("deb URL stable main");
    // Asserted because the rest depends on it: the change of Codename can be noticed only against
    // the Release stored by this first update.
    ASSERT_TRUE(update_keeping(source).updated);
    suite.write_forms(packages_of("1.1-1"), {"gz"}, "", "-o APT::FTPArchive::Release::Codename=trixie");
    suite.sign(archive_key());
    serve();
    const auto changed = update_keeping(source);
    EXPECT_TRUE(changed.updated) << changed.reason;
    // The change does not stop the update: the list is taken, and the warning comes with it both
    // on its own and within the detail.
    ASSERT_EQ(changed.warnings.size(), 1u);
    EXPECT_NE(changed.warnings[0].find("Codename from 'bookworm' to 'trixie'"), std::string::npos);
    EXPECT_NE(changed.detail.find("warning"), std::string::npos) << changed.detail;

    // 4 MB of one repeated line packs into a few kilobytes: far more than 20 times.
    const std::string filler = "X-Filler: " + std::string(4 * 1024 * 1024, 'a') + "\n";
    suite.write_forms(packages_of("1.2-1", filler), {"gz"});
    suite.sign(archive_key());
    serve();
    const auto bounded = update_keeping(source);
    EXPECT_FALSE(bounded.updated);
    EXPECT_NE(bounded.reason.find("too large"), std::string::npos) << bounded.reason;
    // update_keeping does not reset the list, so what must survive the refusal is 1.1-1 from the
    // second update.
    EXPECT_EQ(list_of(*source), packages_of("1.1-1"));
    // No file starting with `.list-` may be left behind. grep fails when it finds none, so `||
    // true` keeps the expected case from failing the command.
    EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists) + " | grep '^\\.list-' || true"), "");
}

// The long descriptions of a suite whose Packages carries only summaries:
// its Translation-en comes with the list where the Release lists it, under
// the name APT gives it, so that APT reads them from the program's lists;
// one that fails its hash is a failure and the previous one stays, one the
// archive does not have is none.
TEST_F(ListCasesTest, TranslationsComeWithTheListAndAptReadsThem) {
    const std::string long_text = "test\n a long text only the translation holds\n .\n its second paragraph\n";
    // The checksum covers the text with its final line break. It goes into both Packages and the
    // translation, and is what lets APT match the long description to the package.
    vexo::GCharPtr md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, long_text.data(), -1));
    const std::string packages =
        "Package: vxd\nVersion: 1.0\nArchitecture: all\nFilename: pool/vxd_1.0_all.deb\n"
        "Size: 4\nSHA256: " +
        std::string(64, '0') + "\nDescription: test\nDescription-md5: " + md5.get() + "\n\n";
    // Adds the closing line break itself, so the text must come without one.
    const auto translation_of = [&](const std::string& text) {
        return "Package: vxd\nDescription-md5: " + std::string(md5.get()) + "\nDescription-en: " + text + "\n";
    };
    TestSuite suite(root, "dists/stable", "main/binary-amd64");
    const std::string i18n = suite.suite_path() + "/main/i18n";
    // As Debian publishes them: the Release names the plain text, only the xz form is served.
    const auto publish = [&](const std::optional<std::string>& translation) {
        shell_output("rm -rf " + shell_quoted(i18n));
        if (translation) {
            shell_output("mkdir -p " + shell_quoted(i18n));
            write_file(i18n + "/Translation-en", *translation);
            shell_output("xz -k " + shell_quoted(i18n + "/Translation-en"));
        }
        suite.write_forms(packages, {"gz"});
        g_remove((i18n + "/Translation-en").c_str());
        suite.sign(archive_key());
        serve();
    };
    const std::string entry = "deb URL stable main";
    const std::string name = host() + "_dists_stable_main_i18n_Translation-en";

    // With no translation listed in the Release there is nothing to miss, so the result counts as
    // complete.
    publish(std::nullopt);
    const auto without = update_keeping(one_line(entry));
    EXPECT_TRUE(without.complete()) << without.reason;
    EXPECT_FALSE(stored(name));

    // Drops the final line break of the text, since translation_of adds one; with both, the file
    // would end in an additional empty line.
    const std::string good = translation_of(long_text.substr(0, long_text.size() - 1));
    publish(good);
    const auto with = update_keeping(one_line(entry));
    EXPECT_TRUE(with.complete()) << with.reason;
    EXPECT_EQ(read_file(lists + "/" + name), good);
    if (AptLists::program()) {
        const std::string line = vexo::replace_all(entry, "URL", server.url(""));
        const auto fetched = apt.update(line, "en");
        EXPECT_TRUE(fetched.ok()) << fetched.output;
        EXPECT_EQ(apt.list(name), good) << fetched.output;
        // This query is pointed at the program's `lists`, not at what APT fetched itself, so it
        // shows that the program's file names and contents work for APT.
        const auto shown = apt.show(line, "vxd", lists);
        EXPECT_EQ(shown.status, 0) << shown.output;
        EXPECT_TRUE(vexo::contains(shown.output, " a long text only the translation holds\n")) << shown.output;
    }

    // Served changed after the Release was made.
    publish(translation_of("test\n another text"));
    write_file(root + "/xz-input", translation_of("test\n smuggled text"));
    // Replaces the file on the server alone, after publish() has served the suite, so the signed
    // Release still describes the other text.
    server.add_file("/dists/stable/main/i18n/Translation-en.xz",
                    shell_output("xz -c " + shell_quoted(root + "/xz-input")));
    const auto changed = update_keeping(one_line(entry));
    // `updated` speaks for the package list, complete() for the list together with its
    // translation. Here the first arrived and the second failed its hash, so the two differ.
    EXPECT_TRUE(changed.updated);
    EXPECT_FALSE(changed.complete());
    EXPECT_TRUE(vexo::contains(changed.reason, "Translation-en.xz")) << changed.reason;
    EXPECT_TRUE(vexo::contains(changed.reason, "hash mismatch")) << changed.reason;
    EXPECT_EQ(read_file(lists + "/" + name), good);
    EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists + "/temp")), "");

    // Listed but not served (a mirror that leaves the translations out): no failure, the previous file stays.
    publish(translation_of("test\n another text"));
    // Set after publish(), because the serve() inside it adds the xz file again.
    server.add_status("/dists/stable/main/i18n/Translation-en.xz", 404);
    const auto unserved = update_keeping(one_line(entry));
    EXPECT_TRUE(unserved.complete()) << unserved.reason;
    // The Release now describes a newer translation, yet the one stored by the second update
    // stays, since nothing came to replace it.
    EXPECT_EQ(read_file(lists + "/" + name), good);
    EXPECT_EQ(shell_output("ls -A " + shell_quoted(lists + "/temp")), "");
}

}  // namespace
