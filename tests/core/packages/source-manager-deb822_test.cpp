// Hosts of the modern APT kind: repositories in deb822 "*.sources" files,
// package lists kept compressed, https repositories. The stanza reader, the
// project snapshot and its way back, and a whole journey on such a host.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/apt-information.hpp"
#include "core/projects/project.hpp"
#include "core/trust/keyring-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "support/downloader-recorder.hpp"
#include "support/host-test-support.hpp"
#include "support/http-file-server.hpp"
#include "support/https-file-server.hpp"
#include "support/signed-repository.hpp"

using vexo::AptInformation;
using vexo::Package;
using vexo::PackageStatusType;
using vexo::Project;
using vexo::RepositoryManager;
using vexo::Source;
using vexo::SourceManager;
using vexo::VexoSystem;
using namespace vexo::test;

namespace {

// VEXO_SOURCE_DIR must be a string macro set by the build. Below this directory lies one tree per
// host, laid out like its root, for example debian-12/etc/apt and debian-12/var/lib/apt/lists.
// Calls to copy_fixture do not use this constant. They pass a path that begins at host-deb822.
const std::string fixture_dir = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/host-deb822";

// Feeds the reader as a file scan would, one line at a time without the newline. Splitting at "\n"
// alone leaves the "\r" of a CRLF text on its line, so the reader itself has to cope with it. The
// set of links is new for each call, so a repeated index is dropped only within one text.
SourceManager::SourceList read_stanzas(const std::string& text, const std::string& architecture = "binary-amd64") {
    std::set<std::string> made_links;
    SourceManager::SourceList sources;
    SourceManager::Deb822Reader reader(architecture, made_links, sources);
    for (const auto& line : vexo::split(text, "\n")) reader.read_line(line);
    // A stanza ends at a blank line or here. The case with two stanzas closes with "Components:
    // main" and no newline at all, so its last source exists only because of this call.
    reader.finish();
    return sources;
}

// A source as "link" for a component index and "link (flat)" for a flat one.
std::vector<std::string> links_of(const SourceManager::SourceList& sources) {
    std::vector<std::string> links;
    for (const auto& source : sources) {
        // The installed-packages entry has no link, so it is shown by its file name in angle
        // brackets, "<status>". This keeps its place in the order visible to the tests that
        // compare whole lists.
        if (!source->get_link()) {
            links.push_back("<" + source->get_filename().value_or("") + ">");
            continue;
        }
        // A missing component is what tells a flat repository from one with dists. A link that is
        // right but wrongly classed therefore still fails the comparison.
        links.push_back(*source->get_link() + (source->get_component() ? "" : " (flat)"));
    }
    return links;
}

// Returns whatever the command wrote to its standard output. The exit status is dropped and a
// failed popen gives an empty string, so a caller that compares two outputs has to make sure
// elsewhere that they are not both empty. Output is appended by byte count, so NUL bytes survive.
std::string read_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count = 0;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
        pclose(pipe);
    }
    return out;
}

// The regular files and directories of a directory, by name.
std::set<std::string> entries_of(const std::string& directory) {
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set, so the comparison in the test fails
    // instead of the helper. GLib leaves out "." and "..", and the set sorts the names, which
    // hides the arbitrary order of the directory.
    if (GDir* listing = g_dir_open(directory.c_str(), 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(listing)) names.insert(name);
        g_dir_close(listing);
    }
    return names;
}

// A file compressed with the real program of its suffix.
void write_compressed(const std::string& path, const std::string& content) {
    // The plain text lies beside the target for a moment and is removed at the end, so a lists
    // directory filled this way holds the archive alone. An ASSERT in here leaves only this
    // helper. The calling test runs on with the failure recorded.
    const std::string plain = path + ".plain";
    write_file(plain, content);
    std::string program;
    if (vexo::ends_with(path, ".lz4")) program = "lz4 -q -c";
    if (vexo::ends_with(path, ".gz")) program = "gzip -n -c";
    if (vexo::ends_with(path, ".xz")) program = "xz -c";
    // The suffix chooses the program, and a path with any other suffix stops here before a command
    // without a program is run.
    ASSERT_FALSE(program.empty()) << path;
    // Writing to standard output and redirecting lets the test choose the archive's name freely.
    // Both paths are quoted because some cases use names full of shell specials.
    ASSERT_TRUE(run_shell(program + " " + shell_single_quoted(plain) + " > " + shell_single_quoted(path)));
    ASSERT_EQ(g_remove(plain.c_str()), 0);
}

// The trailing blank line ends the stanza, so results can be joined into one list, as the journey
// does with two old packages. For example stanza("one", "1.0") names the file
// pool/one_1.0_all.deb.
std::string stanza(const std::string& name, const std::string& version) {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: all\nFilename: pool/" + name + "_" +
           version + "_all.deb\nDescription: " + name + "\n\n";
}

}  // namespace

// ---- Reading the stanzas ----

TEST(Deb822Sources, StanzaVariants) {
    // One row is the text of a whole file and the links it must give, in order. An empty list
    // means that the text yields no source at all.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> links;
    };
    // The index link is the URI, "dists", the suite, the component, the architecture directory and
    // "Packages.gz", joined by slashes. Rows that differ only in spelling must all arrive at this
    // same link.
    const std::string main_link = "http://deb.example.org/debian/dists/stable/main/binary-amd64/Packages.gz";
    // The text ends with a newline but no blank line, so a field appended to it, such as "Enabled:
    // no", still belongs to the same stanza. With a blank line between them it would start a new
    // one and the row would test nothing.
    const std::string base = "Types: deb\nURIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n";
    const std::vector<Case> cases = {
        {"plain stanza", base, {main_link}},
        {"also deb-src",
         "Types: deb deb-src\nURIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n",
         {main_link}},
        {"deb-src only", "Types: deb-src\nURIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n", {}},
        {"no Types", "URIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n", {}},
        {"Enabled: no", base + "Enabled: no\n", {}},
        {"Enabled: No", base + "Enabled: No\n", {}},
        {"Enabled: false", base + "Enabled: false\n", {}},
        {"Enabled: yes", base + "Enabled: yes\n", {main_link}},
        {"own architecture listed", base + "Architectures: i386 amd64\n", {main_link}},
        {"architectures with commas", base + "Architectures: arm64,amd64\n", {main_link}},
        {"other architectures only", base + "Architectures: arm64 armhf\n", {}},
        {"own architecture removed", base + "Architectures-Remove: amd64\n", {}},
        {"other architecture removed", base + "Architectures-Remove: i386\n", {main_link}},
        {"no URIs", "Types: deb\nSuites: stable\nComponents: main\n", {}},
        {"no Suites", "Types: deb\nURIs: http://deb.example.org/debian\nComponents: main\n", {}},
        {"no Components", "Types: deb\nURIs: http://deb.example.org/debian\nSuites: stable\n", {}},
        {"field names without case",
         "types: deb\nuris: http://deb.example.org/debian\nSUITES: stable\ncomponents: main\n",
         {main_link}},
        {"crlf",
         "Types: deb\r\nURIs: http://deb.example.org/debian\r\nSuites: stable\r\nComponents: main\r\n",
         {main_link}},
        {"tabs and runs of blanks",
         "Types:\tdeb\nURIs:   http://deb.example.org/debian/  \nSuites: stable\nComponents:\t main \n",
         {main_link}},
        {"comment lines inside",
         "# first\nTypes: deb\n# between\nURIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n",
         {main_link}},
        {"components continued on the next line",
         "Types: deb\nURIs: http://deb.example.org/debian\nSuites: stable\nComponents: main\n contrib\n",
         {main_link, "http://deb.example.org/debian/dists/stable/contrib/binary-amd64/Packages.gz"}},
        {"uri without scheme",
         "Types: deb\nURIs: deb.example.org/debian\nSuites: stable\nComponents: main\n",
         {main_link}},
        {"https keeps its scheme",
         "Types: deb\nURIs: https://deb.example.org/debian\nSuites: stable\nComponents: main\n",
         {"https://deb.example.org/debian/dists/stable/main/binary-amd64/Packages.gz"}},
        {"cdrom", "Types: deb\nURIs: cdrom:[Debian 12]/\nSuites: bookworm\nComponents: main\n", {}},
        {"cdrom beside a mirror",
         "Types: deb\nURIs: cdrom:[Debian GNU/Linux 12 _Bookworm_ - Official]/ http://deb.example.org/debian\n"
         "Suites: stable\nComponents: main\n",
         {main_link}},
        {"line without colon is ignored", base + "not a field\n", {main_link}},
        {"URIs x Suites x Components in order",
         "Types: deb\nURIs: http://a.example/ http://b.example/\nSuites: one two\nComponents: x y\n",
         {"http://a.example/dists/one/x/binary-amd64/Packages.gz",
          "http://a.example/dists/one/y/binary-amd64/Packages.gz",
          "http://a.example/dists/two/x/binary-amd64/Packages.gz",
          "http://a.example/dists/two/y/binary-amd64/Packages.gz",
          "http://b.example/dists/one/x/binary-amd64/Packages.gz",
          "http://b.example/dists/one/y/binary-amd64/Packages.gz",
          "http://b.example/dists/two/x/binary-amd64/Packages.gz",
          "http://b.example/dists/two/y/binary-amd64/Packages.gz"}},
        {"two stanzas, the repeat dropped",
         base + "\n\n" + base + "\nTypes: deb\nURIs: http://deb.example.org/debian\nSuites: sid\nComponents: main",
         {main_link, "http://deb.example.org/debian/dists/sid/main/binary-amd64/Packages.gz"}},
        {"flat ./",
         "Types: deb\nURIs: http://flat.example.org/repo\nSuites: ./\n",
         {"http://flat.example.org/repo/./Packages.gz (flat)"}},
        {"flat sub directory",
         "Types: deb\nURIs: http://flat.example.org/\nSuites: sub/dir/\n",
         {"http://flat.example.org/sub/dir/Packages.gz (flat)"}},
        {"flat at the address itself",
         "Types: deb\nURIs: http://flat.example.org/root\nSuites: /\n",
         {"http://flat.example.org/root/Packages.gz (flat)"}},
        {"flat suite beside a normal one, components only for the normal one",
         "Types: deb\nURIs: http://deb.example.org/debian\nSuites: ./ stable\nComponents: main\n",
         {"http://deb.example.org/debian/./Packages.gz (flat)", main_link}},
        {"only comments", "# Types: deb\n# URIs: http://deb.example.org/debian\n", {}},
        {"empty", "", {}},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which text was
    // misread.
    for (const auto& c : cases) EXPECT_EQ(links_of(read_stanzas(c.text)), c.links) << c.name;
}

