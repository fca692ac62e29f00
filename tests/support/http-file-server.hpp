// A loopback HTTP server for tests that run real download programs.
//
// It listens on a free port of 127.0.0.1 and runs on a thread of its own with
// its own main context, so it keeps serving whatever the test thread does
// with the default context. Files are served whole or paced (a chunk every
// few milliseconds, so a download takes long enough to show progress or to
// be stopped), both with byte ranges so that programs can resume and split.
// It can also misbehave per path: answer a fixed status, or send a part of a
// file and then nothing more (a stall); and it can refuse HTTP/1.0 requests
// with 426 as some network paths do. Every other path answers 404. Given a
// TLS certificate, it serves the same over https.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

class HttpFileServer {
public:
    /// One request as the server saw it: method, path, the Range header
    /// ("" when there was none), whether it came as HTTP/1.0 and the client's
    /// port (one per connection).
    struct Request {
        std::string method;
        std::string path;
        std::string range;
        bool http10 = false;
        unsigned client_port = 0;
    };

    explicit HttpFileServer(GTlsCertificate* certificate = nullptr)
        : certificate_(certificate ? G_TLS_CERTIFICATE(g_object_ref(certificate)) : nullptr) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; }) || port_ == 0) {
            lock.unlock();
            shut_down();
            if (certificate_) g_object_unref(certificate_);
            throw std::runtime_error("the test HTTP server did not start: " + start_error_);
        }
    }

    ~HttpFileServer() {
        shut_down();
        if (certificate_) g_object_unref(certificate_);
    }

    HttpFileServer(const HttpFileServer&) = delete;
    HttpFileServer& operator=(const HttpFileServer&) = delete;

    /// Serves `content` at `path` in one piece.
    void add_file(const std::string& path, std::string content) { add(path, std::move(content), 0, 0); }

    /// Serves `content` at `path` at `chunk_size` bytes every `interval_ms`
    /// milliseconds per connection.
    void add_slow_file(const std::string& path, std::string content, size_t chunk_size, unsigned interval_ms) {
        add(path, std::move(content), chunk_size, interval_ms);
    }

    /// Answers every request for `path` with `status` (for example 500).
    void add_status(const std::string& path, unsigned status) {
        std::lock_guard lock(mutex_);
        statuses_[path] = status;
    }

    /// Sends the first `sent_bytes` of `content` at `path` and then nothing,
    /// keeping the connection open.
    void add_stalling_file(const std::string& path, std::string content, size_t sent_bytes) {
        std::lock_guard lock(mutex_);
        files_[path] = File{std::make_shared<const std::string>(std::move(content)), std::max<size_t>(sent_bytes, 1), 5,
                            sent_bytes};
    }

    /// Answers HTTP/1.0 requests with "426 Upgrade Required".
    void refuse_http10(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_http10_ = refuse;
    }

    unsigned port() const { return port_; }
    std::string url(const std::string& path) const {
        return (certificate_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    /// How many GET requests asked for `path`.
    size_t get_count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& request) {
            return request.method == "GET" && request.path == path;
        }));
    }

    /// Bytes of paced responses handed out for `path` so far.
    size_t paced_bytes_sent(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = paced_bytes_.find(path);
        return found == paced_bytes_.end() ? 0 : found->second;
    }

    /// The most paths whose paced responses were in progress at one time (a
    /// program's probe and its transfer of one file count once).
    size_t max_concurrent_paths() const {
        std::lock_guard lock(mutex_);
        return max_paths_;
    }

    /// A port of 127.0.0.1 on which nothing listens: bound once, then closed.
    static unsigned closed_port() {
        GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
        if (!socket) return 9;  // discard: nothing listens there in a test container
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Port 0 asks the system for a free port, whose number is then read back from the bound
        // socket. When binding or reading it back fails, the result stays 9.
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        unsigned port = 9;
        if (g_socket_bind(socket, address, FALSE, nullptr)) {
            if (GSocketAddress* local = g_socket_get_local_address(socket, nullptr)) {
                port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
                g_object_unref(local);
            }
        }
        g_socket_close(socket, nullptr);
        g_object_unref(address);
        g_object_unref(loopback);
        g_object_unref(socket);
        return port;
    }

