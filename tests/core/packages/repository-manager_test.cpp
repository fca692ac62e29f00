/*
 * Scans package indexes and a status file laid out in temporary directories and checks the
 * available, installed, provided and section maps that come of it. Tests usually open a project,
 * rewrite some of its files, have the sources read again where sources.list or the preferences
 * changed, scan, and then mark: installed and upgradable records first, downloads after them,
 * since the marking of downloads saves the status it finds. The maps are handed out as shared
 * pointers, so a test can hold an old one across a rescan. The last tests repeat a scan on
 * different numbers of processors and compare text dumps with a scan on one.
 */
#include "core/packages/repository-manager.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <tuple>

#include "core/packages/checked-files.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"

using namespace vexo;
using vexo::test::TempDir;

namespace {

const char* const main_list = "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages";
const char* const security_list = "deb.debian.org_debian-security_dists_bookworm-security_main_binary-amd64_Packages";

// Returns what `run` prints to standard output. GoogleTest allows one capture of stdout at a time,
// so `run` must not call this function itself.
std::string captured(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    // Text still in the stdio buffer has to reach the redirected descriptor before the capture is
    // read back.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Keeps the order and any duplicates of the list, so comparing the result also checks the order. A
// record without a name becomes "?" instead of being skipped, which keeps the positions of the
// others.
std::vector<std::string> names_of(const RepositoryManager::PackageList& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record->get_name().value_or("?"));
    return names;
}

// Runs `run` with this thread, and the threads it starts, on at most
// `count` of the processors it may use now; the scan reads a large index on
// as many threads as it has processors. False when the affinity cannot be set.
bool on_processors(int count, const std::function<void()>& run) {
    // Pid 0 stands for the calling thread. A new thread inherits the mask of the thread that
    // creates it, which is how the limit reaches the threads of a scan called from here.
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    cpu_set_t some;
    CPU_ZERO(&some);
    // Takes the lowest numbered processors the thread may use: with 0, 2 and 3 allowed and a count
    // of 2 the set becomes 0 and 2. A count above the number allowed takes them all, which is what
    // callers want when they pass CPU_SETSIZE.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &some);
        ++taken;
    }
    // The kernel refuses a mask without a usable processor, so a count of 0 ends here with false
    // and `run` is not called.
    if (sched_setaffinity(0, sizeof some, &some) != 0) return false;
    run();
    // The old mask must come back, or every later test in this process would stay limited. False
    // at this point means that `run` has already run but the mask could not be restored.
    return sched_setaffinity(0, sizeof all, &all) == 0;
}

// Every field of every record of the four maps, as text, so that two scans
// can be compared whole.
std::string dump_maps(const RepositoryManager& repository) {
    // The lambda below appends to this string by reference, so the records land between the
    // headings in the order of the calls.
    std::string text;
    const auto record_text = [&text](const std::string& name, const Package& record) {
        text += name + "\n";
        for (const char* key : {"Package", "Version", "Installed Version", "Description", "Depends", "Reverse Depends",
                                "Filename", "Size", "Installed-Size", "Recommends", "Pre-Depends", "Provides",
                                "Suggests", "Conflicts", "Breaks", "MD5sum", "SHA256", "Section", "Status"}) {
            // A key without a value writes no line, while an empty value writes "Key=", so the
            // dump tells a missing field from an empty one.
            if (const auto value = record.get_value(key)) text += std::string(" ") + key + "=" + *value + "\n";
        }
        // These two are no text fields of the record. Writing them too makes a record that came
        // from the wrong list, or lost its pin, show up even when all its fields are equal.
        text += " source=" + std::to_string(record.get_source_index()) +
                " forced=" + std::to_string(record.get_forced()) + "\n";
    };
    text += "[available]\n";
    for (const auto& [name, record] : *repository.get_available_packages()) record_text(name, *record);
    text += "[installed]\n";
    for (const auto& [name, record] : *repository.get_installed_packages()) record_text(name, *record);
    text += "[provided]\n";
    for (const auto& [name, providers] : *repository.get_provided_packages()) text += name + " -> " + providers + "\n";
    text += "[sections]\n";
    // The names are written in list order, so a record that ends up at another place within its
    // section changes the dump, not just one that is missing.
    for (const auto& [section, records] : *repository.get_section_map()) {
        text += section + ":";
        for (const auto& record : records) text.append(" ").append(record->get_name().value_or("?"));
        text += "\n";
    }
    return text;
}

// Empty when the two dumps are equal, else the first line where they part
// (a whole diff of dumps this large would be unreadable).
std::string first_difference(const std::string& got, const std::string& expected) {
    if (got == expected) return "";
    // With "a\nbc\n" against "a\nbd\n" the texts part at position 3, the line feed before that is
    // at 1, and the line begins at 2, giving "bc" and "bd". If one text is the start of the other,
    // the loop stops at the end of the shorter one, whose line then comes out empty or cut short.
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const size_t line = got.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    // Both texts agree up to `at`, so one `begin` serves for both. When no line feed follows, find
    // gives npos and the length is large enough for substr to take the rest.
    const auto line_of = [begin](const std::string& text) {
        return text.substr(begin, text.find('\n', begin) - begin);
    };
    return "got \"" + line_of(got) + "\", expected \"" + line_of(expected) + "\"";
}

// The keys come in the order in which the map is walked. The tests compare them with a sorted
// list, so they rely on a map that keeps its keys in order.
std::vector<std::string> keys_of(const PackageMap& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

// A project-like tree (sources/, list/, packages/) in a temporary directory,
// with a data directory that holds the default section configuration.
class RepositoryTest : public ::testing::Test {
protected:
    // HOME points to an empty temporary directory before the managers are built, so that whatever
    // they look up there does not depend on the user who runs the tests.
    void SetUp() override {
        // The value is copied into a string at once, since the pointer from g_getenv may no longer
        // be good after g_setenv.
        previous_home_ = g_getenv("HOME") ? g_getenv("HOME") : "";
        g_setenv("HOME", home.path().c_str(), TRUE);
        base = std::make_shared<BaseManager>(dir / "data", dir / "projects");
        // The configuration has to be in the data directory before initialize_base() loads it. The
        // scan takes its section names from this manager; with no manager the section map stays
        // empty, as a later test checks.
        EXPECT_TRUE(base->create_update_base());
        base->initialize_base();
    }
    void TearDown() override { g_setenv("HOME", previous_home_.c_str(), TRUE); }

    // Lays out the project and builds the managers without scanning anything. An empty fixture
    // name gives a project with empty directories, for tests that write their own lists. Copying
    // comes first; the directories are then made only where the fixture did not bring them, as
    // creating one that is there already does no harm.
    std::shared_ptr<RepositoryManager> open(const std::string& fixture) {
        if (!fixture.empty()) test::copy_fixture(fixture, project());
        g_mkdir_with_parents((project() + "/sources").c_str(), 0755);
        g_mkdir_with_parents((project() + "/list").c_str(), 0755);
        // Files that are there by now are taken in without a further call. A test that writes
        // sources.list or preferences after open() has to call sources->scan_sources() itself,
        // which is why the manager is kept as a member.
        sources = std::make_shared<SourceManager>(project() + "/sources", "binary-amd64");
        return std::make_shared<RepositoryManager>(base, sources, project() + "/list");
    }
    std::string project() const { return dir / "project"; }
    // Joined with a plain slash, the same way the list directory is passed to the manager, because
    // one test compares this path with the text the manager reports.
    std::string list(const std::string& name) const { return project() + "/list/" + name; }

    // Members are destroyed in reverse order, so the directories declared here outlive the
    // managers below that work in them.
    TempDir home;
    TempDir dir;
    std::shared_ptr<BaseManager> base;
    std::shared_ptr<SourceManager> sources;

private:
    std::string previous_home_;
};

}  // namespace

