// The exact bytes of every command's answer, as the browser and scripts have
// always read them: one walk through the commands over the fixture
// repository, compared with tests/fixtures/answers/walk.txt, and one through
// real downloads from a loopback archive with the events they send, compared
// with tests/fixtures/answers/downloads.txt. The temporary directory, the
// project's creation date and the figures that depend on timing (rates, times,
// the archive's port, a fresh key's fingerprint) are written as @NAME@.
// VEXO_WRITE_ANSWERS=1 rewrites the files from the answers of this build.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/installation/installation-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/util/glib-holders.hpp"
#include "server/command-harness.hpp"
#include "support/http-file-server.hpp"
#include "support/signed-repository.hpp"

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

const std::string answers_directory = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/answers";

// Rewrites the file with the record under VEXO_WRITE_ANSWERS, otherwise
// compares them answer by answer, so that a difference names its command.
void check_record(const std::string& record, const std::string& file) {
    const std::string path = answers_directory + "/" + file;
    if (g_getenv("VEXO_WRITE_ANSWERS")) {
        ASSERT_TRUE(make_directories(answers_directory));
        std::ofstream(path, std::ios::binary) << record;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream stored(path, std::ios::binary);
    ASSERT_TRUE(stored) << path;
    std::stringstream expected;
    expected << stored.rdbuf();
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

// The figures that depend on timing, named: rates, times left, file times.
std::string without_timing(std::string text) {
    static const std::vector<std::pair<std::regex, std::string>> volatile_fields = {
        {std::regex("(\"[a-z_]*transfer_rate\" ?: ?\")[^\"]*\""), "$1@RATE@\""},
        {std::regex("(\"[a-z_]*bytes_per_second\" ?: ?)[0-9]+"), "$1@RATE@"},
        {std::regex("(\"seconds_left\" ?: ?)-?[0-9]+"), "$1@SECONDS@"},
        {std::regex("(\"(list_)?time\" : )[0-9]+"), "$1@TIME@"},
    };
    for (const auto& [pattern, name] : volatile_fields) text = std::regex_replace(text, pattern, name);
    return text;
}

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

    // Reopened: a log with bytes of every kind, the sources and the computer.
    walk({{"/cmd/project/open-project", {{"project", "p"}}, {}}}, record);
    write_file(build_path(server_system->get_vexo()->get_base_manager()->get_temporary_directory(),
                          std::string(InstallationManager::log_name)),
               "Setting up \"quoted\" \\ back\tslash\n\x01\x1f control \xff\xfe not UTF-8\r\n");
    walk(
        {
            {"/cmd/system/get-log", {{"type", "install"}}, {}},
            {"/cmd/source/get-sources", {}, {}},
            {"/cmd/system/get-environment-data", {}, {}},
            {"/cmd/repository/get-cleanup-packages", {}, {}},
        },
        record);
    // No terminal to run the installation in: the answer names the command
    // to run as root (sudo or su, as this machine has them), and the job
    // gives up waiting for it at once.
    server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->set_value("terminals",
                                                                                            "no-such-terminal");
    ASSERT_TRUE(server_system->scan_repositories(false));
    server_system->get_vexo()->get_installation_manager()->set_wait_limits(1, 1);
    std::string root_record;
    walk({{"/cmd/install/install-package", {{"package", "libapt"}}, {"package_installing"}}}, root_record);
    record += std::regex_replace(root_record, std::regex("(\"root_command\" : \")[^\"]*\""), "$1@ROOT_COMMAND@\"");
    walk({{"/cmd/install/get-install-package-result", {}, {}}}, record);
    // A project whose creation did not finish, and an opening whose refresh
    // from this computer fails (a directory where the status file belongs).
    ASSERT_TRUE(make_directories(tree + "/projects/half/data/list"));
    const std::string host_status = host_root + "/var/lib/dpkg/status";
    ASSERT_EQ(g_remove(host_status.c_str()), 0);
    ASSERT_EQ(g_mkdir(host_status.c_str(), 0755), 0);
    walk(
        {
            {"/cmd/project/close-project", {}, {}},
            {"/cmd/project/get-projects", {}, {}},
            {"/cmd/project/open-project", {{"project", "p"}}, {}},
        },
        record);
    check_record(without_timing(record), "walk.txt");
}

std::string md5_of(const std::string& content) {
    GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_MD5, content.data(), static_cast<gssize>(content.size())));
    return digest.get();
}

// A loopback archive with three packages of which one is missing, and a
// signed suite; downloads run one item at a time so their events keep one order.
class DownloadAnswers : public Answers {
protected:
    void SetUp() override {
        Answers::SetUp();
        const std::map<std::string, std::string> files = {
            {"vim", std::string(3000, 'v')}, {"vim-runtime", std::string(1000, 'r')}, {"curl", std::string(700, 'c')}};
        for (const char* name : {"vim", "vim-runtime", "curl", "broken"}) {
            const std::string path = std::string("pool/main/") + name + "_1.0_all.deb";
            const std::string content = files.contains(name) ? files.at(name) : std::string(100, 'b');
            if (files.contains(name)) server.add_file("/debian/" + path, content);
            index += std::string("Package: ") + name + "\nVersion: 1.0\nArchitecture: all\nSection: utils\n" +
                     (std::string(name) == "vim" ? "Depends: vim-runtime\n" : "") + "Filename: " + path +
                     "\nSize: " + std::to_string(content.size()) + "\nMD5sum: " + md5_of(content) +
                     "\nDescription: the " + name + " package\n\n";
        }
        open_repository(index, "", "", server.url("/debian"));
        const auto configuration = server_system->get_vexo()->get_base_manager()->get_main_configuration_file();
        configuration->set_value("parallel-downloads", "1");
    }