private:
    struct File {
        std::shared_ptr<const std::string> content;
        size_t chunk_size = 0;
        unsigned interval_ms = 0;
        std::optional<size_t> stall_after;
    };

    // A paced response in progress; freed when libsoup has finished the message.
    struct Stream {
        HttpFileServer* owner = nullptr;
        std::string path;
        SoupServer* server = nullptr;
        SoupMessage* message = nullptr;
        std::shared_ptr<const std::string> content;
        size_t position = 0;
        size_t end = 0;
        size_t chunk_size = 0;
        GSource* timer = nullptr;
        std::optional<size_t> stall_after;
    };

    void add(const std::string& path, std::string content, size_t chunk_size, unsigned interval_ms) {
        std::lock_guard lock(mutex_);
        files_[path] = File{std::make_shared<const std::string>(std::move(content)), chunk_size, interval_ms, {}};
    }

    void serve() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        SoupServer* server =
            soup_server_new(SOUP_SERVER_SERVER_HEADER, "vexo-test", SOUP_SERVER_TLS_CERTIFICATE, certificate_, nullptr);
        soup_server_add_handler(server, nullptr, &HttpFileServer::handle, this, nullptr);
        GError* error = nullptr;
        unsigned port = 0;
        const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                                  (certificate_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
        if (soup_server_listen_local(server, 0, options, &error)) {
            GSList* uris = soup_server_get_uris(server);
            if (uris) port = soup_uri_get_port(static_cast<SoupURI*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(soup_uri_free));
        }
        loop_ = g_main_loop_new(context_, FALSE);
        {
            std::lock_guard lock(mutex_);
            port_ = port;
            if (error) start_error_ = error->message;
            ready_ = true;
        }
        if (error) g_error_free(error);
        cv_.notify_all();
        if (port != 0) g_main_loop_run(loop_);
        // Responses still being paced are dropped with the server.
        while (!streams_.empty()) free_stream(streams_.back());
        soup_server_disconnect(server);
        g_object_unref(server);
        // Let libsoup finish its closed connections before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void shut_down() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return ready_; });
        }
        // The quit is queued as a source on the server's context instead of being called from this
        // thread. A direct quit ahead of g_main_loop_run() would be lost, because run marks the
        // loop as running again, while a queued one waits until the loop dispatches it.
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    static void handle(SoupServer* server, SoupMessage* message, const char* path, GHashTable*,
                       SoupClientContext* client, gpointer data) {
        auto& self = *static_cast<HttpFileServer*>(data);
        const char* range_header = soup_message_headers_get_one(message->request_headers, "Range");
        File file;
        bool found = false;
        unsigned status = 0;
        bool refuse = false;
        {
            std::lock_guard lock(self.mutex_);
            GSocketAddress* remote = soup_client_context_get_remote_address(client);
            const unsigned client_port = remote && G_IS_INET_SOCKET_ADDRESS(remote)
                                             ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote))
                                             : 0;
            self.requests_.push_back(Request{message->method, path, range_header ? range_header : "",
                                             soup_message_get_http_version(message) == SOUP_HTTP_1_0, client_port});
            auto entry = self.files_.find(path);
            if (entry != self.files_.end()) {
                file = entry->second;
                found = true;
            }
            if (auto fixed = self.statuses_.find(path); fixed != self.statuses_.end()) status = fixed->second;
            refuse = self.refuse_http10_ && soup_message_get_http_version(message) == SOUP_HTTP_1_0;
        }
        if (refuse) {
            const char body[] = "Upgrade Required\n";
            soup_message_set_status_full(message, 426, "Upgrade Required");
            soup_message_headers_replace(message->response_headers, "Upgrade", "HTTP/1.1");
            soup_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body, sizeof body - 1);
            return;
        }
        if (status != 0) {
            const char body[] = "Failure\n";
            soup_message_set_status(message, status);
            soup_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body, sizeof body - 1);
            return;
        }
        if (!found) {
            const char body[] = "Not Found\n";
            soup_message_set_status(message, SOUP_STATUS_NOT_FOUND);
            soup_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body, sizeof body - 1);
            return;
        }

        const size_t total = file.content->size();
        size_t start = 0;
        size_t end = total;  // one past the last byte
        SoupRange* ranges = nullptr;
        int range_count = 0;
        soup_message_headers_replace(message->response_headers, "Accept-Ranges", "bytes");
        if (total > 0 &&
            soup_message_headers_get_ranges(message->request_headers, static_cast<goffset>(total), &ranges,
                                            &range_count) &&
            range_count > 0) {
            start = static_cast<size_t>(ranges[0].start);
            end = static_cast<size_t>(ranges[0].end) + 1;
            soup_message_headers_free_ranges(message->request_headers, ranges);
            soup_message_set_status(message, SOUP_STATUS_PARTIAL_CONTENT);
            soup_message_headers_set_content_range(message->response_headers, static_cast<goffset>(start),
                                                   static_cast<goffset>(end - 1), static_cast<goffset>(total));
        } else {
            soup_message_set_status(message, SOUP_STATUS_OK);
        }

        if (file.chunk_size == 0 || message->method == SOUP_METHOD_HEAD || start >= end) {
            soup_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                      file.content->data() + start, end - start);
            return;
        }

        soup_message_headers_set_encoding(message->response_headers, SOUP_ENCODING_CONTENT_LENGTH);
        soup_message_headers_set_content_length(message->response_headers, static_cast<goffset>(end - start));
        soup_message_headers_set_content_type(message->response_headers, "application/octet-stream", nullptr);
        soup_message_body_set_accumulate(message->response_body, FALSE);

        auto* stream = new Stream{&self, path, server,          message, file.content,
                                  start, end,  file.chunk_size, nullptr, file.stall_after};
        g_object_ref(message);
        self.streams_.push_back(stream);
        {
            std::lock_guard lock(self.mutex_);
            std::set<std::string> paths;
            for (const auto* active : self.streams_) paths.insert(active->path);
            self.max_paths_ = std::max(self.max_paths_, paths.size());
        }
        g_signal_connect(message, "finished", G_CALLBACK(&HttpFileServer::on_finished), stream);
        soup_server_pause_message(server, message);
        stream->timer = g_timeout_source_new(file.interval_ms);
        g_source_set_callback(stream->timer, &HttpFileServer::on_tick, stream, nullptr);
        g_source_attach(stream->timer, self.context_);
    }

    static gboolean on_tick(gpointer data) {
        auto& stream = *static_cast<Stream*>(data);
        if (stream.stall_after && stream.position >= *stream.stall_after) {
            // Stalled: the response stays open with nothing more to come.
            g_source_unref(stream.timer);
            stream.timer = nullptr;
            return G_SOURCE_REMOVE;
        }
        const size_t length = std::min(stream.chunk_size, stream.end - stream.position);
        soup_message_body_append(stream.message->response_body, SOUP_MEMORY_COPY,
                                 stream.content->data() + stream.position, length);
        stream.position += length;
        {
            std::lock_guard lock(stream.owner->mutex_);
            stream.owner->paced_bytes_[stream.path] += length;
        }
        const bool complete = stream.position >= stream.end;
        if (complete) soup_message_body_complete(stream.message->response_body);
        soup_server_unpause_message(stream.server, stream.message);
        if (!complete) return G_SOURCE_CONTINUE;
        g_source_unref(stream.timer);
        stream.timer = nullptr;
        return G_SOURCE_REMOVE;
    }

    static void on_finished(SoupMessage*, gpointer data) { free_stream(static_cast<Stream*>(data)); }

    static void free_stream(Stream* stream) {
        // serve() also frees streams whose message has not finished. Without the disconnect, a
        // later "finished" would reach a deleted stream, and so would a tick if the timer below
        // were not destroyed.
        g_signal_handlers_disconnect_by_data(stream->message, stream);
        if (stream->timer) {
            g_source_destroy(stream->timer);
            g_source_unref(stream->timer);
        }
        auto& streams = stream->owner->streams_;
        streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
        g_object_unref(stream->message);
        delete stream;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    unsigned port_ = 0;
    std::string start_error_;
    std::map<std::string, File> files_;
    std::map<std::string, unsigned> statuses_;
    bool refuse_http10_ = false;
    std::vector<Request> requests_;
    std::map<std::string, size_t> paced_bytes_;
    std::vector<Stream*> streams_;  // touched on the server thread only
    size_t max_paths_ = 0;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GTlsCertificate* certificate_ = nullptr;
    std::thread thread_;
};

}  // namespace vexo::test