TEST(Deb822Sources, SourcesCarryTheStanzaOnOneLine) {
    // The stanza has a comment in the middle and a key written into the file. The value of
    // Signed-By starts on the line after the field name, and each of its lines begins with a
    // blank.
    const auto sources = read_stanzas(
        "Types: deb\nURIs: http://deb.example.org/debian\n# a comment\nSuites: stable\nComponents: main\n"
        "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n -----END PGP PUBLIC KEY BLOCK-----\n");
    ASSERT_EQ(sources.size(), 1u);
    const auto& source = *sources[0];
    // The stanza becomes one line: the comment is gone, and each line of the key follows the one
    // before it after a single blank. The lone "." that stands for an empty line in the key is
    // kept, so the key's text can still be recognised in the entry.
    EXPECT_EQ(source.get_source_entry_line(),
              "Types: deb URIs: http://deb.example.org/debian Suites: stable Components: main Signed-By: "
              "-----BEGIN PGP PUBLIC KEY BLOCK----- . mQINBF -----END PGP PUBLIC KEY BLOCK-----");
    // The URI was written without a final slash and the source adds one, so a relative path can be
    // appended to the URL directly.
    EXPECT_EQ(source.get_url(), "http://deb.example.org/debian/");
    EXPECT_EQ(source.get_release(), "stable");
    EXPECT_EQ(source.get_component(), "main");
    // The list's file name is the link without its scheme and its ".gz", with slashes turned into
    // underscores. It has to match the name APT gives the same list, because the project finds its
    // lists by it.
    EXPECT_EQ(source.get_filename(), "deb.example.org_debian_dists_stable_main_binary-amd64_Packages");
    EXPECT_EQ(source.get_name(), "deb.example.org/debian/dists/stable/main/binary-amd64/Packages.gz stable main");
}

TEST(Deb822Sources, FlatRepositoryHasNoComponent) {
    const auto sources = read_stanzas("Types: deb\nURIs: https://flat.example.org/repo/\nSuites: ./\n");
    ASSERT_EQ(sources.size(), 1u);
    const auto& source = *sources[0];
    // The suite "./" stays in the link as written and is not resolved away. The file name below
    // keeps it too, as "repo_._Packages".
    EXPECT_EQ(source.get_link(), "https://flat.example.org/repo/./Packages.gz");
    EXPECT_EQ(source.get_url(), "https://flat.example.org/repo/");
    EXPECT_EQ(source.get_release(), "./");
    // Without a component the display name ends after the release, "./", where a source with dists
    // has the component as its last word.
    EXPECT_FALSE(source.get_component());
    EXPECT_EQ(source.get_filename(), "flat.example.org_repo_._Packages");
    EXPECT_EQ(source.get_origin(), "flat.example.org");
    EXPECT_EQ(source.get_name(), "flat.example.org/repo/./Packages.gz ./");
}

TEST(Deb822Sources, DebianContainerFile) {
    TempDir dir;
    // Only the one sources file is copied into an empty directory, so every source but the status
    // entry comes from it.
    ASSERT_TRUE(run_shell("cp " +
                          shell_single_quoted(fixture_dir + "/debian-12/etc/apt/sources.list.d/debian.sources") + " " +
                          shell_single_quoted(dir.path())));
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto sources = manager.get_sources();
    // The first stanza names bookworm before bookworm-updates, yet the -updates release is listed
    // first. The other sources follow in the order of the file, and the status entry comes last.
    EXPECT_EQ(links_of(sources),
              (std::vector<std::string>{
                  "http://deb.debian.org/debian/dists/bookworm-updates/main/binary-amd64/Packages.gz",
                  "http://deb.debian.org/debian/dists/bookworm/main/binary-amd64/Packages.gz",
                  "http://deb.debian.org/debian-security/dists/bookworm-security/main/binary-amd64/Packages.gz",
                  "<status>",
              }));
    EXPECT_EQ(sources[0]->get_source_entry_line(),
              "Types: deb URIs: http://deb.debian.org/debian Suites: bookworm bookworm-updates Components: main "
              "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg");
    // Two suites of one stanza make two sources, and both carry the full stanza as their entry
    // line.
    EXPECT_EQ(sources[1]->get_source_entry_line(), sources[0]->get_source_entry_line());
    // The names of the lists the host keeps, without their compression suffix.
    std::set<std::string> host_lists;
    for (const auto& name : entries_of(fixture_dir + "/debian-12/var/lib/apt/lists")) {
        // Host names contain dots as well, so the cut is made at the last one:
        // "..._binary-amd64_Packages.lz4" becomes "..._binary-amd64_Packages". The names can then
        // be compared whatever format the host chose for a list.
        if (vexo::contains(name, "_Packages.")) host_lists.insert(name.substr(0, name.rfind('.')));
    }
    // The bound i + 1 < size leaves out the last source, the status entry, which has no
    // counterpart in the host's lists directory. Written this way it does not wrap around for an
    // empty list either.
    for (size_t i = 0; i + 1 < sources.size(); ++i) EXPECT_TRUE(host_lists.count(*sources[i]->get_filename())) << i;
}