TEST_F(RepositoryTest, ScansTwoSourcesAndTheStatusFile) {
    auto repository = open("repository-bookworm");
    std::vector<std::tuple<std::string, int, int>> progress;
    // Connected before the scan, as the first step, 0 of 4, is sent at its start. The maximum is
    // the three sources plus the status file, so the steps count lists and not records, and a
    // fifth emission at 4 of 4 carries the finished message.
    repository->process_progress_changed.connect([&progress](const std::string& message, int current, int maximum) {
        progress.emplace_back(message, current, maximum);
    });
    repository->scan_repositories();

    // main, contrib (no list file: contributes nothing), security, status.
    EXPECT_EQ(progress, (std::vector<std::tuple<std::string, int, int>>{
                            {"Reading Repositories...", 0, 4},
                            {"Reading Repositories...", 1, 4},
                            {"Reading Repositories...", 2, 4},
                            {"Reading Repositories...", 3, 4},
                            {"Reading Repositories Finished...", 4, 4},
                        }));

    const auto available = repository->get_available_packages();
    EXPECT_EQ(available->size(), 21u);
    // A later source replaces a record only with a higher version.
    const auto& sevenzip = available->at("7zip");
    EXPECT_EQ(sevenzip->get_version(), "22.01+really26.02+dfsg-0+deb12u1");
    // The index is the place of the source among all sources. contrib holds place 1 although it
    // has no list file, so security is 2 and not 1.
    EXPECT_EQ(sevenzip->get_source_index(), 2);
    // The relative path of the Filename line is put behind the address of the record's own source.
    // A replacing record therefore has to bring its own address along, or the download would be
    // sought in the main archive.
    EXPECT_EQ(sevenzip->get_filename(),
              "http://deb.debian.org/debian-security/pool/updates/main/7/7zip/"
              "7zip_22.01+really26.02+dfsg-0+deb12u1_amd64.deb");
    EXPECT_EQ(sevenzip->get_sha256(), "5b72d419dc0fdaaf3765268e9b5edba6f545cd63f926d3c4d807fc3e33b86cdd");
    EXPECT_FALSE(sevenzip->get_md5sum());
    const auto& systemd = available->at("systemd");
    EXPECT_EQ(systemd->get_version(), "252.39-1~deb12u2");  // security has 252.38: the first stays
    EXPECT_EQ(systemd->get_source_index(), 0);
    EXPECT_EQ(systemd->get_filename(),
              "http://deb.debian.org/debian/pool/main/s/systemd/systemd_252.39-1~deb12u2_amd64.deb");

    // Only the kept keys reach the record; the description keeps its first line.
    const auto& bash = available->at("bash");
    EXPECT_EQ(bash->get_description(), "GNU Bourne Again SHell");
    EXPECT_EQ(bash->get_pre_depends(), "libc6 (>= 2.36), libtinfo6 (>= 6)");
    EXPECT_EQ(bash->get_conflicts(), "bash-completion (<< 20060301-0)");
    EXPECT_EQ(bash->get_section(), "shells");
    EXPECT_EQ(bash->get_size(), "1490652");
    EXPECT_FALSE(bash->get_installed_size());
    // bash is installed as well, but the scan only fills the maps; the status changes when
    // mark_packages() compares them.
    EXPECT_EQ(bash->get_status(), PackageStatusType::AVAILABLE);

    const auto installed = repository->get_installed_packages();
    EXPECT_EQ(
        keys_of(*installed),
        (std::vector<std::string>{"apt", "base-files", "bash", "debianutils", "google-cloud-cli", "libc6", "libc6-dev",
                                  "libsystemd0", "libtinfo6", "mawk", "python3-apt", "systemd", "vim", "x11-common"}));
    EXPECT_EQ(installed->at("libtinfo6")->get_version(), "6.4-4");  // the first stanza of a name wins
    // The Status line decides whether a stanza counts as installed and is then not kept on the
    // record.
    EXPECT_FALSE(installed->at("bash")->get_status_string());
    // -1 marks a record that came from the status file and so belongs to no source.
    EXPECT_EQ(installed->at("bash")->get_source_index(), -1);
}

// A Provides line is split into pieces, and a piece with a version is entered twice: whole, as
// "apt-transport-https (= 2.6.1)", and under its bare name. A lookup can then ask for either form.
TEST_F(RepositoryTest, RegistersProvidersUnderWholePiecesAndBareNames) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    const auto provided = repository->get_provided_packages();
    // Providers are joined by commas without spaces, and a name appears once however many of its
    // records provide the piece.
    EXPECT_EQ(provided->at("awk"), "gawk,mawk,original-awk");
    EXPECT_EQ(provided->at("apt-transport-https"), "apt");
    // apt 2.6.2 from the security list has replaced 2.6.1 in the available map, yet the pieces of
    // both versions are here. A replacement does not take back what the earlier record had
    // entered, and the bare name still lists apt once.
    EXPECT_EQ(provided->at("apt-transport-https (= 2.6.1)"), "apt");
    EXPECT_EQ(provided->at("apt-transport-https (= 2.6.2)"), "apt");
    EXPECT_EQ(provided->at("libc-dev"), "libc6-dev");
    EXPECT_EQ(provided->at("librust-serde+std-dev"), "librust-serde-dev");
    EXPECT_EQ(provided->at("librust-serde-1.0.152-dev (= 1.0.152-2)"), "librust-serde-dev");
    EXPECT_EQ(provided->at("aide-binary"), "aide");
    // An empty piece must not become a key, or packages would be found as providers of nothing.
    EXPECT_EQ(provided->count(""), 0u);
    // Installed records take no part.
    EXPECT_EQ(provided->count("editor"), 1u);
    EXPECT_EQ(provided->at("editor"), "vim");
}

TEST_F(RepositoryTest, SortsRecordsIntoConfiguredSections) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    const auto sections = repository->get_section_map();
    // The keys come from the configuration and not from the Section lines of the records, so the
    // number does not change with the lists that are read.
    EXPECT_EQ(sections->size(), 11u);
    // at() throws for a missing key, so a section that went missing fails the test instead of
    // passing as an empty list.
    auto section = [&sections](const char* key) { return names_of(sections->at(key)); };
    // Records replaced by the security archive's leave their place and join at the end.
    EXPECT_EQ(section("admin"), (std::vector<std::string>{"base-files", "systemd", "aide", "apt", "apt-utils"}));
    // shells, interpreters and python go to devel.
    EXPECT_EQ(section("devel"),
              (std::vector<std::string>{"bash", "gawk", "hello", "mawk", "original-awk", "python3-apt"}));
    EXPECT_EQ(section("lib"), std::vector<std::string>{"libc6-dev"});
    // Debian's section for editors is "editors".
    EXPECT_EQ(section("doc"), (std::vector<std::string>{"nano", "vim"}));
    EXPECT_EQ(section("utils"), (std::vector<std::string>{"debianutils", "7zip"}));
    // The replaced record left its list; the list holds the one in the available map.
    EXPECT_EQ(sections->at("utils")[1], repository->get_available_packages()->at("7zip"));
    // A configured section that no record falls into still has its entry, with an empty list.
    EXPECT_TRUE(sections->at("web").empty());
    // Looks through all sections, so the package cannot hide under an unexpected one; the key in
    // the message names the section that holds it.
    for (const auto& [key, records] : *sections)
        for (const auto& record : records) EXPECT_NE(record->get_name(), "x11-common") << key;
}

TEST_F(RepositoryTest, APinnedRecordIsNeverReplaced) {
    auto repository = open("repository-bookworm");
    // One Package line pins two names, and the pin speaks of release bookworm, so it fits the main
    // archive's records and not those of bookworm-security. A fitting record is forced and then
    // stands against higher versions from later lists.
    test::write_file(project() + "/sources/preferences",
                     "Package: apt 7zip\nPin: release a=bookworm\nPin-Priority: 990\n");
    // The preferences were written after open() had built the source manager, so they must be read
    // before the scan, which applies the pins as it takes in the records.
    EXPECT_TRUE(sources->scan_sources());
    repository->scan_repositories();
    const auto available = repository->get_available_packages();
    // Without the pin this would be 2.6.2 from the security list, as the unpinned apt-utils shows
    // below.
    EXPECT_EQ(available->at("apt")->get_version(), "2.6.1");
    EXPECT_TRUE(available->at("apt")->get_forced());
    EXPECT_EQ(available->at("7zip")->get_version(), "22.01+really26.01+dfsg-0+deb12u1");
    // Not named by the pin: replaced as usual.
    EXPECT_EQ(available->at("apt-utils")->get_version(), "2.6.2");
    EXPECT_FALSE(available->at("apt-utils")->get_forced());
    // The dropped record's provides are not registered.
    const auto provided = repository->get_provided_packages();
    EXPECT_EQ(provided->count("apt-transport-https (= 2.6.2)"), 0u);
    EXPECT_EQ(provided->count("apt-transport-https (= 2.6.1)"), 1u);

    // The reset changes the records in place, so the map fetched before it shows the cleared flag
    // too.
    repository->reset_mark_packages();
    EXPECT_FALSE(available->at("apt")->get_forced());
}

