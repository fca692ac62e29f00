// Bad input against the built program running as its own process: missing
// and repeated parameters, unknown types, odd counts and names, a 1 MB query
// string, and 200 requests at once while a scan runs. Every answer must be
// well-formed, the program must keep running, and nothing outside its data
// and projects directories may change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using vexo::test::HttpAnswer;
using vexo::test::read_file;
using vexo::test::VexoProcess;
using vexo::test::write_file;

namespace {

// The single quotes keep the shell from expanding anything inside. A quote in the text closes the
// quoted part, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shq(const std::string& text) {
    return "'" + vexo::replace_all(text, "'", "'\\''") + "'";
}

// True only for exit status 0. A shell that cannot be started also gives a non-zero value, so that
// counts as a failure too.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Collects standard output only. The exit status is dropped, and a pipe that cannot be opened
// gives the same empty text as a command that printed nothing.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// A command answer is well-formed when it is JSON, or one of the two
// answers that are deliberately not: the empty text and a single space.
bool well_formed(const HttpAnswer& answer) {
    // A refusal with another status is not well-formed here, even when its body is JSON.
    if (answer.status != 200) return false;
    if (answer.body.empty() || answer.body == " ") return true;
    // accept() checks the syntax without throwing. An answer that reports a failure passes as long
    // as it parses.
    return nlohmann::json::accept(answer.body);
}

// Every file below the directory with its size and modification time, except
// below the excluded paths.
std::string snapshot(const std::string& root, const std::vector<std::string>& excluded) {
    // Excluding tree/projects gives: find . -path './tree/projects' -prune -o -printf ... A pruned
    // path is neither entered nor printed, because -printf stands on the other side of the -o.
    std::string command = "cd " + shq(root) + " && find . ";
    for (const auto& path : excluded) command += "-path " + shq("./" + path) + " -prune -o ";
    // The sort is needed because find promises no order, and two snapshots are compared as plain
    // text. Directories are printed too, so an entry added or removed also shows in the time of
    // its parent.
    command += "-printf '%p %s %T@\\n' | sort";
    return output_of(command);
}

}  // namespace

class BadInput : public ::testing::Test {
protected:
    // The order matters: the host tree must be there before the process starts, and the project
    // must be open before its list directory is filled. A failed ASSERT skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        host = work / "host";
        ASSERT_TRUE(run("mkdir -p " + shq(host) + "/etc/apt " + shq(host) + "/var/lib/apt/lists " + shq(host) +
                        "/var/lib/dpkg"));
        // A loopback address, so nothing here depends on a real archive. The index written further
        // down takes its name from this same address, suite and component; change them together.
        write_file(host + "/etc/apt/sources.list", "deb http://127.0.0.1:9/debian stable main\n");
        write_file(host + "/var/lib/dpkg/status", "");
        VexoProcess::Options options;
        options.environment["VEXO_HOST_ROOT"] = host;
        vexo = std::make_unique<VexoProcess>(options);
        ASSERT_TRUE(vexo->start()) << vexo->output();
        // Connected before the first scan is asked for, since scans_done() can count only the
        // frames that reach this socket.
        ASSERT_TRUE(ws.connect(vexo->port()));
        ASSERT_TRUE(vexo::contains(vexo->get("/cmd/project/create-project", {{"project", "p"}}).body, "true"));
        ASSERT_TRUE(vexo::contains(vexo->get("/cmd/project/open-project", {{"project", "p"}}).body, "true"));