TEST(Deb822Sources, UbuntuContainerFiles) {
    // The same files are read for two architectures. Only the expected number of Docker sources
    // differs, 1 for amd64 and 0 for arm64. All the other counts must stay the same.
    for (const auto& [architecture, expected_docker] : {std::pair{"binary-amd64", 1}, std::pair{"binary-arm64", 0}}) {
        TempDir dir;
        copy_fixture("host-deb822/ubuntu-24.04/etc/apt/sources.list.d", dir.path());
        // The main list lies one level above sources.list.d on the host, but SourceManager reads a
        // single directory, so the file is placed beside the others.
        ASSERT_TRUE(run_shell("cp " + shell_single_quoted(fixture_dir + "/ubuntu-24.04/etc/apt/sources.list") + " " +
                              shell_single_quoted(dir.path())));
        SourceManager manager(dir.path(), architecture);
        EXPECT_TRUE(manager.scan_sources());
        const auto sources = manager.get_sources();
        std::map<std::string, int> per_origin;
        // The status entry has no origin and is counted under the key "status". Looking up an
        // origin that never occurred creates a count of 0, which is what the checks for 0 below
        // rely on.
        for (const auto& source : sources) ++per_origin[source->get_origin().value_or("status")];
        EXPECT_EQ(per_origin["archive.ubuntu.com"], 12) << architecture;
        EXPECT_EQ(per_origin["security.ubuntu.com"], 4) << architecture;
        EXPECT_EQ(per_origin["ppa.launchpadcontent.net"], 1) << architecture;
        EXPECT_EQ(per_origin["download.docker.com"], expected_docker) << architecture;
        EXPECT_EQ(per_origin["packages.microsoft.com"], 0) << "disabled: " << architecture;
        EXPECT_EQ(per_origin["status"], 1);
        // The -updates releases first, then the rest in directory order: the PPA's file sorts first.
        EXPECT_EQ(sources[0]->get_release(), "noble-updates");
        // Index 4 is the first source after the four with an -updates release, at 0 to 3. A
        // fixture that gains or loses a component for that release moves this index.
        EXPECT_EQ(sources[4]->get_origin(), "ppa.launchpadcontent.net");

        // A PPA is asked for by its short form, "ppa:deadsnakes/ppa", while the file holds only
        // the address. Owner and archive name have to be found in the path of the URI, also when
        // the source comes from a deb822 stanza.
        EXPECT_TRUE(manager.check_ppa_exists("ppa:deadsnakes/ppa"));
        const auto ppa = manager.get_sources_from_ppa("ppa:deadsnakes/ppa");
        ASSERT_EQ(ppa.size(), 1u);
        // The architecture is deduced as a plain character pointer from the pairs above, so it is
        // made a std::string before literals can be joined to it.
        EXPECT_EQ(ppa[0]->get_link(), "https://ppa.launchpadcontent.net/deadsnakes/ppa/ubuntu/dists/noble/main/" +
                                          std::string(architecture) + "/Packages.gz");
        EXPECT_TRUE(
            vexo::starts_with(ppa[0]->get_source_entry_line().value_or(""),
                              "Types: deb URIs: https://ppa.launchpadcontent.net/deadsnakes/ppa/ubuntu/ "
                              "Suites: noble Components: main Signed-By: -----BEGIN PGP PUBLIC KEY BLOCK----- ."));
    }
}

TEST(Deb822Sources, OneLineAndDeb822FilesShareOrderAndLinks) {
    TempDir dir;
    // By name this file would sort after a.sources, b.list and c.sources, but its entry is
    // expected first: the main list is read before the others, which then follow in name order
    // whichever format they use.
    write_file(dir / "sources.list", "deb http://x.example/debian stable main\n");
    // The component main repeats what sources.list already gave, so only contrib adds a source. In
    // the same way b.list repeats contrib and adds only non-free.
    write_file(dir / "a.sources",
               "Types: deb\nURIs: http://x.example/debian\nSuites: stable\nComponents: main contrib\n");
    write_file(dir / "b.list", "deb http://x.example/debian stable contrib non-free\n");
    write_file(dir / "c.sources", "Types: deb\nURIs: http://y.example/\nSuites: stable\nComponents: main\n");
    // This file and d.source end in almost the right suffix, and e.sources is a directory with the
    // right one. The host z.example appears in no expected link, so reading either file would show
    // at once.
    write_file(dir / "c.sources.save", "Types: deb\nURIs: http://z.example/\nSuites: stable\nComponents: main\n");
    write_file(dir / "d.source", "Types: deb\nURIs: http://z.example/\nSuites: stable\nComponents: main\n");
    ASSERT_TRUE(make_directories(dir / "e.sources"));
    SourceManager manager(dir.path(), "binary-amd64");
    EXPECT_TRUE(manager.scan_sources());
    const auto sources = manager.get_sources();
    EXPECT_EQ(links_of(sources), (std::vector<std::string>{
                                     "http://x.example/debian/dists/stable/main/binary-amd64/Packages.gz",
                                     "http://x.example/debian/dists/stable/contrib/binary-amd64/Packages.gz",
                                     "http://x.example/debian/dists/stable/non-free/binary-amd64/Packages.gz",
                                     "http://y.example/dists/stable/main/binary-amd64/Packages.gz",
                                     "<status>",
                                 }));
    // A source keeps the entry of the file that named its link first. The main index is also in
    // a.sources, yet its entry stays in the one-line form of sources.list, and contrib keeps the
    // stanza although b.list names it again.
    EXPECT_EQ(sources[0]->get_source_entry_line(), "deb http://x.example/debian stable main");
    EXPECT_EQ(sources[1]->get_source_entry_line(),
              "Types: deb URIs: http://x.example/debian Suites: stable Components: main contrib");
    EXPECT_EQ(sources[2]->get_source_entry_line(), "deb http://x.example/debian stable contrib non-free");
}

// APT itself tells which indexes a sources directory names and where it
// stores them: `apt-get --print-uris update` fetches nothing.
TEST(Deb822Sources, FixtureHostsNameTheIndexesAptNames) {
    const auto apt_get = vexo::Which::which("apt-get");
    if (!apt_get) GTEST_SKIP() << "apt-get is not installed";
    for (const char* host : {"debian-12", "ubuntu-24.04"}) {
        TempDir dir;
        const std::string etc = dir / "etc", state = dir / "state", cache = dir / "cache";
        copy_fixture(std::string("host-deb822/") + host + "/etc/apt", etc);
        // APT expects its partial directories below the state and cache directories, so they are
        // made before it runs. Creating sources.list.d here also covers a host tree without one.
        ASSERT_TRUE(make_directories(etc + "/sources.list.d") && make_directories(state + "/lists/partial") &&
                    make_directories(cache + "/archives/partial"));
        // The three Dir options turn APT away from the machine's own configuration, lists and
        // cache, and the architecture is fixed so that the result is the same on any machine.
        // Without locking the command needs no special rights.
        const std::string output = read_command(
            shell_single_quoted(*apt_get) + " -o Dir::Etc=" + shell_single_quoted(etc) +
            " -o Dir::State=" + shell_single_quoted(state) + " -o Dir::Cache=" + shell_single_quoted(cache) +
            " -o Debug::NoLocking=1 -o APT::Architecture=amd64 -o APT::Architectures=amd64 --print-uris update "
            "2>/dev/null");
        std::set<std::string> apt_names;
        for (const auto& line : vexo::split(output, "\n")) {
            // A line printed by --print-uris holds the quoted address, then the name of the file
            // APT would store it as, then further fields. The second field is the name needed
            // here, and the suffix test drops Release files and other indexes.
            const auto fields = vexo::split(line, " ");
            if (fields.size() >= 2 && vexo::ends_with(fields[1], "_Packages") &&
                !vexo::contains(fields[1], "binary-all"))
                apt_names.insert(fields[1]);
        }
        // An APT run that failed prints nothing, because its errors are discarded. Without this
        // check two empty sets could be equal and the test would pass.
        ASSERT_FALSE(apt_names.empty()) << host << "\n" << output;

        // The project's sources directory holds the main list and the directory's files side by side.
        TempDir project_sources;
        // The "/." copies the contents of the directory and not the directory itself. The group
        // ends in "true" so that a host without a main sources.list does not fail the command.
        ASSERT_TRUE(run_shell("cp -a " + shell_single_quoted(etc) + "/sources.list.d/. " +
                              shell_single_quoted(project_sources.path()) + "/ && { cp " + shell_single_quoted(etc) +
                              "/sources.list " + shell_single_quoted(project_sources.path()) +
                              " 2>/dev/null; true; }"));
        SourceManager manager(project_sources.path(), "binary-amd64");
        EXPECT_TRUE(manager.scan_sources());
        // Sets are compared, so this test says nothing about the order of the sources. The status
        // entry has no link and no counterpart in APT's output, so the loop skips it.
        std::set<std::string> names;
        for (const auto& source : manager.get_sources())
            if (source->get_link()) names.insert(*source->get_filename());
        EXPECT_EQ(names, apt_names) << host;
    }
}

