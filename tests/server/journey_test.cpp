// A user's whole journey against the built program running as its own
// process: a Debian repository built here with dpkg-deb and
// dpkg-scanpackages and served on loopback, a fixture host below
// VEXO_HOST_ROOT, and every step over HTTP while one WebSocket collects the
// events. The journey runs once with each downloader: axel, aria2c and the built-in one.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/http-file-server.hpp"
#include "support/signed-repository.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

using nlohmann::json;
using vexo::test::HttpAnswer;
using vexo::test::HttpFileServer;
using vexo::test::read_file;
using vexo::test::TempDir;
using vexo::test::VexoProcess;
using vexo::test::WebSocketClient;
using vexo::test::write_file;
using vexo::test::write_script;

namespace {

// Quoting keeps a path one shell word. Text put right after the quoted part still belongs to the
// same word, which is why shq(host) + "/etc/apt" works.
std::string shq(const std::string& text) {
    return vexo::ShellScript::quote(text);
}

// True for exit status 0 alone; a failing command, one killed by a signal and a shell that could
// not be started all give false.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Collects standard output and drops the exit status, so callers judge by the text and add "2>&1"
// where they need error messages. If the pipe cannot be opened the result is empty. A line longer
// than the buffer arrives in pieces and is joined again by the appending.
std::string read_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// Gives a name such as "amd64" without its newline, or an empty string when dpkg is absent or
// prints nothing; SetUp stops the test in that case.
std::string architecture() {
    FILE* pipe = popen("dpkg --print-architecture", "r");
    char buffer[64] = {0};
    if (pipe) {
        if (!fgets(buffer, sizeof buffer, pipe)) buffer[0] = 0;
        pclose(pipe);
    }
    return vexo::trim(buffer);
}

// A package to build. The extra fields are pasted into the control file as they stand, directly
// before Description, so each line in them must end with a newline.
struct Deb {
    std::string name;
    std::string version;
    std::string fields;  // extra control fields
};

// The repository: a package with a deep closure, an alternative, a virtual
// package and its provider, Pre-Depends, Recommends, an epoch version, an
// upgradable and an installed dependency, and one package nothing needs.
const std::vector<Deb> repository_debs = {
    {"vexo-app", "1.0",
     "Depends: vexo-lib (>= 2:1.0), vexo-data | vexo-data-alt, vexo-font, vexo-installed\n"
     "Pre-Depends: vexo-base\nRecommends: vexo-extra\n"},
    {"vexo-lib", "2:1.5-1", "Depends: vexo-base\n"},
    {"vexo-base", "1.0", ""},
    {"vexo-data", "1.0", ""},
    {"vexo-data-alt", "1.0", ""},
    {"vexo-extra", "1.0", ""},
    {"vexo-font-provider", "1.0", "Provides: vexo-font\n"},
    {"vexo-installed", "1.0", ""},
    {"vexo-tool", "3.0", "Section: utils\n"},
};

// What marking vexo-app pulls in: vexo-data before its alternative, the
// provider for the virtual name, the upgradable base, not the installed one.
const std::vector<std::string> closure = {"vexo-app",   "vexo-base",          "vexo-data",
                                          "vexo-extra", "vexo-font-provider", "vexo-lib"};

// The original computer: vexo-base at an older version, vexo-installed as offered.
const std::string host_status =
    "Package: vexo-base\nStatus: install ok installed\nPriority: optional\nSection: misc\nMaintainer: Test "
    "<test@example.invalid>\nArchitecture: all\nVersion: 0.9\nDescription: base\n\n"
    "Package: vexo-installed\nStatus: install ok installed\nPriority: optional\nSection: misc\nMaintainer: Test "
    "<test@example.invalid>\nArchitecture: all\nVersion: 1.0\nDescription: installed\n\n";

// Keeps the order of the list, so comparing the result also checks sorting. An item without a name
// throws and thereby fails the test.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item.at("name").get<std::string>());
    return names;
}

// True when every name of `expected` occurs in `names`, in that order.
bool in_order(const std::vector<std::string>& names, const std::vector<std::string>& expected, size_t from = 0) {
    // Other names may stand between the expected ones. With names a, b, a, c, expected a, c and
    // from = 1, the search finds a at 2, goes on at 3 and finds c there.
    size_t at = from;
    for (const auto& want : expected) {
        // The clamp keeps the start iterator inside the vector when `from` lies beyond its end;
        // the search then finds nothing and the answer is false.
        auto found = std::find(names.begin() + static_cast<long>(std::min(at, names.size())), names.end(), want);
        if (found == names.end()) return false;
        // Going on behind the match means that a name expected twice must also occur twice.
        at = static_cast<size_t>(found - names.begin()) + 1;
    }
    return true;
}