        // A large index, so that a scan is still running while the requests arrive.
        const auto project = vexo->get("/cmd/project/get-current-project");
        // Asked of the program instead of being fixed here, because the architecture is part of
        // the index's file name.
        const std::string arch = nlohmann::json::parse(project.body)["architecture"];
        std::string index;
        // The packages form one chain from pkg0 to pkg39999, each depending on the next; the last
        // names pkg40000, which the index does not hold. The quotes and the backslash in the
        // description must be escaped in any JSON answer that carries it.
        for (int i = 0; i < 40000; ++i) {
            const std::string name = "pkg" + std::to_string(i);
            index += "Package: " + name + "\nVersion: 1.0\nArchitecture: all\nSection: utils\nDepends: pkg" +
                     std::to_string(i + 1) + "\nFilename: pool/" + name +
                     "_1.0_all.deb\nSize: 100\n"
                     "Description: the \"" +
                     name + "\" \\ package\n\n";
        }
        write_file(
            vexo->projects_dir() + "/p/data/list/" +
                vexo::Source::link_to_filename("http://127.0.0.1:9/debian/dists/stable/main/" + arch + "/Packages"),
            index);
        // Taken after the project is set up and before the first scan, so whatever a scan changes
        // outside the two directories shows in TearDown.
        before = outside();
        ASSERT_TRUE(scan_and_wait());
        // Shows that the index was found under the name built above and read whole; without it the
        // tests would run against an empty list.
        ASSERT_EQ(available_count(), 40000u);
    }

    // The second snapshot is taken after the program has stopped, so anything written during
    // shutdown is compared as well.
    void TearDown() override {
        if (vexo) {
            EXPECT_EQ(vexo->stop(), 0) << vexo->output();
        }
        EXPECT_EQ(outside(), before) << "a file outside the data and projects directories changed";
    }

    // Everything the program may not touch: the host, HOME (but for the
    // program's own marker directory), the stand-ins, and the tree around
    // its two directories.
    std::string outside() const {
        // The excluded paths are relative to the process's own temporary directory. The host tree
        // is listed without exceptions, and both listings are joined so that one comparison covers
        // them.
        return snapshot(vexo->temp().path(),
                        {"tree/vexo-system/data", "tree/projects", "home/.vexo-server", "output.log"}) +
               snapshot(host, {});
    }

    // Counts from the first frame on at each call, so the result is a total that can be held
    // against scans_started. It only sees frames already received; ws.iterate() has to bring in
    // new ones.
    size_t scans_done() {
        size_t done = 0;
        for (const auto& frame : ws.frames()) done += vexo::contains(frame, "\"repository-scan-done\"") ? 1 : 0;
        return done;
    }

    // Asks for a scan and counts it when the program started one.
    bool start_scan() {
        // A refused request must not be counted, or scan_and_wait() would wait for a done frame
        // that never comes.
        const bool started = vexo::contains(vexo->get("/cmd/repository/scan-repositories").body, "true");
        if (started) ++scans_started;
        return started;
    }

    // Starts a full scan (after the one running, if any) and waits until
    // every scan started so far has ended.
    bool scan_and_wait() {
        // One deadline for both loops, so waiting for an earlier scan uses up part of the same 120
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool started = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // With one scan running (started 1, done 0) the request may be refused. The inner loop
            // then waits for done 1, the next turn starts scan 2, and the method returns once done
            // reaches 2.
            if (!started) started = start_scan();
            while (scans_done() < scans_started && std::chrono::steady_clock::now() < deadline) ws.iterate(20);
            // The counts must be equal: a deadline that passed leaves done too low, and a done
            // frame nobody counted a start for makes it too high. Both return false.
            if (started) return scans_done() == scans_started;
        }
        return false;
    }

    size_t available_count() {
        // Parsing without exceptions turns a malformed answer into a count of 0, which fails the
        // caller's comparison instead of ending the test with an exception.
        const auto lists = nlohmann::json::parse(vexo->get("/cmd/repository/get-main-lists").body, nullptr, false);
        return lists.is_discarded() ? 0 : lists[0]["count"].get<size_t>();
    }

    // Declared first and so destroyed last: the socket and the process object go before the
    // directory that holds the host tree.
    vexo::test::TempDir work;
    std::string host;
    std::unique_ptr<VexoProcess> vexo;
    vexo::test::WebSocketClient ws;
    // Atomic because the request threads of the second test raise it at the same time.
    std::atomic<size_t> scans_started{0};
    std::string before;
};