TEST_F(RepositoryTest, ReadingOrderDecidesBetweenEqualAndLowerVersions) {
    auto repository = open("repository-bookworm");
    // Puts the security archive first, so its records are in the map when the main list is read.
    // 7zip from main is lower and is dropped, while systemd 252.39 from main is higher than 252.38
    // and replaces it; the result is the same versions as in the usual order, with the source
    // indexes swapped.
    test::write_file(project() + "/sources/sources.list",
                     "deb http://deb.debian.org/debian-security/ bookworm-security main\n"
                     "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    repository->scan_repositories();
    const auto available = repository->get_available_packages();
    EXPECT_EQ(available->at("7zip")->get_version(), "22.01+really26.02+dfsg-0+deb12u1");
    EXPECT_EQ(available->at("7zip")->get_source_index(), 0);
    EXPECT_EQ(available->at("systemd")->get_version(), "252.39-1~deb12u2");
    EXPECT_EQ(available->at("systemd")->get_source_index(), 1);

    // The same index listed under two names: equal versions, the first stays.
    test::write_file(list("mirror.example.org_debian_dists_bookworm_main_binary-amd64_Packages"),
                     test::read_file(list(main_list)));
    test::write_file(project() + "/sources/sources.list",
                     "deb http://deb.debian.org/debian/ bookworm main\n"
                     "deb http://mirror.example.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    // The scan puts new maps in place, so the checks below fetch the map again; `available` still
    // holds the one from the scan before.
    repository->scan_repositories();
    EXPECT_EQ(repository->get_available_packages()->at("bash")->get_source_index(), 0);
    EXPECT_TRUE(starts_with(*repository->get_available_packages()->at("bash")->get_filename(),
                            "http://deb.debian.org/debian/pool/"));
}

// Each case is a whole index file and the records it must give. A record without a version shows
// as "-", which tells a stanza that was read without one from a stanza that was not read at all.
TEST_F(RepositoryTest, StanzaRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;  // "name version" of each available record
    };
    // One value of 1,048,576 characters, to make sure that a line is not cut at the size of some
    // read buffer.
    const std::string big_value(1 << 20, 'd');
    // Version stands after ten thousand fields that are dropped, so a limit on the fields of a
    // stanza would lose it and give "many -".
    std::string many_fields = "Package: many\n";
    for (int i = 0; i < 10000; ++i) many_fields += "X-Field-" + std::to_string(i) + ": value\n";
    many_fields += "Version: 1.0\n\n";
    // An array and not a pointer, because the text goes on after its first NUL byte. The case
    // below passes sizeof less one, which leaves out only the terminator; building the string from
    // the pointer alone would stop inside the Version line.
    const char raw_nul[] = "Package: nul\nVersion: 1\0.0\nDescription: a\0b\n\n";
    // Some pairs of cases draw a line between them. "Version: 2" without its line feed still
    // counts, while "Vers", which has no colon yet, costs b its whole record. A line of spaces
    // does not end a stanza, but an empty line or one with a tab does. In the nameless case the 9
    // belongs to a stanza without a Package line and is handed on to c.
    const std::vector<Case> cases = {
        // As APT reads them: a last stanza needs no blank line after it, but a
        // file cut off inside a line is no stanza.
        {"last stanza without blank line", "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n", {"a 1", "b 2"}},
        {"last line without line feed", "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2", {"a 1", "b 2"}},
        {"stanza without a name carries its fields on", "Version: 9\nSection: utils\n\nPackage: c\n\n", {"c 9"}},
        {"continuation and space-only lines", "Package: a\n Version: 5\n   \nVersion: 1\n\n", {"a 1"}},
        {"a tab-only line ends the stanza", "Package: a\nVersion: 1\n\t\nPackage: b\nVersion: 2\n\n", {"a 1", "b 2"}},
        {"crlf line ends", "Package: a\r\nVersion: 1\r\n\r\n", {"a 1"}},
        {"several blank lines", "\n\n\nPackage: a\nVersion: 1\n\n\n\n", {"a 1"}},
        {"later field of the same key wins", "Package: a\nVersion: 1\nVersion: 2\n\n", {"a 2"}},
        {"empty file", "", {}},
        {"blank lines only", "\n \n\t\n", {}},
        {"no line feed at all", "Package: a", {"a -"}},
        {"truncated in the middle of a line", "Package: a\nVersion: 1\n\nPackage: b\nVers", {"a 1"}},
        {"a megabyte line", "Package: big\nVersion: 1\nDescription: " + big_value + "\n\n", {"big 1"}},
        {"ten thousand fields", many_fields, {"many 1.0"}},
        {"nul bytes", std::string(raw_nul, sizeof raw_nul - 1), {"nul " + std::string("1\0.0", 4)}},
        {"empty name is no name", "Package:\nVersion: 1\n\nPackage: a\n\n", {"a 1"}},
        {"colons without key", ":\n: :\n:Package\nPackage: a\nVersion: 1\n\n", {"a 1"}},
        {"keys with white space around them", "\tPackage : a\nVersion\t: 1\n\n", {"a 1"}},
        {"keys are matched with their case", "Package: a\npackage: b\nversion: 2\nVersion: 1\n\n", {"a 1"}},
        {"dropped keys of every first letter",
         "Package: a\nArchitecture: x\nHomepage: x\nInstalled-Size: 1\nTag: x\nEssential: yes\nZ: x\nVersion: 1\n"
         "Origin: x\nVersion2: 3\nPriority: optional\nBuilt-Using: x\nMulti-Arch: same\n\n",
         {"a 1"}},
    };
    // Every case has a directory of its own, so that no list, source or status file of another
    // case can add records. The base manager is shared.
    for (const auto& c : cases) {
        TempDir case_dir;
        g_mkdir_with_parents((case_dir / "sources").c_str(), 0755);
        g_mkdir_with_parents((case_dir / "list").c_str(), 0755);
        // Written before the source manager is built, so no scan_sources() call is needed here.
        test::write_file(case_dir / "sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
        // The slash operator binds tighter than the plus signs, so this is the path of the list
        // directory followed by a slash and the file name.
        test::write_file(case_dir / "list" + "/" + main_list, c.text);
        auto manager = std::make_shared<SourceManager>(case_dir / "sources", "binary-amd64");
        RepositoryManager repository(base, manager, case_dir / "list");
        repository.scan_repositories();
        std::vector<std::string> records;
        // The map is walked in the order of its names, so the expected records are listed by name
        // and not by their place in the file.
        for (const auto& [name, record] : *repository.get_available_packages())
            records.push_back(name + " " + record->get_version().value_or("-"));
        EXPECT_EQ(records, c.expected) << c.what;
    }
}

TEST_F(RepositoryTest, BigAndOddValuesArriveWhole) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    const std::string big_value(1 << 20, 'd');
    // The version, the dependencies and the Homepage line hold further colons, so the test fails
    // if a line is split anywhere but at its first one.
    test::write_file(list(main_list), "Package: big\nVersion: 1:2.0\nDescription: " + big_value +
                                          "\nDepends: libc6 (>= 2:1.0), x:any\nSection: non-free/libs/extra\n"
                                          "Installed-Size: 12\nHomepage: http://x\n\n");
    repository->scan_repositories();
    // The reference outlives the pointer returned here, which is safe to rely on only because the
    // manager holds the same map until the next scan or reset.
    const auto& record = repository->get_available_packages()->at("big");
    EXPECT_EQ(record->get_description(), big_value);
    EXPECT_EQ(record->get_depends(), "libc6 (>= 2:1.0), x:any");
    // From "non-free/libs/extra" the piece between the first and the second slash is kept.
    EXPECT_EQ(record->get_section(), "libs");
    EXPECT_FALSE(record->get_installed_size());
    EXPECT_FALSE(record->get_filename());  // no Filename line: no address made up
}

TEST_F(RepositoryTest, StatusStates) {
    // The last word of the status settles the matter, not the wanted action at its start: "hold"
    // counts just as "install" does when "installed" follows, while "install" with "unpacked" does
    // not. A half-installed package counts as installed.
    const std::pair<const char*, bool> cases[] = {
        {"install ok installed", true},
        {"hold ok installed", true},
        {"install reinstreq half-installed", true},
        {"deinstall ok config-files", false},
        {"install ok unpacked", false},
        {"install ok not-installed", false},
        {"purge ok not-installed", false},
        {"", false},
    };
    auto repository = open("");
    std::string status;
    // The number in the name ties each stanza to its case, p0 to the first and p7 to the last, so
    // the check below can find the expected answer by index.
    for (size_t i = 0; i < std::size(cases); ++i)
        status += "Package: p" + std::to_string(i) + "\nStatus: " + cases[i].first + "\nVersion: 1\n\n";
    status += "Package: nostatus\nVersion: 1\n\n";
    test::write_file(list("status"), status);
    // Succeeds with no sources.list in the directory. The status scan after it needs no source at
    // all.
    EXPECT_TRUE(sources->scan_sources());
    repository->scan_status_repository();
    const auto installed = repository->get_installed_packages();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(installed->count(vexo::format("p%zu", i)), cases[i].second ? 1u : 0u) << cases[i].first;
    EXPECT_EQ(installed->count("nostatus"), 0u);
}

TEST_F(RepositoryTest, ListFilesThatAreNoPackageIndexes) {
    auto repository = open("repository-bookworm");
    // Built by hand, as it is in no sources.list: the second argument is the address of the index,
    // from which the name of the list file is derived. Here the address leads to a source index
    // and not to a binary one.
    const auto sources_index =
        std::make_shared<Source>("deb http://deb.debian.org/debian/ bookworm main",
                                 "http://deb.debian.org/debian/dists/bookworm/main/source/Sources.gz",
                                 "http://deb.debian.org/debian/", "bookworm", "main");
    // The content would make a valid package record, so an available map without it shows that the
    // file was passed over for its kind and not for its text.
    test::write_file(list(*sources_index->get_filename()), "Package: fromsources\nVersion: 1\n\n");
    // True although nothing is taken from the file: a list of another kind is no failure, unlike
    // the missing one below.
    EXPECT_TRUE(repository->scan_repository(sources_index));
    EXPECT_EQ(repository->get_available_packages()->count("fromsources"), 0u);

    const auto missing =
        std::make_shared<Source>("deb http://deb.debian.org/debian/ trixie main",
                                 "http://deb.debian.org/debian/dists/trixie/main/binary-amd64/Packages.gz",
                                 "http://deb.debian.org/debian/", "trixie", "main");
    EXPECT_FALSE(repository->scan_repository(missing));
    // A null source is answered with false as well, so callers need not check for it first.
    EXPECT_FALSE(repository->scan_repository(nullptr));

    // A directory where the list file should be is no list.
    g_mkdir_with_parents(list(*missing->get_filename()).c_str(), 0755);
    EXPECT_FALSE(repository->scan_repository(missing));

    // One index read alone joins the maps; its records point at their source.
    repository->initialize_section_map();
    // Place 2 is the security archive; contrib, at 1, has no list.
    const auto security = sources->get_sources()[2];
    EXPECT_TRUE(repository->scan_repository(security));
    // No full scan has run in this test and the earlier calls added nothing, so the 8 records are
    // those of the security list alone.
    EXPECT_EQ(repository->get_available_packages()->size(), 8u);
    EXPECT_EQ(repository->get_available_packages()->at("apt")->get_source_index(), 2);
    // The record has a section to go to only because initialize_section_map() entered the
    // configured names before this list was read.
    EXPECT_EQ(names_of(repository->get_section_map()->at("utils")), std::vector<std::string>{"7zip"});
}

TEST_F(RepositoryTest, RescansSwapWholeMapsAndStartOver) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    // Shared pointers to the maps themselves. They make the comparison of addresses below
    // meaningful, since the first maps cannot be freed and their addresses reused while they are
    // held.
    const auto first_available = repository->get_available_packages();
    const auto first_provided = repository->get_provided_packages();
    const auto first_sections = repository->get_section_map();
    repository->scan_repositories();

    // A holder of the previous maps keeps them whole; the manager has new ones.
    EXPECT_NE(repository->get_available_packages(), first_available);
    EXPECT_EQ(first_available->size(), 21u);
    // The lists inside the section map must not be emptied either, so one of them is counted along
    // with the available records.
    EXPECT_EQ(first_sections->at("admin").size(), 5u);
    // Rescanning does not grow the provider lists.
    EXPECT_EQ(*repository->get_provided_packages(), *first_provided);
    EXPECT_EQ(repository->get_provided_packages()->at("awk"), "gawk,mawk,original-awk");

    // Afterwards the getters still return maps, only empty ones, so callers can go on using the
    // result without a null check. The section map loses its configured names too and gets them
    // back from initialize_section_map() below.
    repository->reset_all();
    EXPECT_TRUE(repository->get_available_packages()->empty());
    EXPECT_TRUE(repository->get_installed_packages()->empty());
    EXPECT_TRUE(repository->get_provided_packages()->empty());
    EXPECT_TRUE(repository->get_section_map()->empty());
    EXPECT_EQ(first_available->size(), 21u);

    repository->initialize_section_map();
    EXPECT_EQ(repository->get_section_map()->size(), 11u);
}

