// The /cmd/install/... and /cmd/update/... commands against the real server
// state: real .deb files installed with dpkg into a throwaway root through a
// stand-in terminal and root tool, project updates, and system updates that
// copy the project's lists below the fixture host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using namespace vexo::test;

namespace {

std::string result(const std::string& success, const std::string& message) {
    return " { \"success\" : \"" + success + "\" , \"message\" : \"" + message + "\" } ";
}

std::string md5_of(const std::string& path) {
    return file_digest(path, DigestType::MD5).value_or("");
}

}  // namespace

class InstallCommands : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // dpkg works on an empty throwaway database, never on this machine.
        target = dir / "target";
        ASSERT_TRUE(make_directories(target + "/var/lib/dpkg/updates"));
        ASSERT_TRUE(make_directories(target + "/var/lib/dpkg/info"));
        write_file(target + "/var/lib/dpkg/status", "");
        const auto base = server_system->get_vexo()->get_base_manager();
        set_config(base, "default-installer", "dpkg");
        set_config(base, "dpkg-parameters",
                   "--root=" + target + " --log=" + target +
                       "/dpkg.log --force-not-root --no-force-conflicts --no-force-depends "
                       "--skip-same-version -i");
        // A terminal that runs its command and stays until it has ended, as xterm does.
        write_script(stand_ins + "/xterm", "#!/bin/bash\n[ \"$1\" = -e ] || exit 2\nshift\nbash -c \"$1\"\nexit 0\n");

        // Two real packages, world depending on hello, both downloaded already.
        debs = dir / "debs";
        ASSERT_TRUE(make_directories(debs));
        build("hello", "1.0", "");
        build("world", "2.0", "hello");
        std::string index;
        for (const auto& [name, version, depends] : built) {
            const std::string file = debs + "/" + name + "_" + version + "_all.deb";
            index += "Package: " + name + "\nVersion: " + version + "\nArchitecture: all\nSection: utils\n" +
                     (depends.empty() ? "" : "Depends: " + depends + "\n") + "Filename: pool/main/" + name + "_" +
                     version + "_all.deb\nSize: " + std::to_string(read_file(file).size()) +
                     "\nMD5sum: " + md5_of(file) + "\nDescription: the " + name + " package\n\n";
        }
        index += stanza("missing", "1.0", "Depends: hello\nSize: 10\n");
        open_repository(index, "", debs);
    }

    void build(const std::string& name, const std::string& version, const std::string& depends) {
        const std::string tree = dir / ("tree-" + name);
        ASSERT_TRUE(make_directories(tree + "/DEBIAN"));
        ASSERT_TRUE(make_directories(tree + "/usr/share/" + name));
        write_file(tree + "/usr/share/" + name + "/hello.txt", "hello from " + name + "\n");
        write_file(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                                 "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n" +
                                                 (depends.empty() ? "" : "Depends: " + depends + "\n") +
                                                 "Description: test package\n");
        ASSERT_TRUE(run_shell("dpkg-deb --root-owner-group -Zgzip -b " + shell_single_quoted(tree) + " " +
                              shell_single_quoted(debs + "/" + name + "_" + version + "_all.deb") + " >/dev/null"));
        built.push_back({name, version, depends});
    }

    std::string target;
    std::string debs;
    std::vector<std::tuple<std::string, std::string, std::string>> built;
};

