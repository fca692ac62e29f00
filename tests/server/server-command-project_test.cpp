// The /cmd/project/... commands against the real server state: name rules,
// answer templates byte for byte, project listing, cleaning and closing, and
// the desktop opener started without holding up other requests.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/packages/package-query.hpp"
#include "core/projects/project-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using vexo::test::CommandTest;
using vexo::test::read_file;
using vexo::test::write_file;
using vexo::test::write_script;

namespace {

std::string result(bool success, const std::string& message) {
    return std::string(" { \"success\" : ") + (success ? "true" : "false") + " , \"message\" : \"" + message + "\" } ";
}

std::string open_result(bool success, const std::string& project, const std::string& message) {
    return std::string(" { \"success\" : ") + (success ? "true" : "false") + " , \"project\" : \"" + project +
           "\", \"message\" : \"" + message + "\" } ";
}

std::string project_object(const Project& p) {
    auto v = [](const std::optional<std::string>& value) { return json_escape(value.value_or("")); };
    return "{ \"name\" : \"" + v(p.get_project_name()) + "\", \"version\" : \"" + v(p.get_project_version()) +
           "\", \"computer_name\" : \"" + v(p.get_computer_name()) + "\" , \"operating_system\" : \"" +
           v(p.get_operating_system()) + "\", \"distribution\" : \"" + v(p.get_distribution()) +
           "\", \"release\" : \"" + v(p.get_release()) + "\", \"codename\" : \"" + v(p.get_codename()) +
           "\", \"upstream_distribution\" : \"" + v(p.get_upstream_distribution()) + "\", \"upstream_release\" : \"" +
           v(p.get_upstream_release()) + "\", \"upstream_codename\" : \"" + v(p.get_upstream_codename()) +
           "\", \"architecture\" : \"" + v(p.get_architecture()) + "\", \"date_created\" : \"" +
           v(p.get_date_created()) + "\" }";
}

// Entries of a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (GDir* dir = g_dir_open(directory.c_str(), 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(dir)) names.emplace_back(name);
        g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class ProjectCommands : public CommandTest {
protected:
    std::string projects() const { return tree + "/projects"; }
};

TEST_F(ProjectCommands, NamesThatCannotBeOneDirectoryAreRefused) {
    EXPECT_EQ(body("/cmd/project/create-project"), result(false, "No project name received"));
    EXPECT_EQ(body("/cmd/project/open-project"), open_result(false, "null", "No project name provided"));
    const std::vector<std::string> invalid = {
        "my project", "  ",      "", "\t", "a/b", "/abs", "../up", ".", "..", "x/..", std::string("nul\0byte", 8),
        "two\nlines", "cr\rhere"};
    for (const auto& name : invalid) {
        EXPECT_EQ(body("/cmd/project/create-project", {{"project", name}}), result(false, "Invalid project name"))
            << name;
        EXPECT_EQ(body("/cmd/project/open-project", {{"project", name}}),
                  open_result(false, "null", "Invalid project name"))
            << name;
    }
    EXPECT_TRUE(entries(projects()).empty());
    EXPECT_FALSE(file_exists(tree + "/up"));
    EXPECT_FALSE(file_exists(tree + "/nul"));
}

TEST_F(ProjectCommands, NamesAreValidatedTrimmedAndUsedUnchanged) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {{" abc", true},    {"abc\t", true}, {"we\"ird\\name;x", true}, {"...", true},
                          {".hidden", true}, {"a b", false},  {" a b ", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ServerCommandProject::is_valid_project_name(c.name), c.valid) << c.name;
    }
    EXPECT_EQ(body("/cmd/project/create-project", {{"project", " abc"}}), result(true, "Project  abc created"));
    EXPECT_TRUE(is_directory(projects() + "/ abc"));
    const std::string odd = body("/cmd/project/create-project", {{"project", "we\"ird\\name;x"}});
    EXPECT_EQ(odd, result(true, "Project we\\\"ird\\\\name;x created"));
    EXPECT_TRUE(vexo::test::parses(odd));
    EXPECT_TRUE(is_directory(projects() + "/we\"ird\\name;x"));
}