TEST_F(RepositoryTest, AListThatIsThereButCannotBeReadIsNamed) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    // contrib has no list yet: nothing downloaded is no fault.
    EXPECT_TRUE(repository->get_unread_lists().empty());
    // Kept as the upper bound for the scan that has to do without the security list.
    const size_t every_record = repository->get_available_packages()->size();

    // A directory takes the place of the list, so the path exists but cannot be read as a file.
    // Taking away the permissions would not do, since root could still read the file.
    ASSERT_EQ(g_remove(list(security_list).c_str()), 0);
    ASSERT_EQ(g_mkdir(list(security_list).c_str(), 0755), 0);
    repository->scan_repositories();
    EXPECT_EQ(repository->get_unread_lists(), std::vector<std::string>{list(security_list) + ": not a file"});
    // The other lists are read all the same.
    EXPECT_GT(repository->get_available_packages()->size(), 0u);
    EXPECT_LE(repository->get_available_packages()->size(), every_record);
    EXPECT_FALSE(repository->get_installed_packages()->empty());

    // A status rescan speaks of the status file only.
    repository->scan_status_repository();
    EXPECT_TRUE(repository->get_unread_lists().empty());
    // With the directory gone the list is merely missing, as contrib's is, and a missing list is
    // not reported.
    ASSERT_EQ(g_rmdir(list(security_list).c_str()), 0);
    repository->scan_repositories();
    EXPECT_TRUE(repository->get_unread_lists().empty());
}

TEST_F(RepositoryTest, StatusRescanReplacesOnlyTheInstalledMap) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    repository->mark_packages();
    const auto available = repository->get_available_packages();
    test::write_file(list("status"), "Package: bash\nStatus: install ok installed\nVersion: 5.2.15-2+b13\n\n");
    repository->scan_status_repository();
    // Compares the pointers: the available map has to be the same object, not an equal copy.
    EXPECT_EQ(repository->get_available_packages(), available);
    EXPECT_EQ(keys_of(*repository->get_installed_packages()), std::vector<std::string>{"bash"});
    // The names come from the marking done before the rescan, when five packages were upgradable.
    // They must not outlast the installed map they were worked out from, though mark_packages()
    // has not been called again.
    EXPECT_TRUE(repository->get_upgradable_package_names().empty());
}

TEST_F(RepositoryTest, MarksInstalledAndUpgradablePackages) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    // The usual order is scan, reset, mark. On new maps the reset finds nothing to clear, and it
    // must do no harm.
    repository->reset_mark_packages();
    repository->mark_packages();
    const auto available = repository->get_available_packages();
    const auto installed = repository->get_installed_packages();

    EXPECT_EQ(repository->get_upgradable_package_names(),
              (std::vector<std::string>{"apt", "base-files", "bash", "libc6", "libc6-dev"}));
    // The records and their names are two views of one list and have to agree in order as well.
    EXPECT_EQ(names_of(repository->get_upgradable_packages()), repository->get_upgradable_package_names());
    struct Case {
        const char* name;
        PackageStatusType status;
        // Null stands for a package that is not installed; the check turns it into an empty
        // optional.
        const char* installed_version;
    };
    const Case cases[] = {
        {"apt", PackageStatusType::UPGRADABLE, "2.6.1"},
        {"bash", PackageStatusType::UPGRADABLE, "5.2.15-2+b8"},
        {"debianutils", PackageStatusType::INSTALLED, "5.7-0.5~deb12u1"},
        {"vim", PackageStatusType::INSTALLED, "2:9.0.1378-2+deb12u2"},
        {"systemd", PackageStatusType::INSTALLED, "252.39-1~deb12u2"},
        {"7zip", PackageStatusType::AVAILABLE, nullptr},
        {"nano", PackageStatusType::AVAILABLE, nullptr},
    };
    for (const auto& c : cases) {
        const auto& record = available->at(c.name);
        EXPECT_EQ(record->get_status(), c.status) << c.name;
        EXPECT_EQ(record->get_installed_version(),
                  c.installed_version ? std::optional<std::string>(c.installed_version) : std::nullopt)
            << c.name;
        // Marking sets the status on the records of both maps. 7zip and nano are not in the
        // installed one, so at() is called only after this check.
        if (installed->count(c.name)) {
            EXPECT_EQ(installed->at(c.name)->get_status(), c.status) << c.name;
        }
    }
    // Installed, but no repository offers it: installed all the same, never "Available".
    EXPECT_EQ(installed->at("google-cloud-cli")->get_status(), PackageStatusType::INSTALLED);

    // systemd and vim show the difference between the counts: both are among the 14 installed
    // packages but are up to date, so they are not among the 5 upgradable ones.
    EXPECT_EQ(repository->get_available_packages_count(), 21);
    EXPECT_EQ(repository->get_installed_packages_count(), 14);
    EXPECT_EQ(repository->get_upgradable_packages_count(), 5);
    EXPECT_EQ(repository->get_downloaded_packages_count(), 0);
    EXPECT_EQ(repository->get_repackaged_packages_count(), 0);
    EXPECT_EQ(repository->get_broken_packages_count(), 0);

    // Reverse dependencies name the upgradable packages with the version each needs.
    EXPECT_EQ(available->at("libc6")->get_reverse_depends(),
              "apt (>= 2.34), bash (>= 2.36), libc6-dev (= 2.36-9+deb12u15)");
    // The version is the one bash asks for, not the version of either package. Only upgradable
    // packages enter themselves here: systemd is installed but current, and it is missing from the
    // list of libc6 above until the next test makes it upgradable.
    EXPECT_EQ(available->at("base-files")->get_reverse_depends(), "bash (>= 2.1.12)");
    // A dependency without a version gives the bare name, with no empty brackets.
    EXPECT_EQ(available->at("libsystemd0")->get_reverse_depends(), "apt");
    EXPECT_EQ(available->at("libtinfo6")->get_reverse_depends(), "bash (>= 6)");
    EXPECT_FALSE(available->at("mawk")->get_reverse_depends());  // only an alternative-free item counts

    // Works on the records of the available map held above and clears the status, the installed
    // version and the reverse dependencies, so a following mark_packages() does not add to old
    // entries.
    repository->reset_mark_packages();
    EXPECT_EQ(available->at("apt")->get_status(), PackageStatusType::AVAILABLE);
    EXPECT_FALSE(available->at("apt")->get_installed_version());
    EXPECT_FALSE(available->at("libc6")->get_reverse_depends());
    EXPECT_TRUE(repository->get_upgradable_package_names().empty());
    EXPECT_EQ(repository->get_upgradable_packages_count(), 0);
    EXPECT_EQ(installed->at("apt")->get_status(), PackageStatusType::UPGRADABLE);  // installed records stay
}

