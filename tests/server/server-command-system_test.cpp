// The /cmd/system/... commands: the kind of computer, the application record,
// and the flags and results as the browser polls them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/projects/vexo-information.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using vexo::test::CommandTest;

// Drives the /cmd/system/ commands through the CommandTest helpers and compares most answers as
// whole bodies, so spaces and key order are part of what is checked. The tests change state
// directly on server_system (projects, flags, results) and then read it back through a command.
// Where just the structure or one value matters, the answer is parsed as JSON instead.
class SystemCommands : public CommandTest {};

TEST_F(SystemCommands, EnvironmentTellsWhetherThisIsTheOriginalComputer) {
    EXPECT_EQ(body("/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : false }  ");
    // The first answer comes before this test has opened a project and is false; a project made
    // and opened on this same host turns it true.
    ASSERT_TRUE(server_system->create_project("p"));
    ASSERT_TRUE(server_system->open_project("p"));
    EXPECT_EQ(body("/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : true }  ");

    // The host's identity is read once per process: listing and opening the
    // projects again does not read it (nor run its programs) again.
    set_user("someone-else");
    call("/cmd/project/get-projects");
    ASSERT_TRUE(server_system->open_project("p"));
    EXPECT_EQ(body("/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : true }  ");
    // Updating the project reads it again: another login name makes this another computer.
    ASSERT_TRUE(server_system->get_vexo()->update_project());
    EXPECT_EQ(body("/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : false }  ");
    // Listing and reopening after the update must not bring the earlier identity back, so the
    // answer has to stay false.
    call("/cmd/project/get-projects");
    ASSERT_TRUE(server_system->open_project("p"));
    EXPECT_EQ(body("/cmd/system/get-environment-data"),
              " { \"operating_system\" : \"LINUX\", \"original_computer\" : false }  ");
}

TEST_F(SystemCommands, TheApplicationRecord) {
    const std::string answer = body("/cmd/system/get-vexo-data");
    // Name, version and descriptions are spelled out, so a change to one of them has to be made
    // here too, while the URLs and the license come from VexoInformation. The license holds blank
    // lines and must pass json_escape to match the body.
    const std::string expected =
        " { \"application_name\" : \"VexoGet\", \"application_series\" : \"4th\", \"application_version\" : "
        "\"4.3-1.3\", \"description\" : \"Download Linux applications to any internet connected computers, and "
        "install it back to your original computer, offline.\", \"short_description\" : \"Portable Package Manager "
        "for Linux\", \"authors\" : [ { \"name\" : \"The VexoGet developers\" } ], \"translators\" : [], "
        "\"launchpad_url\" : \"" +
        std::string(VexoInformation::project_page_url) + "\", \"facebook_url\" : \"" +
        VexoInformation::social_page_url + "\", \"documentation_url\" : \"" + VexoInformation::documentation_url +
        "\", \"license\" : \"" + json_escape(VexoInformation::license()) + "\" } ";
    EXPECT_EQ(answer, expected);
    // This has to be an ASSERT: the parse on the next line throws on text that is not JSON.
    ASSERT_TRUE(vexo::test::parses(answer));
    const auto record = nlohmann::json::parse(answer);
    const std::string license = record["license"];
    const auto paragraphs = split(license, "\n\n");
    ASSERT_EQ(paragraphs.size(), 3u) << license;
    for (const auto& paragraph : paragraphs) EXPECT_FALSE(trim(paragraph).empty());
    EXPECT_NE(license.find("GNU General Public License"), std::string::npos);
    EXPECT_NE(license.find("version 3"), std::string::npos);
    EXPECT_NE(license.find("any later version"), std::string::npos);
    for (const char* key : {"launchpad_url", "facebook_url", "documentation_url"}) {
        const std::string url = record[key];
        EXPECT_TRUE(starts_with(url, "https://vexoget.example.org/")) << key;
    }
}

TEST_F(SystemCommands, StatusListsEveryFlagInByteOrder) {
    // Byte order decides between names with a common start: "project_created" precedes
    // "project_creating" because 'e' sorts before 'i'. The last flag is already true because the
    // fixture's system is initialized.
    const std::string expected =
        "{ \"system\" : {\"package_downloading\" : false ,\"package_installing\" : false ,\"project_created\" : false "
        ",\"project_creating\" : false ,\"project_deleted\" : false ,\"project_deleting\" : false ,\"project_opened\" "
        ": false ,\"project_updating\" : false ,\"repository_downloading\" : false ,\"repository_scanned\" : false "
        ",\"repository_scanning\" : false ,\"system_updating\" : false ,\"vexo_initialized\" : true }  }";
    EXPECT_EQ(body("/cmd/system/get-status"), expected);
    EXPECT_TRUE(vexo::test::parses(expected));
    // A download flag without a reported item adds no download group.
    server_system->change_system_status("repository_downloading", true);
    // The one top-level group is "system"; the raised flag alone must not add a second one.
    EXPECT_EQ(parsed("/cmd/system/get-status").size(), 1u);
    server_system->change_system_status("repository_downloading", false);
}

TEST_F(SystemCommands, ResultsListEveryEntryAsText) {
    EXPECT_EQ(body("/cmd/system/get-result"),
              "{ \"download_message\" : \"\" ,\"download_success\" : \"\" ,\"install_message\" : \"\" "
              ",\"install_success\" : \"\" ,\"update_project_message\" : \"\" ,\"update_project_success\" : \"\" "
              ",\"update_system_message\" : \"\" ,\"update_system_success\" : \"\"  }");
    // The value holds a quote, a line break and a backslash, which JSON must escape. Comparing
    // after parsing shows that the text comes back unchanged, whatever form the escapes take.
    server_system->set_result(ResultKey::INSTALL_MESSAGE, "dpkg: error \"x\"\n\\");
    EXPECT_EQ(parsed("/cmd/system/get-result")["install_message"], "dpkg: error \"x\"\n\\");
}