// Built on first use and kept for the life of the process, so the signature on the suite, the key
// file on the host and the fingerprint compared later all belong to one key.
const vexo::test::TestKey& archive_key() {
    static const vexo::test::TestKey key("Vexo Journey Archive <journey@example.invalid>");
    return key;
}

std::string joined(const std::vector<std::string>& names) {
    return vexo::join(names, " ");
}

}  // namespace

// The parameter is the value saved as default_downloader. GoogleTest makes a new fixture object
// for each parameter, so no run sees the directories, server or events of another.
class Journey : public ::testing::TestWithParam<std::string> {
protected:
    // The architecture comes first because the repository's directory is named after it. A fatal
    // failure here, also one inside build_repository, keeps the test body from running.
    void SetUp() override {
        arch = architecture();
        ASSERT_FALSE(arch.empty());
        build_repository();
        host = work / "host";
        // The sources.list.d and preferences.d directories stay empty, but the APT call near the
        // end of the journey is pointed at them.
        ASSERT_TRUE(run("mkdir -p " + shq(host) + "/etc/apt/sources.list.d " + shq(host) + "/etc/apt/preferences.d " +
                        shq(host) + "/var/lib/apt/lists " + shq(host) + "/var/lib/dpkg"));
        // One suite with one component, which is why the repository download later reports exactly
        // one list.
        write_file(host + "/etc/apt/sources.list", "deb " + server.url("/debian") + " stable main\n");
        ASSERT_TRUE(run("mkdir -p " + shq(host) + "/etc/apt/trusted.gpg.d"));
        write_file(host + "/etc/apt/trusted.gpg.d/journey.gpg", archive_key().public_key());
        write_file(host + "/var/lib/dpkg/status", host_status);

        // The throwaway root dpkg installs into, with the host's packages.
        target = work / "target";
        // dpkg keeps its database below the directory given with --root and expects updates and
        // info to be there already.
        ASSERT_TRUE(run("mkdir -p " + shq(target) + "/var/lib/dpkg/updates " + shq(target) + "/var/lib/dpkg/info"));
        write_file(target + "/var/lib/dpkg/status", host_status);
        // The status file calls these two packages installed, so dpkg looks for their file lists.
        // An empty list says that the package owns no files.
        for (const char* name : {"vexo-base", "vexo-installed"}) {
            write_file(target + "/var/lib/dpkg/info/" + name + ".list", "");
        }
    }

