// Runs the built vexo-get as a separate process on a temporary portable tree,
// with a stand-in whoami, its own HOME and a free loopback port, and talks to
// it with libsoup's own HTTP and WebSocket client.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp-dir.hpp"

namespace vexo::test {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;
};

int free_loopback_port();
/// A TCP connection to the loopback port, or -1; a receive buffer size other
/// than 0 is set before connecting (a small one makes a slow reader).
int connect_to_loopback(int port, int receive_buffer = 0);

// Writes an executable script.
void write_script(const std::string& path, const std::string& contents);

// A blocking HTTP GET with libsoup's client; query parameters are form-encoded.
HttpAnswer http_get(int port, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& query = {});
// Same, with the path sent exactly as given (no normalisation by the client).
HttpAnswer http_get_raw(int port, const std::string& raw_path_and_query, const std::string& extra_headers = "");

class VexoProcess {
public:
    struct Options {
        std::vector<std::string> extra_arguments;
        std::string user = "tester";
        bool api_mode = true;
        bool pass_port = true;
        std::map<std::string, std::string> environment;  // added to the child's environment
        bool wait_until_listening = true;
    };

    VexoProcess();
    explicit VexoProcess(Options options);
    ~VexoProcess();

    /// Starts the program; returns false when it did not come up.
    bool start();
    /// Asks /cmd/bye and waits for the exit; returns the exit status, -1 on time-out.
    int stop();
    /// Waits for the process to end by itself; returns its exit status, -1 on time-out.
    int wait_exit(int timeout_ms = 20000);

    /// Lines the program printed so far.
    std::string output() const;
    /// Waits until the output contains the text; false on time-out.
    bool wait_for_output(const std::string& text, int timeout_ms = 20000) const;

    HttpAnswer get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query = {}) const {
        return http_get(port_, path, query);
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& parent() const { return parent_; }
    std::string data_dir() const { return parent_ + "/vexo-system/data"; }
    std::string projects_dir() const { return parent_ + "/projects"; }
    const std::string& home() const { return home_; }
    const std::string& bin_dir() const { return bin_; }
    const TempDir& temp() const { return temp_; }
    void set_port(int port) { port_ = port; }

private:
    Options options_;
    TempDir temp_;
    std::string parent_;
    std::string home_;
    std::string bin_;
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A WebSocket client on the test thread's own main context, collecting frames.
class WebSocketClient {
public:
    WebSocketClient();
    ~WebSocketClient();
    bool connect(int port, int timeout_ms = 5000);
    void send(const std::string& text);
    /// Waits until at least count frames arrived; false on time-out.
    bool wait_for_frames(size_t count, int timeout_ms = 10000);
    /// Waits until a frame containing the text arrived; false on time-out.
    bool wait_for_frame_containing(const std::string& text, int timeout_ms = 10000);
    void close();
    /// Waits until the server has closed the connection; the code it gave, or 0 on time-out.
    int wait_for_close_code(int timeout_ms = 20000);
    std::vector<std::string> frames() const { return frames_; }
    void iterate(int milliseconds);

private:
    GMainContext* context_ = nullptr;
    SoupSession* session_ = nullptr;
    SoupWebsocketConnection* connection_ = nullptr;
    std::vector<std::string> frames_;
};

}  // namespace vexo::test