// ---- Projects on such hosts ----

class Deb822HostTest : public HostTest {
protected:
    // The base class has to run first, since it provides the directories used below. The host tree
    // and the dpkg script are both in place before the base is made, and each test may still swap
    // the host with use_host before it creates a project.
    void SetUp() override {
        HostTest::SetUp();
        use_host("debian-12");
        // The fixtures' lists are amd64 lists; the project is made for amd64 on any machine.
        write_script(
            stand_ins + "/dpkg",
            "#!/bin/sh\n[ \"$1\" = --print-architecture ] && { echo amd64; exit 0; }\nexec /usr/bin/dpkg \"$@\"\n");
        base = make_base(dir / "portable");
    }
    // The old tree is removed first, so no sources or lists of the previous host mix with the new
    // one. A failed ASSERT leaves only this function, not the test that called it.
    void use_host(const std::string& name) {
        ASSERT_TRUE(run_shell("rm -rf " + shell_single_quoted(host_root)));
        copy_fixture("host-deb822/" + name, host_root);
    }
    // The path is joined with a slash, so the argument is written without a leading one, as in
    // host("etc/apt/sources.list").
    std::string host(const std::string& relative) const { return host_root + "/" + relative; }
    std::string host_lists() const { return host("var/lib/apt/lists"); }

    std::shared_ptr<vexo::BaseManager> base;
};

TEST_F(Deb822HostTest, DebianContainerProjectHasItsSourcesAndUnpackedLists) {
    Project project("debian", base->get_projects_directory(), base);
    std::vector<std::tuple<std::string, int, int>> progress;
    // The listener is connected before create_project, because the steps are reported during that
    // call and would otherwise be lost.
    project.process_progress_changed.connect([&](const std::string& message, int current, int maximum) {
        progress.emplace_back(message, current, maximum);
    });
    // Standard output is captured because some failures would show up there as text, which the
    // returned value alone might not tell.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(project.create_project());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    // The key file the stanzas' Signed-By names is kept with the project.
    EXPECT_EQ(read_file(project.get_keyrings_directory() + "/signed-by/" +
                        vexo::KeyringManager::stored_name("/usr/share/keyrings/debian-archive-keyring.gpg")),
              read_file(host("usr/share/keyrings/debian-archive-keyring.gpg")));

    const std::string sources = project.get_sources_directory();
    EXPECT_EQ(entries_of(sources), std::set<std::string>{"debian.sources"});
    EXPECT_EQ(read_file(sources + "/debian.sources"), read_file(host("etc/apt/sources.list.d/debian.sources")));

    const std::string list = project.get_list_directory();
    const std::string main = "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages";
    const std::string updates = "deb.debian.org_debian_dists_bookworm-updates_main_binary-amd64_Packages";
    const std::string security = "deb.debian.org_debian-security_dists_bookworm-security_main_binary-amd64_Packages";
    // Each list appears once, under its name without the suffix, beside the status file and the
    // temp directory. Comparing the whole set also proves that no compressed copy and no
    // half-written file is left in the directory.
    EXPECT_EQ(entries_of(list), (std::set<std::string>{main, updates, security, "status", "temp"}));
    // The host keeps its three lists in three formats, lz4, xz and gz. Each is compared with the
    // output of the format's own program, so one project covers every unpacker.
    EXPECT_EQ(read_file(list + "/" + main),
              read_command("lz4 -dc " + shell_single_quoted(host_lists() + "/" + main + ".lz4")));
    EXPECT_EQ(read_file(list + "/" + updates),
              read_command("xz -dc " + shell_single_quoted(host_lists() + "/" + updates + ".xz")));
    EXPECT_EQ(read_file(list + "/" + security),
              read_command("gzip -dc " + shell_single_quoted(host_lists() + "/" + security + ".gz")));
    // read_command gives an empty string when its program fails, and an empty list would equal it.
    // This line makes sure that real package data was compared.
    EXPECT_TRUE(vexo::starts_with(read_file(list + "/" + main), "Package: "));
    struct stat info {};
    ASSERT_EQ(stat((list + "/" + main).c_str(), &info), 0);
    // The mask removes the file type bits. The unpacked list must be readable for everyone, not
    // just for the user who made the project.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The number is the count of steps already finished, out of 4. It runs from 0 to 4, which
    // gives five reports for four steps.
    const std::vector<std::tuple<std::string, int, int>> expected = {{"Updating Sources...", 0, 4},
                                                                     {"Updating Apt Preferences...", 1, 4},
                                                                     {"Updating Repository Lists...", 2, 4},
                                                                     {"Updating Project Status...", 3, 4},
                                                                     {"Update Finished...", 4, 4}};
    EXPECT_EQ(progress, expected);

    // The project reads like any other: the sources of the deb822 file, the packages of the unpacked lists.
    auto sources_manager = std::make_shared<SourceManager>(sources, "binary-amd64");
    // The project's two directories are read here by the same classes that serve other projects:
    // the sources decide which list files are looked up, and the lists supply the packages.
    RepositoryManager repository(base, sources_manager, list);
    repository.scan_repositories();
    const auto available = repository.get_available_packages();
    ASSERT_TRUE(available->count("hello"));
    EXPECT_EQ(available->at("hello")->get_version(), "2.10-3");
    // The result is a full download address. It begins with the URL of the source that offered the
    // package, so the source and its list have to be matched correctly.
    EXPECT_EQ(available->at("hello")->get_filename(),
              "http://deb.debian.org/debian/pool/main/h/hello/hello_2.10-3_amd64.deb");
    EXPECT_EQ(available->at("libc6")->get_version(), "2.36-9+deb12u15");
    // bookworm-updates is read first, its older tzdata gives way to the higher version of bookworm.
    EXPECT_EQ(available->at("tzdata")->get_version(), "2026b-0+deb12u1");
    EXPECT_TRUE(repository.get_installed_packages()->count("libc6"));
}

