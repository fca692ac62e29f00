/*
 * Prepares a temporary tree, forks the program under test into it, and supplies HTTP, raw-socket
 * and WebSocket clients that reach it over 127.0.0.1. The VexoProcess constructor lays out
 * directories, scripts and a port; start() launches the child and by default polls that port until
 * it accepts; stop(), wait_exit() or the destructor reaps it. A positive pid_ means there is a
 * child still to be reaped. WebSocketClient has no thread of its own: connection results and
 * frames arrive only while its methods iterate its private main context.
 */
#include "support/vexo-process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vexo::test {

namespace {

// GLib can deadlock when two threads initialise related classes for the first time at once
// (a test's client thread making a session while the main thread starts the server's
// listener). Initialising them here, while the test program is still single-threaded,
// takes that first time away.
[[maybe_unused]] const bool soup_classes_ready = [] {
    for (GType type : {SOUP_TYPE_SESSION, SOUP_TYPE_SERVER, SOUP_TYPE_SOCKET, SOUP_TYPE_MESSAGE,
                       SOUP_TYPE_WEBSOCKET_CONNECTION, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_SERVICE,
                       G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION, G_TYPE_INET_SOCKET_ADDRESS}) {
        // Taking the reference runs the class initialiser; the reference itself is not needed
        // afterwards.
        g_type_class_unref(g_type_class_ref(type));
    }
    // The value only gives the lambda a variable to initialise, which makes it run during static
    // initialisation.
    return true;
}();

}  // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname() reads back. The
// socket is closed before returning so that the child can bind the number itself.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The caller owns the returned descriptor and has to close it.
int connect_to_loopback(int port, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // TCP settles its window scaling during the handshake, so the buffer size has to be set before
    // connect().
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_script(const std::string& path, const std::string& contents) {
    write_file(path, contents);
    // chmod() ignores the umask, so the script ends up with exactly 0755 whatever mode the file
    // was created with.
    chmod(path.c_str(), 0755);
}

namespace {

// Takes over the caller's reference to msg, which must not be used after the call. Each call has
// its own session, so no connection is reused between requests.
HttpAnswer send_message(SoupMessage* msg) {
    SoupSession* session = soup_session_new_with_options(SOUP_SESSION_TIMEOUT, 30, nullptr);
    HttpAnswer answer;
    // When no HTTP answer arrives, libsoup reports the transport failure as a status below 100, so
    // callers see it in the same field.
    answer.status = soup_session_send_message(session, msg);
    // The explicit length keeps NUL bytes inside the body.
    answer.body.assign(msg->response_body->data ? msg->response_body->data : "",
                       static_cast<size_t>(msg->response_body->length));
    const char* type = soup_message_headers_get_content_type(msg->response_headers, nullptr);
    answer.content_type = type ? type : "";
    // The parsed getter drops parameters; the raw header puts them back, so "text/html;
    // charset=utf-8" stays whole.
    if (const char* raw = soup_message_headers_get_one(msg->response_headers, "Content-Type")) {
        answer.content_type = raw;
    }
    SoupMessageHeadersIter iter;
    const char *name = nullptr, *value = nullptr;
    // For a header name that occurs more than once, the last value replaces the earlier ones. The
    // strings belong to msg and are copied before it is released.
    soup_message_headers_iter_init(&iter, msg->response_headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) answer.headers[name] = value;
    g_object_unref(msg);
    g_object_unref(session);
    return answer;
}

}  // namespace

// The path goes into the URI as given; only query keys and values are escaped. For example {"q",
// "a b&c"} becomes "?q=a%20b%26c".
HttpAnswer http_get(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string uri = "http://127.0.0.1:" + std::to_string(port) + path;
    if (!query.empty()) {
        GHashTable* form = g_hash_table_new(g_str_hash, g_str_equal);
        std::string encoded;
        for (const auto& [key, value] : query) {
            // Even a pair with an empty key adds "=", so an empty string here means the first
            // pair.
            if (!encoded.empty()) encoded += "&";
            gchar* k = g_uri_escape_string(key.c_str(), nullptr, FALSE);
            gchar* v = g_uri_escape_string(value.c_str(), nullptr, FALSE);
            encoded += std::string(k) + "=" + v;
            g_free(k);
            g_free(v);
        }
        g_hash_table_unref(form);
        uri += "?" + encoded;
    }
    SoupMessage* msg = soup_message_new("GET", uri.c_str());
    if (!msg) throw std::runtime_error("bad uri " + uri);
    return send_message(msg);
}

// Fills in only status and body. The body is the bytes after the headers as received, so any
// chunked framing is still in it.
HttpAnswer http_get_raw(int port, const std::string& raw_path_and_query, const std::string& extra_headers) {
    // libsoup's client normalises paths, so this one is written by hand.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    HttpAnswer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // A failed connection is reported as status 0.
        return answer;
    }
    std::string headers = extra_headers;
    // The defaults step aside when the caller names these headers. Each extra line must end in
    // "\r\n", since the next one is appended directly behind it.
    if (headers.find("Host:") == std::string::npos) headers = "Host: 127.0.0.1\r\n" + headers;
    if (headers.find("Connection:") == std::string::npos) headers += "Connection: close\r\n";
    const std::string request = "GET " + raw_path_and_query + " HTTP/1.1\r\n" + headers + "\r\n";
    [[maybe_unused]] auto written = ::write(fd, request.data(), request.size());
    // A bounded read: an upgraded (101) connection stays open, so reading stops
    // at the end of its headers; anything else is read until the server closes.
    timeval timeout{10, 0};
    // The limit applies to each read, not to the whole answer: ten silent seconds make read()
    // fail, and the loop ends with what has arrived.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string response;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        response.append(buffer, static_cast<size_t>(count));
        // The blank line may be split between two reads, so the whole response is searched each
        // time.
        const size_t end = response.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (response.starts_with("HTTP/1.1 101")) break;
        // A kept-alive answer ends with its body.
        const size_t length_at = response.find("Content-Length: ");
        // The match must lie before the end of the headers, so the same words in a body do not
        // count. 16 is the length of "Content-Length: ". With end at 100 and a length of 50,
        // reading stops at 154 bytes.
        if (length_at != std::string::npos && length_at < end &&
            response.size() >= end + 4 + std::strtoul(response.c_str() + length_at + 16, nullptr, 10)) {
            break;
        }
    }
    ::close(fd);
    // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
    if (response.size() > 12) answer.status = static_cast<unsigned>(std::atoi(response.substr(9, 3).c_str()));
    const size_t body = response.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = response.substr(body + 4);
    return answer;
}

