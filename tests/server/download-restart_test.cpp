// The program is killed with SIGKILL in the middle of a package download, its
// download program with it (as a crash or a power cut would end them), and
// started again: the next download of the same package must arrive whole and
// checked, whatever partial file and control file the killed run left.

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/downloader-recorder.hpp"
#include "support/http-file-server.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using nlohmann::json;
using vexo::test::HttpFileServer;
using vexo::test::TempDir;
using vexo::test::VexoProcess;

using vexo::test::sha256_of;

namespace {

// Returns what the shell command prints, without trailing newlines and blanks. The exit status is
// not looked at: a command that cannot be started and one that prints nothing both give an empty
// string.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // A line longer than the buffer arrives in several pieces, which the appending joins
        // again.
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Splits at newlines without adding an empty last line: "a\nb\n" and "a\nb" both give two lines,
// and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The direct children of `pid`, read from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    // The empty heading in "pid=" suppresses the header line, so the output holds only numbers.
    const std::string listing = command_output("ps -o pid= --ppid " + std::to_string(pid));
    for (const auto& line : lines_of(listing)) {
        const long value = std::strtol(line.c_str(), nullptr, 10);
        // Text that is no number converts to 0 and is dropped here. That matters because the
        // caller passes these values to kill, where 0 would mean the caller's own process group.
        if (value > 0) children.push_back(static_cast<pid_t>(value));
    }
    return children;
}

// The files under `directory` whose names end with `suffix`.
std::vector<std::string> files_ending(const std::string& directory, const std::string& suffix) {
    std::vector<std::string> found;
    // The pattern is quoted so that find matches it, not the shell. It has to cover the whole file
    // name, so "x.deb.part" is not found by the suffix ".deb".
    const std::string listing = command_output("find " + vexo::test::shell_quoted(directory) + " -type f -name " +
                                               vexo::test::shell_quoted("*" + suffix) + " 2>/dev/null");
    for (const auto& line : lines_of(listing)) {
        if (!line.empty()) found.push_back(line);
    }
    return found;
}

// Polls the condition about every 20 ms and returns false once the time is up. The deadline is
// checked only between calls, so a slow condition can overrun it.
bool wait_until(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Asks the running program for one of its status flags. An answer that is not JSON, or a flag
// missing from it, reads as false.
bool flag(const VexoProcess& vexo, const std::string& name) {
    const auto answer = vexo.get("/cmd/system/get-status");
    const auto parsed = json::parse(answer.body, nullptr, false);
    return !parsed.is_discarded() && parsed["system"].value(name, false);
}

}  // namespace

// Runs the test once for each downloader named by the parameter, against a local archive with one
// package and a host directory of its own.
class DownloadRestart : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The architecture becomes part of the index path served below, so it must be the one the
        // program asks for on this machine.
        const std::string arch = command_output("dpkg --print-architecture");
        ASSERT_FALSE(arch.empty());
        const std::string link = "pool/main/big_1.0_all.deb";
        // About eight seconds at this pace: long enough to be killed in the middle.
        server.add_slow_file("/debian/" + link, content, 16 * 1024, 40);
        // Size and SHA256 are taken from the real content, so the finished download can be checked
        // against the index.
        const std::string index = "Package: big\nVersion: 1.0\nArchitecture: all\nFilename: " + link +
                                  "\nSize: " + std::to_string(content.size()) + "\nSHA256: " + sha256_of(content) +
                                  "\nDescription: a big package\n\n";
        vexo::test::write_file(work / "Packages", index);
        // gzip replaces Packages with Packages.gz, which is then read back and served.
        ASSERT_EQ(std::system(("gzip -9nf " + vexo::test::shell_quoted(work / "Packages")).c_str()), 0);
        server.add_file("/debian/dists/stable/main/binary-" + arch + "/Packages.gz",
                        vexo::test::read_file(work / "Packages.gz"));
        host = work / "host";
        ASSERT_EQ(
            std::system(("mkdir -p " + vexo::test::shell_quoted(host) + "/etc/apt/sources.list.d " +
                         vexo::test::shell_quoted(host) + "/etc/apt/preferences.d " + vexo::test::shell_quoted(host) +
                         "/var/lib/apt/lists " + vexo::test::shell_quoted(host) + "/var/lib/dpkg")
                            .c_str()),
            0);
        // The loopback archive has no signed Release.
        vexo::test::write_file(host + "/etc/apt/sources.list",
                               "deb [trusted=yes] " + server.url("/debian") + " stable main\n");
        vexo::test::write_file(host + "/var/lib/dpkg/status", "");
    }

    // Selects the downloader under test and brings the project to where "big" can be downloaded.
    // The first run creates the project and fetches its lists; the run after the kill passes false
    // and relies on the lists already on disk.
    void open_project(VexoProcess& vexo, bool create) {
        ASSERT_NE(vexo.get("/cmd/configuration/save-configuration-entries",
                           {{"default_downloader", GetParam()}, {"axel_downloader_parameters", "-n 1"}})
                      .body.find("true"),
                  std::string::npos);
        if (create) vexo.get("/cmd/project/create-project", {{"project", "crash"}});
        ASSERT_NE(vexo.get("/cmd/project/open-project", {{"project", "crash"}}).body.find("true"), std::string::npos);
        if (!create) {
            // Opening reads no lists; the browser asks for the scan after it, as here.
            ASSERT_NE(vexo.get("/cmd/repository/scan-repositories").body.find("true"), std::string::npos);
            // Both flags are needed: the scan must have finished, not merely have started.
            ASSERT_TRUE(
                wait_until([&] { return flag(vexo, "repository_scanned") && !flag(vexo, "repository_scanning"); }));
            ASSERT_NE(vexo.get("/cmd/repository/find-package", {{"package", "big"}}).body.find("\"big\""),
                      std::string::npos);
            return;
        }
        vexo.get("/cmd/download/download-repository");
        // Waits for the scan as well as the list download, because packages become known only
        // through the scan.
        ASSERT_TRUE(
            wait_until([&] { return !flag(vexo, "repository_downloading") && !flag(vexo, "repository_scanning"); }));
        const json lists = json::parse(vexo.get("/cmd/download/get-download-repository-result").body);
        ASSERT_EQ(lists["success"].size(), 1u) << lists.dump();
    }

    TempDir work;
    std::string host;
    HttpFileServer server;
    // 3 MiB in pieces of 16 KiB makes 192 pieces; at 40 ms each that is about 7.7 seconds.
    const std::string content = vexo::test::test_content(3 * 1024 * 1024, 11);
};