TEST_F(Deb822HostTest, UbuntuContainerProjectCopiesEverySourcesFile) {
    // SetUp has already made the base on the Debian tree. Swapping the host at this point is
    // enough, since the project reads the host's files when it is created.
    use_host("ubuntu-24.04");
    auto project = create_and_open(base, "ubuntu");
    const std::string sources = project->get_sources_directory();
    // The main list and the files of sources.list.d end up side by side in one directory. The test
    // names all five, so a file left out or an extra one fails.
    EXPECT_EQ(entries_of(sources), (std::set<std::string>{"sources.list", "ubuntu.sources", "docker.sources",
                                                          "vscode.sources", "deadsnakes-ubuntu-ppa-noble.sources"}));
    for (const auto& name : entries_of(sources)) {
        // This undoes the flattening to find where a copy came from: sources.list belongs to
        // etc/apt, and every other name to its sources.list.d.
        const std::string origin = name == "sources.list" ? "etc/apt/sources.list" : "etc/apt/sources.list.d/" + name;
        EXPECT_EQ(read_file(sources + "/" + name), read_file(host(origin))) << name;
    }
    const auto lists = entries_of(project->get_list_directory());
    EXPECT_TRUE(lists.count("archive.ubuntu.com_ubuntu_dists_noble_main_binary-amd64_Packages"));
    EXPECT_TRUE(lists.count("archive.ubuntu.com_ubuntu_dists_noble-updates_main_binary-amd64_Packages"));
    EXPECT_TRUE(lists.count("ppa.launchpadcontent.net_deadsnakes_ppa_ubuntu_dists_noble_main_binary-amd64_Packages"));

    // A refresh after the host changed its files takes the new ones.
    write_file(host("etc/apt/sources.list.d/new.sources"),
               "Types: deb\nURIs: http://n.example/\nSuites: x\nComponents: y\n");
    write_compressed(host_lists() + "/n.example_dists_x_y_binary-amd64_Packages.xz", stanza("newpkg", "1.0"));
    EXPECT_TRUE(project->update_project());
    EXPECT_TRUE(vexo::file_exists(sources + "/new.sources"));
    EXPECT_EQ(read_file(project->get_list_directory() + "/n.example_dists_x_y_binary-amd64_Packages"),
              stanza("newpkg", "1.0"));
}

TEST_F(Deb822HostTest, CompressedListsAreUnpackedWholeOrNotAtAll) {
    auto project = create_and_open(base, "unpack");
    const std::string list = project->get_list_directory();

    // The rows share one project, so each must describe the complete state: what the host offers,
    // what the project already had, and exactly which lists remain. Archives that the real
    // programs could not produce go into raw_files.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> host_files;  // name -> content, compressed by its suffix
        std::vector<std::pair<std::string, std::string>> raw_files;   // name -> bytes as they are
        std::vector<std::pair<std::string, std::string>> before;      // the project's lists before the update
        std::map<std::string, std::string> expected;                  // the project's package lists afterwards
        std::string reason;  // part of the update's failure ("" when it succeeds)
    };
    const std::string one = stanza("one", "1.0"), two = stanza("two", "2.0"), three = stanza("three", "3.0");
    std::string truncated_lz4;
    {
        TempDir scratch;
        // The archive is a real one, cut in half. It starts with a valid header, so the unpacker
        // begins its work and fails only later, unlike the text "not xz at all", which fails at
        // once. The run of 20000 characters ensures there is content to lose.
        write_compressed(scratch / "t_Packages.lz4", std::string(20000, 'x') + one);
        const std::string whole = read_file(scratch / "t_Packages.lz4");
        truncated_lz4 = whole.substr(0, whole.size() / 2);
    }
    // Contents identify the winner of a row. Where a_Packages exists as xz, gz and lz4 holding
    // "three", "two" and "one", the expected "one" proves that lz4 was taken, and b_Packages
    // without lz4 falls to gz. The broken rows show the other rule: a failed archive makes the
    // update fail, but its neighbours are still unpacked and an earlier list is kept.
    const std::vector<Case> cases = {
        {"each format",
         {{"a_Packages.lz4", one}, {"b_Packages.gz", two}, {"c_Packages.xz", three}},
         {},
         {},
         {{"a_Packages", one}, {"b_Packages", two}, {"c_Packages", three}},
         ""},
        {"a plain list stays as it is",
         {{"a_Packages.lz4", one}},
         {{"a_Packages", two}},
         {},
         {{"a_Packages", two}},
         ""},
        {"lz4 before gz before xz",
         {{"a_Packages.xz", three},
          {"a_Packages.gz", two},
          {"a_Packages.lz4", one},
          {"b_Packages.xz", three},
          {"b_Packages.gz", two}},
         {},
         {},
         {{"a_Packages", one}, {"b_Packages", two}},
         ""},
        {"a broken archive leaves nothing",
         {{"b_Packages.gz", two}},
         {{"a_Packages.xz", "not xz at all"}},
         {},
         {{"b_Packages", two}},
         "xz could not unpack "},
        {"a cut archive leaves the previous list",
         {},
         {{"a_Packages.lz4", truncated_lz4}},
         {{"a_Packages", one}},
         {{"a_Packages", one}},
         "lz4 could not unpack "},
        {"the host's long descriptions come with its lists",
         {},
         {{"a_dists_s_main_i18n_Translation-en", one}, {"a_dists_s_main_i18n_Translation-de", two}},
         {},
         {{"a_dists_s_main_i18n_Translation-en", one}},
         ""},
        {"other names are not package lists",
         {{"a_Packages.bz2.xz", one}, {"a_Sources.xz", one}, {"a_Translation-en.lz4", one}, {"Packages.gz", one}},
         {{"a_Packages.bz2", "x"}, {"a_Packages.zst", "x"}},
         {},
         {},
         ""},
        {"names that no shell or program may read as code or options",
         {{hostile_name + "_Packages.gz", one}, {"-n_Packages.xz", two}, {"--help_Packages.lz4", three}},
         {},
         {},
         {{hostile_name + "_Packages", one}, {"-n_Packages", two}, {"--help_Packages", three}},
         ""},
    };
    for (const auto& c : cases) {
        // The host's lists are emptied and the project's files deleted before each row, so nothing
        // carries over. The status file is kept, and "-type f" spares the temp directory.
        ASSERT_TRUE(run_shell("rm -rf " + shell_single_quoted(host_lists()) + " && mkdir -p " +
                              shell_single_quoted(host_lists()) + " && cd " + shell_single_quoted(list) +
                              " && find . -maxdepth 1 -type f ! -name status -delete"));
        // The three groups may be written in any order, since nothing reads them until the update.
        // The first goes through the real compressor, the other two are stored byte for byte.
        for (const auto& [name, content] : c.host_files) write_compressed(host_lists() + "/" + name, content);
        for (const auto& [name, content] : c.raw_files) write_file(host_lists() + "/" + name, content);
        for (const auto& [name, content] : c.before) write_file(list + "/" + name, content);
        ASSERT_TRUE(make_directories(host_lists() + "/d_Packages.xz"));  // a directory is never a list

        testing::internal::CaptureStdout();
        const auto updated = project->update_project();
        const std::string printed = testing::internal::GetCapturedStdout();
        // An update that fails must say so through its result and not by printing, so the output
        // has to be empty for the failing rows too.
        EXPECT_EQ(printed, "") << c.name;
        // A row without a reason must succeed. Otherwise the update has to fail, and its message
        // must contain the given part, which names the program that failed.
        if (c.reason.empty()) {
            EXPECT_TRUE(updated) << c.name << ": " << updated.message();
        } else {
            EXPECT_FALSE(updated) << c.name;
            EXPECT_NE(updated.message().find(c.reason), std::string::npos) << c.name << ": " << updated.message();
        }
        std::map<std::string, std::string> lists;
        for (const auto& name : entries_of(list)) {
            // These two are in the directory whatever the row does. Everything else is compared,
            // so a leftover partial file would appear in the map and fail the row.
            if (name == "status" || name == "temp") continue;
            lists[name] = read_file(list + "/" + name);
        }
        EXPECT_EQ(lists, c.expected) << c.name;
    }
    // The pipeline succeeds only when find prints a name, so the expected failure means that no
    // file beginning with PWNED was created. Names that merely contain the word further on do not
    // match.
    EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name 'PWNED*' | grep -q ."));
}