VexoProcess::VexoProcess() : VexoProcess(Options{}) {}

// Nothing is launched here, so a test can still add files to the tree or replace the port with
// set_port() before start().
VexoProcess::VexoProcess(Options options) : options_(std::move(options)) {
    parent_ = temp_ / "tree";
    home_ = temp_ / "home";
    bin_ = temp_ / "bin";
    log_ = temp_ / "output.log";
    g_mkdir_with_parents((parent_ + "/vexo-system").c_str(), 0755);
    g_mkdir_with_parents((parent_ + "/vexo-system/data/server/html").c_str(), 0755);
    g_mkdir_with_parents(home_.c_str(), 0755);
    g_mkdir_with_parents(bin_.c_str(), 0755);
    // start() puts bin_ first in the child's PATH, so these scripts are found before the system's
    // commands. The name stands in single quotes and so must not contain one.
    write_script(bin_ + "/whoami", "#!/bin/sh\necho '" + options_.user + "'\n");
    // The desktop opener is a stand-in: it records what it was asked to open.
    write_script(bin_ + "/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (temp_ / "xdg-open.log") + "\"\n");
    port_ = free_loopback_port();
}

// The child is killed and reaped before the members, temp_ among them, are destroyed.
VexoProcess::~VexoProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Returns false if the child ends early or does not accept within 20 seconds. In the second case
// pid_ stays set, so the destructor still kills the child. Without wait_until_listening it returns
// true right after the fork.
bool VexoProcess::start() {
    std::vector<std::string> args = {std::string(VEXO_BINARY_DIR) + "/vexo-get", "--parent-directory=" + parent_};
    if (options_.api_mode) args.push_back("--api-mode");
    // With pass_port off the child is not told the port, yet the loop below still probes port_.
    if (options_.pass_port) args.push_back("--port=" + std::to_string(port_));
    for (const auto& extra : options_.extra_arguments) args.push_back(extra);

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string item(*entry);
        const size_t equals = item.find('=');
        // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives "A" and "b=c".
        if (equals != std::string::npos) environment[item.substr(0, equals)] = item.substr(equals + 1);
    }
    environment["PATH"] = bin_ + ":" + environment["PATH"];
    environment["HOME"] = home_;
    environment["LC_ALL"] = "C";
    // Applied last, so a test's own entries override even PATH, HOME and LC_ALL.
    for (const auto& [key, value] : options_.environment) environment[key] = value;

    pid_ = fork();
    if (pid_ == 0) {
        // A second start() truncates the earlier log. Both output streams share this one open file
        // and its offset, so they do not overwrite each other.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Reading standard input gives end of file at once instead of waiting on the test's
        // terminal.
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // _exit() keeps the forked copy from running the test program's exit handlers or flushing
        // its buffered output a second time.
        if (chdir(temp_.path().c_str()) != 0) _exit(127);
        std::vector<std::string> env_strings;
        for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
        // These arrays point into args and env_strings, so both must be complete before the
        // pointers are taken: growing them later could move the strings.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (!options_.wait_until_listening) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child is reaped here, so pid_ is cleared and the destructor cannot signal a reused
        // process id. The status is dropped; a later wait_exit() returns -1.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls because waitpid() has no time-out. A death by signal is given as 128 plus its number, so
// SIGKILL (9) yields 137. On time-out pid_ is kept and the call can be repeated; -1 also means
// there is no child.
int VexoProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The answer to the request is ignored; only the child's exit decides the result.
int VexoProcess::stop() {
    if (pid_ <= 0) return -1;
    get("/cmd/bye");
    return wait_exit();
}

// The child writes the log itself, so text it still holds in its own buffers is not included.
std::string VexoProcess::output() const {
    return read_file(log_);
}

// Searches the log from its beginning, so text printed before the call also matches.
bool VexoProcess::wait_for_output(const std::string& text, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

WebSocketClient::WebSocketClient() {
    context_ = g_main_context_new();
    // Made the thread default before the session exists, so that its asynchronous work lands on
    // context_. Construction and destruction must happen on the same thread, and several clients
    // there must be destroyed in reverse order.
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new();
}

WebSocketClient::~WebSocketClient() {
    // Comes first because the closing handshake still needs the session and the context.
    close();
    g_object_unref(session_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

// Runs for the full time even when nothing happens, handling whatever is ready without blocking
// and sleeping briefly in between.
void WebSocketClient::iterate(int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool WebSocketClient::connect(int port, int timeout_ms) {
    const std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    SoupMessage* msg = soup_message_new("GET", uri.c_str());
    struct Result {
        SoupWebsocketConnection* connection = nullptr;
        bool done = false;
    } result;
    GCancellable* cancellable = g_cancellable_new();
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            // A refused, failed or cancelled attempt yields a null connection, which connect()
            // turns into false.
            r->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), res, nullptr);
            r->done = true;
        },
        &result);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!result.done) {
        // The callback writes into this frame: on time-out the attempt is
        // cancelled and still waited for.
        if (std::chrono::steady_clock::now() >= deadline) g_cancellable_cancel(cancellable);
        g_main_context_iteration(context_, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_object_unref(cancellable);
    g_object_unref(msg);
    if (!result.connection) return false;
    // connection_ owns this reference until close() drops it.
    connection_ = result.connection;
    g_signal_connect(connection_, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
                         gsize size = 0;
                         const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
                         // Text and binary frames go into the same list, and the explicit size
                         // keeps embedded NUL bytes. An empty message may have a null data
                         // pointer, hence the "" fallback.
                         static_cast<std::vector<std::string>*>(data)->emplace_back(bytes ? bytes : "", size);
                     }),
                     &frames_);
    return true;
}

