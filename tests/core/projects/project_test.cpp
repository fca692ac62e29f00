/*
 * Follows a project through its life against a fixture host: creating it, recognising its
 * computer, refreshing its snapshot, listing it beside others, and copying its APT files back. The
 * host's files are found under a movable root, so the tests can change them freely. A project is
 * written to disk by create_project() and read by open_project(); a marker file in the hidden
 * directory together with the host's identity then decides whether this is its original computer.
 * The status refresh and the system update both depend on that answer, and report their steps
 * through a signal the tests record.
 */
#include "core/projects/project.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "core/installation/shellinabox.hpp"
#include "core/projects/apt-information.hpp"
#include "core/projects/configuration-manager.hpp"
#include "core/projects/project-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/host-test-support.hpp"
#include "support/small-file-system.hpp"

using vexo::AptInformation;
using vexo::Project;
using vexo::ProjectManager;
using namespace vexo::test;

namespace {

using Progress = std::vector<std::tuple<std::string, int, int>>;

// The connected lambda keeps a reference to the vector, so the vector has to live as long as the
// project can still send messages. It must be connected before the action under test, or the first
// message is missed.
void record_progress(Project& project, Progress& progress) {
    project.process_progress_changed.connect([&progress](const std::string& message, int current, int maximum) {
        progress.emplace_back(message, current, maximum);
    });
}

// Rebuilds the replacement rule for marker names apart from Project::marker_name, so that the
// creation test does not check the code against itself. For example, "12/22/26 03:20:00" becomes
// "12-22-26-03-20-00". The text is taken by value, so the caller's string stays unchanged.
std::string without_specials(std::string text) {
    for (char& c : text) {
        if (c == ':' || c == '/' || c == ' ') c = '-';
    }
    return text;
}

// Keeps the manager's order. A project without a name appears as empty text, so it still counts in
// a comparison instead of vanishing.
std::vector<std::string> names_of(const ProjectManager& manager) {
    std::vector<std::string> names;
    for (const auto& project : manager.get_all_projects()) names.push_back(project->get_project_name().value_or(""));
    return names;
}

class ProjectTest : public HostTest {
protected:
    // This override replaces HostTest's set-up, so that one has to be called explicitly, and it
    // comes before the manager is made.
    void SetUp() override {
        HostTest::SetUp();
        base = make_base(dir / "portable");
    }
    // Takes the path without a leading slash, since it adds one itself.
    std::string host(const std::string& relative) const { return host_root + "/" + relative; }

