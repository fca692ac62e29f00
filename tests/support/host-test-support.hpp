// Shared pieces of the project, installation and browser-terminal tests: one
// HOME per test program, environment changes undone at the end of a test,
// stand-ins for the desktop and password programs first on PATH, a data
// directory whose root command tool is a stand-in, and a fixture host read
// through VEXO_HOST_ROOT.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/projects/apt-information.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"
#include "support/temp-dir.hpp"
#include "support/vexo-process.hpp"

namespace vexo::test {

// GLib reads HOME once per process, so every test of a program shares this
// one; the marker directory inside it is emptied by HostTest::SetUp.
inline const std::string& test_home() {
    static TempDir home;
    static const bool set = g_setenv("HOME", home.path().c_str(), TRUE);
    (void)set;
    return home.path();
}
inline const bool test_home_ready = !test_home().empty();

// Sets (or, with nullopt, unsets) an environment variable until the end of scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = g_getenv(name)) old_ = old;
        if (value) {
            g_setenv(name, value->c_str(), TRUE);
        } else {
            g_unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            g_setenv(name_.c_str(), old_->c_str(), TRUE);
        } else {
            g_unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string shell_single_quoted(const std::string& text) {
    return vexo::ShellScript::quote(text);
}

inline bool run_shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline bool make_directories(const std::string& path) {
    return g_mkdir_with_parents(path.c_str(), 0755) == 0;
}

// A directory of links to every program on the current PATH except the
// named ones, to stand for a machine that lacks them (a terminal emulator or
// shellinaboxd, say). The first program of a name wins, as on the PATH.
inline std::string path_without(const std::string& directory, const std::vector<std::string>& excluded) {
    make_directories(directory);
    for (const auto& path_directory : vexo::split(g_getenv("PATH") ? g_getenv("PATH") : "", ":")) {
        GDir* listing = g_dir_open(path_directory.c_str(), 0, nullptr);
        if (!listing) continue;
        while (const gchar* name = g_dir_read_name(listing)) {
            if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
            const std::string link = directory + "/" + name;
            if (vexo::file_exists(link)) continue;
            [[maybe_unused]] int ignored = symlink((path_directory + "/" + name).c_str(), link.c_str());
        }
        g_dir_close(listing);
    }
    return directory;
}

inline const std::vector<std::string> terminal_programs = {
    "xterm",          "x-terminal-emulator", "mate-terminal",     "gnome-terminal",
    "xfce4-terminal", "lxterminal",          "pantheon-terminal", "konsole"};

// Copies a fixture directory of tests/fixtures/ to a destination whose name
// may hold any character.
inline bool copy_fixture_quoted(const std::string& fixture, const std::string& destination) {
    return make_directories(destination) &&
           run_shell("cp -a " + shell_single_quoted(std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/" + fixture) +
                     "/. " + shell_single_quoted(destination) + "/");
}

// A path name that no shell may take as anything but text: blanks, both
// quotes, "$", a command substitution, backquotes, a backslash and a glob.
inline const std::string hostile_name = "a b \"q\" 'x' $(touch PWNED) `touch PWNED2` \\ $HOME *";

// A test that owns a temporary directory with a stand-in bin directory first
// on PATH and the fixture host below VEXO_HOST_ROOT.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_home_ready);
        run_shell("rm -rf " + shell_single_quoted(test_home() + "/.vexo-server") + " && mkdir -p " +
                  shell_single_quoted(test_home() + "/.vexo-server"));
        stand_ins = dir / "stand-ins";
        ASSERT_TRUE(make_directories(stand_ins));
        path_ = std::make_unique<ScopedEnvironment>("PATH", stand_ins + ":" + g_getenv("PATH"));
        host_root = dir / "host";
        copy_fixture("host-basic", host_root);
        host_ = std::make_unique<ScopedEnvironment>(AptInformation::host_root_variable, host_root);
        set_user("tester");
    }
    void TearDown() override {
        host_.reset();
        path_.reset();
    }

    // The login name the program sees, through a stand-in whoami.
    void set_user(const std::string& name) {
        write_script(stand_ins + "/whoami", "#!/bin/sh\necho " + shell_single_quoted(name) + "\n");
    }

    // A data directory and projects directory below parent; the root command
    // tool is written first, as a stand-in that runs its arguments directly,
    // so the base manager keeps it.
    std::shared_ptr<BaseManager> make_base(const std::string& parent,
                                           const std::string& root_tool = "#!/bin/bash\nexec \"$@\"\n") {
        const std::string main_dir = parent + "/vexo-system/data";
        EXPECT_TRUE(make_directories(main_dir + "/bin"));
        write_script(main_dir + "/bin/root", root_tool);
        auto base = std::make_shared<BaseManager>(main_dir, parent + "/projects");
        EXPECT_TRUE(base->create_update_base());
        EXPECT_TRUE(base->check_directories());
        EXPECT_TRUE(base->check_configuration_files());
        base->initialize_base();
        return base;
    }

    static void set_config(const std::shared_ptr<BaseManager>& base, const std::string& key, const std::string& value) {
        auto config = base->get_main_configuration_file();
        ASSERT_TRUE(config);
        config->set_value(key, value);
        ASSERT_TRUE(config->save_configuration());
    }

    // Creates a project and opens it from its information file.
    std::shared_ptr<Project> create_and_open(const std::shared_ptr<BaseManager>& base, const std::string& name) {
        Project creator(name, base->get_projects_directory(), base);
        EXPECT_TRUE(creator.create_project());
        auto project = std::make_shared<Project>(name, base->get_projects_directory(), base);
        EXPECT_TRUE(project->open_project());
        return project;
    }

    TempDir dir;
    std::string stand_ins;
    std::string host_root;

private:
    std::unique_ptr<ScopedEnvironment> path_;
    std::unique_ptr<ScopedEnvironment> host_;
};

// A browser as shellinaboxd's page script would be: it asks for a session and
// polls it until the server goes away, collecting the terminal's output.
class TerminalBrowser {
public:
    explicit TerminalBrowser(int port) : port_(port) {
        thread_ = std::thread([this] { browse(); });
    }
    ~TerminalBrowser() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    TerminalBrowser(const TerminalBrowser&) = delete;
    TerminalBrowser& operator=(const TerminalBrowser&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& output() const { return output_; }
    bool got_session() const { return !session_.empty(); }

private:
    // One POST with a form body; absent when nothing listens.
    std::optional<std::string> post(const std::string& body) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return std::nullopt;
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return std::nullopt;
        }
        const std::string request = "POST /shell/ HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                    "\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            close(fd);
            return std::nullopt;
        }
        std::string answer;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
        close(fd);
        const size_t body_start = answer.find("\r\n\r\n");
        return body_start == std::string::npos ? answer : answer.substr(body_start + 4);
    }

    static std::string json_string(const std::string& json, const std::string& key) {
        const std::string marker = "\"" + key + "\":\"";
        const size_t start = json.find(marker);
        if (start == std::string::npos) return "";
        std::string value;
        for (size_t i = start + marker.size(); i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            value += json[i];
        }
        return value;
    }

    static std::string form_encode(const std::string& text) {
        GCharPtr encoded(g_uri_escape_string(text.c_str(), nullptr, FALSE));
        return encoded.get();
    }

    void browse() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (auto answer = post("width=80&height=24")) {
                session_ = json_string(*answer, "session");
                output_ += json_string(*answer, "data");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (session_.empty()) return;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            auto answer = post("session=" + form_encode(session_) + "&width=80&height=24");
            if (!answer) return;  // the server has gone
            output_ += json_string(*answer, "data");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int port_;
    std::atomic<bool> stop_{false};
    std::string session_;
    std::string output_;
    std::thread thread_;
};