TEST_F(RepositoryTest, ReverseDependencyEntriesAreMatchedByWholeNames) {
    auto repository = open("repository-bookworm");
    // libsystemd0 sorts before systemd and contains its name.
    std::string status = test::read_file(list("status"));
    // systemd and libsystemd0 share this version line, so one replacement makes both upgradable.
    // The file is changed before the scan, and as it is no source file the sources need not be
    // read again.
    status = replace_all(status, "Version: 252.39-1~deb12u2", "Version: 252.38-1~deb12u1");
    test::write_file(list("status"), status);
    repository->scan_repositories();
    repository->mark_packages();
    const auto available = repository->get_available_packages();
    EXPECT_EQ(repository->get_upgradable_package_names(),
              (std::vector<std::string>{"apt", "base-files", "bash", "libc6", "libc6-dev", "libsystemd0", "systemd"}));
    // When systemd is to be added, the list already holds "libsystemd0 (>= 2.34)", which contains
    // its name. A search for the plain text would take systemd for already entered and leave it
    // out.
    EXPECT_EQ(available->at("libc6")->get_reverse_depends(),
              "apt (>= 2.34), bash (>= 2.36), libc6-dev (= 2.36-9+deb12u15), libsystemd0 (>= 2.34), "
              "systemd (>= 2.34)");
    EXPECT_EQ(available->at("libsystemd0")->get_reverse_depends(), "apt, systemd (= 252.39-1~deb12u2)");
}

TEST_F(RepositoryTest, ReverseDependenciesOfTheDocumentedExample) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    // b gets "a (>= 2.1)" from the Depends line of a and a bare "x" from the Pre-Depends line of
    // x; the Recommends line of x adds neither a second entry nor its version. c and d are
    // alternatives of each other, so neither is entered.
    test::write_file(list(main_list),
                     "Package: a\nVersion: 2\nDepends: b (>= 2.1), c | d\n\n"
                     "Package: x\nVersion: 2\nPre-Depends: b\nRecommends: b (>= 1)\n\n"
                     "Package: b\nVersion: 2.1\n\nPackage: c\nVersion: 1\n\nPackage: d\nVersion: 1\n\n");
    // Both dependants are installed at 1 while the index offers 2. That makes them upgradable,
    // without which they would leave no reverse dependencies.
    test::write_file(list("status"),
                     "Package: a\nStatus: install ok installed\nVersion: 1\n\n"
                     "Package: x\nStatus: install ok installed\nVersion: 1\n\n");
    EXPECT_TRUE(sources->scan_sources());
    repository->scan_repositories();
    repository->mark_packages();
    const auto available = repository->get_available_packages();
    EXPECT_EQ(available->at("b")->get_reverse_depends(), "a (>= 2.1), x");
    EXPECT_FALSE(available->at("c")->get_reverse_depends());
    EXPECT_FALSE(available->at("d")->get_reverse_depends());
}

TEST_F(RepositoryTest, MarksVerifiedDownloadsAndListsCleanupFiles) {
    // The lists and a directory of package files come with this fixture. The packages have to be
    // marked first, because the marking of the downloads saves the status it finds and can go back
    // only to that.
    auto repository = open("repository-downloads");
    repository->scan_repositories();
    repository->reset_mark_packages();
    repository->mark_packages();
    const std::string packages = project() + "/packages";
    std::string output = captured([&] { repository->mark_downloaded_packages(packages); });

    const auto available = repository->get_available_packages();
    EXPECT_EQ(repository->get_downloaded_package_names(),
              (std::vector<std::string>{"cowsay", "hello", "libepoch1", "securepkg"}));
    EXPECT_EQ(names_of(repository->get_downloaded_packages()), repository->get_downloaded_package_names());
    // Two kinds of file end up here: the three that failed their check, and the file of
    // installedpkg, which is installed and not reported as broken.
    EXPECT_EQ(repository->get_cleanup_package_names(),
              (std::vector<std::string>{"brokenpkg", "installedpkg", "mismatch", "nodigest"}));
    EXPECT_EQ(repository->get_cleanup_package_paths(),
              (std::vector<std::string>{packages + "/brokenpkg_1.0-1_all.deb", packages + "/installedpkg_1.0-1_all.deb",
                                        packages + "/mismatch_1.0-1_all.deb", packages + "/nodigest_1.0-1_all.deb"}));
    // Only a file that fails its check is named on the output; the one of the installed package
    // goes to the cleanup list in silence.
    EXPECT_EQ(output,
              "Broken : brokenpkg_1.0-1_all.deb\nBroken : mismatch_1.0-1_all.deb\nBroken : nodigest_1.0-1_all.deb\n");

    EXPECT_EQ(available->at("cowsay")->get_status(), PackageStatusType::DOWNLOADED);
    // The status before the download is kept beside the new one: cowsay was upgradable and hello
    // merely available, and the reset below has to tell them apart.
    EXPECT_EQ(available->at("cowsay")->get_old_status(), PackageStatusType::UPGRADABLE);
    EXPECT_EQ(available->at("hello")->get_old_status(), PackageStatusType::AVAILABLE);
    EXPECT_EQ(available->at("installedpkg")->get_status(), PackageStatusType::INSTALLED);
    EXPECT_EQ(available->at("brokenpkg")->get_status(), PackageStatusType::AVAILABLE);
    // A file that failed leaves its record alone, so there is no earlier status to remember.
    EXPECT_FALSE(available->at("brokenpkg")->get_old_status());
    EXPECT_EQ(repository->get_downloaded_packages_count(), 4);
    EXPECT_EQ(repository->get_cleanup_packages_count(), 4);
    // The broken files are counted under cleanup; this number stays 0.
    EXPECT_EQ(repository->get_broken_packages_count(), 0);
    EXPECT_EQ(repository->get_repackaged_packages_count(), 0);

    // Again: the reset restores the saved statuses first, so the result is the same.
    output = captured([&] { repository->mark_downloaded_packages(packages); });
    EXPECT_EQ(repository->get_downloaded_package_names(),
              (std::vector<std::string>{"cowsay", "hello", "libepoch1", "securepkg"}));
    // Had the second run not restored the statuses first, it would have saved DOWNLOADED as the
    // old status and the upgrade would be lost for good.
    EXPECT_EQ(available->at("cowsay")->get_old_status(), PackageStatusType::UPGRADABLE);

    repository->reset_mark_downloaded_packages();
    EXPECT_EQ(available->at("cowsay")->get_status(), PackageStatusType::UPGRADABLE);
    EXPECT_FALSE(available->at("cowsay")->get_old_status());
    EXPECT_TRUE(repository->get_downloaded_package_names().empty());
    EXPECT_TRUE(repository->get_cleanup_package_names().empty());
    EXPECT_EQ(repository->get_downloaded_packages_count(), 0);

    captured([&] { repository->mark_downloaded_packages(packages); });
    // Forgets the cleanup files only. The downloads marked by the same call keep their count of 4.
    repository->reset_cleanup_packages();
    EXPECT_TRUE(repository->get_cleanup_package_paths().empty());
    EXPECT_EQ(repository->get_cleanup_packages_count(), 0);
    EXPECT_EQ(repository->get_downloaded_packages_count(), 4);
}