TEST_F(Deb822HostTest, MissingUnpackerIsReportedAndTheOthersStillRun) {
    // The project is created while lz4 can still be found, so its lists are complete at first.
    // PATH is changed only afterwards.
    auto project = create_and_open(base, "nolz4");
    const std::string tools = path_without(dir / "tools", {"lz4"});
    // The directory with the replacement dpkg stays in front, so the architecture is still
    // answered as amd64. The old PATH returns when the variable leaves its scope.
    ScopedEnvironment path("PATH", stand_ins + ":" + tools);
    const std::string list = project->get_list_directory();
    // The lists unpacked at creation are removed, otherwise the checks below would find those old
    // files and prove nothing about this update.
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(list) + "/deb.debian.org*"));
    const auto updated = project->update_project();
    EXPECT_FALSE(updated);
    // The message has to name the program that is not installed, so the user knows what to add.
    // The lists in xz and gz format are unpacked all the same, as the last two checks show.
    EXPECT_NE(updated.message().find("lz4 not found, "), std::string::npos) << updated.message();
    EXPECT_FALSE(vexo::file_exists(list + "/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages"));
    EXPECT_TRUE(vexo::file_exists(list + "/deb.debian.org_debian_dists_bookworm-updates_main_binary-amd64_Packages"));
    EXPECT_TRUE(
        vexo::file_exists(list + "/deb.debian.org_debian-security_dists_bookworm-security_main_binary-amd64_Packages"));
}

TEST_F(Deb822HostTest, SystemUpdateScriptHasTheDeb822Section) {
    auto project = create_and_open(base, "script");
    const std::string sources = project->get_sources_directory();
    const std::string list = project->get_list_directory();
    // The copied files are cleared away so that the script can be compared word for word with a
    // small known set. The status file does not match "*Packages" and stays, and the expected text
    // also shows that it is not copied to the host.
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(sources) + "/* " + shell_single_quoted(list) + "/*Packages"));
    write_file(sources + "/sources.list", "# moved\n");
    write_file(sources + "/other.list", "deb a b c\n");
    write_file(sources + "/debian.sources", "Types: deb\n");
    // The backup file and the directory dir.sources must not appear in the script, although their
    // names contain ".sources".
    write_file(sources + "/debian.sources.save", "Types: deb\n");
    write_file(sources + "/preferences", "Package: *\n");
    ASSERT_TRUE(make_directories(sources + "/dir.sources"));
    write_file(list + "/x_Packages", "Package: x\n");

    std::string error;
    const auto script = project->build_update_system_script(&error);
    ASSERT_TRUE(script) << error;
    // This opens the quoting of each source path. The closing quotes are part of the literals
    // below, so every path in the expected script stands between single quotes.
    const std::string q = "'";
    // The whole script is compared, which fixes the order of the sections as well as the targets.
    // Only sources.list goes to /etc/apt itself. Other one-line files and deb822 files go to
    // sources.list.d, the preferences to a single file and the lists to /var/lib/apt/lists.
    EXPECT_EQ(*script,
              "#!/bin/bash\n\n#Sources\n"
              "cp -uvf " +
                  q + sources + "/sources.list' '" + host_root +
                  "/etc/apt/sources.list'\n"
                  "cp -uvf " +
                  q + sources + "/other.list' '" + host_root +
                  "/etc/apt/sources.list.d/'\n"
                  "\n#Deb822 Sources\n"
                  "cp -uvf " +
                  q + sources + "/debian.sources' '" + host_root +
                  "/etc/apt/sources.list.d/'\n"
                  "\n#Preferences\n"
                  "cp -uvf " +
                  q + sources + "/preferences' '" + host_root +
                  "/etc/apt/preferences'\n"
                  "\n#Lists\n"
                  "cp -uvf " +
                  q + list + "/x_Packages' '" + host_root + "/var/lib/apt/lists'\n");
}

// Project and host paths hold every shell special; the deb822 files still
// reach the host's sources directory, and nothing else runs.
TEST_F(Deb822HostTest, SystemUpdateCopiesTheSourcesFilesBack) {
    const std::string hostile_host = dir / ("host " + hostile_name);
    ASSERT_TRUE(copy_fixture_quoted("host-deb822/ubuntu-24.04", hostile_host));
    // From here on the host is the copy under the awkward name. The variable is set before the
    // base and the project are made, so both already work with that path, and it is restored at
    // the end of the test.
    ScopedEnvironment moved(AptInformation::host_root_variable, hostile_host);
    auto hostile_base = make_base(dir / hostile_name);
    // The project's name is itself a command substitution. If a path built from it ever reached a
    // shell without quotes, a file called PWNED3 would be created, and the search at the end would
    // find it.
    auto project = create_and_open(hostile_base, "$(touch PWNED3)");
    const std::string sources = project->get_sources_directory();
    // One existing file is changed and one new file is added, so the copy has to replace a file on
    // the host as well as create one.
    write_file(sources + "/ubuntu.sources",
               "Types: deb\nURIs: http://mirror.example/ubuntu/\nSuites: noble\nComponents: main\n");
    write_file(sources + "/" + hostile_name + ".sources",
               "Types: deb\nURIs: http://x.example/\nSuites: y\nComponents: z\n");
    // cp -u copies only what is newer than the host's file.
    ASSERT_TRUE(run_shell("touch -d '2000-01-01' " +
                          shell_single_quoted(hostile_host + "/etc/apt/sources.list.d/ubuntu.sources")));

    EXPECT_TRUE(project->update_system());
    EXPECT_EQ(read_file(hostile_host + "/etc/apt/sources.list.d/ubuntu.sources"),
              read_file(sources + "/ubuntu.sources"));
    EXPECT_EQ(read_file(hostile_host + "/etc/apt/sources.list.d/" + hostile_name + ".sources"),
              "Types: deb\nURIs: http://x.example/\nSuites: y\nComponents: z\n");
    // Each name is searched for by itself, and a hit prints the one that was created, which tells
    // which of the paths was run as a command.
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name " + pwned + " | grep -q ."))
            << pwned;
    }
}

// ---- A whole journey on such a host ----

namespace {

// The fields are complete control lines, each ending with a newline, placed just before the
// Description. An empty string adds none.
struct Deb {
    std::string name;
    std::string version;
    std::string fields;
};

// One server kind or the other behind the two things the journey needs.
class RepositoryServer {
public:
    // Exactly one of the two pointers is set here and stays set for the object's life. The other
    // methods look at https_ to choose and rely on http_ being there when it is null.
    explicit RepositoryServer(bool https) {
        if (https) {
            https_ = std::make_unique<HttpsFileServer>();
        } else {
            http_ = std::make_unique<HttpFileServer>();
        }
    }
    // Port 0 means that the HTTPS server did not start. The plain server has no such report, so it
    // always gives an empty string here.
    std::string error() const { return https_ && https_->port() == 0 ? https_->start_error() : ""; }
    void add_file(const std::string& path, const std::string& content) {
        if (https_) {
            https_->add_file(path, content);
        } else {
            http_->add_file(path, content);
        }
    }
    std::string url(const std::string& path) const { return https_ ? https_->url(path) : http_->url(path); }
    size_t get_count(const std::string& path) const {
        return https_ ? https_->get_count(path) : http_->get_count(path);
    }

private:
    std::unique_ptr<HttpFileServer> http_;
    std::unique_ptr<HttpsFileServer> https_;
};

// The order of the list is kept, so a comparison with the result also checks in which order the
// packages were returned.
std::vector<std::string> names_of(const vexo::PackageList& packages) {
    std::vector<std::string> names;
    for (const auto& package : packages) names.push_back(package->get_name().value_or(""));
    return names;
}

}  // namespace

// The parameter is the name of the download program and whether the server speaks HTTPS. Each
// combination builds its own packages, repositories and host, then takes one project from the
// host's old lists to the finished downloads.
class Deb822Journey : public HostTest, public ::testing::WithParamInterface<std::tuple<std::string, bool>> {
protected:
    // Only the architecture is fixed here. The host itself is built inside the test, because its
    // sources must name the address of a server that has just been started.
    void SetUp() override {
        HostTest::SetUp();
        write_script(
            stand_ins + "/dpkg",
            "#!/bin/sh\n[ \"$1\" = --print-architecture ] && { echo amd64; exit 0; }\nexec /usr/bin/dpkg \"$@\"\n");
    }

