// vexo-get: the entry point. Parses the options, finds the program's tree,
// refuses the superuser, builds the server state, the router and the HTTP
// server, and runs until "/cmd/bye".
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/gio-modules.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"
#include "core/util/mapped-allocator.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"
#include "server/server-command-system.hpp"
#include "server/server-router.hpp"
#include "server/server-system.hpp"
#include "server/server.hpp"

namespace vexo {

class Main {
public:
    static int main(int argc, char** argv);
    static bool initialize_vexo_system();
    static bool initialize_router();
    static bool initialize_server();
    static void server_started();
    static void server_stopped();
    static void server_error_occurred(const std::string& message);
    /// SIGTERM, SIGINT and SIGHUP stop the server as "/cmd/bye" does; a second one ends the program at once.
    static void watch_ending_signals();
    /// After the loop: ends every child, lets the jobs end while the main
    /// context still serves their watches, and gives up on them after the bound.
    static void end_jobs();

    static inline bool option_no_ui = false;
    static inline int option_port = 0;
    static inline bool option_terminal = false;
    static inline std::optional<std::string> option_parent_directory;
    static inline std::shared_ptr<VexoServerSystem> server_system;
    static inline std::shared_ptr<VexoServerRouter> router;
    static inline std::shared_ptr<VexoServer> server;

private:
    static void route_static(Request& req, Response& res);
};

int Main::main(int argc, char** argv) {
    gboolean no_ui = FALSE, terminal = FALSE;
    gint port = 0;
    gchar* parent = nullptr;
    GOptionEntry entries[] = {{"api-mode", 0, 0, G_OPTION_ARG_NONE, &no_ui, "Run with no user interface", nullptr},
                              {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port to use", "PORT"},
                              {"terminal", 0, 0, G_OPTION_ARG_NONE, &terminal, "Terminal mode", nullptr},
                              {"parent-directory", 0, 0, G_OPTION_ARG_STRING, &parent, "Vexo parent directory", "PATH"},
                              {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContextPtr context(g_option_context_new("- VexoGet"));
    g_option_context_set_help_enabled(context.get(), TRUE);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    GErrorHolder error;
    const bool parsed = g_option_context_parse(context.get(), &argc, &argv, error.out());
    context.reset();
    if (!parsed) {
        log_message(LogStream::STANDARD_ERROR, LogLevel::ERROR, "error: %s\n",
                    error.message("invalid options").c_str());
        log_message(LogStream::STANDARD_ERROR, LogLevel::INFO,
                    "Run '%s --help' to see a full list of available command line options.\n", "vexo-get");
        return 1;
    }
    option_no_ui = no_ui;
    option_port = port;
    option_terminal = terminal;
    if (parent) option_parent_directory = take_string(parent);

    if (!initialize_vexo_system()) {
        log_message(LogLevel::ERROR, "[Init] ERROR: Failed to initialize Vexo System\n");
        return 1;
    }
    initialize_router();
    initialize_server();
    watch_ending_signals();
    const bool served = server->start();
    end_jobs();
    std::fflush(stdout);
    return served ? 0 : 1;
}

namespace {

// From the request to end to the exit: a waiting job (an installation waiting
// for its terminal, say) is abandoned when it has not ended by then.
constexpr auto ending_bound = std::chrono::milliseconds(4000);
// Children asked to end (SIGTERM) are ended by force (SIGKILL) after this.
constexpr auto children_grace = std::chrono::milliseconds(2000);

std::atomic<bool> stop_requested{false};

}  // namespace

void Main::watch_ending_signals() {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                const int number = GPOINTER_TO_INT(data);
                if (stop_requested.exchange(true)) {
                    log_message(LogLevel::WARNING, "[Server] Ending at once (signal %d again)\n", number);
                    ProcessManager::begin_ending();
                    ProcessManager::signal_descendants(SIGKILL);
                    std::fflush(stdout);
                    _exit(1);
                }
                log_message(LogLevel::INFO, "[Server] Ending (signal %d)\n", number);
                if (server_system) server_system->emit_event("quit");
                server->stop_server();
                return G_SOURCE_CONTINUE;
            },
            GINT_TO_POINTER(signal_number));
    }
}

void Main::end_jobs() {
    stop_requested = true;
    const auto start = std::chrono::steady_clock::now();
    ProcessManager::begin_ending();
    ProcessManager::signal_descendants(SIGTERM);
    // The jobs wait for their children on the main context: it is served here
    // until they have ended, which the joining thread tells.
    std::atomic<bool> joined{false};
    std::thread joiner([&joined] {
        server_system->join_jobs();
        joined = true;
        g_main_context_wakeup(g_main_context_default());
    });
    bool forced = false;
    while (!joined && std::chrono::steady_clock::now() - start < ending_bound) {
        if (!forced && std::chrono::steady_clock::now() - start >= children_grace) {
            ProcessManager::signal_descendants(SIGKILL);
            forced = true;
        }
        g_main_context_iteration(g_main_context_default(), FALSE);
        if (!joined) g_usleep(10000);
    }
    if (joined) {
        joiner.join();
        return;
    }
    // A job that still waits (on a child of another user, say) is abandoned with its thread.
    log_message(LogLevel::WARNING, "[Server] WARNING: Ending with a job still waiting; it is abandoned\n");
    ProcessManager::signal_descendants(SIGKILL);
    std::fflush(stdout);
    _exit(0);
}

bool Main::initialize_vexo_system() {
    GCharPtr cwd(g_get_current_dir());
    std::string parent_dir = cwd.get();
    if (option_parent_directory && file_exists(*option_parent_directory)) parent_dir = *option_parent_directory;

    std::string data_dir, projects_dir, system_dir;
    switch (SystemInformation::get_operating_system_type()) {
        case OperatingSystemType::LINUX: {
            system_dir = build_path(parent_dir, "vexo-system");
            data_dir = build_path(system_dir, "data");
            projects_dir = build_path(parent_dir, "projects");
            // Only the superuser is refused, so no other user waits for the
            // host's programs before the first answer; as the superuser the
            // login name decides, as it always has.
            if (geteuid() == 0 && ProcessManager::run_get_output({"whoami"}, parent_dir) == "root") {
                log_message(LogLevel::ERROR,
                            "[Init] ERROR : Running vexo-server with superuser privileges is not allowed.\n");
                return false;
            }
            break;
        }
        case OperatingSystemType::WINDOWS:
            system_dir = build_path(parent_dir, "vexo-system");
            data_dir = build_path(system_dir, "data");
            projects_dir = build_path(parent_dir, "projects");
            break;
        case OperatingSystemType::UNKNOWN:
            break;
    }
    if (system_dir.empty() || !file_exists(system_dir)) {
        log_message(LogLevel::ERROR,
                    "[Init] ERROR: Invalid parent directory %s. Please specify correct directory. Example: "
                    "./vexo-get --parent-directory=/home/user/vexo-get\n",
                    parent_dir.c_str());
        log_message(LogLevel::ERROR,
                    "[Init] The parent directory must hold the vexo-system directory of the portable tree (as "
                    "build/portable does): start vexo-get from that directory or pass its path with "
                    "--parent-directory.\n");
        return false;
    }
    // The carried tree brings GIO's TLS module; a tree without one uses the host's.
    if (!use_gio_modules_from(build_path(system_dir, "lib", "gio", "modules")))
        log_message(LogLevel::WARNING, "%s", no_tls_warning);
    [[maybe_unused]] int changed = chdir(system_dir.c_str());
    server_system = std::make_shared<VexoServerSystem>();
    return server_system->initialize_vexo_system(data_dir, projects_dir);
}

void Main::route_static(Request& req, Response& res) {
    const std::string location = req.get("location");
    std::string type = "text/plain";
    if (location.starts_with("/static/js")) {
        type = "application/javascript";
    } else if (location.starts_with("/static/css")) {
        type = "text/css";
    } else if (location.starts_with("/static/html")) {
        type = "text/html";
    } else if (location.starts_with("/static/images")) {
        type = location.ends_with(".svg") ? "image/svg+xml" : "image/";
    } else if (location.starts_with("/static/fonts")) {
        type = "text/fonts";
    }
    const std::string rest = replace_all(location, "/static/", "");
    const std::string path =
        build_path(req.server_system->get_vexo()->get_base_manager()->get_main_directory(), "server", rest);
    res.send_file(path, type);
}

bool Main::initialize_router() {
    router = std::make_shared<VexoServerRouter>();
    add_command_classes(*router);
    router->add("/", [](Request& req, Response& res) {
        req.query["location"] = "/static/html/index.html";
        router->go(req.query["location"], req, res);
    });
    router->add("/favicon.ico", [](Request& req, Response& res) {
        req.query["location"] = "/static/images/favicon.ico";
        router->go(req.query["location"], req, res);
    });
    router->add("/static/*", &Main::route_static);
    router->add("/cmd/bye", [](Request& req, Response& res) {
        stop_requested = true;
        res.send("{\"success\":true}", "text/plain");
        req.server_system->emit_event("quit");
        g_usleep(1000);
        server->stop_server();
    });
    return true;
}

bool Main::initialize_server() {
    int port = option_port;
    if (port == 0) {
        const auto configured =
            server_system->get_vexo()->get_base_manager()->get_main_configuration_file()->get_value("server-port");
        if (configured) port = static_cast<uint16_t>(parse_leading_integer(*configured));
        if (port == 0) port = 8080;
    }
    log_message(LogLevel::INFO, "[Server] Using port %d\n", port);
    server = std::make_shared<VexoServer>(port, server_system, router);
    server->started.connect(&Main::server_started);
    server->stopped.connect(&Main::server_stopped);
    server->error_occurred.connect(&Main::server_error_occurred);
    return true;
}

void Main::server_started() {
    log_message(LogLevel::INFO, "[Server] Started\n");
    const int port = server->get_port();
    // Printed always: the browser that is opened may not be on this screen.
    log_message(LogLevel::INFO, "[Server] Serving at http://localhost:%d\n", port);
    if (option_no_ui) {
        log_message(LogLevel::INFO, "[Server] Running without user interface (API Mode)\n");
        return;
    }
    if (const auto opened = ProcessManager::run_default_application("http://localhost:" + std::to_string(port));
        !opened) {
        log_message(LogLevel::WARNING,
                    "[Server] WARNING: Unable to open web browser. Please do it manually by opening a web browser "
                    "and navigate to http://localhost:%d\n",
                    port);
        log_message(LogLevel::WARNING, "[Server] The browser could not be started: %s\n", opened.message().c_str());
    }
}

void Main::server_stopped() {
    log_message(LogLevel::INFO, "[Server] Stopped\n");
}

void Main::server_error_occurred(const std::string& message) {
    log_message(LogLevel::ERROR, "[Server] Error : %s\n", message.c_str());
}

}  // namespace vexo

int main(int argc, char** argv) {
    // One line per message, even when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vexo::hold_mapping_threshold();
    const int status = vexo::Main::main(argc, argv);
    std::fflush(stdout);
    return status;
}