    std::shared_ptr<vexo::BaseManager> base;
};

TEST(AptInformationTest, HostPathsAreTheFixedLocationsUnlessMoved) {
    {
        // Removes the variable for this block only, so the built-in locations show; the guard ends
        // with the block, before the moved root is set.
        ScopedEnvironment unset(AptInformation::host_root_variable, std::nullopt);
        EXPECT_EQ(AptInformation::get_sources_file(), "/etc/apt/sources.list");
        EXPECT_EQ(AptInformation::get_sources_directory(), "/etc/apt/sources.list.d/");
        EXPECT_EQ(AptInformation::get_lists_directory(), "/var/lib/apt/lists");
        EXPECT_EQ(AptInformation::get_status_file(), "/var/lib/dpkg/status");
        EXPECT_EQ(AptInformation::get_preferences_file(), "/etc/apt/preferences");
        EXPECT_EQ(AptInformation::get_preferences_directory(), "/etc/apt/preferences.d/");
    }
    // The root is given with a trailing slash, which must not turn into a double slash in the
    // paths built from it.
    ScopedEnvironment moved(AptInformation::host_root_variable, std::string("/mnt/offline/"));
    EXPECT_EQ(AptInformation::get_sources_file(), "/mnt/offline/etc/apt/sources.list");
    EXPECT_EQ(AptInformation::get_sources_directory(), "/mnt/offline/etc/apt/sources.list.d/");
    EXPECT_EQ(AptInformation::get_lists_directory(), "/mnt/offline/var/lib/apt/lists");
    EXPECT_EQ(AptInformation::get_preferences_directory(), "/mnt/offline/etc/apt/preferences.d/");
}

TEST_F(ProjectTest, CreationMakesTheTreeTheInformationFileTheMarkerAndTheSnapshot) {
    // Uses Project directly and not create_and_open(), because the end of the test checks the
    // state of a project that was created but never opened.
    Project project("test", base->get_projects_directory(), base);
    Progress progress;
    record_progress(project, progress);
    ASSERT_TRUE(project.create_project());

    const std::string root = base->get_projects_directory() + "/test";
    // The empty entry checks the project's own directory.
    for (const char* sub : {"", "/data", "/data/sources", "/data/list", "/data/list/temp", "/data/packages",
                            "/data/repacked_packages", "/data/screenshots", "/data/temp"}) {
        EXPECT_TRUE(vexo::is_directory(root + sub)) << sub;
    }

    const std::string info = read_file(root + "/info.vexo");
    EXPECT_TRUE(info.starts_with("#VexoGet Project Information File\n")) << info;
    // Reads the file through a separate ConfigurationFile, so the checks rest on what is on disk
    // and not on what the project holds in memory.
    vexo::ConfigurationFile file("info.vexo", root);
    ASSERT_TRUE(file.open_configuration());
    for (const char* key : {"Project Version", "Project Name", "Computer Name", "Operating System", "Distribution",
                            "Release", "Code Name", "Architecture", "Date Created"}) {
        // Tests only that the key is present, since an empty value would pass too; the values
        // known beforehand are compared below.
        EXPECT_TRUE(file.get_value(key)) << key;
    }
    EXPECT_EQ(file.get_value("Project Version"), "2");
    EXPECT_EQ(file.get_value("Project Name"), "test");
    EXPECT_EQ(file.get_value("Computer Name"), "tester");
    EXPECT_TRUE(file.get_value("Architecture").value_or("").starts_with("binary-"));

    // The marker's name comes from the four values, its content is its own path.
    const std::string marker = base->get_hidden_directory() + "/test_tester_" +
                               without_specials(file.get_value("Operating System").value_or("")) + "_" +
                               without_specials(file.get_value("Date Created").value_or(""));
    EXPECT_EQ(project.get_system_information_file(), marker);
    // Compares the whole content, so the marker holds its path without a line break at the end.
    EXPECT_EQ(read_file(marker), marker);
    EXPECT_EQ(base->get_hidden_directory(), test_home() + "/.vexo-server");

    // The snapshot of the host: only the matching files of each directory.
    const std::string sources = root + "/data/sources/";
    EXPECT_EQ(read_file(sources + "sources.list"), read_file(host("etc/apt/sources.list")));
    EXPECT_TRUE(vexo::file_exists(sources + "vexo-tools.list"));
    EXPECT_FALSE(vexo::file_exists(sources + "old.list.save"));
    EXPECT_FALSE(vexo::file_exists(sources + "README.txt"));
    EXPECT_EQ(read_file(sources + "preferences"), read_file(host("etc/apt/preferences")));
    EXPECT_TRUE(vexo::file_exists(sources + "vexo-hello.pref"));
    EXPECT_FALSE(vexo::file_exists(sources + "no-old.txt"));
    const std::string list = root + "/data/list/";
    EXPECT_TRUE(vexo::file_exists(list + "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages"));
    EXPECT_TRUE(vexo::file_exists(list + "deb.debian.org_debian_dists_bookworm-updates_main_binary-amd64_Packages"));
    EXPECT_FALSE(vexo::file_exists(list + "deb.debian.org_debian_dists_bookworm_Release"));
    EXPECT_FALSE(vexo::file_exists(list + "lock"));
    EXPECT_EQ(read_file(list + "status"), read_file(host("var/lib/dpkg/status")));

    // The second number counts the steps already finished, so four steps give five messages, from
    // 0 of 4 to 4 of 4.
    const Progress expected = {{"Updating Sources...", 0, 4},
                               {"Updating Apt Preferences...", 1, 4},
                               {"Updating Repository Lists...", 2, 4},
                               {"Updating Project Status...", 3, 4},
                               {"Update Finished...", 4, 4}};
    EXPECT_EQ(progress, expected);

    // Creation does not open: the identity stays unread.
    EXPECT_FALSE(project.get_project_version());
    EXPECT_FALSE(project.get_is_original_computer());
}

// What changes between creating the project and opening it again. Each of the last three breaks
// one condition for recognising the computer.
enum class Situation { SAME_USER, MARKER_DELETED, OTHER_USER, OTHER_DISTRIBUTION };

// The parameter pairs a situation with the expected answer of get_is_original_computer().
class OriginalComputer : public ProjectTest, public ::testing::WithParamInterface<std::pair<Situation, bool>> {};

TEST_P(OriginalComputer, IsRecognisedByMarkerAndIdentity) {
    const auto [situation, expected] = GetParam();
    // Created as the user tester, before the situation is applied, so the information file and the
    // marker describe the unchanged host.
    Project creator("test", base->get_projects_directory(), base);
    ASSERT_TRUE(creator.create_project());
    switch (situation) {
        case Situation::SAME_USER:
            break;
        case Situation::MARKER_DELETED:
            // g_remove returns 0 on success. Without this check, a marker that could not be
            // deleted would look like a fault in the recognition.
            ASSERT_EQ(g_remove(creator.get_system_information_file().c_str()), 0);
            break;
        case Situation::OTHER_USER:
            // The marker file stays where it is; only the user name the host reports is different.
            set_user("someone-else");
            break;
        case Situation::OTHER_DISTRIBUTION:
            ASSERT_TRUE(make_directories(host("etc")));
            // An os-release in etc comes before the one in usr/lib, so this file alone changes the
            // distribution, release and code name.
            write_file(host("etc/os-release"), "ID=otheros\nVERSION_ID=1\nVERSION_CODENAME=other\n");
            break;
    }
    // A new object has to do the opening, so that both the files and the host's identity are read
    // after the change.
    Project project("test", base->get_projects_directory(), base);
    ASSERT_TRUE(project.open_project());
    EXPECT_EQ(project.get_is_original_computer(), expected);
    // The stored values come from the information file, so they are the same in each situation:
    // the computer name is still tester when someone else opens the project.
    EXPECT_EQ(project.get_project_name(), "test");
    EXPECT_EQ(project.get_project_version(), "2");
    EXPECT_EQ(project.get_computer_name(), "tester");
}

// Only the unchanged host counts as the original computer; one differing condition is enough to
// lose that.
INSTANTIATE_TEST_SUITE_P(Situations, OriginalComputer,
                         ::testing::Values(std::pair{Situation::SAME_USER, true},
                                           std::pair{Situation::MARKER_DELETED, false},
                                           std::pair{Situation::OTHER_USER, false},
                                           std::pair{Situation::OTHER_DISTRIBUTION, false}));

TEST_F(ProjectTest, ProjectsCarriedToAnotherComputerStayListable) {
    create_and_open(base, "first");
    create_and_open(base, "second");
    // Another computer: the tree is copied there, and its user has no markers.
    const std::string elsewhere = dir / "elsewhere";
    // The copy keeps the directory's own name, so it lies where the manager made for elsewhere
    // looks for projects.
    ASSERT_TRUE(run_shell("mkdir -p " + shell_single_quoted(elsewhere) + " && cp -a " +
                          shell_single_quoted(base->get_projects_directory()) + " " + shell_single_quoted(elsewhere)));
    // The wildcard stands outside the quotes so that the shell expands it. The markers must be
    // deleted by hand because both managers in this process share one hidden directory.
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(base->get_hidden_directory()) + "/*"));
    auto other_base = make_base(elsewhere);

    ProjectManager manager(other_base->get_projects_directory(), other_base);
    ASSERT_TRUE(manager.get_projects());
    auto names = names_of(manager);
    // The order of the listing is not part of what is tested, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    for (const auto& project : manager.get_all_projects()) EXPECT_FALSE(project->get_is_original_computer());
}