    // Builds a .deb with the real dpkg-deb into `directory`.
    void build_deb(const std::string& directory, const Deb& deb) {
        // The directory carries only the package name, so building a second version of the same
        // package in one test would reuse the tree of the first.
        const std::string tree = dir / ("build-" + deb.name);
        ASSERT_TRUE(make_directories(tree + "/DEBIAN") && make_directories(tree + "/usr/share/doc/" + deb.name));
        write_file(tree + "/usr/share/doc/" + deb.name + "/README", deb.name + " " + deb.version + "\n");
        write_file(tree + "/DEBIAN/control", "Package: " + deb.name + "\nVersion: " + deb.version +
                                                 "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                                 "Section: utils\n" +
                                                 deb.fields + "Description: the " + deb.name + "\n");
        // Ownership is set to root inside the archive, so the build needs no root rights. The file
        // name has the form vexo-lib_1.2_all.deb, which later steps use to find the package on the
        // server and in the project.
        ASSERT_TRUE(run_shell("dpkg-deb --root-owner-group -Zgzip -b " + shell_single_quoted(tree) + " " +
                              shell_single_quoted(directory + "/" + deb.name + "_" + deb.version + "_all.deb") +
                              " >/dev/null"));
    }

    // Serves every file below `root` under `prefix`.
    void serve_tree(RepositoryServer& server, const std::string& root, const std::string& prefix) {
        // The paths are made relative to the root, without the leading "./", and are appended
        // directly to the prefix, which therefore must end in a slash. File contents are read
        // during this call, so anything created afterwards is not served.
        const std::string files =
            read_command("cd " + shell_single_quoted(root) + " && find . -type f | sed 's|^\\./||'");
        for (const auto& path : vexo::split(files, "\n")) {
            if (!path.empty()) server.add_file(prefix + path, read_file(root + "/" + path));
        }
    }
};

