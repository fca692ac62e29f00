// In-process harness for the command classes: the real server state over a
// fixture host and an opened, scanned project, a router holding the eight
// command classes, and requests dispatched to it as the HTTP server would.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-command-configuration.hpp"
#include "server/server-command-download.hpp"
#include "server/server-command-install.hpp"
#include "server/server-command-project.hpp"
#include "server/server-command-repository.hpp"
#include "server/server-command-source.hpp"
#include "server/server-command-system.hpp"
#include "server/server-command-update.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"
#include "support/host-test-support.hpp"
#include "support/temp-dir.hpp"

namespace vexo::test {

struct Answer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string allow_origin;
};

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The router as the entry point fills it, without the static routes.
inline std::shared_ptr<VexoServerRouter> command_router() {
    auto router = std::make_shared<VexoServerRouter>();
    add_command_classes(*router);
    return router;
}

// True when the text is one JSON value (an empty answer is not).
inline bool parses(const std::string& text) {
    return nlohmann::json::accept(text);
}

// A stanza of a package index with the fields the browser shows.
inline std::string stanza(const std::string& name, const std::string& version, const std::string& extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: all\n" + extra + "Filename: pool/main/" +
           name + "_" + version + "_all.deb\nDescription: the " + name + " package\n\n";
}

// The events of a server state, from whichever thread emits them.
class EventRecorder {
public:
    void attach(VexoServerSystem& server_system) {
        server_system.event_emitted.connect([this](const std::string& name, const std::optional<std::string>& data) {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
            data_.push_back(data.value_or(""));
        });
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::pair<std::string, std::string>> all() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::string>> events;
        for (size_t i = 0; i < names_.size(); ++i) events.emplace_back(names_[i], data_[i]);
        return events;
    }
    size_t count(const std::string& name) const {
        const auto all = names();
        return static_cast<size_t>(std::count(all.begin(), all.end(), name));
    }
    // Waits, serving the default main context, until `name` was emitted `times` times.
    bool wait_for(const std::string& name, size_t times = 1, int timeout_ms = 30000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(name) >= times) return true;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::string> data_;
};

class CommandTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        tree = dir / "tree";
        make_base(tree);
        server_system = std::make_shared<VexoServerSystem>();
        ASSERT_TRUE(server_system->initialize_vexo_system(tree + "/vexo-system/data", tree + "/projects"));
        events.attach(*server_system);
        router = command_router();
    }
    // A job a test left running (the scan after a list download, say) ends
    // before the recorder and the host it reports to go away.
    void TearDown() override {
        if (server_system) server_system->join_jobs();
        HostTest::TearDown();
    }

    // Dispatches one request; the parameters are what the query string decodes to.
    Answer call(const std::string& path, const Parameters& parameters = {}) {
        std::map<std::string, std::string> query;
        for (const auto& [name, value] : parameters) query[name] = value;
        query["location"] = path;
        Request req(query, server_system);
        SoupMessage* msg = soup_message_new("GET", "http://127.0.0.1/");
        Response res(msg);
        router->go(path, req, res);
        Answer answer;
        answer.status = msg->status_code;
        SoupBuffer* whole = soup_message_body_flatten(msg->response_body);
        answer.body.assign(whole->data ? whole->data : "", whole->length);
        soup_buffer_free(whole);
        if (const char* type = soup_message_headers_get_one(msg->response_headers, "Content-Type")) {
            answer.content_type = type;
        }
        if (const char* origin = soup_message_headers_get_one(msg->response_headers, "Access-Control-Allow-Origin")) {
            answer.allow_origin = origin;
        }
        g_object_unref(msg);
        return answer;
    }

    std::string body(const std::string& path, const Parameters& parameters = {}) { return call(path, parameters).body; }

    nlohmann::json parsed(const std::string& path, const Parameters& parameters = {}) {
        const std::string text = body(path, parameters);
        EXPECT_TRUE(parses(text)) << path << ": " << text;
        return nlohmann::json::parse(text, nullptr, false);
    }

    // Creates and opens project "p" with one repository whose index is the
    // given text, and scans it. The host's status file is the project's; the
    // files of packages_dir (if given) are put into the project's packages
    // directory first.
    void open_repository(const std::string& packages_index, const std::string& status = "",
                         const std::string& packages_dir = "",
                         const std::string& archive = "http://repo.example.org/debian") {
        write_file(host_root + "/etc/apt/sources.list", "deb " + archive + " stable main\n");
        run_shell("rm -f " + shell_single_quoted(host_root) + "/etc/apt/sources.list.d/*.list " +
                  shell_single_quoted(host_root) + "/etc/apt/preferences " + shell_single_quoted(host_root) +
                  "/etc/apt/preferences.d/* " + shell_single_quoted(host_root) + "/var/lib/apt/lists/*Packages");
        write_file(host_root + "/var/lib/dpkg/status", status);
        ASSERT_TRUE(server_system->create_project("p"));
        ASSERT_TRUE(server_system->open_project("p"));
        project = server_system->get_vexo()->get_project();
        const std::string list = Source::link_to_filename(archive + "/dists/stable/main/" +
                                                          project->get_architecture().value_or("") + "/Packages");
        write_file(project->get_list_directory() + "/" + list, packages_index);
        if (!packages_dir.empty()) {
            ASSERT_TRUE(run_shell("cp " + shell_single_quoted(packages_dir) + "/* " +
                                  shell_single_quoted(project->get_packages_directory()) + "/"));
        }
        ASSERT_TRUE(server_system->scan_repositories(false));
    }

    // Waits, serving the default main context, until the flag has the value.
    bool wait_for_flag(const std::string& flag, bool value, int timeout_ms = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (server_system->get_system_status(flag) == value) return true;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The fixture repository of the browser commands.
    void open_fixture_repository(bool with_downloads = false) {
        const std::string fixture = std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/cmd-repository";
        open_repository(read_file(fixture + "/Packages"), read_file(fixture + "/status"),
                        with_downloads ? fixture + "/packages" : "");
    }

    std::shared_ptr<Package> available(const std::string& name) {
        auto map = server_system->get_vexo()->get_repository_manager()->get_available_packages();
        auto found = map->find(name);
        return found == map->end() ? nullptr : found->second;
    }

    std::string tree;
    std::shared_ptr<VexoServerSystem> server_system;
    std::shared_ptr<VexoServerRouter> router;
    std::shared_ptr<Project> project;
    EventRecorder events;
};

}  // namespace vexo::test