TEST_F(ProjectTest, StrayEntriesAreNotProjects) {
    create_and_open(base, "real");
    const std::string projects = base->get_projects_directory();
    // One plain file and one empty directory: neither may be listed, and neither may make the
    // listing fail.
    write_file(projects + "/stray-file", "not a project");
    ASSERT_TRUE(make_directories(projects + "/empty-directory"));

    ProjectManager manager(projects, base);
    ASSERT_TRUE(manager.get_projects());
    EXPECT_EQ(names_of(manager), std::vector<std::string>{"real"});

    // A projects directory that cannot be read is reported as a failure, which sets it apart from
    // one that is merely empty.
    ProjectManager missing(dir / "no-such-projects", base);
    EXPECT_FALSE(missing.get_projects());
    EXPECT_TRUE(missing.get_all_projects().empty());
}

TEST_F(ProjectTest, CreationOverAnEmptyDirectorySucceeds) {
    // An empty directory does not take the name. One holding a user's file does, as
    // UnfinishedCreationIsListedAsDamagedAndDoesNotBlockItsName shows with photos.
    ASSERT_TRUE(make_directories(base->get_projects_directory() + "/reuse"));
    auto project = create_and_open(base, "reuse");
    EXPECT_EQ(project->get_project_name(), "reuse");
    EXPECT_EQ(project->get_project_version(), "2");
    EXPECT_TRUE(project->get_is_original_computer());
}

TEST_F(ProjectTest, EditedProjectNameListsUnderTheNewNameInTheOldDirectory) {
    create_and_open(base, "made");
    // Edits the information file directly, as a user with a text editor could, so the directory
    // and the marker keep the old name.
    vexo::ConfigurationFile info("info.vexo", base->get_projects_directory() + "/made");
    ASSERT_TRUE(info.open_configuration());
    info.set_value("Project Name", "renamed");
    ASSERT_TRUE(info.save_configuration());

    ProjectManager manager(base->get_projects_directory(), base);
    ASSERT_TRUE(manager.get_projects());
    ASSERT_EQ(manager.get_all_projects().size(), 1u);
    const auto project = manager.get_all_projects().front();
    EXPECT_EQ(project->get_project_name(), "renamed");
    // The directory is the one the project was found in, and is not derived from the stored name.
    EXPECT_EQ(project->get_project_directory(), base->get_projects_directory() + "/made");
    // The marker was made under the old name, so the renamed project no longer matches it.
    EXPECT_FALSE(project->get_is_original_computer());
}

TEST_F(ProjectTest, MarkerNameTreatsMissingValuesAsEmptyText) {
    EXPECT_EQ(Project::marker_name("my project", "user", "Debian GNU/Linux 12", "12/22/26 03:20:00"),
              "my-project_user_Debian-GNU-Linux-12_12-22-26-03-20-00");
    // A missing part leaves only its separators, so two missing parts between p and d give three
    // underscores in a row.
    EXPECT_EQ(Project::marker_name("p", std::nullopt, std::nullopt, "d"), "p___d");

    // An information file without the date still opens, with an empty part in the marker.
    create_and_open(base, "nodate");
    vexo::ConfigurationFile info("info.vexo", base->get_projects_directory() + "/nodate");
    ASSERT_TRUE(info.open_configuration());
    // A copy of the entries, so the date can be taken out; the whole file is then written again
    // from what is left.
    auto entries = info.get_configuration_map();
    entries.erase("Date Created");
    ASSERT_TRUE(info.create_configuration({Project::information_header}, entries));
    Project project("nodate", base->get_projects_directory(), base);
    ASSERT_TRUE(project.open_project());
    EXPECT_FALSE(project.get_date_created());
    // The date is the last part of the marker's name, so without it the name ends in the
    // separator.
    EXPECT_TRUE(project.get_system_information_file().ends_with("_"));
}

TEST_F(ProjectTest, UpdateWithoutHostPreferencesCopiesEverythingElse) {
    // Removes both the single file and the directory. A host without APT preferences is a normal
    // one, not a failed snapshot.
    ASSERT_TRUE(run_shell("rm -rf " + shell_single_quoted(host("etc/apt/preferences")) + " " +
                          shell_single_quoted(host("etc/apt/preferences.d"))));
    // Problems are printed rather than returned here, so the output is captured to show that the
    // missing preferences cause no error text.
    testing::internal::CaptureStdout();
    auto project = create_and_open(base, "noprefs");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    EXPECT_TRUE(project->update_project());
    EXPECT_FALSE(vexo::file_exists(project->get_preferences_file()));
    EXPECT_TRUE(vexo::file_exists(project->get_sources_list_file()));
    EXPECT_TRUE(vexo::file_exists(project->get_sources_directory() + "/vexo-tools.list"));
    EXPECT_TRUE(vexo::file_exists(project->get_status_file()));
}