TEST_F(InstallCommands, RefusalsBeforeAnythingRuns) {
    EXPECT_EQ(body("/cmd/install/get-install-package-result"), result("", ""));
    const std::string aborted = result("false", "Installation Aborted. There are still packages to download");
    EXPECT_EQ(parsed("/cmd/install/install-package")["message"], "No package name given");
    EXPECT_EQ(parsed("/cmd/install/install-package", {{"package", "nosuch"}})["unknown"],
              nlohmann::json::array({"nosuch"}));
    // The refusal names the files that keep the package from being installed.
    EXPECT_EQ(
        body("/cmd/install/install-package", {{"package", "missing"}}),
        result("false",
               "Installation Aborted. There are still packages to download: missing_1.0_all.deb: not downloaded"));
    const std::string hello = project->get_packages_directory() + "/hello_1.0_all.deb";
    write_file(hello, read_file(hello) + "damage");
    ASSERT_TRUE(server_system->scan_repositories(false));
    const std::string refusal = body("/cmd/install/install-package", {{"package", "world"}});
    EXPECT_NE(refusal.find("\"Installation Aborted. There are still packages to download: hello_1.0_all.deb: Size "
                           "mismatch: expected "),
              std::string::npos)
        << refusal;
    EXPECT_EQ(refusal.find("world_"), std::string::npos) << refusal;
    EXPECT_EQ(body("/cmd/install/install-marked-packages"), result("false", "No marked packages"));
    server_system->change_system_status("package_installing", true);
    EXPECT_EQ(body("/cmd/install/install-package", {{"package", "hello"}}), result("false", "Ongoing Installation"));
    server_system->change_system_status("package_installing", false);
    EXPECT_EQ(events.count("install-package-started"), 0u);
}

TEST_F(InstallCommands, MarkedPackagesAreInstalledAndTheProjectRefreshed) {
    call("/cmd/repository/mark-package", {{"type", "to-install"}, {"package", "world"}});
    EXPECT_EQ(body("/cmd/install/install-marked-packages"), result("true", "Installation Started"));
    ASSERT_TRUE(events.wait_for("install-package-done", 1, 120000)) << read_file(target + "/dpkg.log");
    ASSERT_TRUE(events.wait_for("repository-scan-done", 2, 60000));
    EXPECT_EQ(body("/cmd/install/get-install-package-result"), result("true", "Installation Successful"));
    for (const char* name : {"hello", "world"}) {
        EXPECT_TRUE(file_exists(target + "/usr/share/" + name + "/hello.txt")) << name;
    }
    const std::string status = read_file(target + "/var/lib/dpkg/status");
    EXPECT_NE(status.find("Package: hello\n"), std::string::npos);
    EXPECT_NE(status.find("Package: world\n"), std::string::npos);
}