// A file checked once is trusted by later scans while it stays the same file
// (size, modification time, inode) and its record the same digest: the
// record's bytes are not read again. Any change has it checked again.
TEST_F(RepositoryTest, ACheckedFileIsTrustedUntilItOrItsRecordChanges) {
    // hello is the file under test. The test damages it while keeping what a stat call shows, so
    // the answer of the next marking tells whether its bytes were read.
    auto repository = open("repository-downloads");
    repository->scan_repositories();
    repository->reset_mark_packages();
    repository->mark_packages();
    const std::string packages = project() + "/packages";
    const std::string hello = packages + "/hello_2.10-3_amd64.deb";
    const std::string record = packages + "/" + CheckedFiles::record_name;
    // Marks all downloads again and says whether hello is still among them. The record of checked
    // files is read and rewritten by the manager along the way.
    const auto mark = [&] {
        captured([&] { repository->mark_downloaded_packages(packages); });
        const auto names = repository->get_downloaded_package_names();
        return std::find(names.begin(), names.end(), "hello") != names.end();
    };
    // The same bytes count at the same size and time, however they were changed.
    const auto overwrite_keeping_time = [&](const std::string& path, char byte) {
        // The word struct is needed, since stat is a function as well.
        struct stat before {};
        // An ASSERT leaves only the lambda, not the test, and works here because the lambda
        // returns nothing.
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        std::string bytes = test::read_file(path);
        bytes[bytes.size() / 2] = byte;
        // Opened for update and not for writing anew, so the bytes are replaced in place and the
        // inode and the size stay.
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        // Put back to the nanosecond after fclose, because buffered bytes are written at the
        // latest when the file is closed and would move the time again.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };

    ASSERT_TRUE(mark());
    const std::string written = test::read_file(record);
    // The tab shows that the file name is a whole first field of its entry and not a part of some
    // longer name.
    EXPECT_NE(written.find("hello_2.10-3_amd64.deb\t"), std::string::npos) << written;
    EXPECT_EQ(written.find("brokenpkg"), std::string::npos) << "a file that failed is not recorded";
    EXPECT_EQ(written.find("installedpkg"), std::string::npos) << "nor one of an installed package";

    const std::string original = test::read_file(hello);
    // Flipping the lowest bit gives a byte that surely differs from the original, at the same
    // place and length.
    overwrite_keeping_time(hello, original[original.size() / 2] ^ 1);
    EXPECT_TRUE(mark()) << "same size, time and inode: trusted without reading";

    // A new modification time has the damaged file read and found broken.
    const std::string damaged = test::read_file(hello);
    // Writes the damaged bytes back unchanged. Nothing but the modification time differs from the
    // marking before, and that must be enough for a new check.
    test::write_file(hello, damaged);
    EXPECT_FALSE(mark());
    // The failed check also has to remove the old entry, or the file would be trusted again at the
    // next marking.
    EXPECT_EQ(test::read_file(record).find("hello_2.10-3_amd64.deb"), std::string::npos);

    // Sound again: checked and recorded again.
    test::write_file(hello, original);
    EXPECT_TRUE(mark());
    // A damaged or foreign record only means that the files are checked again.
    for (const char* text :
         {"", "garbage\n", "#VexoGet checked package files\nhello_2.10-3_amd64.deb\tx\t1\t2\tSHA256:00\n"}) {
        // The last of these texts has an entry for hello with "x" where a number belongs. Since
        // hello is damaged with its time kept, a marking that trusted any of the texts would
        // accept it, so false shows that the bytes were read.
        test::write_file(record, text);
        overwrite_keeping_time(hello, original[original.size() / 2] ^ 1);
        EXPECT_FALSE(mark()) << text;
        // Restores the sound file, so that the marking after it checks and records it anew and the
        // next round starts from a good state.
        overwrite_keeping_time(hello, original[original.size() / 2]);
        EXPECT_TRUE(mark()) << text;
    }

    // A record of another digest (the index changed) is not trusted.
    const std::string now = test::read_file(record);
    // The first digest after the file name is the one of its entry. If the name is not found, the
    // outer search starts at npos and finds nothing, so the ASSERT below covers both.
    const size_t digest = now.find("SHA256:", now.find("hello_2.10-3_amd64.deb"));
    ASSERT_NE(digest, std::string::npos);
    std::string other = now;
    // Seven is the length of "SHA256:", so this is the first digit of the digest. Any digit
    // becomes 0 and a 0 becomes 1, which leaves an entry of the right form for a digest that the
    // index does not have.
    other[digest + 7] = other[digest + 7] == '0' ? '1' : '0';
    test::write_file(record, other);
    // Size, time and inode still fit the entry, so the changed digest alone has to bring about the
    // check that finds the damage.
    overwrite_keeping_time(hello, original[original.size() / 2] ^ 1);
    EXPECT_FALSE(mark());
}

// While a full scan reads the lists, the counts stay those of the marked
// lists before it; the marking of the downloads on the new maps ends that.
TEST_F(RepositoryTest, ListCountsStayThePreviousOnesDuringAScan) {
    auto repository = open("repository-downloads");
    const std::string packages = project() + "/packages";
    // The whole cycle in the order the counts depend on: the last step, the marking of the
    // downloads, is the one that lets them follow the new lists.
    const auto scan_and_mark = [&] {
        repository->scan_repositories();
        repository->reset_mark_packages();
        repository->mark_packages();
        captured([&] { repository->mark_downloaded_packages(packages); });
    };
    scan_and_mark();
    const auto before = repository->get_list_counts();
    EXPECT_EQ(before.available, 8u);
    EXPECT_EQ(before.downloaded, 4u);
    EXPECT_EQ(before.upgradable, 1u);
    EXPECT_FALSE(before.sections.empty());

    std::vector<RepositoryManager::ListCounts> seen;
    std::vector<std::size_t> available_maps;
    ScopedConnection watch(repository->process_progress_changed, [&](const std::string&, int, int) {
        // The handler calls getters in the middle of a scan, so the scan must not send its
        // progress while it holds a lock that they need.
        seen.push_back(repository->get_list_counts());
        available_maps.push_back(repository->get_available_packages()->size());
    });
    repository->scan_repositories();
    // Makes sure that the loop below has something to check, as it would pass without a single
    // emission.
    ASSERT_GE(seen.size(), 2u);
    for (const auto& counts : seen) {
        EXPECT_EQ(counts.available, before.available);
        EXPECT_EQ(counts.downloaded, before.downloaded);
        EXPECT_EQ(counts.upgradable, before.upgradable);
        EXPECT_EQ(counts.sections, before.sections);
    }
    // At the first step the new map is still empty while the counts already checked say 8, so the
    // two are shown to come from different states.
    EXPECT_EQ(available_maps.front(), 0u) << "the records themselves are those being read";
    repository->reset_mark_packages();
    repository->mark_packages();
    captured([&] { repository->mark_downloaded_packages(packages); });
    EXPECT_EQ(repository->get_list_counts().downloaded, 4u);

    // Counts follow the lists again once the downloads are marked.
    g_remove((packages + "/hello_2.10-3_amd64.deb").c_str());
    captured([&] { repository->mark_downloaded_packages(packages); });
    // The file of hello was deleted, and the next marking brings the count from 4 to 3, without a
    // new scan.
    EXPECT_EQ(repository->get_list_counts().downloaded, 3u);
    repository->reset_all();
    // A reset also drops the counts kept from before; they do not wait for another marking.
    EXPECT_EQ(repository->get_list_counts().available, 0u);
}

TEST_F(RepositoryTest, MissingPackagesDirectoryIsReported) {
    auto repository = open("repository-downloads");
    repository->scan_repositories();
    repository->mark_packages();
    // Only the start of the message is compared, as the rest may hold a path and the words of the
    // system.
    const std::string output = captured([&] { repository->mark_downloaded_packages(dir / "nowhere"); });
    EXPECT_TRUE(starts_with(output, "Error : ")) << output;
    // A missing directory concerns the downloads alone: the records and the upgrade found by
    // mark_packages() have to stay.
    EXPECT_EQ(repository->get_available_packages_count(), 8);
    EXPECT_EQ(repository->get_upgradable_packages_count(), 1);
}

TEST_F(RepositoryTest, AManagerWithoutConfigurationOrSourcesStaysUsable) {
    // Both managers are null and the list directory does not exist either, since open() is not
    // called here. Each call below has to cope with that and leave empty maps.
    RepositoryManager repository(nullptr, nullptr, dir / "list");
    repository.scan_repositories();
    EXPECT_TRUE(repository.get_available_packages()->empty());
    EXPECT_TRUE(repository.get_section_map()->empty());
    repository.scan_status_repository();
    repository.mark_packages();
    EXPECT_EQ(repository.get_available_packages_count(), 0);
}

// Indexes of several megabytes are read in stretches on several threads; the
// maps must be exactly those of one pass over the file.
TEST_F(RepositoryTest, LargeIndexesGiveTheSameMapsAsOnePass) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    const int count = 60000;
    const std::string padding =
        "Maintainer: Debian Fixture Maintainers <fixtures@lists.example.org>\n"
        "Tag: devel::library, implemented-in::c, role::devel-lib, role::shared-lib,\n"
        " suite::debian, uitoolkit::none, works-with::text, scope::utility\n"
        "Homepage: https://fixtures.example.org/projects/vexo/index.html\n";
    std::string text;
    text.reserve(static_cast<size_t>(count) * 360);
    // Names go backwards so that the map is not filled in order.
    for (int i = count - 1; i >= 0; --i) {
        // A letter, six digits and the terminator take 8 of the 16 bytes. The leading zeros make
        // the order of the names the order of the numbers.
        char name[16];
        std::snprintf(name, sizeof name, "p%06d", i);
        text += std::string("Package: ") + name + "\nVersion: 1." + std::to_string(i) + "\n" + padding +
                "Provides: virtual-" + std::to_string(i % 7) + "\nSection: utils\n" + "Filename: pool/main/p/" + name +
                "/" + name + "_1_all.deb\n\n";
    }
    // Later records of a name: a higher version replaces, a lower one does not.
    text += "Package: p000000\nVersion: 2.0\nSection: games\nProvides: virtual-late\n\n";
    // The version 0.5 loses against the 1.1 that this name already has, so the record is dropped.
    // Its Provides line counts all the same, unlike that of a record dropped for a pin, and the
    // check of virtual-late below depends on it.
    text += "Package: p000001\nVersion: 0.5\nSection: games\nProvides: virtual-late\n\n";
    // Guards the purpose of the test: 16,777,216 bytes over 60,000 records need about 280 bytes
    // each, and a shorter padding could let the index be read in one piece.
    ASSERT_GT(text.size(), 16u << 20);
    test::write_file(list(main_list), text);
    repository->scan_repositories();

    const auto available = repository->get_available_packages();
    ASSERT_EQ(available->size(), static_cast<size_t>(count));
    EXPECT_EQ(available->at("p000000")->get_version(), "2.0");
    EXPECT_EQ(available->at("p000001")->get_version(), "1.1");
    EXPECT_EQ(available->at("p012345")->get_filename(),
              "http://deb.debian.org/debian/pool/main/p/p012345/p012345_1_all.deb");
    EXPECT_EQ(available->at("p059999")->get_description(), std::nullopt);

    // Providers are listed in file order.
    const auto provided = repository->get_provided_packages();
    std::string expected;
    // Walks the numbers downwards as the file does and picks those that provide virtual-3,
    // beginning with p059993. The joined string must match in order, which fails if the results of
    // the stretches are put together as the threads finish.
    for (int i = count - 1; i >= 0; --i) {
        if (i % 7 != 3) continue;
        char name[16];
        std::snprintf(name, sizeof name, "p%06d", i);
        if (!expected.empty()) expected += ',';
        expected += name;
    }
    EXPECT_EQ(provided->at("virtual-3"), expected);
    // Providers are listed by the first mention of their names: p000001's
    // first record comes before p000000's.
    EXPECT_EQ(provided->at("virtual-late"), "p000001,p000000");

    const auto sections = repository->get_section_map();
    // p000000 left this section when its higher version came with the section games, so one record
    // fewer than all is here.
    EXPECT_EQ(sections->at("utils").size(), static_cast<size_t>(count - 1));
    EXPECT_EQ(names_of(sections->at("games")), std::vector<std::string>{"p000000"});
    EXPECT_EQ(sections->at("utils").front()->get_name(), "p059999");
}

