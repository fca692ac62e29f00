// The exact bytes of every command's answer, as the browser and scripts have
// always read them: one walk through the commands over the fixture
// repository, compared with tests/fixtures/answers/walk.txt. The temporary
// directory and the project's creation date are written as @TMP@ and @DATE@.
// VEXO_WRITE_ANSWERS=1 rewrites the file from the answers of this build.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/command-harness.hpp"

using namespace vexo;
using namespace vexo::test;

namespace {

struct Step {
    std::string path;
    Parameters parameters;
    // A flag to wait for (false) after the answer, when the command started a job.
    std::vector<std::string> settle_flags;
};

std::string step_title(const Step& step) {
    std::string title = step.path;
    for (size_t i = 0; i < step.parameters.size(); ++i) {
        title += (i == 0 ? "?" : "&") + step.parameters[i].first + "=" + step.parameters[i].second;
    }
    return title;
}

const std::string answers_file = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/answers/walk.txt";

class Answers : public CommandTest {
protected:
    // Runs the steps, each answer under its title, with the volatile parts named.
    void walk(const std::vector<Step>& steps, std::string& record) {
        for (const auto& step : steps) {
            std::string answer = body(step.path, step.parameters);
            for (const auto& flag : step.settle_flags) EXPECT_TRUE(wait_for_flag(flag, false)) << flag;
            if (project && project->get_date_created()) {
                answer = replace_all(answer, *project->get_date_created(), "@DATE@");
            }
            answer = replace_all(answer, dir.path(), "@TMP@");
            record += "## " + step_title(step) + "\n" + answer + "\n## end\n";
        }
    }
};

TEST_F(Answers, EveryCommandKeepsItsBytes) {
    std::string record;
    walk(
        {
            {"/cmd/system/get-status", {}, {}},
            {"/cmd/system/get-result", {}, {}},
            {"/cmd/project/get-current-project", {}, {}},
            {"/cmd/project/get-projects", {}, {}},
            {"/cmd/repository/get-main-lists", {}, {}},
            {"/cmd/repository/get-available-packages", {}, {}},
            {"/cmd/download/get-download-status", {}, {}},
            {"/cmd/update/get-update-project-result", {}, {}},
        },
        record);
    open_fixture_repository(true);
    walk(
        {
            {"/cmd/system/get-vexo-data", {}, {}},
            {"/cmd/system/get-status", {}, {}},
            {"/cmd/system/get-result", {}, {}},
            {"/cmd/project/get-projects", {}, {}},
            {"/cmd/project/get-current-project", {}, {}},
            {"/cmd/repository/get-main-lists", {}, {}},
            {"/cmd/repository/get-sections", {}, {}},
            {"/cmd/repository/get-section-packages", {{"section", "admin"}}, {}},
            {"/cmd/repository/get-section-packages", {{"section", "no such section"}}, {}},
            {"/cmd/repository/get-next", {{"count", "3"}}, {}},
            {"/cmd/repository/get-previous", {{"count", "3"}}, {}},
            {"/cmd/repository/get-available-packages", {}, {}},
            {"/cmd/repository/get-installed-packages", {}, {}},
            {"/cmd/repository/get-upgradable-packages", {}, {}},
            {"/cmd/repository/get-downloaded-packages", {}, {}},
            {"/cmd/repository/get-cleanup-packages", {}, {}},
            {"/cmd/repository/get-package-page", {}, {}},
            {"/cmd/repository/get-package-page", {{"type", "main"}, {"count", "2"}}, {}},
            {"/cmd/system/get-log", {{"type", "install"}}, {}},
            {"/cmd/repository/get-package-details", {{"package", "apt"}}, {}},
            {"/cmd/repository/get-package-details", {{"package", "quoted\"name\\x"}}, {}},
            {"/cmd/repository/get-package-details", {{"package", "missing"}}, {}},
            {"/cmd/repository/get-package-dependencies", {{"package", "aptitude"}}, {}},
            {"/cmd/repository/get-package-dependencies", {{"package", "apt;bash"}}, {}},
            {"/cmd/repository/get-satisfied-downloaded-packages", {}, {}},
            {"/cmd/repository/get-unmet-requirements", {}, {}},
            {"/cmd/repository/get-unmet-requirements", {{"packages", "aptitude,missing"}}, {}},
            {"/cmd/repository/find-package", {{"search", "apt"}}, {}},
            {"/cmd/repository/find-package-starts-with", {{"letter", "a"}}, {}},
            {"/cmd/repository/mark-package", {{"package", "aptitude"}, {"type", "to-download"}}, {}},
            {"/cmd/repository/mark-package", {{"package", "missing"}, {"type", "to-download"}}, {}},
            {"/cmd/repository/mark-package", {{"package", "apt"}}, {}},
            {"/cmd/repository/mark-package", {{"type", "all-downloaded"}}, {}},
            {"/cmd/repository/get-marked-packages", {{"type", "to-download"}}, {}},
            {"/cmd/repository/get-marked-packages", {{"type", "to-install"}}, {}},
            {"/cmd/repository/get-main-lists", {}, {}},
            {"/cmd/repository/unmark-package", {{"package", "aptitude"}, {"type", "to-download"}}, {}},
            {"/cmd/repository/unmark-package", {}, {}},
            {"/cmd/download/get-download-status", {}, {}},
            {"/cmd/download/get-download-package-result", {}, {}},
            {"/cmd/download/get-download-repository-result", {}, {}},
            {"/cmd/download/download-package", {}, {}},
            {"/cmd/download/download-package", {{"package", "missing"}}, {"package_downloading"}},
            {"/cmd/download/download-marked-packages", {}, {}},
            {"/cmd/download/stop-download", {}, {}},
            {"/cmd/install/get-install-package-result", {}, {}},
            {"/cmd/install/install-package", {}, {}},
            {"/cmd/install/install-package", {{"package", "missing"}}, {}},
            {"/cmd/repository/unmark-package", {{"type", "all-to-install"}}, {}},
            {"/cmd/install/install-marked-packages", {}, {}},
            {"/cmd/source/check-ppa-exists", {}, {}},
            {"/cmd/source/check-ppa-exists", {{"ppa", "ppa:someone/thing"}}, {}},
            {"/cmd/source/add-ppa-repository", {}, {}},
            {"/cmd/configuration/get-configuration-entries", {}, {}},
            {"/cmd/configuration/save-configuration-entries", {}, {}},
            {"/cmd/update/get-update-project-result", {}, {}},
            {"/cmd/update/get-update-system-result", {}, {}},
            {"/cmd/update/update-project", {}, {"project_updating", "repository_scanning"}},
            {"/cmd/update/get-update-project-result", {}, {}},
            {"/cmd/repository/scan-repositories", {{"mode", "status-file-only"}}, {"repository_scanning"}},
            {"/cmd/system/get-result", {}, {}},
            {"/cmd/project/create-project", {}, {}},
            {"/cmd/project/create-project", {{"project", "bad name"}}, {}},
            {"/cmd/project/create-project", {{"project", "p"}}, {}},
            {"/cmd/project/open-project", {}, {}},
            {"/cmd/project/open-project", {{"project", "missing"}}, {}},
            {"/cmd/project/clean-project", {}, {}},
            {"/cmd/project/close-project", {}, {}},
            {"/cmd/project/get-current-project", {}, {}},
            {"/cmd/system/get-status", {}, {}},
        },
        record);

    if (g_getenv("VEXO_WRITE_ANSWERS")) {
        ASSERT_TRUE(make_directories(std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/answers"));
        std::ofstream(answers_file, std::ios::binary) << record;
        GTEST_SKIP() << "wrote " << answers_file;
    }
    std::ifstream stored(answers_file, std::ios::binary);
    ASSERT_TRUE(stored) << answers_file;
    std::stringstream expected;
    expected << stored.rdbuf();
    // Compared answer by answer, so a difference names its command.
    const auto split_answers = [](const std::string& text) {
        std::vector<std::string> answers;
        size_t start = 0;
        for (size_t end; (end = text.find("\n## end\n", start)) != std::string::npos; start = end + 8) {
            answers.push_back(text.substr(start, end - start));
        }
        return answers;
    };
    const auto want = split_answers(expected.str());
    const auto got = split_answers(record);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
}

}  // namespace