// With apt-get, the script asks for the marked package only: APT takes hello
// as its dependency from the downloaded files (simulated here, on the
// project's lists and an empty status of the test's own).
TEST_F(InstallCommands, AptIsAskedForTheChosenPackagesOnly) {
    const auto base = server_system->get_vexo()->get_base_manager();
    set_config(base, "default-installer", "apt-get");
    set_config(base, "apt-get-parameters", "--simulate --assume-yes --allow-unauthenticated");
    const std::string apt = dir / "apt";
    ASSERT_TRUE(make_directories(apt + "/parts"));
    write_file(apt + "/status", "");
    write_file(apt + "/apt.conf", "Dir::State::status \"" + apt + "/status\";\nDir::State \"" + apt +
                                      "\";\nDir::Cache \"" + apt + "\";\nDir::Etc::Parts \"" + apt +
                                      "/parts\";\nDir::Etc::Preferences \"/dev/null\";\nDir::Etc::PreferencesParts \"" +
                                      apt + "/parts\";\nDebug::NoLocking \"true\";\nAPT::Architecture \"amd64\";\n");
    ScopedEnvironment apt_config("APT_CONFIG", apt + "/apt.conf");
    call("/cmd/repository/mark-package", {{"type", "to-install"}, {"package", "world"}});
    EXPECT_EQ(body("/cmd/install/install-marked-packages"), result("true", "Installation Started"));
    ASSERT_TRUE(events.wait_for("install-package-done", 1, 120000))
        << read_file(base->get_temporary_directory() + "/install-log.txt");
    const std::string script = read_file(base->get_temporary_directory() + "/install.sh");
    EXPECT_NE(script.find("\npackages=\"world=2.0\"\n"), std::string::npos) << script;
    const std::string log = read_file(base->get_temporary_directory() + "/install-log.txt");
    EXPECT_NE(log.find("Inst hello (1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("Inst world (2.0"), std::string::npos) << log;
}

TEST_F(InstallCommands, ProjectUpdate) {
    EXPECT_EQ(body("/cmd/update/get-update-project-result"), result("", ""));
    server_system->change_system_status("project_updating", true);
    EXPECT_EQ(body("/cmd/update/update-project"), result("false", "Ongoing Project Update"));
    server_system->change_system_status("project_updating", false);

    // The host now lists an installed package; the update copies its status in.
    write_file(host_root + "/var/lib/dpkg/status",
               "Package: hello\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n\n");
    EXPECT_EQ(body("/cmd/update/update-project"), result("true", ""));
    ASSERT_TRUE(events.wait_for("update-project-done", 1, 60000));
    ASSERT_TRUE(events.wait_for("repository-scan-done", 2, 60000));
    EXPECT_EQ(body("/cmd/update/get-update-project-result"), result("true", "Update project successful"));
    EXPECT_EQ(parsed("/cmd/repository/find-package", {{"package", "hello"}})[0]["status"], "Installed");
}

TEST_F(InstallCommands, SystemUpdateCopiesTheListsIntoTheHost) {
    EXPECT_EQ(body("/cmd/update/get-update-system-result"), result("", ""));
    server_system->change_system_status("system_updating", true);
    EXPECT_EQ(body("/cmd/update/update-system"), result("false", "Ongoing System Update"));
    server_system->change_system_status("system_updating", false);

    EXPECT_EQ(body("/cmd/update/update-system"), result("true", "Updating system"));
    ASSERT_TRUE(events.wait_for("update-system-done", 1, 60000)) << events.count("update-system-failed");
    EXPECT_EQ(body("/cmd/update/get-update-system-result"), result("true", "Update system successful"));
    EXPECT_TRUE(file_exists(project->get_temporary_directory() + "/" + Project::update_system_script_name));
    const std::string list = Source::link_to_filename("http://repo.example.org/debian/dists/stable/main/" +
                                                      project->get_architecture().value_or("") + "/Packages");
    EXPECT_EQ(read_file(host_root + "/var/lib/apt/lists/" + list),
              read_file(project->get_list_directory() + "/" + list));
}

// A copy that fails fails the update, and the answer names it.
TEST_F(InstallCommands, SystemUpdateWithAFailedCopyNamesIt) {
    // The host's /var/lib/apt is a plain file: no list can be copied below it.
    ASSERT_TRUE(run_shell("rm -rf '" + host_root + "/var/lib/apt' && echo x > '" + host_root + "/var/lib/apt'"));
    EXPECT_EQ(body("/cmd/update/update-system"), result("true", "Updating system"));
    ASSERT_TRUE(events.wait_for("update-system-failed", 1, 60000)) << events.count("update-system-done");
    const auto answer = parsed("/cmd/update/get-update-system-result");
    EXPECT_EQ(answer["success"], "false");
    const std::string message = answer["message"];
    EXPECT_TRUE(vexo::starts_with(message, "Failed to update system; cp -uvf ")) << message;
    EXPECT_TRUE(vexo::contains(message, "/var/lib/apt/lists")) << message;
}

// Once shutdown has begun, a start is refused: the answer says so with the
// reason beside its message, and no job starts.
TEST_F(InstallCommands, StartsAfterShutdownAreRefusedWithTheReason) {
    server_system->join_jobs();
    const std::string refused =
        " { \"success\" : \"false\" , \"message\" : \"The program is shutting down\" , "
        "\"reason\" : \"The program is shutting down\" } ";
    EXPECT_EQ(body("/cmd/install/install-package", {{"package", "hello"}}), refused);
    EXPECT_EQ(body("/cmd/update/update-project"), refused);
    EXPECT_EQ(body("/cmd/update/update-system"), refused);
    EXPECT_EQ(events.count("install-package-started") + events.count("update-project-started") +
                  events.count("update-system-started"),
              0u);
}