TEST_F(RepositoryTest, NamelessStanzasCarryTheirFieldsAcrossStretches) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    // Every stanza is preceded by a nameless one whose section it takes over,
    // wherever the file is cut.
    const int count = 90000;
    // A filler line has 50 bytes, which makes 245 bytes for each pair of stanzas and 22,050,000
    // for all 90,000, above the bound checked below.
    const std::string filler = "Description-md5: 3522aa7b4374048d6450e348a5bb45d9\n";
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "Section: games\n" + filler + filler + "\n";
        // Counting from 100000 gives each name six digits and makes them all different, so no
        // record replaces another and the totals are exact.
        text += "Package: q" + std::to_string(100000 + i) + "\nVersion: 1\n" + filler + filler + "\n";
    }
    ASSERT_GT(text.size(), 16u << 20);
    test::write_file(list(main_list), text);
    repository->scan_repositories();
    EXPECT_EQ(repository->get_available_packages()->size(), static_cast<size_t>(count));
    // The Package stanzas have no Section line of their own. A section lost at a cut would
    // therefore leave this list short, even though the number of records is right.
    EXPECT_EQ(repository->get_section_map()->at("games").size(), static_cast<size_t>(count));
}

TEST_F(RepositoryTest, PinnedRecordsWithinOneIndex) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    test::write_file(project() + "/sources/preferences", "Package: foo\nPin: release a=bookworm\nPin-Priority: 500\n");
    EXPECT_TRUE(sources->scan_sources());
    // Both foo records come from the pinned release. The first is forced and stays, so 2.0 is
    // dropped although it is higher and fits the same pin. bar is not pinned and takes the higher
    // version as usual.
    test::write_file(list(main_list),
                     "Package: foo\nVersion: 1.0\nProvides: foo-api\n\n"
                     "Package: foo\nVersion: 2.0\nProvides: foo-api-2\n\n"
                     "Package: bar\nVersion: 1.0\n\nPackage: bar\nVersion: 2.0\nProvides: bar-api\n\n");
    repository->scan_repositories();
    const auto available = repository->get_available_packages();
    EXPECT_EQ(available->at("foo")->get_version(), "1.0");
    EXPECT_TRUE(available->at("foo")->get_forced());
    EXPECT_EQ(available->at("bar")->get_version(), "2.0");
    EXPECT_FALSE(available->at("bar")->get_forced());
    const auto provided = repository->get_provided_packages();
    EXPECT_EQ(provided->count("foo-api"), 1u);
    EXPECT_EQ(provided->count("foo-api-2"), 0u);
    EXPECT_EQ(provided->at("bar-api"), "bar");
}

// Requests read the maps while a worker rescans: every map a reader gets is
// either the empty one of a starting scan or a complete one.
TEST_F(RepositoryTest, ReadersNeverSeeAMapBeingBuilt) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    // Taken before the reader starts; every later scan reads the same files and must come to the
    // same number.
    const size_t provided_size = repository->get_provided_packages()->size();
    std::atomic<bool> done{false};
    std::atomic<int> complete{0};
    // Only the reader writes to it, and it is read after join(), so it needs no lock. The flag is
    // shared while both threads run and is therefore atomic.
    std::vector<size_t> odd_sizes;
    std::thread reader([&] {
        while (!done) {
            const auto available = repository->get_available_packages();
            const auto provided = repository->get_provided_packages();
            const auto sections = repository->get_section_map();
            size_t names = 0;
            // Counts the records whose name fits their key, which also reads every record and not
            // just the size of the map. A map still being filled would give a number between 0 and
            // 21.
            for (const auto& [name, record] : *available) names += record->get_name() == name ? 1 : 0;
            if (names != 0 && names != 21) odd_sizes.push_back(names);
            if (available->size() == 21) ++complete;
            if (!provided->empty() && provided->size() != provided_size) odd_sizes.push_back(provided->size());
            for (const auto& entry : *sections) (void)entry.second.size();
        }
    });
    for (int i = 0; i < 30; ++i) repository->scan_repositories();
    // The flag comes before join(), or the reader would never leave its loop.
    done = true;
    reader.join();
    EXPECT_TRUE(odd_sizes.empty());
    EXPECT_EQ(repository->get_available_packages()->size(), 21u);
}

TEST_F(RepositoryTest, EveryKeptKeyReachesTheRecordAndNoOther) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    std::string stanza;
    // Every value names its key, so two keys mixed up on the way to the record show as clearly as
    // one that is lost.
    for (const auto& key : RepositoryManager::get_package_keys())
        if (key != "Package") stanza += key + ": value-of-" + key + "\n";
    for (const char* dropped : {"Installed-Size", "Maintainer", "Architecture", "Homepage", "Description-md5", "Tag",
                                "Multi-Arch", "Source", "Replaces"})
        stanza += std::string(dropped) + ": dropped\n";
    test::write_file(list(main_list), "Package: p\n" + stanza + "\n");
    repository->scan_repositories();
    const auto& record = repository->get_available_packages()->at("p");
    EXPECT_EQ(RepositoryManager::get_package_keys().size(), 19u);
    for (const auto& key : RepositoryManager::get_package_keys()) {
        if (key == "Package") continue;
        // Filename is the exception: the address of the source is put in front of it.
        const std::string expected =
            key == "Filename" ? "http://deb.debian.org/debian/value-of-Filename" : "value-of-" + key;
        EXPECT_EQ(record->get_value(key), expected) << key;
    }
    EXPECT_FALSE(record->get_installed_size());
}

// Debian's lists carry a summary and its digest; the component's
// Translation-en beside them, under APT's name, gives each its long text.
TEST_F(RepositoryTest, RecordsWithASummaryTakeTheirTextFromTheTranslationsBesideTheList) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    const std::string digest = "00112233445566778899aabbccddeeff";
    // The digest is what ties a record to its long text, and only p has one. q therefore has
    // nothing to look up and keeps the description from the list.
    test::write_file(list(main_list), "Package: p\nVersion: 1\nDescription: summary\nDescription-md5: " + digest +
                                          "\n\nPackage: q\nVersion: 1\nDescription: only this\n\n");
    // The name follows the same pattern as the package list, with the translation's path in place
    // of the architecture and Packages.
    const std::string translations = list("deb.debian.org_debian_dists_bookworm_main_i18n_Translation-en");
    test::write_file(translations,
                     "Package: p\nDescription-md5: " + digest + "\nDescription-en: summary\n the long text\n\n");
    repository->scan_repositories();
    // The summary stays as the first line and the text follows, without the space that marks a
    // continuation line in the file.
    EXPECT_EQ(repository->get_available_packages()->at("p")->get_description(), "summary\nthe long text");
    EXPECT_EQ(repository->get_available_packages()->at("q")->get_description(), "only this");

    // Without the file the records keep their summaries.
    ASSERT_EQ(g_remove(translations.c_str()), 0);
    repository->scan_repositories();
    EXPECT_EQ(repository->get_available_packages()->at("p")->get_description(), "summary");
}