// Whether anything still accepts connections on the loopback port.
inline bool port_is_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// shellinaboxd gives each session a fixed PATH of system directories, so a
// stand-in sudo on the test's PATH is never seen there. This thread (and what
// it starts from now on) gets a private mount namespace in which a directory
// holding the stand-in covers /usr/local/bin, the first directory of that
// PATH; nothing outside this process sees the change. False, with the reason,
// where the namespace is not permitted (the caller skips then).
inline bool cover_session_path_with(const std::string& directory, std::string* why) {
    static bool covered = false;
    static std::string covered_with;
    if (covered) {
        // Later tests of the same program reuse the first directory's stand-ins.
        return run_shell("cp -a " + shell_single_quoted(directory) + "/. " + shell_single_quoted(covered_with) + "/");
    }
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("no private mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("cannot make mounts private: ") + std::strerror(errno);
        return false;
    }
    static TempDir cover;
    if (!run_shell("cp -a " + shell_single_quoted(directory) + "/. " + shell_single_quoted(cover.path()) + "/") ||
        mount(cover.path().c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr) != 0) {
        *why = std::string("cannot cover /usr/local/bin: ") + std::strerror(errno);
        return false;
    }
    covered = true;
    covered_with = cover.path();
    return true;
}

// sudo as it behaves for a permitted user: the command runs with sudo's
// secure PATH (the system directories, sbin included).
inline const std::string sudo_stand_in =
    "#!/bin/bash\nexport PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nexec \"$@\"\n";

// Ends, after a bound, a shellinaboxd still serving the given port (found by
// its command line, ended by its pid), so a test whose browser never gets a
// session fails instead of hanging.
class ServerWatchdog {
public:
    ServerWatchdog(int port, int seconds) {
        thread_ = std::thread([this, port, seconds] {
            for (int i = 0; i < seconds * 10 && !done_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (done_) return;
            fired_ = true;
            const std::string pids = [&] {
                std::string out;
                FILE* pipe = popen(("pgrep -f -- 'shellinaboxd.*-p " + std::to_string(port) + "$'").c_str(), "r");
                if (!pipe) return out;
                char buffer[256];
                while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
                pclose(pipe);
                return out;
            }();
            for (const auto& line : vexo::split(pids, "\n")) {
                if (const auto pid = vexo::parse_leading_integer(line); pid > 0)
                    ::kill(static_cast<pid_t>(pid), SIGTERM);
            }
        });
    }
    ~ServerWatchdog() {
        done_ = true;
        thread_.join();
    }
    ServerWatchdog(const ServerWatchdog&) = delete;
    ServerWatchdog& operator=(const ServerWatchdog&) = delete;
    bool fired() const { return fired_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace vexo::test