    // Goes from package trees to .deb files, from those to the index, then to the signed Release,
    // and at last to the server. Each stage reads what the one before wrote, so the order is
    // fixed.
    void build_repository() {
        repo = work / "repo";
        const std::string pool = repo + "/pool/main";
        ASSERT_TRUE(run("mkdir -p " + shq(pool)));
        for (const auto& deb : repository_debs) {
            const std::string tree = work / ("build-" + deb.name);
            ASSERT_TRUE(run("mkdir -p " + shq(tree + "/DEBIAN") + " " + shq(tree + "/usr/share/" + deb.name)));
            // One file per package, whose presence below the target later proves that the package
            // was really unpacked.
            write_file(tree + "/usr/share/" + deb.name + "/README", "This is " + deb.name + " " + deb.version + "\n");
            // Every package needs a section for the section list. vexo-tool brings its own, so
            // "utils" ends up with exactly one member.
            std::string fields = deb.fields;
            if (fields.find("Section:") == std::string::npos) fields += "Section: misc\n";
            write_file(tree + "/DEBIAN/control", "Package: " + deb.name + "\nVersion: " + deb.version +
                                                     "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n" +
                                                     fields + "Description: the " + deb.name + " package\n");
            // The file name leaves out the epoch: "2:1.5-1" becomes "1.5-1". Without a colon, find
            // returns npos, adding 1 wraps to 0, and the whole version is kept.
            const std::string plain_version = deb.version.substr(deb.version.find(':') + 1);
            const std::string file = pool + "/" + deb.name + "_" + plain_version + "_all.deb";
            // The root-owner option records root as owner of the files although an ordinary user
            // may build them.
            ASSERT_TRUE(run("dpkg-deb --root-owner-group -Zgzip -b " + shq(tree) + " " + shq(file) + " >/dev/null"));
        }
        const std::string lists = repo + "/dists/stable/main/binary-" + arch;
        // The scan runs inside the repository so that the Filename fields start with "pool/" and
        // are relative to the archive's root. gzip keeps the plain index beside the compressed
        // one, and -n leaves the name and time out of it.
        ASSERT_TRUE(run("mkdir -p " + shq(lists) + " && cd " + shq(repo) +
                        " && dpkg-scanpackages -m pool /dev/null 2>/dev/null > " + shq(lists + "/Packages") +
                        " && gzip -9nk " + shq(lists + "/Packages")));
        packages_index = read_file(lists + "/Packages");
        ASSERT_NE(packages_index.find("Package: vexo-app"), std::string::npos);
        // The suite is signed by a key the original computer trusts.
        const std::string suite = repo + "/dists/stable";
        // Release lists checksums of the index files, so it has to come after them. Its text is
        // complete before write_file creates the file, so Release does not list itself.
        write_file(suite + "/Release",
                   vexo::test::shell_output("cd " + shq(suite) +
                                            " && apt-ftparchive -o APT::FTPArchive::Release::Suite=stable release ."));
        // InRelease is the same text with the signature inside; changing Release after this point
        // would leave the two different.
        archive_key().clearsign(suite + "/Release", suite + "/InRelease");
        // Every file of the repository, served by path.
        ASSERT_TRUE(run("cd " + shq(repo) + " && find . -type f | sed 's|^\\./||' > " + shq(work / "files")));
        // The contents are handed to the server here, so a file added to the repository afterwards
        // would not be served.
        for (const auto& path : vexo::split(read_file(work / "files"), "\n")) {
            if (!path.empty()) server.add_file("/debian/" + path, read_file(repo + "/" + path));
        }
        // Stanzas are separated by a blank line. The prefixes are 9 and 6 characters long, and
        // matching at the line start keeps "Installed-Size: " from being taken for "Size: ".
        for (const auto& stanza : vexo::split(packages_index, "\n\n")) {
            std::string name, size;
            for (const auto& line : vexo::split(stanza, "\n")) {
                if (vexo::starts_with(line, "Package: ")) name = line.substr(9);
                if (vexo::starts_with(line, "Size: ")) size = line.substr(6);
            }
            if (!name.empty()) sizes[name] = vexo::parse_leading_integer(size);
        }
    }

    // Every event name the WebSocket has brought so far.
    std::vector<std::string> event_names() {
        // Positions in this list serve as marks: a step notes the size before its command and
        // later looks only behind it. A frame that is not JSON fails the test and takes no
        // position.
        std::vector<std::string> names;
        for (const auto& frame : ws.frames()) {
            // The last argument turns parse errors into a discarded value where the library would
            // otherwise throw.
            const json event = json::parse(frame, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << frame;
            // An event without a name still takes a position, as an empty string.
            if (!event.is_discarded()) names.push_back(event.value("event", ""));
        }
        return names;
    }
    // Gives whole events, data included, from the start of the connection and not from a mark.
    // Frames that cannot be parsed are passed over, as event_names already reports them.
    std::vector<json> events_named(const std::string& name) {
        std::vector<json> found;
        for (const auto& frame : ws.frames()) {
            const json event = json::parse(frame, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == name) found.push_back(event);
        }
        return found;
    }
    // Waits for the frame {"event":NAME...} after the first `after` frames.
    bool wait_event(const std::string& name, size_t after, int timeout_ms = 120000) {
        // A steady clock keeps the limit right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto names = event_names();
            // The mark matters because names repeat: "repository-scan-done" follows the list
            // download, the package download and the installation, and without a mark an older one
            // would end the wait at once.
            if (std::find(names.begin() + static_cast<long>(std::min(after, names.size())), names.end(), name) !=
                names.end()) {
                return true;
            }
            // The socket gets its turn after the look at the frames, so an event that has already
            // arrived returns without delay.
            ws.iterate(20);
        }
        return false;
    }