TEST_F(ProjectTest, StatusFileIsRefreshedOnlyOnTheOriginalComputer) {
    auto project = create_and_open(base, "status");
    ASSERT_TRUE(project->get_is_original_computer());
    // The host's file is changed after the snapshot was made, so the refresh has something visible
    // to copy.
    write_file(host("var/lib/dpkg/status"), "Package: changed\nStatus: install ok installed\n\n");
    Progress progress;
    record_progress(*project, progress);
    EXPECT_TRUE(project->update_project_status_file());
    EXPECT_EQ(read_file(project->get_status_file()), "Package: changed\nStatus: install ok installed\n\n");
    EXPECT_EQ(progress, (Progress{{"Updating Project...", 0, 1}, {"Update Finished", 1, 1}}));

    set_user("someone-else");
    // A second object for the same directory, opened after the user changed; the first one was
    // opened as the original user.
    Project elsewhere("status", base->get_projects_directory(), base);
    ASSERT_TRUE(elsewhere.open_project());
    ASSERT_FALSE(elsewhere.get_is_original_computer());
    // A third content, which must not reach the snapshot: the check below still expects "Package:
    // changed".
    write_file(host("var/lib/dpkg/status"), "Package: again\n\n");
    progress.clear();
    // The same vector now listens to both objects, but only elsewhere is used from here on.
    record_progress(elsewhere, progress);
    EXPECT_FALSE(elsewhere.update_project_status_file());
    EXPECT_EQ(read_file(project->get_status_file()), "Package: changed\nStatus: install ok installed\n\n");
    // The refusal comes before the first message, so a listener is not left with an update that
    // started and never finished.
    EXPECT_TRUE(progress.empty());
}

// ---- A full disk and unfinished creations ----

TEST_F(ProjectTest, StatusRefreshOnAFullDiskKeepsTheSnapshotAndSaysWhy) {
    // A file system of 2 MiB of its own, so filling it does not affect the other temporary files.
    // It is declared first and so destroyed last, after the manager and the project that use it.
    SmallFileSystem disk(2 * 1024 * 1024);
    // Where such a file system cannot be provided the test is skipped with the reason, not failed.
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    auto small_base = make_base(disk.path());
    auto project = create_and_open(small_base, "full");
    ASSERT_TRUE(project->get_is_original_computer());
    const std::string snapshot = read_file(project->get_status_file());
    // With an empty snapshot the later comparisons could not tell a kept file from a truncated
    // one.
    ASSERT_FALSE(snapshot.empty());
    write_file(host("var/lib/dpkg/status"), std::string(256 * 1024, 'x'));
    // Filled only now, because the project has to be created completely first. The 256 KiB host
    // file then finds no room.
    disk.fill();

    const auto refreshed = project->update_project_status_file();
    EXPECT_FALSE(refreshed);
    // The message must carry the system's own reason, so the user learns that space is what is
    // missing.
    EXPECT_NE(refreshed.message().find("No space left on device"), std::string::npos) << refreshed.message();
    // The old content has to be whole. Writing straight over the file would have truncated it
    // before the lack of space showed.
    EXPECT_EQ(read_file(project->get_status_file()), snapshot);
    const auto updated = project->update_project();
    EXPECT_FALSE(updated);
    // The full update copies several kinds of files, so only the presence of a reason is checked,
    // not its wording.
    EXPECT_FALSE(updated.message().empty());
    EXPECT_EQ(read_file(project->get_status_file()), snapshot);

    // The same object succeeds once there is room, so a failure leaves nothing behind that blocks
    // the next attempt.
    disk.make_room();
    EXPECT_TRUE(project->update_project_status_file());
    EXPECT_EQ(read_file(project->get_status_file()), std::string(256 * 1024, 'x'));
}

TEST_F(ProjectTest, CreationOnAFullDiskLeavesNothingAndTheNameFree) {
    SmallFileSystem disk(2 * 1024 * 1024);
    if (!disk.available()) GTEST_SKIP() << disk.why_not();
    auto small_base = make_base(disk.path());
    // The host's status file is 512 KiB, more than a filled disk can take, so the creation fails
    // at the latest when it copies this file.
    write_file(host("var/lib/dpkg/status"), std::string(512 * 1024, 'x'));
    disk.fill();

    Project creator("cut", small_base->get_projects_directory(), small_base);
    const auto created = creator.create_project();
    EXPECT_FALSE(created);
    EXPECT_FALSE(created.message().empty());
    // A directory left behind would occupy the name and show up in later listings.
    EXPECT_FALSE(vexo::file_exists(small_base->get_projects_directory() + "/cut"));
    const auto markers = vexo::list_directory(small_base->get_hidden_directory());
    // Has to be an ASSERT, because the next line dereferences the result. The hidden directory
    // must hold no markers at all, which also requires that it had none before the creation.
    ASSERT_TRUE(markers);
    EXPECT_TRUE(markers->empty());

    disk.make_room();
    // Creates the same name again, which works only if the failed attempt left it free.
    auto project = create_and_open(small_base, "cut");
    EXPECT_TRUE(project->get_is_original_computer());
}