INSTANTIATE_TEST_SUITE_P(Downloaders, DownloadRestart, ::testing::Values("axel", "aria2c"));

TEST_P(DownloadRestart, AKilledDownloadArrivesWholeAfterARestart) {
    VexoProcess::Options options;
    // Points the program at the fixture's sources and dpkg status instead of those of the real
    // machine.
    options.environment["VEXO_HOST_ROOT"] = host;
    VexoProcess vexo(options);
    ASSERT_TRUE(vexo.start()) << vexo.output();
    open_project(vexo, true);

    ASSERT_NE(vexo.get("/cmd/download/download-package", {{"package", "big"}}).body.find("true"), std::string::npos);
    // Killed once a good part of the file has arrived.
    ASSERT_TRUE(wait_until([&] { return server.paced_bytes_sent("/debian/pool/main/big_1.0_all.deb") > 512 * 1024; }))
        << vexo.output();
    // Listed while the parent still lives: once it is dead, its children get another parent and
    // can no longer be found through its pid.
    const auto children = children_of(vexo.pid());
    ASSERT_FALSE(children.empty()) << "no download program runs";
    // The parent goes first, so it has no chance to react to the loss of its download program by
    // cleaning up or reporting a failure.
    ASSERT_EQ(kill(vexo.pid(), SIGKILL), 0);
    for (const pid_t child : children) kill(child, SIGKILL);
    int status = 0;
    // Reaps the killed process, so it is really gone before the same object starts the program
    // again.
    waitpid(vexo.pid(), &status, 0);
    // Without a partial file the restart would be an ordinary fresh download and would prove
    // nothing about recovery.
    ASSERT_FALSE(files_ending(vexo.projects_dir(), ".deb.part").empty()) << "the killed run left no partial file";
    EXPECT_TRUE(files_ending(vexo.projects_dir(), "big_1.0_all.deb").empty()) << "a partial file under its final name";

    // The same object is started again, so the second run meets the projects directory with the
    // partial file in it.
    ASSERT_TRUE(vexo.start()) << vexo.output();
    open_project(vexo, false);
    ASSERT_NE(vexo.get("/cmd/download/download-package", {{"package", "big"}}).body.find("true"), std::string::npos);
    json result;
    ASSERT_TRUE(wait_until(
        [&] {
            // The flag first: a result read while the job runs is not its last.
            if (flag(vexo, "package_downloading")) return false;
            result = json::parse(vexo.get("/cmd/download/get-download-package-result").body);
            // Either outcome ends the wait, so a failed download is reported at once by the checks
            // below instead of running into the timeout.
            return result["success"].size() + result["failed"].size() == 1;
        },
        120))
        << vexo.output();
    ASSERT_EQ(result["success"].size(), 1u) << result.dump() << vexo.output();
    EXPECT_TRUE(result["failed"].empty());
    const auto arrived = files_ending(vexo.projects_dir(), "big_1.0_all.deb");
    ASSERT_EQ(arrived.size(), 1u);
    // Compares every byte, which would show a resume at a wrong offset even if the length were
    // right.
    EXPECT_EQ(vexo::test::read_file(arrived[0]), content);
    // Partial files must be gone after success, for whichever downloader ran.
    EXPECT_TRUE(files_ending(vexo.projects_dir(), ".part").empty());
    EXPECT_EQ(vexo.stop(), 0);
}