    // One command; the answer must be a 200 with a text body for any origin.
    std::string command(VexoProcess& vexo, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& query = {}) {
        const HttpAnswer answer = vexo.get(path, query);
        // These are EXPECT checks because the ASSERT forms can only be used in functions that
        // return void.
        EXPECT_EQ(answer.status, 200u) << path;
        EXPECT_EQ(answer.content_type, "text/plain") << path;
        // A missing header is compared as an empty string and fails the check; calling at()
        // directly would throw.
        EXPECT_EQ(
            answer.headers.count("Access-Control-Allow-Origin") ? answer.headers.at("Access-Control-Allow-Origin") : "",
            "*")
            << path;
        ws.iterate(5);
        return answer.body;
    }
    // Goes through command, so the status, type and origin checks apply here as well. Text that is
    // not JSON fails the test with the path and body in the message.
    json parsed(VexoProcess& vexo, const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& query = {}) {
        const std::string body = command(vexo, path, query);
        const json value = json::parse(body, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << path << ": " << body;
        return value;
    }

    // The bytes are added first and converted once, with the program's own converter, so the text
    // can be compared exactly. A name missing from the index would count as 0.
    std::string total_size(const std::vector<std::string>& names) {
        long long sum = 0;
        for (const auto& name : names) sum += sizes[name];
        return vexo::SizeConverter::convert(std::to_string(sum));
    }

    // Declared first and therefore destroyed last: the server and the socket are gone before the
    // directory is.
    TempDir work;
    HttpFileServer server;
    WebSocketClient ws;
    std::string arch;
    std::string repo;
    // Root of the computer the program sees: its sources, keys and package status are read from
    // here, and the update step writes lists into it.
    std::string host;
    // Root that dpkg installs into. It is separate from host, so the host's status file still
    // shows the old packages after the installation.
    std::string target;
    // The index exactly as built; the copies in the project and on the host must equal it byte for
    // byte.
    std::string packages_index;
    // Package name to .deb size in bytes, taken from the index.
    std::map<std::string, long long> sizes;
};

// The steps build on each other's state, so their order matters: marking needs a scanned list,
// installing needs the downloads, and the update copies the lists fetched at the start.
TEST_P(Journey, FromAnEmptyTreeToAnInstalledProjectAndBack) {
    const std::string downloader = GetParam();
    VexoProcess::Options options;
    options.environment["VEXO_HOST_ROOT"] = host;
    VexoProcess vexo(options);
    // Stand-ins for the desktop's terminal and the password tool: the
    // terminal runs its command and waits for it, the root tool runs its
    // arguments as they are.
    write_script(vexo.bin_dir() + "/xterm", "#!/bin/bash\n[ \"$1\" = -e ] || exit 2\nbash -c \"$2\"\nexit 0\n");
    ASSERT_TRUE(run("mkdir -p " + shq(vexo.data_dir() + "/bin")));
    // "$@" passes the arguments on with their boundaries intact, and exec leaves no extra shell
    // process behind.
    write_script(vexo.data_dir() + "/bin/root", "#!/bin/bash\nexec \"$@\"\n");
    // Both download programs are the real ones, behind a wrapper that notes each run.
    const std::string runs = work / "downloader-runs";
    for (const char* program : {"axel", "aria2c"}) {
        // The real program is looked up before its wrapper is written, and the wrapper calls it by
        // the path found, so it does not call itself.
        const std::string real = vexo::trim(read_command(std::string("command -v ") + program));
        // Both programs must be installed for each of the three runs, the built-in one included.
        ASSERT_FALSE(real.empty()) << program;
        write_script(vexo.bin_dir() + "/" + program, "#!/bin/sh\necho " + std::string(program) + " >> " + shq(runs) +
                                                         "\nexec " + shq(real) + " \"$@\"\n");
    }
    ASSERT_TRUE(vexo.start()) << vexo.output();
    // The port is known once the program runs, and connecting before the first command means that
    // no event of the journey is missed.
    ASSERT_TRUE(ws.connect(vexo.port()));

    // Configuration: the downloader of this run, dpkg into the throwaway root.
    EXPECT_EQ(command(vexo, "/cmd/configuration/save-configuration-entries",
                      {{"default_downloader", downloader},
                       {"axel_downloader_parameters", "-n 1"},
                       {"default_installer", "dpkg"},
                       {"dpkg_parameters", "--root=" + target + " --log=" + target +
                                               "/dpkg.log --force-not-root --no-force-conflicts --no-force-depends "
                                               "--skip-same-version -i"}}),
              " { \"success\" : true, \"message\" : \"Configuration Saved\" } ");
    EXPECT_EQ(parsed(vexo, "/cmd/configuration/get-configuration-entries")["default_downloader"], downloader);

    // Step 3: create, list and open the project, then download its lists.
    EXPECT_EQ(command(vexo, "/cmd/project/get-projects"), "[]");
    EXPECT_EQ(command(vexo, "/cmd/project/create-project", {{"project", "journey"}}),
              " { \"success\" : true , \"message\" : \"Project journey created\" } ");
    const json projects = parsed(vexo, "/cmd/project/get-projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["name"], "journey");
    EXPECT_EQ(projects[0]["computer_name"], "tester");
    EXPECT_EQ(projects[0]["architecture"], "binary-" + arch);
    EXPECT_EQ(command(vexo, "/cmd/project/open-project", {{"project", "journey"}}),
              " { \"success\" : true , \"project\" : \"journey\", \"message\" : \"Project Opened\" } ");
    EXPECT_EQ(parsed(vexo, "/cmd/project/get-current-project")["name"], "journey");
    EXPECT_EQ(command(vexo, "/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : true }  ");

    size_t mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/download/download-repository"),
              " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
    // The scan starts by itself after the download. Waiting for the last event of that chain means
    // the order check below sees all the others.
    ASSERT_TRUE(wait_event("repository-scan-done", mark)) << joined(event_names()) << vexo.output();
    auto names = event_names();
    EXPECT_TRUE(in_order(names,
                         {"download-repository-started", "download-repository-progress", "download-repository-done",
                          "repository-scan-started", "repository-scan-progress", "repository-scan-done"},
                         mark))
        << joined(names);
    const json repository_result = parsed(vexo, "/cmd/download/get-download-repository-result");
    EXPECT_EQ(repository_result["success"].size(), 1u) << repository_result.dump();
    EXPECT_TRUE(repository_result["failed"].empty());
    // The trust comes from the signed InRelease, and the detail must name the very key that signed
    // it.
    EXPECT_EQ(repository_result["success"][0].value("trust", ""), "verified") << repository_result.dump();
    EXPECT_NE(repository_result["success"][0].value("trust_detail", "").find(archive_key().fingerprint()),
              std::string::npos)
        << repository_result.dump();
    const std::string list_file =
        vexo.projects_dir() + "/journey/data/list/" +
        vexo::Source::link_to_filename(server.url("/debian") + "/dists/stable/main/binary-" + arch + "/Packages");
    EXPECT_EQ(read_file(list_file), packages_index) << "the unpacked list lies in the project";
    // The project kept the host's key on creation, and the verified InRelease under APT's name.
    const std::string in_release_name =
        vexo::Source::link_to_filename(server.url("/debian") + "/dists/stable/InRelease");
    EXPECT_EQ(read_file(vexo.projects_dir() + "/journey/data/keyrings/trusted.gpg.d/journey.gpg"),
              archive_key().public_key());
    EXPECT_EQ(read_file(vexo.projects_dir() + "/journey/data/list/" + in_release_name),
              read_file(repo + "/dists/stable/InRelease"));

    // Step 4: browse, search, mark, resolve, download.
    const json lists = parsed(vexo, "/cmd/repository/get-main-lists");
    // The first three lists are checked against the fixture: all 9 packages of the repository, the
    // 2 the host has installed, and the 1 of those with a newer version on offer.
    ASSERT_EQ(lists.size(), 6u);
    EXPECT_EQ(lists[0]["count"], repository_debs.size());
    EXPECT_EQ(lists[1]["count"], 2);
    EXPECT_EQ(lists[2]["count"], 1) << "vexo-base is upgradable";
    const json sections = parsed(vexo, "/cmd/repository/get-sections");
    bool utils_listed = false;
    for (const auto& section : sections)
        utils_listed = utils_listed || (section["name"] == "utils" && section["count"] == 1);
    EXPECT_TRUE(utils_listed) << sections.dump();
    const json first_page = parsed(vexo, "/cmd/repository/get-available-packages");
    // All 9 packages fit on the first page, in name order, so asking for more from position 20
    // gives an empty list.
    EXPECT_EQ(names_of(first_page).size(), repository_debs.size());
    EXPECT_EQ(first_page[0]["name"], "vexo-app");
    EXPECT_EQ(command(vexo, "/cmd/repository/get-next", {{"type", "current"}, {"count", "20"}}), "[ ]");
    EXPECT_EQ(names_of(parsed(vexo, "/cmd/repository/find-package-starts-with", {{"package", "vexo-data"}})),
              (std::vector<std::string>{"vexo-data", "vexo-data-alt"}));
    // This depends on the prefix search just before: the answer is the package that follows its
    // two matches in name order.
    EXPECT_EQ(names_of(parsed(vexo, "/cmd/repository/get-next", {{"type", "current"}, {"count", "0"}})),
              (std::vector<std::string>{"vexo-extra"}));
    // Names are separated by semicolons. The answer keeps the order of the request, not the
    // alphabet, and leaves out an unknown name without an error.
    const json found = parsed(vexo, "/cmd/repository/find-package", {{"package", "vexo-lib;vexo-base;nosuch"}});
    ASSERT_EQ(names_of(found), (std::vector<std::string>{"vexo-lib", "vexo-base"}));
    EXPECT_EQ(found[0]["version"], "2:1.5-1");
    EXPECT_EQ(found[1]["status"], "Upgradable");

    EXPECT_EQ(command(vexo, "/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "vexo-app"}}),
              " { \"success\" : \"true\", \"message\" : \"\" } ");
    const json dependencies =
        parsed(vexo, "/cmd/repository/get-package-dependencies", {{"type", "all-marked-to-download"}});
    // Of the 9 packages, 6 are needed, vexo-app itself among them. vexo-installed is already there
    // at 1.0, vexo-data-alt loses to the first alternative, and nothing asks for vexo-tool.
    EXPECT_EQ(names_of(dependencies["unsatisfied"]), closure);
    EXPECT_TRUE(dependencies["satisfied"].empty());
    EXPECT_EQ(dependencies["unsatisfied_size"], total_size(closure));
    EXPECT_EQ(dependencies["satisfied_size"], vexo::SizeConverter::convert("0"));
    // With nothing satisfied so far, the overall size equals the unsatisfied size.
    EXPECT_EQ(dependencies["overall_size"], total_size(closure));

    mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/download/download-marked-packages"),
              " { \"success\" : \"true\" , \"message\" : \"Download Started\" } ");
    ASSERT_TRUE(wait_event("download-package-bulk-done", mark)) << joined(event_names()) << vexo.output();
    names = event_names();
    // The rescan comes before the bulk-done event, so a client that waits for bulk-done can
    // already ask for the new package states.
    EXPECT_TRUE(in_order(names,
                         {"download-package-bulk-started", "download-package-bulk-progress", "repository-scan-done",
                          "download-package-bulk-done"},
                         mark))
        << joined(names);
    // This is the one package download of the journey, so reading the events from the very start
    // brings in no others.
    const auto progress = events_named("download-package-bulk-progress");
    ASSERT_FALSE(progress.empty());
    std::set<std::string> reported;
    int last_overall = 0;
    for (const auto& event : progress) {
        const json data = event["data"];
        EXPECT_EQ(data["main_package"], "");
        EXPECT_GE(data["percent"].get<int>(), 0);
        EXPECT_LE(data["percent"].get<int>(), 100);
        // Equal values are allowed, since many events may fall within one percent.
        EXPECT_GE(data["overall_percent"].get<int>(), last_overall) << "the overall figure only grows";
        last_overall = data["overall_percent"].get<int>();
        reported.insert(data["package"].get<std::string>());
    }
    EXPECT_EQ(last_overall, 100);
    // As sets, both sides ignore order and repeats: each package of the closure reported at least
    // once, and no other package did.
    EXPECT_EQ(reported, std::set<std::string>(closure.begin(), closure.end()));
    // One run for the InRelease, one for the list, then one per package with
    // axel and one for all the packages of the archive with aria2c, all with
    // this journey's program; the built-in downloader runs no program.
    EXPECT_EQ(vexo::file_exists(runs) ? read_file(runs) : "", [&] {
        if (downloader == "built-in") return std::string();
        // With the two runs for InRelease and the list this makes 6 + 2 = 8 lines for axel and 1 +
        // 2 = 3 for aria2c.
        const size_t package_runs = downloader == "aria2c" ? 1 : closure.size();
        std::string expected;
        for (size_t i = 0; i < package_runs + 2; ++i) expected += downloader + "\n";
        return expected;
    }());
    const json package_result = parsed(vexo, "/cmd/download/get-download-package-result");
    EXPECT_EQ(names_of(package_result["success"]), closure);
    EXPECT_TRUE(package_result["failed"].empty());
    for (const auto& item : parsed(vexo, "/cmd/repository/find-package", {{"package", vexo::join(closure, ";")}})) {
        EXPECT_EQ(item["status"], "Downloaded") << item["name"];
    }
    EXPECT_TRUE(parsed(vexo, "/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-1"}}).empty())
        << "downloaded packages leave the download list";
    EXPECT_EQ(names_of(parsed(vexo, "/cmd/repository/get-downloaded-packages")), closure);
    const json satisfied = parsed(vexo, "/cmd/repository/get-satisfied-downloaded-packages");
    EXPECT_EQ(names_of(satisfied), closure) << "each downloaded package has what it needs";

    // Step 5: install what was downloaded into the throwaway root.
    EXPECT_EQ(command(vexo, "/cmd/repository/mark-package", {{"type", "all-downloaded"}}),
              " { \"success\" : \"true\", \"message\" : \"\" } ");
    mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/install/install-marked-packages"),
              " { \"success\" : \"true\" , \"message\" : \"Installation Started\" } ");
    // The installation is followed by a rescan, and its end is the last event to expect.
    ASSERT_TRUE(wait_event("repository-scan-done", mark)) << joined(event_names()) << vexo.output();
    names = event_names();
    EXPECT_TRUE(in_order(
        names, {"install-package-started", "install-package-done", "repository-scan-started", "repository-scan-done"},
        mark))
        << joined(names) << read_file(target + "/dpkg.log");
    EXPECT_EQ(command(vexo, "/cmd/install/get-install-package-result"),
              " { \"success\" : \"true\" , \"message\" : \"Installation Successful\" } ");
    // dpkg's own database is read here, independent of what the program reports.
    const std::string installed = read_file(target + "/var/lib/dpkg/status");
    for (const auto& name : closure) {
        // The newline ends the name, so "vexo-data" is not found in "vexo-data-alt". vexo-base had
        // a stanza before the installation, so for that package the README is the real proof.
        EXPECT_NE(installed.find("Package: " + name + "\n"), std::string::npos) << name;
        EXPECT_TRUE(vexo::file_exists(target + "/usr/share/" + name + "/README")) << name;
    }
    EXPECT_NE(installed.find("Package: vexo-lib\nStatus: install ok installed"), std::string::npos);