    // Serves the list in a suite signed by a key the project keeps.
    void serve_signed_suite() {
        const std::string arch = project->get_architecture().value_or("");
        const std::string suite = dir / "suite";
        const std::string list = suite + "/main/" + arch + "/Packages";
        ASSERT_TRUE(run_shell("mkdir -p " + shell_single_quoted(suite + "/main/" + arch)));
        write_file(list, index + stanza("newcomer", "2.0"));
        ASSERT_TRUE(run_shell("gzip -kn " + shell_single_quoted(list)));
        server.add_file("/debian/dists/stable/main/" + arch + "/Packages.gz", read_file(list + ".gz"));
        write_file(suite + "/Release",
                   shell_output("cd " + shell_single_quoted(suite) + " && apt-ftparchive release ."));
        key.clearsign(suite + "/Release", suite + "/InRelease");
        server.add_file("/debian/dists/stable/InRelease", read_file(suite + "/InRelease"));
        ASSERT_TRUE(run_shell("mkdir -p " + shell_single_quoted(project->get_keyrings_directory() + "/trusted.gpg.d")));
        write_file(project->get_keyrings_directory() + "/trusted.gpg.d/answers.gpg", key.public_key());
    }

    // The events since the last call, each under its name: every progress
    // event of an item's start or end, and of the lists the last one of a
    // run; the readouts between come as the transfer goes.
    void record_events(std::string& record) {
        const auto all = events.all();
        for (size_t i = events_seen; i < all.size(); ++i) {
            const auto& [name, data] = all[i];
            if (name.ends_with("-progress")) {
                const bool readout = data.find("\"status\":\"progress-changed\"") != std::string::npos ||
                                     data.find("\"status\":\"status-changed\"") != std::string::npos ||
                                     data.find("\"status\":\"output-changed\"") != std::string::npos;
                if (readout) continue;
                if (name == "download-repository-progress" && i + 1 < all.size() && all[i + 1].first == name) continue;
            }
            record += "## event " + name + "\n" + data + "\n## end\n";
        }
        events_seen = all.size();
    }

    std::string named(std::string text) const {
        text = replace_all(text, server.url("").substr(std::string("http://").size()), "@ARCHIVE@");
        text = replace_all(text, key.fingerprint(), "@KEY@");
        return without_timing(text);
    }

    vexo::test::HttpFileServer server;
    std::string index;
    size_t events_seen = 0;
    static inline const vexo::test::TestKey key{"Vexo Answers Archive <answers@example.invalid>"};
};

TEST_F(DownloadAnswers, DownloadsAndTheirEventsKeepTheirBytes) {
    std::string record;
    const std::vector<Step> reads = {
        {"/cmd/download/get-download-status", {}, {}},
        {"/cmd/download/get-download-package-result", {}, {}},
        {"/cmd/download/get-download-repository-result", {}, {}},
        {"/cmd/system/get-result", {}, {}},
    };
    // While a download flag is up, get-status carries the download's fields.
    const auto status_while_downloading = [&] {
        server_system->change_system_status("package_downloading", true);
        walk({{"/cmd/system/get-status", {}, {}}}, record);
        server_system->change_system_status("package_downloading", false);
    };

    // One file: two would finish in either order, as each is checked on arrival beside the next transfer.
    walk({{"/cmd/download/download-package", {{"package", "vim-runtime"}}, {"package_downloading"}}}, record);
    ASSERT_TRUE(events.wait_for("download-package-done", 1, 120000));
    record_events(record);
    walk(reads, record);
    status_while_downloading();

    call("/cmd/repository/mark-package", {{"type", "to-download"}, {"package", "curl;broken"}});
    walk({{"/cmd/download/download-marked-packages", {}, {"package_downloading"}}}, record);
    ASSERT_TRUE(events.wait_for("download-package-bulk-done", 1, 120000));
    record_events(record);
    walk(reads, record);

    serve_signed_suite();
    walk({{"/cmd/download/download-repository", {}, {"repository_downloading", "repository_scanning"}}}, record);
    ASSERT_TRUE(events.wait_for("download-repository-done", 1, 120000));
    record_events(record);
    walk(reads, record);
    status_while_downloading();
    walk({{"/cmd/source/get-sources", {}, {}}}, record);

    // A list that no longer matches its Release fails with its reason.
    server.add_file("/debian/dists/stable/main/" + project->get_architecture().value_or("") + "/Packages.gz",
                    "not the list the Release names");
    walk({{"/cmd/download/download-repository", {}, {"repository_downloading", "repository_scanning"}}}, record);
    ASSERT_TRUE(events.wait_for("download-repository-done", 2, 120000));
    record_events(record);
    walk(reads, record);
    walk({{"/cmd/source/get-sources", {}, {}}}, record);

    check_record(named(record), "downloads.txt");
}

}  // namespace