// The table only asks for well-formed answers, whether the command accepts or refuses. Exact
// answers and side effects are checked after it.
TEST_F(BadInput, OddParametersGetWellFormedAnswers) {
    using Query = std::vector<std::pair<std::string, std::string>>;
    // The length is given because construction from the bare literal would stop at the NUL and
    // leave just "a".
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<std::string, Query>> requests = {
        {"/cmd/repository/get-next", {{"type", "main"}, {"count", "-5"}}},
        {"/cmd/repository/get-next", {{"type", "main"}, {"count", "99999999999"}}},
        {"/cmd/repository/get-next", {{"type", "main"}, {"count", "-99999999999"}}},
        {"/cmd/repository/get-previous", {{"type", "current"}, {"count", "1e9"}}},
        {"/cmd/repository/get-next", {{"type", "sideways"}}},
        {"/cmd/repository/get-next", {}},
        {"/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-7"}}},
        {"/cmd/repository/get-marked-packages", {{"type", "nothing"}}},
        {"/cmd/repository/mark-package", {{"type", "to-download"}, {"package", ";;;pkg1;;pkg2;"}}},
        {"/cmd/repository/mark-package", {{"type", "to-install"}, {"package", nul}}},
        {"/cmd/repository/mark-package", {{"type", "everything"}}},
        {"/cmd/repository/unmark-package", {{"type", "to-download"}, {"package", "pkg1;pkg2"}}},
        {"/cmd/repository/find-package", {{"package", "pkg1;\";\\;" + nul}}},
        {"/cmd/repository/find-package-starts-with", {{"package", "\""}}},
        {"/cmd/repository/get-section-packages", {{"section", "utils\"x"}}},
        {"/cmd/repository/get-package-dependencies", {{"package", "pkg39990;pkg20000"}, {"type", "bogus"}}},
        {"/cmd/project/create-project", {{"project", "../escape"}}},
        {"/cmd/project/create-project", {{"project", "a;b"}}},
        {"/cmd/project/create-project", {{"project", nul}}},
        {"/cmd/project/open-project", {{"project", "nosuch\"quote"}}},
        {"/cmd/download/download-package", {{"package", ";;"}}},
        {"/cmd/download/download-repository", {{"ppa", "ppa:no/such"}}},
        {"/cmd/install/install-package", {{"package", "pkg1;" + nul}}},
        {"/cmd/source/add-ppa-repository",
         {{"ppa", "ppa:../../../../escape"}, {"sources_list_entry", "deb x y z"}, {"release", "../../up"}}},
        {"/cmd/source/add-ppa-repository",
         {{"ppa", "ppa:odd/one"}, {"sources_list_entry", "deb x y z"}, {"release", nul}}},
        {"/cmd/configuration/save-configuration-entries", {{"server_port", "1\nterminals : evil"}}},
        {"/cmd/configuration/save-configuration-entries", {{"location", "/etc/passwd"}, {"x", "y"}}},
    };
    // EXPECT lets the loop go on, so one bad answer does not hide those after it.
    for (const auto& [path, query] : requests) {
        const HttpAnswer answer = vexo->get(path, query);
        EXPECT_TRUE(well_formed(answer)) << path << " -> " << answer.status << " " << answer.body.substr(0, 200);
    }

    // Repeated parameters: the last one wins.
    const HttpAnswer twice =
        vexo::test::http_get_raw(vexo->port(), "/cmd/project/open-project?project=nosuch&project=p");
    EXPECT_EQ(twice.status, 200u);
    // Had the first value been used, the answer would be about nosuch and could not name p as the
    // project.
    EXPECT_NE(twice.body.find("\"project\" : \"p\""), std::string::npos) << twice.body;
    const HttpAnswer bare = vexo::test::http_get_raw(vexo->port(), "/cmd/repository/get-next?type&count=3");
    EXPECT_EQ(bare.body, " ") << "a parameter without \"=\" is dropped";
    const HttpAnswer nul_name = vexo::test::http_get_raw(vexo->port(), "/cmd/project/create-project?project=x%00y");
    // A NUL would cut the decoded name short: the request is refused before any command.
    EXPECT_EQ(nul_name.status, 400u);
    // A name cut at the NUL would have created a project called x.
    EXPECT_FALSE(g_file_test((vexo->projects_dir() + "/x").c_str(), G_FILE_TEST_EXISTS));

    // A query string of a megabyte: answered well-formed, or refused by the
    // HTTP layer; either way the program goes on serving.
    const std::string huge(1 << 20, 'a');
    const HttpAnswer big = vexo::test::http_get_raw(vexo->port(), "/cmd/repository/find-package?package=" + huge);
    // Looser than well_formed() on the status, which may be anything, but stricter on a 200
    // answer: empty text or a single space does not count as JSON.
    EXPECT_TRUE(big.status != 200u || nlohmann::json::accept(big.body)) << big.status << " " << big.body.substr(0, 200);
    const HttpAnswer marked =
        vexo->get("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", std::string(1 << 20, ';')}});
    EXPECT_TRUE(marked.status != 200u || nlohmann::json::accept(marked.body));
    // Just below the HTTP layer's limit the commands themselves see it.
    const HttpAnswer long_name = vexo->get("/cmd/repository/find-package", {{"package", std::string(60000, 'x')}});
    // No package has this name, so the list is empty; the exact text shows that the command itself
    // answered.
    EXPECT_EQ(long_name.body, "[ ]");
    const HttpAnswer many = vexo->get("/cmd/repository/mark-package",
                                      {{"type", "to-download"}, {"package", std::string(20000, ';') + "pkg7"}});
    // The 20000 separators stand for empty names. They are dropped without being reported, so pkg7
    // is alone in the unknown list.
    EXPECT_EQ(many.body,
              " { \"success\" : \"false\" , \"message\" : \"Unknown package: pkg7\" , \"unknown\" : [ \"pkg7\" ] } ");

    // Still serving, with its state intact.
    const auto status = nlohmann::json::parse(vexo->get("/cmd/system/get-status").body, nullptr, false);
    // ASSERT, because the next line indexes into the parsed answer.
    ASSERT_FALSE(status.is_discarded());
    EXPECT_EQ(status["system"]["vexo_initialized"], true);
    // The two places where "../escape" would land if it were followed: the parent directory and
    // the one beside the projects.
    EXPECT_FALSE(vexo::file_exists(vexo->parent() + "/escape"));
    EXPECT_FALSE(vexo::file_exists(vexo->projects_dir() + "/../escape"));
    // The line break in the server_port value tried to add a terminals entry; its text must not
    // turn up in any entry.
    EXPECT_EQ(vexo->get("/cmd/configuration/get-configuration-entries").body.find("evil"), std::string::npos);
}