TEST_F(ProjectCommands, CreateOpenListAndDescribe) {
    EXPECT_EQ(body("/cmd/project/get-projects"), "[]");
    EXPECT_EQ(call("/cmd/project/get-current-project").body, "");
    EXPECT_EQ(call("/cmd/project/get-current-project").status, 200u);

    EXPECT_EQ(body("/cmd/project/create-project", {{"project", "alpha"}}), result(true, "Project alpha created"));
    EXPECT_EQ(body("/cmd/project/create-project", {{"project", "alpha"}}),
              result(false, "Unable to create project alpha. Project exists"));
    EXPECT_EQ(body("/cmd/project/create-project", {{"project", "beta"}}), result(true, "Project beta created"));

    const auto listed = [&] {
        auto manager = server_system->get_vexo()->get_project_manager();
        EXPECT_TRUE(manager->get_projects());
        std::vector<std::string> objects;
        for (const auto& p : manager->get_all_projects()) objects.push_back(project_object(*p));
        return "[" + join(objects, ",") + "]";
    }();
    EXPECT_EQ(body("/cmd/project/get-projects"), listed);
    const nlohmann::json list = parsed("/cmd/project/get-projects");
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> names = {list[0]["name"], list[1]["name"]};
    EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(list[0]["computer_name"], "tester");

    EXPECT_EQ(body("/cmd/project/open-project", {{"project", "nosuch"}}),
              open_result(false, "nosuch", "Failed to open project nosuch"));
    EXPECT_EQ(body("/cmd/project/open-project", {{"project", "alpha"}}), open_result(true, "alpha", "Project Opened"));
    const auto open = server_system->get_vexo()->get_project();
    EXPECT_EQ(body("/cmd/project/get-current-project"), project_object(*open));
    EXPECT_EQ(parsed("/cmd/project/get-current-project")["name"], "alpha");

    EXPECT_EQ(body("/cmd/project/close-project"), result(true, "Project Closed"));
    EXPECT_EQ(body("/cmd/project/get-current-project"), "") << "a closed project is no longer the current one";
}

TEST_F(ProjectCommands, CloseRefusesWhileAJobRuns) {
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "x"}});
    server_system->change_system_status("package_downloading", true);
    EXPECT_EQ(body("/cmd/project/close-project"), result(false, "There are still pending tasks"));
    server_system->change_system_status("package_downloading", false);
    EXPECT_EQ(body("/cmd/project/close-project"), result(true, "Project Closed"));
}

TEST_F(ProjectCommands, CleanRemovesOnlyTheFilesNoLongerNeeded) {
    EXPECT_EQ(body("/cmd/project/clean-project"), result(false, "")) << "no project";
    open_fixture_repository(true);
    const std::string packages = project->get_packages_directory();
    ASSERT_TRUE(file_exists(packages + "/bash_5.2.15-2_all.deb"));
    EXPECT_EQ(body("/cmd/project/clean-project"), result(true, ""));
    EXPECT_FALSE(file_exists(packages + "/bash_5.2.15-2_all.deb")) << "the installed package's file";
    EXPECT_TRUE(file_exists(packages + "/libapt_2.6.1_all.deb")) << "a download still needed";
    EXPECT_EQ(body("/cmd/project/clean-project"), result(false, "")) << "nothing left to clean";
}

TEST_F(ProjectCommands, TheProjectsDirectoryOpensWithoutHoldingUpRequests) {
    // The opener waits until the test answers another request after this one
    // returned; if the command waited for the opener, the opener would give
    // up first and say so.
    const std::string log = dir / "opener.log";
    const std::string release = dir / "release";
    write_script(stand_ins + "/xdg-open", "#!/bin/sh\necho \"opened $1\" >> '" + log +
                                              "'\nfor i in $(seq 1 200); do\n  if [ -e '" + release +
                                              "' ]; then echo released >> '" + log +
                                              "'; exit 0; fi\n  sleep 0.1\ndone\necho 'timed out' >> '" + log + "'\n");
    EXPECT_EQ(body("/cmd/project/open-projects-directory"), result(true, ""));
    EXPECT_EQ(body("/cmd/project/get-projects"), "[]");
    write_file(release, "");
    bool released = false;
    for (int i = 0; i < 400 && !released; ++i) {
        released = read_file(log).find("released") != std::string::npos ||
                   read_file(log).find("timed out") != std::string::npos;
        if (!released) g_usleep(50000);
    }
    EXPECT_EQ(read_file(log), "opened " + projects() + "\nreleased\n");
}