TEST_F(ProjectTest, UnfinishedCreationIsListedAsDamagedAndDoesNotBlockItsName) {
    const std::string projects = base->get_projects_directory();
    create_and_open(base, "sound");
    // What a creation killed before its information file leaves behind.
    ASSERT_TRUE(make_directories(projects + "/half/data/list"));
    // The remains have the layout of a project but no information file, and that combination is
    // what marks them as damaged.
    write_file(projects + "/half/data/list/status", "Package: a\n\n");
    // The name of a partly written temporary file. It must not be mistaken for the information
    // file itself.
    write_file(projects + "/half/info.vexo.AB12CD", "#VexoGet Pro");
    // A folder of the user's is neither a project nor damaged.
    ASSERT_TRUE(make_directories(projects + "/photos/data"));
    // The folder even has a data directory, so that name alone is not enough to be taken for a
    // damaged project.
    write_file(projects + "/photos/holiday.jpg", "jpeg");

    ProjectManager manager(projects, base);
    ASSERT_TRUE(manager.get_projects());
    EXPECT_EQ(names_of(manager), std::vector<std::string>{"sound"});
    ASSERT_EQ(manager.get_damaged_projects().size(), 1u);
    EXPECT_EQ(manager.get_damaged_projects()[0].name, "half");
    EXPECT_NE(manager.get_damaged_projects()[0].reason.find("no information file"), std::string::npos);

    // Only names in the damaged list may be removed. Joined to the projects path without that
    // check, ".." would mean the parent directory and an empty name the projects directory itself,
    // so removal would delete far more than one project.
    for (const std::string name : {"sound", "photos", "missing", "..", ""}) {
        const auto removed = manager.remove_damaged_project(name);
        EXPECT_FALSE(removed) << name;
        EXPECT_NE(removed.message().find("No damaged project"), std::string::npos) << name;
    }
    // The refusals must also have left the files alone, not just returned an error.
    EXPECT_TRUE(vexo::file_exists(projects + "/sound/info.vexo"));
    EXPECT_TRUE(vexo::file_exists(projects + "/photos/holiday.jpg"));
    const auto removed = manager.remove_damaged_project("half");
    EXPECT_TRUE(removed) << removed.message();
    EXPECT_FALSE(vexo::file_exists(projects + "/half"));
    // The entry leaves the list at once, without another call of get_projects().
    EXPECT_TRUE(manager.get_damaged_projects().empty());

    // Created again over the remains, the name works as any other.
    ASSERT_TRUE(make_directories(projects + "/again/data/packages"));
    // Here only an empty data/packages directory is left over, and creation goes ahead in spite of
    // it.
    auto project = create_and_open(base, "again");
    EXPECT_EQ(project->get_project_name(), "again");
    EXPECT_FALSE(vexo::file_exists(projects + "/again/info.vexo.AB12CD"));
    // photos contains a file that no creation leaves behind, so the name counts as taken and the
    // user's file must survive.
    Project over_user_folder("photos", projects, base);
    const auto refused = over_user_folder.create_project();
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.message(), "Project exists");
    EXPECT_TRUE(vexo::file_exists(projects + "/photos/holiday.jpg"));
}

// ---- System update ----

class UpdateSystemTest : public ProjectTest {
protected:
    // A project whose files differ from the host's, so cp -u copies them back.
    std::shared_ptr<Project> prepared(const std::shared_ptr<vexo::BaseManager>& with_base, const std::string& name) {
        // The files are written after the project was created, so they are newer than the host's.
        // That matters because cp -u skips a source that is not newer than its target.
        auto project = create_and_open(with_base, name);
        const std::string sources = project->get_sources_directory() + "/";
        write_file(sources + "sources.list", "deb http://deb.debian.org/debian trixie main\n");
        write_file(sources + "vexo-tools.list", "deb http://ppa.launchpad.net/vexo/tools/ubuntu noble main\n");
        write_file(sources + "vexo-hello.pref", "Package: vexo-hello\nPin: version 2*\nPin-Priority: 1001\n");
        // Neither this file nor the .gz list below has a name the script should pick up; they are
        // here to show that they stay behind.
        write_file(sources + "notes.txt", "not a list\n");
        const std::string list = project->get_list_directory() + "/";
        write_file(list + "example.org_debian_dists_trixie_main_binary-amd64_Packages", "Package: new\n\n");
        write_file(list + "example.org_debian_dists_trixie_main_binary-amd64_Packages.gz", "not really gzip");
        return project;
    }
    // The script stays in the project's temporary directory after the update, so it can be read
    // once update_system() has returned.
    std::string script_of(const Project& project) const {
        return read_file(project.get_temporary_directory() + "/copy-to-sys.sh");
    }
};

TEST_F(UpdateSystemTest, ScriptCopiesListsPreferencesAndPackageListsOnly) {
    auto project = create_and_open(base, "script");
    const std::string sources = project->get_sources_directory();
    const std::string list = project->get_list_directory();
    // Leave exactly the files of interest.
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(sources) + "/* " + shell_single_quoted(list) + "/*Packages"));
    // One file for each target: sources.list and preferences go to fixed file names, while other
    // .list and .pref files go into the matching .d directories. readme.txt and the compressed
    // files match nothing.
    write_file(sources + "/sources.list", "deb x y z\n");
    write_file(sources + "/other.list", "deb a b c\n");
    write_file(sources + "/pin.pref", "Package: *\n");
    write_file(sources + "/preferences", "Package: *\n");
    write_file(sources + "/readme.txt", "text\n");
    write_file(list + "/x_Packages", "Package: x\n");
    write_file(list + "/x_Packages.gz", "gz");
    // The long descriptions go with their lists, under the name APT reads them by.
    write_file(list + "/x_dists_s_main_i18n_Translation-en", "Package: x\n");
    write_file(list + "/x_dists_s_main_i18n_Translation-en.xz", "xz");

    std::string error;
    // Only builds the text and runs nothing. On failure the result is empty and the reason is in
    // error.
    const auto script = project->build_update_system_script(&error);
    ASSERT_TRUE(script) << error;
    // Opens the quoted source path; the closing quote is the first character after each file name
    // in the literals.
    const std::string q = "'";
    const std::string expected =
        "#!/bin/bash\n\n#Sources\n"
        "cp -uvf " +
        q + sources + "/sources.list' '" + host_root +
        "/etc/apt/sources.list'\n"
        "cp -uvf " +
        q + sources + "/other.list' '" + host_root +
        "/etc/apt/sources.list.d/'\n"
        "\n#Preferences\n"
        "cp -uvf " +
        q + sources + "/preferences' '" + host_root +
        "/etc/apt/preferences'\n"
        "cp -uvf " +
        q + sources + "/pin.pref' '" + host_root +
        "/etc/apt/preferences.d/'\n"
        "\n#Lists\n";
    // An ASSERT because substr() below throws if the script is shorter than the expected part.
    ASSERT_EQ(script->substr(0, expected.size()), expected);
    // The lists come in the directory's order.
    const std::string copy_x = "cp -uvf " + q + list + "/x_Packages' '" + host_root + "/var/lib/apt/lists'\n";
    const std::string copy_translation =
        "cp -uvf " + q + list + "/x_dists_s_main_i18n_Translation-en' '" + host_root + "/var/lib/apt/lists'\n";
    const std::string rest = script->substr(expected.size());
    // Directory order is not fixed, so either sequence is right. Comparing the whole remainder
    // also proves that the .gz and .xz files and the status file are not copied.
    EXPECT_TRUE(rest == copy_x + copy_translation || rest == copy_translation + copy_x) << rest;
}