TEST_P(Deb822Journey, ProjectOnADeb822HostScansDownloadsAndResolves) {
    const auto& [downloader, https] = GetParam();
    if (https) {
        // HTTPS needs more from the machine than plain HTTP. Where that is not available the test
        // is skipped with the reason and not reported as a failure.
        if (const auto why = HttpsFileServer::unavailable_reason()) GTEST_SKIP() << *why;
    }
    for (const char* program : {"dpkg-deb", "dpkg-scanpackages", downloader.c_str()}) {
        if (!vexo::Which::which(program)) GTEST_SKIP() << program << " is not installed";
    }
    RepositoryServer server(https);
    ASSERT_EQ(server.error(), "");

    // The repositories: a pool with dists, and a flat one beside it.
    const std::string repo = dir / "repo", flat = dir / "flat";
    ASSERT_TRUE(make_directories(repo + "/pool/main") && make_directories(repo + "/dists/stable/main/binary-amd64") &&
                make_directories(flat));
    // The dependencies form a chain, vexo-app to vexo-lib to vexo-base, so the last one is reached
    // only if they are followed through several levels. The flat package depends on vexo-lib too,
    // which lies in the other repository.
    for (const Deb& deb : std::vector<Deb>{{"vexo-app", "1.0", "Depends: vexo-lib (>= 1.2)\n"},
                                           {"vexo-lib", "1.2", "Depends: vexo-base (>= 2.0)\n"},
                                           {"vexo-base", "2.0", ""}}) {
        build_deb(repo + "/pool/main", deb);
    }
    build_deb(flat, {"vexo-flat", "1.0", "Depends: vexo-lib\n"});
    // The scan runs from the root of the repository so that the Filename fields begin with
    // pool/main/. Keeping the plain list beside the compressed one gives the test something to
    // compare the unpacked download with.
    ASSERT_TRUE(
        run_shell("cd " + shell_single_quoted(repo) + " && dpkg-scanpackages -m pool /dev/null 2>/dev/null > " +
                  "dists/stable/main/binary-amd64/Packages && gzip -9nk dists/stable/main/binary-amd64/Packages"));
    ASSERT_TRUE(run_shell("cd " + shell_single_quoted(flat) +
                          " && dpkg-scanpackages -m . /dev/null 2>/dev/null > Packages" + " && gzip -9nk Packages"));
    // The "./" comes from scanning the current directory. It is checked here because the address
    // expected later contains it.
    ASSERT_NE(read_file(flat + "/Packages").find("Filename: ./vexo-flat_1.0_all.deb"), std::string::npos);
    // Both suites are signed: the pool's key is its stanza's Signed-By, the
    // flat one's lies among the shared keyrings.
    static const vexo::test::TestKey key("Vexo Loopback Archive <loopback@example.invalid>");
    for (const std::string& suite : {repo + "/dists/stable", flat}) {
        // The command runs before write_file opens its target, so Release does not list itself. It
        // must come after the package lists are made, since their checksums go into it.
        write_file(suite + "/Release", vexo::test::shell_output("cd " + shell_single_quoted(suite) +
                                                                " && apt-ftparchive release . 2>/dev/null"));
        key.clearsign(suite + "/Release", suite + "/InRelease");
    }
    // By now packages, lists and signatures are all written, which matters because serve_tree
    // takes a snapshot.
    serve_tree(server, repo, "/debian/");
    serve_tree(server, flat, "/flat/");
    // A client may send the flat list's path as written or with the "./" resolved.
    server.add_file("/flat/./Packages.gz", read_file(flat + "/Packages.gz"));
    server.add_file("/flat/./InRelease", read_file(flat + "/InRelease"));

    // The host: deb822 sources only, lists only compressed and older than the repositories.
    ASSERT_TRUE(run_shell("rm -rf " + shell_single_quoted(host_root)));
    // One address ends in a slash and the other does not. That is why the pool's links below are
    // built with "/dists" and the flat ones with "./" directly.
    const std::string debian_url = server.url("/debian"), flat_url = server.url("/flat/");
    ASSERT_TRUE(make_directories(host_root + "/etc/apt/sources.list.d") &&
                make_directories(host_root + "/var/lib/apt/lists") && make_directories(host_root + "/var/lib/dpkg"));
    ASSERT_TRUE(make_directories(host_root + "/usr/share/keyrings") &&
                make_directories(host_root + "/etc/apt/trusted.gpg.d"));
    write_file(host_root + "/usr/share/keyrings/loopback.gpg", key.public_key());
    write_file(host_root + "/etc/apt/trusted.gpg.d/loopback.asc", key.public_key(true));
    // Of the five stanzas only the first two may give a source. The others hold source packages,
    // are switched off, or are meant for arm64.
    write_file(host_root + "/etc/apt/sources.list.d/loopback.sources",
               "Types: deb\nURIs: " + debian_url +
                   "\nSuites: stable\nComponents: main\n"
                   "Signed-By: /usr/share/keyrings/loopback.gpg\n\n"
                   "# The flat repository\nTypes: deb\nURIs: " +
                   flat_url +
                   "\nSuites: ./\n\n"
                   "Types: deb-src\nURIs: " +
                   debian_url +
                   "\nSuites: stable\nComponents: main\n\n"
                   "Types: deb\nURIs: " +
                   debian_url +
                   "\nSuites: stable\nComponents: contrib\nEnabled: no\n\n"
                   "Types: deb\nURIs: " +
                   debian_url + "\nSuites: stable\nComponents: non-free\nArchitectures: arm64\n");
    // The names depend on the address of the server, so they are computed from the links instead
    // of being written out.
    const std::string main_list = Source::link_to_filename(debian_url + "/dists/stable/main/binary-amd64/Packages.gz");
    const std::string flat_list = Source::link_to_filename(flat_url + "./Packages.gz");
    // The host's lists offer older versions than the repositories, 0.9 against 1.0 for vexo-app,
    // and lack vexo-lib. A later look at the versions thus tells whether the old or the downloaded
    // lists were read.
    write_compressed(host_root + "/var/lib/apt/lists/" + main_list + ".lz4",
                     stanza("vexo-app", "0.9") + stanza("vexo-base", "1.0"));
    write_compressed(host_root + "/var/lib/apt/lists/" + flat_list + ".xz", stanza("vexo-flat", "0.9"));
    write_file(
        host_root + "/var/lib/dpkg/status",
        "Package: vexo-base\nStatus: install ok installed\nArchitecture: all\nVersion: 1.0\nDescription: base\n\n");

    VexoSystem system(dir / "portable/vexo-system/data", dir / "portable/projects");
    ASSERT_TRUE(system.create_and_initialize_system());
    auto base = system.get_base_manager();
    // The downloader and its options are set before the first download, as the project's downloads
    // take them from the configuration.
    set_config(base, "default-downloader", downloader);
    if (https) {
        // Only this test's own certificate is not checked.
        set_config(base, downloader == "axel" ? "axel-downloader-parameters" : "aria2c-downloader-parameters",
                   downloader == "axel" ? "-n 2 -k" : "--check-certificate=false");
    }

    ASSERT_TRUE(system.create_project("modern"));
    auto project = system.find_project("modern");
    ASSERT_TRUE(project);
    system.open_project(project);
    EXPECT_TRUE(vexo::file_exists(project->get_sources_directory() + "/loopback.sources"));
    EXPECT_TRUE(vexo::file_exists(project->get_list_directory() + "/" + main_list));
    EXPECT_TRUE(vexo::file_exists(project->get_list_directory() + "/" + flat_list));

    std::vector<std::shared_ptr<Source>> sources;
    // The status entry has no link and cannot be downloaded, so it is left out. The positions in
    // this filtered list are the indexes reported during the download.
    for (const auto& source : system.get_source_manager()->get_sources())
        if (source->get_link()) sources.push_back(source);
    const std::string scheme = https ? "https://" : "http://";
    EXPECT_EQ(links_of(sources), (std::vector<std::string>{debian_url + "/dists/stable/main/binary-amd64/Packages.gz",
                                                           flat_url + "./Packages.gz (flat)"}));
    for (const auto& source : sources) EXPECT_TRUE(vexo::starts_with(*source->get_link(), scheme));

    // Before any download: the lists the host had.
    ASSERT_TRUE(system.scan_repositories());
    auto available = system.get_repository_manager()->get_available_packages();
    ASSERT_TRUE(available->count("vexo-app") && available->count("vexo-flat"));
    EXPECT_EQ(available->at("vexo-app")->get_version(), "0.9");
    EXPECT_EQ(available->at("vexo-flat")->get_version(), "0.9");

    // Download the lists.
    std::mutex mutex;
    // All final states are collected for each item and not just the last one. An item that failed
    // and then finished, or was reported twice, would have two entries and fail the comparison.
    std::map<int, std::vector<vexo::DownloadStatusType>> ends;
    system.download_item_status_changed.connect(
        [&](int index, vexo::DownloadStatusType status, const vexo::DownloadItemStatus&) {
            // Intermediate states are ignored. The lock is needed because the download runs in the
            // background and may report several items at once.
            if (status != vexo::DownloadStatusType::FINISHED && status != vexo::DownloadStatusType::FAILED) return;
            std::lock_guard lock(mutex);
            ends[index].push_back(status);
        });
    // The manager is fetched when the function is called, since none need exist before the
    // download has started, and a null one is left alone.
    auto stop = [&system] {
        if (auto manager = system.get_download_manager()) manager->stop();
    };
    {
        // The download has ended before the map is read without the lock below, as finish has to
        // return true first.
        BackgroundRun run([&] { system.download_repositories(sources); }, stop);
        ASSERT_TRUE(run.finish());
    }
    EXPECT_EQ(ends, (std::map<int, std::vector<vexo::DownloadStatusType>>{{0, {vexo::DownloadStatusType::FINISHED}},
                                                                          {1, {vexo::DownloadStatusType::FINISHED}}}));
    // The server delivered Packages.gz, yet the project must hold the plain text under the old
    // name, replacing the list that came from the host.
    EXPECT_EQ(read_file(project->get_list_directory() + "/" + main_list),
              read_file(repo + "/dists/stable/main/binary-amd64/Packages"));
    EXPECT_EQ(read_file(project->get_list_directory() + "/" + flat_list), read_file(flat + "/Packages"));

    // Rescan and resolve.
    ASSERT_TRUE(system.scan_repositories());
    // The packages are fetched again after the second scan, so the versions below are those of the
    // new lists.
    available = system.get_repository_manager()->get_available_packages();
    ASSERT_TRUE(available->count("vexo-app") && available->count("vexo-flat"));
    EXPECT_EQ(available->at("vexo-app")->get_version(), "1.0");
    // The Filename "./vexo-flat_1.0_all.deb" is appended to the flat URL as it stands, without
    // resolving the "./".
    EXPECT_EQ(available->at("vexo-flat")->get_filename(), flat_url + "./vexo-flat_1.0_all.deb");
    EXPECT_EQ(available->at("vexo-base")->get_status(), PackageStatusType::UPGRADABLE);
    const vexo::PackageList marked = {available->at("vexo-app"), available->at("vexo-flat")};
    vexo::PackageList to_download, downloaded;
    ASSERT_TRUE(system.get_packages_dependencies(marked, to_download, downloaded));
    // Only vexo-app and vexo-flat were marked. vexo-lib is needed by both but listed once, and
    // vexo-base is included although it is installed, because version 1.0 does not satisfy ">=
    // 2.0". The names come in alphabetical order.
    EXPECT_EQ(names_of(to_download), (std::vector<std::string>{"vexo-app", "vexo-base", "vexo-flat", "vexo-lib"}));
    EXPECT_TRUE(downloaded.empty());

    // Download the packages: each arrives whole and is recognised as downloaded.
    ends.clear();
    {
        BackgroundRun run([&] { system.download_packages(to_download); }, stop);
        ASSERT_TRUE(run.finish());
    }
    EXPECT_EQ(ends.size(), 4u);
    for (const auto& [index, statuses] : ends)
        EXPECT_EQ(statuses, std::vector<vexo::DownloadStatusType>{vexo::DownloadStatusType::FINISHED}) << index;
    EXPECT_EQ(read_file(project->get_packages_directory() + "/vexo-flat_1.0_all.deb"),
              read_file(flat + "/vexo-flat_1.0_all.deb"));
    EXPECT_EQ(read_file(project->get_packages_directory() + "/vexo-lib_1.2_all.deb"),
              read_file(repo + "/pool/main/vexo-lib_1.2_all.deb"));
    // At least one request is demanded, not exactly one, because a downloader may open several
    // connections for the same file.
    EXPECT_GE(server.get_count("/debian/pool/main/vexo-app_1.0_all.deb"), 1u);
    // This renews the status of the package objects already held in to_download, so the same
    // pointers can be checked without another scan.
    ASSERT_TRUE(system.remark_packages());
    for (const auto& package : to_download)
        EXPECT_EQ(package->get_status(), PackageStatusType::DOWNLOADED) << *package->get_name();
    // The list is emptied first, so that the check for an empty result speaks about the second
    // call. The same marked packages now all belong to the downloaded side.
    to_download.clear();
    ASSERT_TRUE(system.get_packages_dependencies(marked, to_download, downloaded));
    EXPECT_TRUE(to_download.empty());
    EXPECT_EQ(names_of(downloaded), (std::vector<std::string>{"vexo-app", "vexo-base", "vexo-flat", "vexo-lib"}));
}

// Two programs and two schemes make four runs. The function gives each a readable name, such as
// axel_http or aria2c_https, built only from letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(DownloadersAndSchemes, Deb822Journey,
                         ::testing::Combine(::testing::Values("axel", "aria2c"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_https" : "_http");
                         });