// Does nothing without a connection. The text is passed as a C string, so it ends at its first NUL
// byte.
void WebSocketClient::send(const std::string& text) {
    if (connection_) soup_websocket_connection_send_text(connection_, text.c_str());
}

// Counts all frames since the client was created, not since this call: after three frames, waiting
// for two more takes a count of 5.
bool WebSocketClient::wait_for_frames(size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (frames_.size() < count && std::chrono::steady_clock::now() < deadline) iterate(5);
    return frames_.size() >= count;
}

// Frames collected before the call match too.
bool WebSocketClient::wait_for_frame_containing(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& frame : frames_) {
            if (frame.find(text) != std::string::npos) return true;
        }
        iterate(5);
    }
    return false;
}

// Also returns 0 without a connection, so it has to be called before close(), which lets the
// connection go.
int WebSocketClient::wait_for_close_code(int timeout_ms) {
    if (!connection_) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_CLOSED &&
           std::chrono::steady_clock::now() < deadline) {
        iterate(5);
    }
    if (soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_CLOSED) return 0;
    return soup_websocket_connection_get_close_code(connection_);
}

// May be called repeatedly, and the destructor relies on that. An open connection gets up to two
// seconds to finish the closing handshake, then the reference is dropped either way. Collected
// frames stay readable.
void WebSocketClient::close() {
    if (!connection_) return;
    if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(connection_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_CLOSED &&
               std::chrono::steady_clock::now() < deadline) {
            iterate(5);
        }
    }
    g_object_unref(connection_);
    connection_ = nullptr;
}

}  // namespace vexo::test