// The stored Release files go with the lists; a suite kept as Release and
// Release.gpg removes the host's InRelease of that suite, which APT would read first.
TEST_F(UpdateSystemTest, ScriptCopiesTheStoredReleaseFiles) {
    auto project = create_and_open(base, "release");
    const std::string list = project->get_list_directory();
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(list) + "/*Packages"));
    // Suite a has the single signed file, suite b the pair of Release and signature, and the .bak
    // name only looks like a Release file.
    for (const char* name : {"a_dists_s_InRelease", "b_dists_s_Release", "b_dists_s_Release.gpg", "c_InRelease.bak"})
        write_file(list + "/" + name, "x");
    std::string error;
    const auto script = project->build_update_system_script(&error);
    ASSERT_TRUE(script) << error;
    const std::string lists = host_root + "/var/lib/apt/lists";
    // Cuts the script from the section's heading on, so the lines are found under it and not
    // elsewhere. Without the heading, find() returns npos and substr() throws, which fails the
    // test.
    const std::string section = script->substr(script->find("\n#Release Files\n"));
    for (const std::string& line : {"cp -uvf '" + list + "/a_dists_s_InRelease' '" + lists + "'\n",
                                    "cp -uvf '" + list + "/b_dists_s_Release' '" + lists + "'\n",
                                    "cp -uvf '" + list + "/b_dists_s_Release.gpg' '" + lists + "'\n",
                                    "rm -f '" + lists + "/b_dists_s_InRelease'\n"})
        EXPECT_NE(section.find(line), std::string::npos) << line << *script;
    EXPECT_EQ(script->find("c_InRelease.bak"), std::string::npos);
    // Suite a is stored as InRelease only, so no line may name a Release file for it. The quote in
    // the pattern marks the end of the file name.
    EXPECT_EQ(script->find("a_dists_s_Release'"), std::string::npos);
}

TEST_F(UpdateSystemTest, NotOnTheOriginalComputerWritesNothing) {
    // Created while the user is still the original one, then opened by a new object after the
    // change, as for a project brought from elsewhere.
    create_and_open(base, "carried");
    set_user("someone-else");
    Project project("carried", base->get_projects_directory(), base);
    ASSERT_TRUE(project.open_project());
    Progress progress;
    record_progress(project, progress);
    EXPECT_FALSE(project.update_system());
    // The refusal comes before the script is written, so there is no script left that somebody
    // could run by hand.
    EXPECT_FALSE(vexo::file_exists(project.get_temporary_directory() + "/copy-to-sys.sh"));
    EXPECT_TRUE(progress.empty());
}

// Both the project's paths and the host's paths hold every shell special; the
// script still copies exactly the right files and runs nothing else.
TEST_F(UpdateSystemTest, RootToolRunsTheScriptWithHostilePaths) {
    const std::string hostile_host = dir / ("host " + hostile_name);
    ASSERT_TRUE(copy_fixture_quoted("host-basic", hostile_host));
    // Overrides the host root for this test only; the guard puts the former value back when the
    // test ends. It must be set before the manager and project are made, so that they use the
    // hostile paths.
    ScopedEnvironment moved(AptInformation::host_root_variable, hostile_host);
    auto hostile_base = make_base(dir / hostile_name);
    // The project's name is itself a command substitution. If it were expanded by a shell
    // anywhere, a file called PWNED3 would be created.
    auto project = prepared(hostile_base, "$(touch PWNED3)");
    Progress progress;
    record_progress(*project, progress);

    EXPECT_TRUE(project->update_system());
    const std::string script = script_of(*project);
    struct stat info {};
    ASSERT_EQ(stat((project->get_temporary_directory() + "/copy-to-sys.sh").c_str(), &info), 0);
    // The root tool is handed the script to run, so its owner needs the permission to execute it.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_EQ(progress, (Progress{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));

    EXPECT_EQ(read_file(hostile_host + "/etc/apt/sources.list"), "deb http://deb.debian.org/debian trixie main\n");
    EXPECT_EQ(read_file(hostile_host + "/etc/apt/sources.list.d/vexo-tools.list"),
              "deb http://ppa.launchpad.net/vexo/tools/ubuntu noble main\n");
    EXPECT_EQ(read_file(hostile_host + "/etc/apt/preferences.d/vexo-hello.pref"),
              "Package: vexo-hello\nPin: version 2*\nPin-Priority: 1001\n");
    EXPECT_FALSE(vexo::file_exists(hostile_host + "/etc/apt/sources.list.d/notes.txt"));
    EXPECT_TRUE(vexo::file_exists(hostile_host +
                                  "/var/lib/apt/lists/example.org_debian_dists_trixie_main_binary-amd64_Packages"));
    EXPECT_FALSE(vexo::file_exists(hostile_host +
                                   "/var/lib/apt/lists/example.org_debian_dists_trixie_main_binary-amd64_Packages.gz"));
    // Searches the whole text, paths included, so this holds only as long as no name used in this
    // test contains the word.
    EXPECT_EQ(script.find("status"), std::string::npos) << "the dpkg status file is never copied to the host";
    for (const char* pwned : {"PWNED", "PWNED2", "PWNED3"}) {
        // grep -q succeeds when find printed something, so a false result means that no such file
        // was created under the test directory.
        EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name " + pwned + " | grep -q ."))
            << pwned;
    }
}

