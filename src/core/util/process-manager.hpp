// ProcessManager runs one external program at a time, delivers its output
// line by line through output_changed and returns when it has exited.
//
// All watches live on the default main context. Called on the thread that
// runs the main loop, run() iterates a nested loop; called on a worker while
// the main thread runs the loop, the worker waits and the main thread serves
// the child's watches, so listeners may be called on the main thread.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/glib-holders.hpp"
#include "core/util/mutex.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class ProcessManager {
public:
    ProcessManager();
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    void run(const std::vector<std::string>& arguments, const std::string& working_directory, bool listen);
    void run_arglist(const std::vector<std::string>& arguments, const std::string& working_directory);

    static std::optional<std::string> run_get_output(const std::vector<std::string>& arguments,
                                                     const std::string& working_directory);
    /// The child's wait status (0 when it exited with 0), absent when it could not be started.
    static std::optional<int> run_get_status(const std::vector<std::string>& arguments,
                                             const std::string& working_directory);
    /// A wait status in words: "exit status 2", "signal 9".
    static std::string describe_wait_status(int wait_status);
    /// Runs the program to its end; fails when it could not be started.
    static Result run_sync(const std::vector<std::string>& arguments, const std::string& working_directory);
    /// Opens the address or file with the desktop's default application.
    static Result run_default_application(const std::string& arguments);

    /// Forcibly ends the child of the latest run (only that child).
    bool kill(const std::string& name);
    /// Asks the child of the latest run to end (SIGTERM), so that it can leave
    /// its files in order, and ends it forcibly once `grace` has passed.
    bool terminate(const std::string& name, std::chrono::milliseconds grace);
    /// Process id of the latest child, 0 before the first start.
    GPid get_child_pid() const { return child_pid_.load(); }
    /// Whether a child of this runner is still running.
    bool is_running() const { return running_.load(); }
    /// The program is ending: no child is started from now on (a run fails
    /// with spawn_failed), and waits on children should give up.
    static void begin_ending();
    static bool is_ending();
    /// Sends the signal to every process this program started, directly or
    /// through its children (found by their parent ids), and to the process
    /// groups they lead (the browser terminal's server leads one); the number
    /// of processes signalled. Processes of another user (a root tool's) may
    /// refuse it.
    static int signal_descendants(int signal_number);

    /// Sets a variable in the environment of the children started from now on.
    void set_child_environment(const std::string& name, const std::string& value);

    Signal<const std::string&> output_changed;
    Signal<> started;
    Signal<int> finished;
    /// The child could not be started; carries the reason. Neither started nor
    /// finished follows.
    Signal<const std::string&> spawn_failed;

    struct RunState;  // one run's state, shared with the main-context watches

private:
    static gboolean on_output(GIOChannel* channel, GIOCondition condition, gpointer data);
    static void on_child_exit(GPid pid, gint status, gpointer data);

    std::atomic<GPid> child_pid_{0};
    // Whether the latest child is still unreaped; shared with the forced end
    // that terminate() schedules. Guarded by alive_mutex_.
    std::shared_ptr<std::atomic<bool>> child_alive_ GUARDED_BY(alive_mutex_);
    Mutex alive_mutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> started_once_{false};
    std::vector<std::pair<std::string, std::string>> child_environment_;
};

}  // namespace vexo