TEST_F(ProjectCommands, AMissingOpenerIsReportedAsFailure) {
    vexo::test::ScopedEnvironment path("PATH", stand_ins);
    EXPECT_EQ(body("/cmd/project/open-projects-directory"), result(false, ""));
}

// Opening another project replaces every list and query of the open one in
// the same step: before the new one is scanned, no command answers with a
// package, a mark, a flag or a download of the previous project.
TEST_F(ProjectCommands, OpeningAnotherProjectAnswersNothingFromThePreviousOne) {
    open_fixture_repository();
    ASSERT_TRUE(server_system->create_project("q"));
    const auto other = server_system->get_vexo()->find_project("q");
    ASSERT_TRUE(other);
    const std::string list = Source::link_to_filename("http://repo.example.org/debian/dists/stable/main/" +
                                                      other->get_architecture().value_or("") + "/Packages");
    write_file(other->get_list_directory() + "/" + list, vexo::test::stanza("aptitude", "9.9-q"));

    struct Ask {
        std::string path;
        vexo::test::Parameters parameters;
        bool names_aptitude_before;  // in the previous project
    };
    const std::vector<Ask> lists = {
        {"/cmd/repository/get-next", {{"type", "main"}, {"count", "100"}}, true},
        {"/cmd/repository/get-previous", {{"type", "main"}, {"count", "100"}}, false},
        {"/cmd/repository/get-next", {{"type", "current"}, {"count", "100"}}, true},
        {"/cmd/repository/find-package", {{"package", "aptitude"}}, true},
        {"/cmd/repository/find-package-starts-with", {{"package", "apt"}}, true},
        {"/cmd/repository/get-available-packages", {}, true},
        {"/cmd/repository/get-upgradable-packages", {}, false},
        {"/cmd/repository/get-marked-packages", {{"type", "to-download"}, {"count", "-1"}}, true},
        {"/cmd/repository/get-package-dependencies", {{"package", "aptitude"}}, true},
    };
    // Each list is asked from its start.
    const auto answer_to = [&](const Ask& ask) {
        for (const auto& query : {server_system->get_package_query(), server_system->get_current_query()})
            if (query) query->set_index(0);
        return body(ask.path, ask.parameters);
    };
    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "aptitude"}});
    body("/cmd/repository/get-available-packages");
    for (const auto& ask : lists) {
        if (ask.names_aptitude_before) {
            EXPECT_TRUE(vexo::contains(answer_to(ask), "aptitude")) << ask.path;
        }
    }
    EXPECT_TRUE(server_system->get_system_status("repository_scanned"));

    ASSERT_EQ(body("/cmd/project/open-project", {{"project", "q"}}), open_result(true, "q", "Project Opened"));
    for (const auto& ask : lists) {
        const std::string answer = answer_to(ask);
        EXPECT_FALSE(vexo::contains(answer, "\"name\" : \"")) << ask.path << ": " << answer;
    }
    EXPECT_TRUE(server_system->get_marked_to_download_packages().empty());
    EXPECT_FALSE(server_system->get_system_status("repository_scanned"));
    EXPECT_TRUE(server_system->get_system_status("project_opened"));
    EXPECT_EQ(server_system->get_vexo()->get_repository_manager()->get_available_packages_count(), 0);

    // Scanned, it shows its own records, unmarked.
    ASSERT_TRUE(server_system->scan_repositories(false));
    const nlohmann::json found = parsed("/cmd/repository/find-package", {{"package", "aptitude"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["version"], "9.9-q");
    EXPECT_EQ(found[0]["marked"], false);
    EXPECT_EQ(parsed("/cmd/repository/get-available-packages").size(), 1u);
}

// A project is not opened over a job of the open one, which would go on
// writing its results into the new one's lists.
TEST_F(ProjectCommands, NoProjectIsOpenedWhileAJobRuns) {
    open_fixture_repository();
    ASSERT_TRUE(server_system->create_project("q"));
    server_system->change_system_status("package_downloading", true);
    EXPECT_EQ(body("/cmd/project/open-project", {{"project", "q"}}),
              open_result(false, "q", "There are still pending tasks"));
    EXPECT_GT(server_system->get_vexo()->get_repository_manager()->get_available_packages_count(), 0);
    EXPECT_TRUE(server_system->get_system_status("project_opened"));
    server_system->change_system_status("package_downloading", false);
    EXPECT_EQ(body("/cmd/project/open-project", {{"project", "q"}}), open_result(true, "q", "Project Opened"));
}

// Commands that act on a project refuse without one, and those that write the
// project's record of its computer refuse on any other computer.
TEST_F(ProjectCommands, ProjectCommandsRefuseWithoutAProjectOrOffTheOriginalComputer) {
    const std::vector<std::pair<std::string, vexo::test::Parameters>> needs_original = {
        {"/cmd/update/update-project", {}},
        {"/cmd/update/update-system", {}},
        {"/cmd/install/install-package", {{"package", "apt"}}},
        {"/cmd/install/install-marked-packages", {}},
    };
    const std::string none = "No project is open";
    for (const auto& [path, parameters] : needs_original) {
        EXPECT_EQ(parsed(path, parameters)["reason"], none) << path;
    }
    EXPECT_EQ(parsed("/cmd/download/download-repository")["reason"], none);

    ASSERT_TRUE(server_system->create_project("mine"));
    ASSERT_TRUE(server_system->open_project("mine"));
    EXPECT_EQ(body("/cmd/project/close-project"), result(true, "Project Closed"));
    for (const auto& [path, parameters] : needs_original) {
        EXPECT_EQ(parsed(path, parameters)["reason"], none) << path << " after close";
    }
    EXPECT_EQ(parsed("/cmd/download/download-repository")["reason"], none) << "after close";
    EXPECT_EQ(body("/cmd/project/get-current-project"), "");

    set_user("someone-else");
    // The projects share one reading of this computer's identity; the user changed under it.
    server_system->get_vexo()->get_project_manager()->get_host_identity()->refresh();
    const std::string status_before = read_file(projects() + "/mine/data/list/status");
    write_file(host_root + "/var/lib/dpkg/status", "Package: elsewhere\n\n");
    ASSERT_TRUE(server_system->open_project("mine"));
    for (const auto& [path, parameters] : needs_original) {
        const auto answer = parsed(path, parameters);
        EXPECT_EQ(answer["success"], "false") << path;
        EXPECT_EQ(answer["reason"], "This computer is not the project's original computer") << path;
    }
    EXPECT_EQ(read_file(projects() + "/mine/data/list/status"), status_before) << "the snapshot is the original's";
    EXPECT_EQ(events.count("update-project-started") + events.count("install-package-started") +
                  events.count("update-system-started"),
              0u);
}

// A creation that fails says why after the text it always had, and leaves
// neither the project's tree nor its marker behind.
TEST_F(ProjectCommands, AFailedCreationNamesItsCauseAndLeavesNothing) {
    struct Case {
        const char* name;
        std::string project;
        std::function<void()> break_it;
        std::string reason;  // part of the cause
    };
    const std::string lists = host_root + "/var/lib/apt/lists";
    const Case cases[] = {
        {"a name too long for the project's marker", std::string(230, 'n'), [] {}, "File name too long"},
        {"a host list that is a corrupt archive", "corrupt",
         [&] { write_file(lists + "/bad_Packages.gz", "not gzip at all"); },
         "gzip could not unpack " + lists + "/bad_Packages.gz"},
        {"a keyring a source names that cannot be read", "keyless",
         [&] {
             g_remove((lists + "/bad_Packages.gz").c_str());
             ASSERT_TRUE(vexo::test::make_directories(host_root + "/usr/share/keyrings/dir.gpg"));
             write_file(host_root + "/etc/apt/sources.list.d/signed.list",
                        "deb [signed-by=/usr/share/keyrings/dir.gpg] http://example.org/d x y\n");
         },
         "Some keyrings were not copied: " + host_root + "/usr/share/keyrings/dir.gpg: "},
    };
    const std::string markers = server_system->get_vexo()->get_base_manager()->get_hidden_directory();
    for (const auto& c : cases) {
        c.break_it();
        const auto before = entries(markers);
        const auto answer = parsed("/cmd/project/create-project", {{"project", c.project}});
        EXPECT_EQ(answer["success"], false) << c.name;
        const std::string message = answer["message"];
        const std::string text = "Failed to create project " + c.project + ". ";
        EXPECT_TRUE(message.starts_with(text)) << c.name << ": " << message;
        EXPECT_NE(message.find(c.reason, text.size()), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(entries(projects()), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(entries(markers), before) << c.name;
    }
}

// Files that cannot be deleted make the clean fail with their names, and stay listed for the next clean.
TEST_F(ProjectCommands, ACleanThatCannotDeleteSaysWhich) {
    open_fixture_repository(true);
    const std::string deb = project->get_packages_directory() + "/bash_5.2.15-2_all.deb";
    ASSERT_EQ(g_remove(deb.c_str()), 0);
    ASSERT_TRUE(vexo::test::make_directories(deb + "/inside"));
    const auto answer = parsed("/cmd/project/clean-project");
    EXPECT_EQ(answer["success"], false);
    EXPECT_NE(answer["message"].get<std::string>().find("bash_5.2.15-2_all.deb"), std::string::npos) << answer.dump();
    ASSERT_EQ(g_rmdir((deb + "/inside").c_str()), 0);
    EXPECT_EQ(body("/cmd/project/clean-project"), result(true, ""));
    EXPECT_FALSE(file_exists(deb));
}

TEST_F(ProjectCommands, AnOpeningWhoseRefreshFailsSaysSoAndKeepsTheSnapshot) {
    ASSERT_TRUE(server_system->create_project("kept"));
    const std::string snapshot = read_file(projects() + "/kept/data/list/status");
    // A status file that cannot be copied: a directory where the file belongs.
    const std::string host_status = host_root + "/var/lib/dpkg/status";
    ASSERT_EQ(g_remove(host_status.c_str()), 0);
    ASSERT_EQ(g_mkdir(host_status.c_str(), 0755), 0);
    const auto answer = parsed("/cmd/project/open-project", {{"project", "kept"}});
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "Project Opened");
    EXPECT_EQ(answer["refreshed"], false);
    EXPECT_FALSE(answer["refresh_error"].get<std::string>().empty());
    EXPECT_EQ(read_file(projects() + "/kept/data/list/status"), snapshot);
}

TEST_F(ProjectCommands, AnUnfinishedCreationIsListedAsDamagedRemovableAndFree) {
    ASSERT_TRUE(server_system->create_project("sound"));
    ASSERT_TRUE(vexo::test::make_directories(projects() + "/half/data/list"));
    const auto listed = parsed("/cmd/project/get-projects");
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    const auto& damaged = listed[0]["name"] == "half" ? listed[0] : listed[1];
    EXPECT_EQ(damaged["damaged"], true);
    EXPECT_NE(damaged["reason"].get<std::string>().find("no information file"), std::string::npos);
    EXPECT_EQ(damaged["computer_name"], "");

    EXPECT_EQ(body("/cmd/project/remove-damaged-project", {{"project", "sound"}}),
              result(false, "No damaged project sound"));
    EXPECT_TRUE(vexo::file_exists(projects() + "/sound/info.vexo"));
    EXPECT_EQ(body("/cmd/project/remove-damaged-project", {{"project", "half"}}), result(true, "Project half removed"));
    EXPECT_FALSE(vexo::file_exists(projects() + "/half"));

    // The remains of another do not hold its name.
    ASSERT_TRUE(vexo::test::make_directories(projects() + "/again/data"));
    EXPECT_EQ(body("/cmd/project/create-project", {{"project", "again"}}), result(true, "Project again created"));
    EXPECT_EQ(body("/cmd/project/create-project", {{"project", "sound"}}),
              result(false, "Unable to create project sound. Project exists"));
}