// The update succeeds only when every copy did, and names each that failed;
// the others are still made. A file the original computer does not have (no
// preferences) is neither copied nor reported.
TEST_F(UpdateSystemTest, AFailedCopyFailsTheUpdateAndIsNamed) {
    // The project is sound and newer than the host; the single obstacle is put in on the host's
    // side below.
    auto project = prepared(base, "failing");
    // Without this file the script must have no line for it, which the last check of the failed
    // run confirms.
    g_remove((project->get_sources_directory() + "/preferences").c_str());
    // The host's preferences.d is a plain file: the .pref cannot be copied into it.
    ASSERT_TRUE(run_shell("rm -rf " + shell_single_quoted(host("etc/apt/preferences.d")) + " && echo x > " +
                          shell_single_quoted(host("etc/apt/preferences.d"))));
    const vexo::Result failed = project->update_system();
    EXPECT_FALSE(failed);
    const std::string failures = failed.message();
    EXPECT_NE(failures.find("vexo-hello.pref"), std::string::npos) << failures;
    // Several failures would be joined by "; ", so its absence means that just one copy was named.
    EXPECT_EQ(failures.find("; "), std::string::npos) << "only the one copy failed: " << failures;
    // sources.list was copied although another copy failed, so one failure does not stop the rest.
    EXPECT_EQ(read_file(host("etc/apt/sources.list")), "deb http://deb.debian.org/debian trixie main\n");
    const std::string log = read_file(project->get_temporary_directory() + "/copy-to-sys-log.txt");
    // The one error is the failed copy's; none about a preferences file the host never had.
    EXPECT_EQ(log.find("sources/preferences'"), std::string::npos) << log;
    // The missing file is left out when the script is built, and is not merely tolerated when cp
    // fails on it.
    EXPECT_EQ(script_of(*project).find("/preferences'"), std::string::npos);

    // With the directory back, the same update succeeds and names nothing.
    ASSERT_TRUE(run_shell("rm -f " + shell_single_quoted(host("etc/apt/preferences.d")) + " && mkdir " +
                          shell_single_quoted(host("etc/apt/preferences.d"))));
    // Uses the same project without reopening it. The earlier failure must not be carried over
    // into this result.
    const vexo::Result updated = project->update_system();
    EXPECT_TRUE(updated);
    EXPECT_EQ(updated.message(), "");
}

TEST_F(UpdateSystemTest, CancelledRootStepFailsAfterTheFinishMessage) {
    // This root tool ignores the script and exits with 126, the status pkexec gives when the user
    // dismisses the authentication dialog.
    auto refusing = make_base(dir / "refusing", "#!/bin/bash\nexit 126\n");
    auto project = prepared(refusing, "refused");
    Progress progress;
    record_progress(*project, progress);
    EXPECT_FALSE(project->update_system());
    // The finish message is sent for a failed update as well, so only the returned result tells
    // whether it worked.
    EXPECT_EQ(progress, (Progress{{"Updating System...", 0, 1}, {"Update Finished...", 1, 1}}));
    // Compared with the fixture's own file, which shows that nothing was copied to the host.
    EXPECT_EQ(read_file(host("etc/apt/sources.list")),
              read_file(VEXO_SOURCE_DIR "/tests/fixtures/host-basic/etc/apt/sources.list"));
}

// Where neither the root tool (its pkexec is missing) nor the browser terminal
// (not installed) can run the script, the user is given the command; here it
// is run as given, with a stand-in sudo, and the update ends with its result.
class UpdateSystemByUser : public UpdateSystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateSystemByUser, TheUserRunsTheGivenCommand) {
    const bool browser_terminal = GetParam();
    // With the browser terminal the root tool would run the script directly, so a success that did
    // not go through the user's command would show in the messages. Without it, the tool calls
    // pkexec, which the narrowed PATH does not offer.
    auto by_user =
        make_base(dir / hostile_name, browser_terminal ? "#!/bin/bash\nexec \"$@\"\n" : "#!/bin/bash\npkexec \"$@\"\n");
    auto project = prepared(by_user, "by-user");
    if (browser_terminal) set_config(by_user, "enable-shellinabox", "true");
    write_script(stand_ins + "/sudo", sudo_stand_in);
    ScopedEnvironment path("PATH", stand_ins + ":" + path_without(dir / "tools", {"shellinaboxd", "pkexec", "sudo"}));
    const std::string script = project->get_temporary_directory() + "/copy-to-sys.sh";
    const std::string expected = "sudo bash " + vexo::ShellScript::quote(script);
    // The command can be asked for before the update starts, and its path is quoted because the
    // directory name holds shell specials.
    EXPECT_EQ(project->get_update_system_root_command(), expected);
    // Plays the user's part. The handler returns only after the command has ended, and the
    // script's outcome then reaches the update through the result file.
    project->root_command_needed.connect(
        [](const std::string& command) { EXPECT_TRUE(run_shell(command + " >/dev/null 2>&1")); });
    Progress progress;
    record_progress(*project, progress);

