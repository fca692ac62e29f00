#include "core/util/process-manager.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/projects/system-information.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/mutex.hpp"
#include "core/util/strings.hpp"

namespace vexo {

// State of one run, shared by the caller and the watches on the main context.
struct ProcessManager::RunState {
    ProcessManager* owner = nullptr;
    bool listen = false;
    Mutex mutex;
    std::condition_variable_any exited_cv;
    bool exited GUARDED_BY(mutex) = false;
    int open_streams = 0;
    GMainLoop* loop = nullptr;

    struct Stream {
        RunState* state = nullptr;
        const char* name = "";
        GIOChannelPtr channel;
        guint watch = 0;
    };
    Stream out;
    Stream err;
};

namespace {

std::vector<gchar*> make_argv(const std::vector<std::string>& arguments) {
    std::vector<gchar*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A line as the listeners get it: bytes that are not UTF-8 (a program writing in
// another encoding, a multi-byte character cut by a program that logs raw chunks)
// become U+FFFD, so one stray byte never hides the lines that follow it.
std::string valid_text(const gchar* bytes, gsize length) {
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) return std::string(bytes, length);
    GCharPtr valid(g_utf8_make_valid(bytes, static_cast<gssize>(length)));
    return valid.get();
}

// Reads what is in the pipe now; returns false when the stream has ended or failed.
bool read_available_lines(ProcessManager::RunState::Stream& stream, ProcessManager& owner, bool at_exit) {
    while (true) {
        gchar* line = nullptr;
        gsize length = 0;
        GErrorHolder error;
        GIOStatus status = g_io_channel_read_line(stream.channel.get(), &line, &length, nullptr, error.out());
        if (status == G_IO_STATUS_NORMAL) {
            GCharPtr owned(line);
            if (owned) owner.output_changed.emit(valid_text(owned.get(), length));
            continue;
        }
        if (status == G_IO_STATUS_AGAIN) {
            if (!at_exit) return true;
            // The child is gone: whatever is buffered without a line feed is its last line.
            gchar* rest = nullptr;
            gsize rest_length = 0;
            GErrorHolder rest_error;
            g_io_channel_read_to_end(stream.channel.get(), &rest, &rest_length, rest_error.out());
            GCharPtr rest_owned(rest);
            if (rest_owned && rest_length > 0) owner.output_changed.emit(valid_text(rest_owned.get(), rest_length));
            return false;
        }
        if (status == G_IO_STATUS_EOF) return false;
        log_message(LogLevel::ERROR, "[ProcMgr] Error : %s: IOChannelError: %s\n", stream.name,
                    error.message("read failed").c_str());
        return false;
    }
}

}  // namespace

namespace {

std::atomic<bool> program_ending{false};

// Parent of each process in /proc ("pid (name) state ppid ..."); the name may hold spaces and parentheses.
std::map<pid_t, pid_t> parents_of_all_processes() {
    std::map<pid_t, pid_t> parents;
    const auto names = list_directory("/proc");
    if (!names) return parents;
    for (const auto& name : *names) {
        const long long pid = parse_leading_integer(name);
        if (pid <= 0 || std::to_string(pid) != name) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(parse_leading_integer(line.substr(close + 4)));
    }
    return parents;
}

}  // namespace

void ProcessManager::begin_ending() {
    program_ending = true;
}

bool ProcessManager::is_ending() {
    return program_ending;
}

int ProcessManager::signal_descendants(int signal_number) {
    const auto parents = parents_of_all_processes();
    std::set<pid_t> found{getpid()};
    // Repeated until nothing is added: a child may be listed before its parent.
    for (bool added = true; added;) {
        added = false;
        for (const auto& [pid, parent] : parents) {
            if (found.count(parent) && found.insert(pid).second) added = true;
        }
    }
    found.erase(getpid());
    int signalled = 0;
    for (const pid_t pid : found) {
        // A group leader takes its group with it (a process that left the tree's group stays in its own).
        if (getpgid(pid) == pid) ::kill(-pid, signal_number);
        if (::kill(pid, signal_number) == 0) ++signalled;
    }
    return signalled;
}

ProcessManager::ProcessManager() = default;
ProcessManager::~ProcessManager() = default;

gboolean ProcessManager::on_output(GIOChannel*, GIOCondition condition, gpointer data) {
    auto& stream = *static_cast<RunState::Stream*>(data);
    RunState& state = *stream.state;
    bool keep = true;
    if ((condition & (G_IO_IN | G_IO_PRI)) == 0 && (condition & (G_IO_HUP | G_IO_ERR))) {
        keep = read_available_lines(stream, *state.owner, true);
        keep = false;
    } else {
        keep = read_available_lines(stream, *state.owner, false);
    }
    if (!keep) stream.watch = 0;
    return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void ProcessManager::on_child_exit(GPid pid, gint status, gpointer data) {
    auto& state = *static_cast<RunState*>(data);
    // Output still in the pipes belongs to this run and comes before its end.
    for (auto* stream : {&state.out, &state.err}) {
        if (stream->channel && stream->watch) {
            g_source_remove(stream->watch);
            stream->watch = 0;
            read_available_lines(*stream, *state.owner, true);
        }
    }
    {
        std::lock_guard lock(state.owner->alive_mutex_);
        if (state.owner->child_alive_) *state.owner->child_alive_ = false;
    }
    g_spawn_close_pid(pid);
    state.owner->running_ = false;
    state.owner->finished.emit(status);
    g_main_loop_quit(state.loop);
    // Last touch of the state: once the waiting caller sees "exited" it may free it.
    std::lock_guard lock(state.mutex);
    state.exited = true;
    state.exited_cv.notify_all();
}

namespace {

// This program's environment with the overrides, or none (the child inherits it) without any.
GStrvPtr child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    GStrvPtr environment;
    if (!overrides.empty()) {
        gchar** env = g_get_environ();
        for (const auto& [name, value] : overrides) env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
        environment.reset(env);
    }
    return environment;
}

void wait_until_exited(GMainContext* context, ProcessManager::RunState& state) {
    while (true) {
        if (g_main_context_acquire(context)) {
            while (true) {
                {
                    std::lock_guard lock(state.mutex);
                    if (state.exited) break;
                }
                g_main_context_iteration(context, TRUE);
            }
            g_main_context_release(context);
            break;
        }
        std::unique_lock lock(state.mutex);
        if (state.exited) break;
        state.exited_cv.wait_for(lock, std::chrono::milliseconds(50));
        if (state.exited) break;
    }
}

}  // namespace

void ProcessManager::run(const std::vector<std::string>& arguments, const std::string& working_directory, bool listen) {
    GMainContext* context = g_main_context_default();
    RunState state;
    state.owner = this;
    state.listen = listen;
    state.loop = g_main_loop_new(context, FALSE);
    GMainLoopPtr loop_holder(state.loop);

    auto argv = make_argv(arguments);
    GStrvPtr environment = child_environment(child_environment_);
    GPid pid = 0;
    gint in_fd = -1, out_fd = -1, err_fd = -1;
    GErrorHolder error;
    if (program_ending) {
        // Whatever ends the program also ends the children: a new one would outlive it.
        spawn_failed.emit("The program is ending");
        return;
    }
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!listen) flags = static_cast<GSpawnFlags>(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    const bool spawned = !arguments.empty() &&
                         g_spawn_async_with_pipes(working_directory.empty() ? nullptr : working_directory.c_str(),
                                                  argv.data(), environment.get(), flags, nullptr, nullptr, &pid, &in_fd,
                                                  listen ? &out_fd : nullptr, listen ? &err_fd : nullptr, error.out());
    if (!spawned) {
        // Reported apart from the output, so a caller that captures output never
        // takes the error text for what the program printed.
        const std::string message = error.message("no program given");
        log_message(LogLevel::ERROR, "[ProcMgr] Error : %s\n", message.c_str());
        spawn_failed.emit(message);
        return;
    }
    started_once_ = true;
    child_pid_ = pid;
    running_ = true;
    {
        std::lock_guard lock(alive_mutex_);
        child_alive_ = std::make_shared<std::atomic<bool>>(true);
    }
    close(in_fd);  // the child gets no input

    auto setup_stream = [&](RunState::Stream& stream, const char* name, gint fd) {
        stream.state = &state;
        stream.name = name;
        stream.channel.reset(g_io_channel_unix_new(fd));
        g_io_channel_set_close_on_unref(stream.channel.get(), TRUE);
        // Bytes as they come: the lines are made valid text one by one (valid_text).
        g_io_channel_set_encoding(stream.channel.get(), nullptr, nullptr);
        g_io_channel_set_flags(stream.channel.get(), G_IO_FLAG_NONBLOCK, nullptr);
        stream.watch = g_io_add_watch_full(stream.channel.get(), G_PRIORITY_DEFAULT,
                                           static_cast<GIOCondition>(G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR),
                                           &ProcessManager::on_output, &stream, nullptr);
    };
    if (listen) {
        setup_stream(state.out, "stdout", out_fd);
        setup_stream(state.err, "stderr", err_fd);
    }
    g_child_watch_add_full(G_PRIORITY_DEFAULT_IDLE, pid, &ProcessManager::on_child_exit, &state, nullptr);
    started.emit();

    // Either this thread may iterate the default context (no main loop elsewhere,
    // or this is the main thread itself: nested), or the main thread serves the
    // watches and this worker waits. Ownership is retried so a worker never waits
    // on a context that nobody iterates.
    wait_until_exited(context, state);

    for (auto* stream : {&state.out, &state.err}) {
        if (!stream->channel) continue;
        if (stream->watch) g_source_remove(stream->watch);
        stream->channel.reset();
    }
}

void ProcessManager::set_child_environment(const std::string& name, const std::string& value) {
    for (auto& entry : child_environment_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    child_environment_.emplace_back(name, value);
}

void ProcessManager::run_arglist(const std::vector<std::string>& arguments, const std::string& working_directory) {
    // Each item becomes exactly one argument, empty items included.
    run(arguments, working_directory, true);
}

std::optional<std::string> ProcessManager::run_get_output(const std::vector<std::string>& arguments,
                                                          const std::string& working_directory) {
    ProcessManager runner;
    std::string output;
    bool any = false;
    runner.output_changed.connect([&](const std::string& text) {
        output += text;
        any = true;
    });
    runner.run(arguments, working_directory, true);
    if (!any) return std::nullopt;
    return trim(output);
}

std::string ProcessManager::describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) return format("exit status %d", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return format("signal %d", WTERMSIG(wait_status));
    return format("status %d", wait_status);
}

std::optional<int> ProcessManager::run_get_status(const std::vector<std::string>& arguments,
                                                  const std::string& working_directory) {
    ProcessManager runner;
    std::optional<int> status;
    runner.finished.connect([&](int exit_status) { status = exit_status; });
    runner.run(arguments, working_directory, false);
    return status;
}

Result ProcessManager::run_sync(const std::vector<std::string>& arguments, const std::string& working_directory) {
    auto argv = make_argv(arguments);
    GErrorHolder error;
    gint status = 0;
    const bool ok = !arguments.empty() && !arguments[0].empty() &&
                    g_spawn_sync(working_directory.empty() ? nullptr : working_directory.c_str(), argv.data(), nullptr,
                                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                                 nullptr, nullptr, nullptr, &status, error.out());
    if (!ok) return Result::fail(FailureCode::NOT_FOUND, error.message("no program given"));
    return {};
}

Result ProcessManager::run_default_application(const std::string& arguments) {
    std::string opener;
    switch (SystemInformation::get_operating_system_type()) {
        case OperatingSystemType::LINUX:
            opener = "xdg-open";
            break;
        case OperatingSystemType::WINDOWS:
            opener = "explorer";
            break;
        case OperatingSystemType::UNKNOWN:
            break;
    }
    GCharPtr cwd(g_get_current_dir());
    return run_sync({opener, arguments}, cwd.get());
}

bool ProcessManager::kill(const std::string& name) {
    if (!started_once_) return false;
    switch (SystemInformation::get_operating_system_type()) {
        case OperatingSystemType::LINUX:
            // Only a child that has not been reaped yet: its pid cannot have been reused.
            if (!running_) return true;
            // A pid of 0 or below would signal a whole process group.
            if (const GPid pid = child_pid_.load(); pid > 0) ::kill(pid, SIGKILL);
            break;
        case OperatingSystemType::WINDOWS: {
            GCharPtr cwd(g_get_current_dir());
            // Whether it was still running or not, it is not any more.
            (void)run_sync({"taskkill", "/F", "/IM", name + ".exe"}, cwd.get());
            break;
        }
        case OperatingSystemType::UNKNOWN:
            break;
    }
    return true;
}

bool ProcessManager::terminate(const std::string& name, std::chrono::milliseconds grace) {
    if (!started_once_) return false;
    if (SystemInformation::get_operating_system_type() != OperatingSystemType::LINUX) return kill(name);
    std::shared_ptr<std::atomic<bool>> alive;
    {
        std::lock_guard lock(alive_mutex_);
        alive = child_alive_;
    }
    if (!alive || !*alive) return true;
    const GPid pid = child_pid_.load();
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    struct ForcedEnd {
        std::shared_ptr<std::atomic<bool>> alive;
        GPid pid;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(grace.count()),
        [](gpointer data) -> gboolean {
            const auto* end = static_cast<ForcedEnd*>(data);
            // The child is reaped on this same context: one still marked alive
            // has not been, so the pid is still its own.
            if (*end->alive) ::kill(end->pid, SIGKILL);
            return G_SOURCE_REMOVE;
        },
        new ForcedEnd{alive, pid}, [](gpointer data) { delete static_cast<ForcedEnd*>(data); });
    return true;
}

}  // namespace vexo