    // Step 6: the project's lists go into the host.
    mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/update/update-system"),
              " { \"success\" : \"true\" , \"message\" : \"Updating system\" } ");
    ASSERT_TRUE(wait_event("update-system-done", mark)) << joined(event_names()) << vexo.output();
    EXPECT_TRUE(in_order(event_names(), {"update-system-started", "update-system-done"}, mark));
    EXPECT_EQ(command(vexo, "/cmd/update/get-update-system-result"),
              " { \"success\" : \"true\" , \"message\" : \"Update system successful\" } ");
    EXPECT_TRUE(vexo::file_exists(vexo.projects_dir() + "/journey/data/temp/copy-to-sys.sh"));
    // The list goes to the host under the file name it has in the project, which is where APT
    // looks for it.
    EXPECT_EQ(read_file(host + "/var/lib/apt/lists/" + list_file.substr(list_file.rfind('/') + 1)), packages_index);
    EXPECT_EQ(read_file(host + "/var/lib/apt/lists/" + in_release_name), read_file(repo + "/dists/stable/InRelease"));

    // The offline side: APT on the host root, reading the lists update-system
    // copied, with a package of the project already in its cache, trusts them
    // through the stored InRelease, and no longer once that is gone.
    {
        const std::string apt_cache = work / "apt-cache";
        ASSERT_TRUE(run("mkdir -p " + shq(apt_cache + "/archives/partial") + " " + shq(work / "apt-state")));
        // With the package already in the archive cache, APT has nothing to fetch, and the result
        // depends on the lists and the signature.
        ASSERT_TRUE(run("cp " + shq(repo + "/pool/main/vexo-tool_3.0_all.deb") + " " + shq(apt_cache + "/archives/")));
        // The options turn APT from the machine's own setup to the fixture. Lists and status are
        // given one by one because they lie on the host, outside the state directory.
        const std::string apt = "apt-get -o Dir::State::Lists=" + shq(host + "/var/lib/apt/lists") +
                                " -o Dir::State::status=" + shq(host + "/var/lib/dpkg/status") +
                                " -o Dir::State=" + shq(work / "apt-state") +
                                " -o Dir::Etc::SourceList=" + shq(host + "/etc/apt/sources.list") +
                                " -o Dir::Etc::SourceParts=" + shq(host + "/etc/apt/sources.list.d") +
                                " -o Dir::Etc::TrustedParts=" + shq(host + "/etc/apt/trusted.gpg.d") +
                                " -o Dir::Etc::Preferences=/dev/null" +
                                " -o Dir::Etc::PreferencesParts=" + shq(host + "/etc/apt/preferences.d") +
                                " -o Dir::Cache=" + shq(apt_cache) + " -o Debug::NoLocking=true" +
                                " -o APT::Architecture=" + arch + " --download-only -y install vexo-tool";
        const std::string trusted = read_command(apt + " 2>&1");
        EXPECT_EQ(trusted.find("cannot be authenticated"), std::string::npos) << trusted;
        // Guards the check above it: an APT that failed early would not print the authentication
        // message either, but it would not name the package.
        EXPECT_NE(trusted.find("vexo-tool"), std::string::npos) << trusted;
        // Only the InRelease goes; the list and the key stay, so a changed answer can be put down
        // to the missing signature.
        ASSERT_EQ(g_remove((host + "/var/lib/apt/lists/" + in_release_name).c_str()), 0);
        // APT's own cache of the lists would still remember them as trusted.
        ASSERT_TRUE(run("rm -f " + shq(apt_cache) + "/*.bin"));
        const std::string untrusted = read_command(apt + " 2>&1");
        EXPECT_NE(untrusted.find("cannot be authenticated"), std::string::npos) << untrusted;
    }

    // Step 7: configuration, PPAs, the system's own answers, closing, leaving.
    EXPECT_EQ(command(vexo, "/cmd/source/check-ppa-exists", {{"ppa", "ppa:journey/tools"}}),
              " { \"exists\" : \"false\", \"message\" : \"\" } ");
    EXPECT_EQ(command(vexo, "/cmd/source/add-ppa-repository",
                      {{"ppa", "ppa:journey/tools"},
                       {"sources_list_entry", "deb http://ppa.launchpadcontent.net/journey/tools/ubuntu jammy main"},
                       {"release", "jammy"}}),
              " { \"success\" : \"true\", \"message\" : \"\" } ");
    EXPECT_EQ(command(vexo, "/cmd/source/check-ppa-exists", {{"ppa", "ppa:journey/tools"}}),
              " { \"exists\" : \"true\", \"message\" : \"\" } ");
    EXPECT_EQ(parsed(vexo, "/cmd/system/get-vexo-data")["application_name"], "VexoGet");
    const json status = parsed(vexo, "/cmd/system/get-status");
    EXPECT_EQ(status["system"]["project_opened"], true);
    EXPECT_EQ(status["system"]["repository_scanned"], true);
    // The download finished long ago, and the status has no download part while none is running.
    EXPECT_FALSE(status.contains("download"));
    // The results of the three jobs are still there together, although each job was followed by
    // others.
    const json results = parsed(vexo, "/cmd/system/get-result");
    EXPECT_EQ(results["download_success"], "true");
    EXPECT_EQ(results["download_message"], "Download Successful");
    EXPECT_EQ(results["install_success"], "true");
    EXPECT_EQ(results["update_system_success"], "true");
    EXPECT_EQ(command(vexo, "/cmd/configuration/reset-configuration-entries"),
              " { \"success\" : true, \"message\" : \"Configuration Reset\" } ");
    // The reset brings back the built-in downloader. In the runs with axel and aria2c this differs
    // from the saved value, so there the change is visible.
    EXPECT_EQ(parsed(vexo, "/cmd/configuration/get-configuration-entries")["default_downloader"], "built-in");

    mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/project/close-project"),
              " { \"success\" : true , \"message\" : \"Project Closed\" } ");
    // Closing has no long job to wait for, so 10 seconds replace the usual two minutes.
    ASSERT_TRUE(wait_event("project-closed", mark, 10000));
    EXPECT_EQ(parsed(vexo, "/cmd/system/get-status")["system"]["project_opened"], false);
    // Closing the project also clears the results: the entry becomes an empty string, not "false".
    EXPECT_EQ(parsed(vexo, "/cmd/system/get-result")["download_success"], "");

    mark = event_names().size();
    EXPECT_EQ(command(vexo, "/cmd/bye"), "{\"success\":true}");
    // The quit event has to reach the client before the connection ends with the program.
    EXPECT_TRUE(wait_event("quit", mark, 10000));
    // A requested leave must end with status 0, which also shows that it was no crash.
    EXPECT_EQ(vexo.wait_exit(), 0) << vexo.output();
}

INSTANTIATE_TEST_SUITE_P(Downloaders, Journey, ::testing::Values("axel", "aria2c", "built-in"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may not hold a hyphen, so "built-in" becomes "built_in";
                             // the parameter itself is unchanged.
                             return vexo::replace_all(info.param, "-", "_");
                         });
