#include "core/installation/shellinabox.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// "$1" is the server program and "$2" the terminal's command, both quoted so
// that the launcher takes them as one word each whatever they hold. setsid
// gives the server a process group of its own (the launcher is never a group
// leader, so setsid execs in place and the server keeps the launcher's pid).
constexpr const char* command_line_template =
    "exec setsid \"$1\" -t -d --service='/shell':\"$(id -u)\":\"$(id -g)\":\"$HOME\":\"$2\" --localhost-only ";

// Seconds between the polite end of the server and the forced one.
constexpr guint kill_grace_seconds = 5;

}  // namespace

// What a pending forced stop needs; shared with the main-context timeout so the
// timeout never touches an object that has gone.
struct ShellInABox::StopState {
    GPid pid = 0;
    // Set on the main context when the server has been reaped, so its pid is
    // never signalled after it could have been reused.
    std::atomic<bool> exited{false};
    bool stopping = false;
    GSourcePtr force_timeout;
};

namespace {

void signal_server(GPid pid, int signal_number) {
    // Normally the server leads its own group and the whole group goes (its
    // helper process included); should it not, only the server itself.
    const bool own_group = getpgid(pid) == pid;
    ::kill(own_group ? -pid : pid, signal_number);
}

}  // namespace

ShellInABox::ShellInABox(std::string binary_path_, std::string temporary_directory_,
                         const std::optional<std::string>& port, const std::optional<std::string>& parameters)
    : process_manager(std::make_unique<ProcessManager>()),
      binary_path(std::move(binary_path_)),
      temporary_directory(std::move(temporary_directory_)) {
    port_ = port ? trim(*port) : std::string();
    if (port_.empty()) port_ = default_port;

    arguments = command_line_template;
    const std::string extra = ShellScript::quote_parameters(parameters.value_or(""));
    if (!extra.empty()) arguments += extra + " ";
    arguments += "-p " + ShellScript::quote_word(port_) + " ";
}

ShellInABox::~ShellInABox() {
    stop();
}

std::string ShellInABox::quote_argument(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string ShellInABox::get_launcher_file() const {
    return build_path(temporary_directory, std::string(launcher_name));
}

void ShellInABox::stop() {
    std::lock_guard lock(stop_mutex_);
    auto state = stop_state_;
    if (!state || state->exited || state->stopping) return;
    state->stopping = true;
    signal_server(state->pid, SIGTERM);

    // A server that ignores the polite request is ended by force a little later.
    state->force_timeout.reset(g_timeout_source_new_seconds(kill_grace_seconds));
    g_source_set_callback(
        state->force_timeout.get(),
        [](gpointer data) -> gboolean {
            auto& pending = *static_cast<std::shared_ptr<StopState>*>(data);
            if (!pending->exited) signal_server(pending->pid, SIGKILL);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<StopState>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<StopState>*>(data); });
    g_source_attach(state->force_timeout.get(), g_main_context_default());
}

void ShellInABox::on_output(const std::string& line) {
    const std::string text = trim(line);
    if (session_done_ || !starts_with(text, "[server] Session") || !ends_with(text, "done.")) return;
    session_done_ = true;
    finished.emit();
    stop();
}

Outcome<int> ShellInABox::run(const std::string& command) {
    const std::string launcher = get_launcher_file();
    if (auto written = ShellScript::write_executable(launcher, "#!/bin/bash\n" + arguments); !written)
        return Failure{FailureCode::IO_ERROR, "The browser terminal's launcher was not written: " + written.message()};

    // Stays -1 when the launcher never starts: no status means no terminal ran.
    int result = -1;
    session_done_ = false;
    auto state = std::make_shared<StopState>();
    ScopedConnection<const std::string&> output(process_manager->output_changed,
                                                [this](const std::string& line) { on_output(line); });
    ScopedConnection<> started(process_manager->started, [this, state] {
        std::lock_guard lock(stop_mutex_);
        state->pid = process_manager->get_child_pid();
        stop_state_ = state;
    });
    ScopedConnection<int> exited(process_manager->finished, [&result, state](int status) {
        state->exited = true;
        result = status;
    });

    GCharPtr cwd(g_get_current_dir());
    process_manager->run({launcher, binary_path, command}, cwd.get(), true);

    std::lock_guard lock(stop_mutex_);
    state->exited = true;
    // Destroying a source that has already run is harmless.
    state->force_timeout.reset();
    stop_state_.reset();
    return result;
}

}  // namespace vexo
