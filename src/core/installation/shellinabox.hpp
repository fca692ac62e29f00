// ShellInABox: runs one command in a browser terminal served by shellinaboxd,
// so that the user can follow a superuser step and type the sudo password in
// the browser. The server is stopped as soon as it reports that the
// terminal's command is done.
//
// The server listens on the loopback interface only, and it runs in a process
// group of its own (the launcher starts it through setsid), so stopping it
// ends exactly the server this object started and nothing of other users or
// programs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/mutex.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/result.hpp"
#include "core/util/signal.hpp"

namespace vexo {

class ShellInABox {
public:
    /// port: absent or blank gives "4200"; arguments: the configured extra
    /// server parameters ("shellinabox-parameters"), absent counts as empty.
    ShellInABox(std::string binary_path, std::string temporary_directory,
                const std::optional<std::string>& port = std::nullopt,
                const std::optional<std::string>& arguments = std::nullopt);
    ~ShellInABox();
    ShellInABox(const ShellInABox&) = delete;
    ShellInABox& operator=(const ShellInABox&) = delete;

    /// Runs the command (for example "sudo bash " and a script path made one
    /// word with quote_argument) in a browser terminal and returns when the
    /// server has stopped: the launcher's wait status, or -1 when it could not
    /// be started; a failure with the reason when it could not be written.
    Outcome<int> run(const std::string& arguments);

    /// One word of a terminal command, taken literally by shellinaboxd. The
    /// server splits the command itself, not through a shell: a backslash
    /// escapes the next character even inside single quotes, and ${...} is
    /// expanded outside them. So the word is single-quoted, with every
    /// backslash and single quote inside it escaped by a backslash.
    static std::string quote_argument(std::string_view text);
    /// Ends the server of the current run, if one is running. Safe to call
    /// from any thread.
    void stop();

    const std::string& get_binary_path() const { return binary_path; }
    /// The server command line written into the launcher.
    const std::string& get_arguments() const { return arguments; }
    const std::string& get_port() const { return port_; }
    const std::string& get_temporary_directory() const { return temporary_directory; }
    std::string get_launcher_file() const;

    static constexpr const char* launcher_name = "shellinabox.sh";
    static constexpr const char* default_port = "4200";

    /// Emitted when the server reports that the terminal's command is done.
    Signal<> finished;

private:
    struct StopState;
    void on_output(const std::string& line);

    std::unique_ptr<ProcessManager> process_manager;
    std::string binary_path = "shellinaboxd";
    std::string arguments;
    std::string temporary_directory;
    std::string port_;
    Mutex stop_mutex_;
    std::shared_ptr<StopState> stop_state_ GUARDED_BY(stop_mutex_);
    bool session_done_ = false;
};

}  // namespace vexo