TEST_F(BadInput, TwoHundredRequestsWhileAScanRuns) {
    vexo->get("/cmd/repository/get-available-packages");
    // SetUp waited for its own scan to end, so this one can start. Without it the requests below
    // would meet an idle program.
    ASSERT_TRUE(start_scan());
    // Twenty requests, so 200 threads send each of them ten times; the scan request falls to
    // threads 14, 34, 54 and so on.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> mix = {
        {"/cmd/system/get-status", {}},
        {"/cmd/system/get-result", {}},
        {"/cmd/repository/get-main-lists", {}},
        {"/cmd/repository/get-sections", {}},
        {"/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}}},
        {"/cmd/repository/get-previous", {{"type", "main"}, {"count", "5"}}},
        {"/cmd/repository/find-package", {{"package", "pkg1;pkg2;pkg3"}}},
        {"/cmd/repository/find-package-starts-with", {{"package", "pkg12"}}},
        {"/cmd/repository/get-available-packages", {}},
        {"/cmd/repository/get-installed-packages", {}},
        {"/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "pkg5;pkg6"}}},
        {"/cmd/repository/unmark-package", {{"type", "to-download"}, {"package", "pkg5"}}},
        {"/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-1"}}},
        {"/cmd/repository/get-package-dependencies", {{"package", "pkg39000"}}},
        {"/cmd/repository/scan-repositories", {}},
        {"/cmd/download/get-download-status", {}},
        {"/cmd/project/get-projects", {}},
        {"/cmd/project/get-current-project", {}},
        {"/cmd/configuration/get-configuration-entries", {}},
        {"/cmd/source/check-ppa-exists", {{"ppa", "ppa:a/b"}}},
    };
    // Guards only the bad list. The request table is just read, and scans_started is atomic.
    std::mutex mutex;
    std::vector<std::string> bad;
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
        // The index is copied because the loop changes it while the threads run. The references
        // stay valid since all threads are joined before the test leaves this scope.
        threads.emplace_back([&, i] {
            const auto& [path, query] = mix[static_cast<size_t>(i) % mix.size()];
            const HttpAnswer answer = vexo->get(path, query);
            // A scan is accepted again once the first has ended. It is counted here instead of
            // through start_scan(), which would discard the answer that is checked next.
            if (path == "/cmd/repository/scan-repositories" && vexo::contains(answer.body, "true")) ++scans_started;
            if (!well_formed(answer)) {
                std::lock_guard lock(mutex);
                bad.push_back(path + " -> " + std::to_string(answer.status) + " " + answer.body.substr(0, 120));
            }
        });
    }
    // After the joins nothing else touches the list, so it is read without the lock.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(bad.empty()) << vexo::join(bad, "\n");
    // Waits for every scan the threads started and runs one more alone. The count after it shows
    // that the crowded scans left no package missing or doubled.
    ASSERT_TRUE(scan_and_wait());
    EXPECT_EQ(available_count(), 40000u);
}