    EXPECT_TRUE(project->update_system());
    // The request is an extra message at 0 of 1, since the step it belongs to is not finished yet.
    EXPECT_EQ(
        progress,
        (Progress{{"Updating System...", 0, 1}, {"Run as root: " + expected, 0, 1}, {"Update Finished...", 1, 1}}));
    EXPECT_EQ(read_file(project->get_temporary_directory() + "/copy-to-sys-result.txt"), "Result: 0\n");
    EXPECT_EQ(read_file(host("etc/apt/sources.list.d/vexo-tools.list")),
              "deb http://ppa.launchpad.net/vexo/tools/ubuntu noble main\n");
}

// Bool() supplies false and true, so both ways of arriving at the user's command are run.
INSTANTIATE_TEST_SUITE_P(NoRootToolNorBrowserTerminal, UpdateSystemByUser, ::testing::Bool());

TEST_F(UpdateSystemTest, BrowserTerminalRunsTheScriptWithSudo) {
    const std::string session_tools = dir / "session-tools";
    ASSERT_TRUE(make_directories(session_tools));
    write_script(session_tools + "/sudo", sudo_stand_in);
    std::string why;
    if (!cover_session_path_with(session_tools, &why)) GTEST_SKIP() << why;
    const std::string hostile_host = dir / ("host " + hostile_name);
    ASSERT_TRUE(copy_fixture_quoted("host-basic", hostile_host));
    ScopedEnvironment moved(AptInformation::host_root_variable, hostile_host);
    auto hostile_base = make_base(dir / hostile_name);
    auto project = prepared(hostile_base, "in 'the' browser");
    // A port that is free now, so the test does not collide with a server already running on a
    // fixed one. It has to be in the configuration before the update starts the terminal.
    const int port = free_loopback_port();
    set_config(hostile_base, "enable-shellinabox", "true");
    set_config(hostile_base, "shellinabox-port", std::to_string(port));

    // Has to exist before update_system(), which does not return until the session is over;
    // something else must act as the user meanwhile.
    TerminalBrowser browser(port);
    ServerWatchdog watchdog(port, 90);
    Progress progress;
    record_progress(*project, progress);
    EXPECT_TRUE(project->update_system());
    // The browser must have finished before its output and session state are read.
    browser.join();
    EXPECT_FALSE(watchdog.fired()) << browser.output();
    EXPECT_TRUE(browser.got_session());
    // On this path there is only the opening message and no finish message, unlike with the root
    // tool.
    EXPECT_EQ(progress, (Progress{{"Updating System...", 0, 1}}));
    EXPECT_EQ(read_file(hostile_host + "/etc/apt/sources.list"), "deb http://deb.debian.org/debian trixie main\n");
    EXPECT_TRUE(vexo::file_exists(hostile_base->get_temporary_directory() + "/shellinabox.sh"));
    // The terminal server must be gone when the update returns; an open port would still offer a
    // session.
    EXPECT_FALSE(port_is_open(port));
    for (const char* pwned : {"PWNED", "PWNED2"}) {
        EXPECT_FALSE(run_shell("find " + shell_single_quoted(dir.path()) + " -name " + pwned + " | grep -q ."))
            << pwned;
    }
}

}  // namespace

// The host's identity is read (its programs run) once for all the projects of
// a manager, and again only when a project is updated; listing reads the
// projects' own files, and a project made joins the list without the others
// being read again.
TEST_F(ProjectTest, TheHostIdentityIsReadOncePerManager) {
    const std::string runs = dir / "whoami-runs";
    // Leaves one line for each run and still answers tester, so counting the lines counts the
    // identity reads without changing the identity.
    write_script(stand_ins + "/whoami", "#!/bin/sh\necho run >> " + shell_single_quoted(runs) + "\necho tester\n");
    // A file that does not exist yet means that the program has not run, so it counts as 0.
    const auto identity_reads = [&] {
        const auto text = vexo::read_file_contents(runs);
        return text ? std::count(text->begin(), text->end(), '\n') : 0;
    };
    ProjectManager manager(base->get_projects_directory(), base);
    for (const char* name : {"one", "two", "three"}) {
        // Projects made by the manager share its host identity, which is why this goes through
        // make_project() and not the Project constructor.
        auto project = manager.make_project(name);
        ASSERT_TRUE(project->create_project());
        ASSERT_TRUE(project->open_project());
        manager.add_project(project);
    }
    // Three creations and three openings together caused a single run.
    EXPECT_EQ(identity_reads(), 1);
    EXPECT_EQ(names_of(manager), (std::vector<std::string>{"one", "two", "three"}));

    // Listing again replaces the list and does not append to it, so three rounds still leave three
    // projects.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.get_projects());
    EXPECT_EQ(manager.get_all_projects().size(), 3u);
    EXPECT_EQ(identity_reads(), 1) << "listing reads only the projects' files";
    // The answer for each listed project comes from the identity already held, as the unchanged
    // count after the loop shows.
    for (const auto& project : manager.get_all_projects()) EXPECT_TRUE(project->get_is_original_computer());
    EXPECT_EQ(identity_reads(), 1);

    const auto project = manager.get_all_projects().front();
    ASSERT_TRUE(project->update_project());
    EXPECT_TRUE(project->get_is_original_computer());
    // Exactly one more run: the update refreshes the identity once, and asking for the original
    // computer afterwards does not read it again.
    EXPECT_EQ(identity_reads(), 2) << "an update reads the identity again";

    // A project made again under a listed name takes its place in the list.
    manager.add_project(manager.make_project("two"));
    // The new object replaces the listed one of the same name in its old position, so the order
    // stays and "two" does not appear twice.
    EXPECT_EQ(names_of(manager), (std::vector<std::string>{"one", "two", "three"}));
}