// A large index is read in stretches on several threads (one thread per
// processor, a few stretches each, the provided map on threads of its own
// when there are processors to spare); whatever the number of processors, the
// maps are exactly those of one pass over the files on one thread.
TEST_F(RepositoryTest, StretchesOnSeveralThreadsGiveTheMapsOfOnePass) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list",
                     "deb http://deb.debian.org/debian/ bookworm main\n"
                     "deb http://deb.debian.org/debian-security/ bookworm-security main\n");
    // The star covers all names beginning with "pinned-". The release fits the main archive only,
    // so copies of these names in the security list meet a forced record.
    test::write_file(project() + "/sources/preferences",
                     "Package: pinned-*\nPin: release a=bookworm\nPin-Priority: 900\n");
    EXPECT_TRUE(sources->scan_sources());

    const char* const sections[] = {"utils", "universe/shells", "libdevel", "x11", "non-free/libs/x", "games", "perl"};
    const std::string padding =
        "Maintainer: Debian Fixture Maintainers <fixtures@lists.example.org>\n"
        "Description-md5: 3522aa7b4374048d6450e348a5bb45d9\n"
        "Tag: devel::library, implemented-in::c, role::devel-lib,\n suite::debian, works-with::text\n";
    // Names come back many times across the file: later copies are higher,
    // lower, equal or without a version, pinned or not, with other provides.
    const auto stanza = [&](int i, int copy) {
        // 7919 and 20000 have no common factor, so 20,000 values of i in a row hit every id once,
        // in a scattered order: 0, 7919, 15838, 3757 and so on. The next round brings the same
        // names again as the following copy, far away in the file and so likely in another
        // stretch.
        const int id = (i * 7919) % 20000;
        const std::string name = (id % 13 == 0 ? "pinned-p" : "p") + std::to_string(id);
        // On the first copy each name has version 2.0. On copy 1 an id that divides by 4 gets 2.1
        // and replaces it, the others get 1.1 and lose, except that an id with remainder 8 by 9
        // gets no Version line.
        std::string text = "Package: " + name + "\n";
        // Mostly the first copy stays; some later copies are higher, some have no version.
        if (copy == 0)
            text += "Version: 2.0\n";
        else if (id % 9 != 8)
            text += "Version: " + std::string(id % 4 == 0 ? "2." : "1.") + std::to_string(copy) + "\n";
        text += "Description: record " + std::to_string(i) + " copy " + std::to_string(copy) + "\n long text\n";
        text += "Section: " + std::string(sections[(i + copy) % 7]) + "\n" + padding;
        if (i % 3 == 0)
            text += "Provides: virtual-" + std::to_string(i % 11) + ", " + name + "-api (= 1." + std::to_string(copy) +
                    ")\n";
        // Where i divides by 51 a stanza has two Provides lines, and the later field of a key
        // wins, so such a record provides "everyone" alone.
        if (i % 17 == 0) text += "Provides: everyone\n";  // one virtual name with thousands of providers
        text += "Depends: libc6 (>= 2.36), p" + std::to_string((id + 1) % 20000) + "\n";
        text +=
            "MD5sum: 4f42b51091499b6b68c7741bf1743ec9\nSHA256: "
            "835f4bcf60e5cd96f4d8bb9d05a3f75ca68c5cc285e205b247cce0d566f1b30b\n";
        text += "Filename: pool/main/p/" + name + "/" + name + "_" + std::to_string(copy) +
                "_amd64.deb\nSize: " + std::to_string(1000 + i) + "\n\n";
        // Now and then a stanza without a name, whose fields go on into the next one.
        if (i % 997 == 0) text += "Section: games\nHomepage: https://example.org\n\n";
        return text;
    };
    std::string text;
    for (int i = 0; text.size() < (24u << 20); ++i) text += stanza(i, i / 20000);
    text += "Package: p-last\nVersion: 1.0";  // no blank line after it: read all the same
    test::write_file(list(main_list), text);
    std::string security;
    // The numbers run from 0 to 14995 in steps of five, all within the first round, so each of
    // these records meets a record of the same name from the main list.
    for (int i = 0; i < 3000; ++i) security += stanza(i * 5, 1 + i % 3);
    test::write_file(list(security_list), security);
    test::write_file(list("status"),
                     test::read_file(std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/repository-bookworm/list/status"));

    std::string one_pass;
    // The scan on one processor is the yardstick. The dump is taken right after it, before a later
    // scan replaces the maps.
    ASSERT_TRUE(on_processors(1, [&] {
        repository->scan_repositories();
        one_pass = dump_maps(*repository);
    }));
    // These checks make sure that the input does what it is meant to. Two dumps could also be
    // equal because both lack the last stanza, the pins or the installed records.
    EXPECT_TRUE(repository->get_available_packages()->count("p-last"));
    EXPECT_TRUE(repository->get_available_packages()->at("pinned-p0")->get_forced());
    // The size is the length of the joined string in characters, not the number of providers.
    EXPECT_GT(repository->get_provided_packages()->at("everyone").size(), 4096u);
    EXPECT_FALSE(repository->get_installed_packages()->empty());
    // CPU_SETSIZE stands for all processors the process may use. On a machine with fewer than
    // asked for, a round simply runs on what there is.
    for (const int processors : {2, 3, CPU_SETSIZE}) {
        ASSERT_TRUE(on_processors(processors, [&] { repository->scan_repositories(); }));
        EXPECT_EQ(first_difference(dump_maps(*repository), one_pass), "")
            << (processors == CPU_SETSIZE ? std::string("all") : std::to_string(processors)) << " processors";
    }
}

// The same when every second stanza has no name, so that stretches end
// inside a stanza whose fields go on into the next one.
TEST_F(RepositoryTest, NamelessStanzasAtTheEndsOfStretchesGiveTheMapsOfOnePass) {
    auto repository = open("");
    test::write_file(project() + "/sources/sources.list", "deb http://deb.debian.org/debian/ bookworm main\n");
    EXPECT_TRUE(sources->scan_sources());
    const std::string filler = "Description-md5: 3522aa7b4374048d6450e348a5bb45d9\n";
    std::string text;
    for (int i = 0; text.size() < (20u << 20); ++i) {
        // Every round begins with a nameless stanza. Where i is a multiple of 3 no package
        // follows, so two of them stand in a row and the fields of the second win: after the
        // stanzas with d3 and d4, q4 has to come out with d4 and utils.
        text += "Section: " + std::string(i % 2 ? "games" : "utils") + "\nDepends: d" + std::to_string(i) + "\n" +
                filler + filler + "\n";
        // The names come round again after 50,000 with a higher version, so q2 first has version 2
        // and later 50002, and the replacement crosses stretches too.
        if (i % 3)
            text += "Package: q" + std::to_string(i % 50000) + "\nVersion: " + std::to_string(i) + "\n" + filler + "\n";
    }
    test::write_file(list(main_list), text);
    std::string one_pass;
    ASSERT_TRUE(on_processors(1, [&] {
        repository->scan_repositories();
        one_pass = dump_maps(*repository);
    }));
    for (const int processors : {2, CPU_SETSIZE}) {
        ASSERT_TRUE(on_processors(processors, [&] { repository->scan_repositories(); }));
        EXPECT_EQ(first_difference(dump_maps(*repository), one_pass), "")
            << (processors == CPU_SETSIZE ? std::string("all") : std::to_string(processors)) << " processors";
    }
}

// The same over a small real index cut into stretches of a few hundred
// bytes: records of both lists (the security list updates some of the main
// list's) cross the stretch boundaries, and the providers are listed by the
// first mention of their names whatever the threads.
TEST_F(RepositoryTest, SmallStretchesOfSeveralListsGiveTheMapsOfOnePass) {
    // The first scan uses the usual stretch size on one processor; the rounds below lower the size
    // and must arrive at the same text.
    auto repository = open("repository-bookworm");
    // A provider that the main list mentions before its own record, and one
    // that only its own record names, under the same virtual name.
    const std::string extra =
        "\nPackage: awk-user\nVersion: 1\nDepends: mawk-late | gawk-late\n\n"
        "Package: gawk-late\nVersion: 1\nProvides: awk\n\n"
        "Package: mawk-late\nVersion: 1\nProvides: awk\n\n"
        "Package: quiet-awk\nVersion: 1\nProvides: awk\n";
    // The added text starts with a line feed so that its first stanza does not run into the last
    // one of the list, and it ends without a blank line, which makes the last record an unfinished
    // one.
    test::write_file(list(main_list), test::read_file(list(main_list)) + extra);
    std::string one_pass;
    ASSERT_TRUE(on_processors(1, [&] {
        repository->scan_repositories();
        one_pass = dump_maps(*repository);
    }));
    const auto awk = repository->get_provided_packages()->at("awk");
    // gawk-late has its own stanza first, but awk-user has already named mawk-late ahead of it in
    // its Depends line. The order of first mention puts mawk-late in front.
    EXPECT_NE(awk.find("mawk-late,gawk-late"), std::string::npos) << awk;
    // "quiet-awk" has 9 characters. No other stanza of the added text mentions it, so it comes
    // last.
    EXPECT_EQ(awk.substr(awk.size() - 9), "quiet-awk") << awk;
    EXPECT_EQ(repository->get_available_packages()->at("apt")->get_version(), "2.6.2");
    for (const size_t part : {200u, 1000u, 5000u}) {
        // Without this the small lists would not be cut at all. 200 bytes is less than many
        // stanzas, so cuts fall inside records, while 5000 takes in several at once.
        repository->set_min_part_size(part);
        for (const int processors : {2, 3, CPU_SETSIZE}) {
            ASSERT_TRUE(on_processors(processors, [&] { repository->scan_repositories(); }));
            EXPECT_EQ(first_difference(dump_maps(*repository), one_pass), "")
                << part << "-byte stretches, "
                << (processors == CPU_SETSIZE ? std::string("all") : std::to_string(processors)) << " processors";
        }
    }
}

// A rescan lets the previous maps go on a thread of its own; whoever holds
// them keeps them whole, and the manager can go right after.
TEST_F(RepositoryTest, PreviousMapsStayWholeForTheirHoldersAfterARescan) {
    auto repository = open("repository-bookworm");
    repository->scan_repositories();
    const std::string before = dump_maps(*repository);
    // Only the available map is held on to; the others of the first scan may go. Two rescans
    // follow, so the held map is not even the previous one any more.
    const auto held = repository->get_available_packages();
    repository->scan_repositories();
    repository->scan_repositories();
    EXPECT_EQ(held->size(), 21u);
    EXPECT_EQ(held->at("bash")->get_description(), "GNU Bourne Again SHell");
    EXPECT_EQ(first_difference(dump_maps(*repository), before), "");
    // This is the last owner of the manager, so it is destroyed here, possibly while old maps are
    // still being let go. The records in the held map must not depend on it.
    repository.reset();
    EXPECT_EQ(held->at("bash")->get_version(), "5.2.15-2+b13");
}
