#include "server/server.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/util/log.hpp"
#include "server/server-system.hpp"
#include "server/throttled-stream.hpp"

namespace vexo {

VexoServer::VexoServer(int port, std::shared_ptr<VexoServerSystem> server_system,
                       std::shared_ptr<VexoServerRouter> router)
    : port(port),
      server_system(std::move(server_system)),
      router(std::move(router)),
      loop(g_main_loop_new(nullptr, FALSE)),
      worker_requests_(std::make_shared<WorkerRequests>()),
      closure_workers_(std::make_unique<WorkerPool>(WorkerPool::default_threads(), max_waiting_jobs)),
      workers_(std::make_unique<WorkerPool>(WorkerPool::default_threads(), max_waiting_jobs)) {
    this->server_system->set_ws(std::make_shared<VexoWebsocketConnection>());
    soup_server.reset(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, "server-header", "VexoGet ", nullptr)));
    worker_requests_->server = soup_server.get();
    soup_server_add_handler(soup_server.get(), nullptr, &VexoServer::process_request, this, nullptr);
    // Early handlers run once the headers are read, before the body, the router
    // or the WebSocket handshake; a status set there ends the request.
    soup_server_add_early_handler(soup_server.get(), nullptr, &VexoServer::check_request, this, nullptr);
    soup_server_add_early_handler(soup_server.get(), "/ws", &VexoServer::check_request, this, nullptr);
    soup_server_add_handler(soup_server.get(), "/ws", &VexoServer::websocket_request, this, nullptr);
    g_signal_connect(soup_server.get(), "request-started", G_CALLBACK(&VexoServer::request_started), this);
    for (const char* done : {"request-read", "request-finished", "request-aborted"}) {
        g_signal_connect(soup_server.get(), done, G_CALLBACK(&VexoServer::request_read), this);
    }
    for (const char* done : {"request-finished", "request-aborted"}) {
        g_signal_connect(soup_server.get(), done, G_CALLBACK(&VexoServer::request_ended), this);
    }
}

VexoServer::~VexoServer() {
    // The running jobs finish first; their answers find no server and are dropped.
    workers_.reset();
    worker_requests_.reset();
    for (auto& [msg, deadline] : read_deadlines_) g_source_remove(deadline.source);
    read_deadlines_.clear();
    if (soup_server) {
        g_signal_handlers_disconnect_by_data(soup_server.get(), this);
        soup_server_disconnect(soup_server.get());
    }
}

namespace {

struct OverdueRead {
    VexoServer* server;
    SoupMessage* msg;
};

}  // namespace

void VexoServer::request_started(SoupServer*, SoupMessage* msg, SoupClientContext* client, gpointer user_data) {
    auto* self = static_cast<VexoServer*>(user_data);
    GSocket* socket = soup_client_context_get_gsocket(client);
    if (!socket) return;
    ReadDeadline& deadline = self->read_deadlines_[msg];
    if (deadline.source) g_source_remove(deadline.source);
    deadline.socket.reset(G_SOCKET(g_object_ref(socket)));
    deadline.source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, request_read_limit_ms, &VexoServer::request_read_overdue,
                           new OverdueRead{self, msg}, [](gpointer data) { delete static_cast<OverdueRead*>(data); });
}

void VexoServer::request_read(SoupServer*, SoupMessage* msg, SoupClientContext*, gpointer user_data) {
    auto* self = static_cast<VexoServer*>(user_data);
    auto found = self->read_deadlines_.find(msg);
    if (found == self->read_deadlines_.end()) return;
    g_source_remove(found->second.source);
    self->read_deadlines_.erase(found);
}

gboolean VexoServer::request_read_overdue(gpointer data) {
    const auto* overdue = static_cast<OverdueRead*>(data);
    auto& deadlines = overdue->server->read_deadlines_;
    auto found = deadlines.find(overdue->msg);
    if (found == deadlines.end()) return G_SOURCE_REMOVE;
    // Shutting the socket down lets libsoup see the end of the stream and free
    // the connection the way it does when a client leaves.
    g_socket_shutdown(found->second.socket.get(), TRUE, TRUE, nullptr);
    deadlines.erase(found);
    return G_SOURCE_REMOVE;
}

namespace {

// Connections the kernel keeps waiting for their accept; GLib's default of 10
// turns away a burst of clients (a page loading its files, several scripts).
constexpr int listen_backlog = 512;

// A listening socket on one loopback address; nullptr and the error when it
// fails, nullptr alone when this computer has no IPv6.
GObjectPtr<GSocket> listen_on(GSocketFamily family, int port, GError** error) {
    GErrorHolder failure;
    GObjectPtr<GSocket> socket(g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, failure.out()));
    if (!socket) {
        if (family == G_SOCKET_FAMILY_IPV6) return nullptr;
        g_propagate_error(error, failure.release());
        return nullptr;
    }
    if (family == G_SOCKET_FAMILY_IPV6) g_socket_set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, nullptr);
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(family));
    GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
    g_socket_set_listen_backlog(socket.get(), listen_backlog);
    if (!g_socket_bind(socket.get(), address.get(), TRUE, failure.out()) ||
        !g_socket_listen(socket.get(), failure.out())) {
        // Without IPv6 "localhost" still reaches the IPv4 socket; a program of
        // its own on [::1] and this port, though, would take those requests.
        if (family == G_SOCKET_FAMILY_IPV6 && !failure.matches(G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) return nullptr;
        g_propagate_error(error, failure.release());
        return nullptr;
    }
    return socket;
}

}  // namespace

bool VexoServer::listen_loopback(GError** error) {
    GObjectPtr<GSocket> ipv4 = listen_on(G_SOCKET_FAMILY_IPV4, port, error);
    if (!ipv4) return false;
    GObjectPtr<GSocket> ipv6 = listen_on(G_SOCKET_FAMILY_IPV6, port, error);
    if (error && *error) return false;
    const auto options = static_cast<SoupServerListenOptions>(0);
    if (!soup_server_listen_socket(soup_server.get(), ipv4.get(), options, error)) return false;
    return !ipv6 || soup_server_listen_socket(soup_server.get(), ipv6.get(), options, error);
}

bool VexoServer::start() {
    started.emit();
    GErrorHolder error;
    bool listening = false;
    if (port > 0 && port <= 65535) {
        // Loopback only (IPv4 and IPv6): the commands install packages and change
        // files, so they are for this computer's own browser, not the network.
        listening = listen_loopback(error.out());
    } else {
        g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Port %d is out of range", port);
    }
    if (!listening) {
        const std::string message = error.message("Unable to listen");
        log_message(LogLevel::ERROR, "[Server] ERROR: %s\n", message.c_str());
        // Running the loop without a listener would leave a process nobody can reach or stop.
        error_occurred.emit(message);
        return false;
    }
    g_main_loop_run(loop.get());
    stopped.emit();
    return true;
}

void VexoServer::stop_server() {
    // Stopping is deferred a moment so that the answer of the request that asked
    // for it, and the frames emitted just before, are still written out.
    g_timeout_add(
        150,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<VexoServer*>(data);
            if (auto ws = self->server_system->get_ws()) ws->flush();
            soup_server_disconnect(self->soup_server.get());
            g_main_loop_quit(self->loop.get());
            return G_SOURCE_REMOVE;
        },
        this);
}

namespace {

// "localhost", "127.x.y.z" or "[::1]", with the port of this server or none.
bool is_loopback_authority(std::string_view authority, int port) {
    std::string_view host = authority;
    std::string_view port_text;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        port_text = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port_text = host.substr(colon);
        host = host.substr(0, colon);
    }
    // Compared without building ":" + port: g++ 12 misreads that as an
    // overlapping copy (-Wrestrict) at -O3.
    if (!port_text.empty() && (port_text.front() != ':' || port_text.substr(1) != std::to_string(port))) return false;
    std::string lower(host);
    for (auto& c : lower) c = g_ascii_tolower(c);
    if (lower == "localhost" || lower == "[::1]") return true;
    if (!lower.starts_with("127.")) return false;
    int dots = 0;
    for (const char c : lower) {
        if (c == '.') {
            ++dots;
        } else if (!g_ascii_isdigit(c)) {
            return false;
        }
    }
    return dots == 3;
}

}  // namespace

namespace {

// "http://" and a loopback authority with this server's port: an origin names
// its port unless it is 80, and "[::1]" holds colons of its own.
bool is_own_origin(std::string_view origin, int port) {
    if (!origin.starts_with("http://")) return false;
    const std::string_view authority = origin.substr(7);
    if (!is_loopback_authority(authority, port)) return false;
    const bool has_port = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                                     : authority.find(':') != std::string_view::npos;
    return has_port || port == 80;
}

// The origin part ("scheme://authority") of an absolute address.
std::string_view origin_of(std::string_view address) {
    const size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const size_t end = address.find_first_of("/?#", scheme_end + 3);
    return address.substr(0, end);
}

// The address the request names: its absolute request URI, or else the Host
// it was built from ("[::1]" keeps its brackets, a default port is left out).
std::string requested_authority(SoupMessage* msg) {
    SoupURI* uri = soup_message_get_uri(msg);
    if (!uri || !uri->host) return {};
    // Appended piece by piece: g++ 12 misreads a literal prepended to a
    // temporary string as an overlapping copy (-Wrestrict) at -O3.
    const bool bracketed = std::strchr(uri->host, ':') != nullptr;
    std::string authority = bracketed ? "[" : "";
    authority += uri->host;
    if (bracketed) authority += ']';
    if (!soup_uri_uses_default_port(uri)) {
        authority += ':';
        authority += std::to_string(uri->port);
    }
    return authority;
}

const char* header(SoupMessage* msg, const char* name) {
    return soup_message_headers_get_one(msg->request_headers, name);
}

}  // namespace

bool VexoServer::is_own_request(SoupMessage* msg, int port) {
    const char* host = header(msg, "Host");
    if (host && !is_loopback_authority(host, port)) return false;
    // "GET http://other.example/... HTTP/1.1" names its own host, which wins over Host.
    const SoupURI* uri = soup_message_get_uri(msg);
    if (uri && (uri->scheme != SOUP_URI_SCHEME_HTTP || !is_loopback_authority(requested_authority(msg), port))) {
        return false;
    }
    // Browsers say who made them send a request. Only this program's own page
    // ("same-origin") and the user's own typing or bookmarks ("none") may act;
    // a page of another site, even on another port of this computer
    // ("same-site"), may not: not by a link, a form, an image or a script.
    if (const char* site = header(msg, "Sec-Fetch-Site")) {
        if (std::strcmp(site, "same-origin") != 0 && std::strcmp(site, "none") != 0) return false;
    }
    // Browsers without that header still name the page in Origin (scripts,
    // forms that post, WebSockets) or Referer (most of the rest).
    if (const char* origin = header(msg, "Origin"); origin && !is_own_origin(origin, port)) return false;
    if (const char* referer = header(msg, "Referer"); referer && !is_own_origin(origin_of(referer), port)) {
        return false;
    }
    return true;
}

void VexoServer::check_request(SoupServer*, SoupMessage* msg, const char*, GHashTable*, SoupClientContext*,
                               gpointer user_data) {
    auto* self = static_cast<VexoServer*>(user_data);
    // Decoded parameters are C strings: a NUL byte would silently cut a value
    // (a project name, a path) short, so such a request is refused whole.
    const SoupURI* uri = soup_message_get_uri(msg);
    if (uri && uri->query && std::string_view(uri->query).find("%00") != std::string_view::npos) {
        soup_message_headers_append(msg->response_headers, "Access-Control-Allow-Origin", "*");
        soup_message_set_status(msg, SOUP_STATUS_BAD_REQUEST);
        return;
    }
    if (is_own_request(msg, self->port)) return;
    auto shown = [msg](const char* name) {
        const char* value = header(msg, name);
        return value ? value : "(none)";
    };
    GCharPtr target(uri ? soup_uri_to_string(const_cast<SoupURI*>(uri), TRUE) : nullptr);
    log_message(LogLevel::WARNING,
                "[Server] WARNING: Refused a request from another site (Host %s, Origin %s, Sec-Fetch-Site %s, "
                "Referer %s, address %s): %s\n",
                shown("Host"), shown("Origin"), shown("Sec-Fetch-Site"), shown("Referer"),
                requested_authority(msg).c_str(), target ? target.get() : "");
    soup_message_headers_append(msg->response_headers, "Access-Control-Allow-Origin", "*");
    soup_message_set_status(msg, SOUP_STATUS_FORBIDDEN);
}

void VexoServer::process_request(SoupServer*, SoupMessage* msg, const char* path, GHashTable* query, SoupClientContext*,
                                 gpointer user_data) {
    auto* self = static_cast<VexoServer*>(user_data);
    std::map<std::string, std::string> parameters;
    if (query) {
        GHashTableIter iter;
        gpointer key = nullptr, value = nullptr;
        g_hash_table_iter_init(&iter, query);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            parameters[static_cast<const char*>(key)] = value ? static_cast<const char*>(value) : "";
        }
    }
    parameters["location"] = path;
    Request req(std::move(parameters), self->server_system);
    if (self->router->runs_on_worker(path)) {
        self->answer_on_worker(msg, path, std::move(req));
        return;
    }
    Response res(msg);
    self->router->go(path, req, res);
}

namespace {

struct WorkerAnswer {
    std::weak_ptr<void> requests;
    guint64 job = 0;
    Response response;
};

}  // namespace

void VexoServer::answer_on_worker(SoupMessage* msg, const std::string& path, Request req) {
    const guint64 job = ++worker_requests_->last_job;
    // The holder's type is erased so that the static callback below needs no private type.
    std::weak_ptr<void> requests = std::static_pointer_cast<void>(worker_requests_);
    auto finished = [](gpointer data) -> gboolean {
        auto* answer = static_cast<WorkerAnswer*>(data);
        const auto held = std::static_pointer_cast<WorkerRequests>(answer->requests.lock());
        if (!held) return G_SOURCE_REMOVE;
        auto found = held->paused.find(answer->job);
        if (found == held->paused.end()) return G_SOURCE_REMOVE;
        GObjectPtr<SoupMessage> paused = std::move(found->second);
        held->paused.erase(found);
        answer->response.hand_over(paused.get());
        soup_server_unpause_message(held->server, paused.get());
        return G_SOURCE_REMOVE;
    };
    WorkerPool& pool = router->runs_on_heavy_worker(path) ? *closure_workers_ : *workers_;
    const bool accepted = pool.run([router = router, path, req = std::move(req), job, requests, finished]() mutable {
        auto* answer = new WorkerAnswer{requests, job, Response()};
        router->go(path, req, answer->response);
        g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, finished, answer,
                                   [](gpointer data) { delete static_cast<WorkerAnswer*>(data); });
    });
    if (!accepted) {
        log_message(LogLevel::WARNING, "[Server] WARNING: Too many requests waiting; refused %s\n", path.c_str());
        Response busy(msg);
        busy.send("Too many requests waiting; try again", "text/plain");
        soup_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE);
        return;
    }
    soup_server_pause_message(soup_server.get(), msg);
    worker_requests_->paused.emplace(job, GObjectPtr<SoupMessage>(SOUP_MESSAGE(g_object_ref(msg))));
}

void VexoServer::request_ended(SoupServer*, SoupMessage* msg, SoupClientContext*, gpointer user_data) {
    auto* self = static_cast<VexoServer*>(user_data);
    if (!self->worker_requests_) return;
    std::erase_if(self->worker_requests_->paused, [msg](const auto& entry) { return entry.second.get() == msg; });
}

namespace {

// A received frame as the log shows it: the beginning of a long one.
std::string logged_text(const char* bytes, gsize size) {
    constexpr gsize shown = 200;
    std::string text(bytes ? bytes : "", std::min(size, shown));
    if (size > shown) text += "...";
    return text;
}

}  // namespace

struct VexoServer::Upgrade {
    VexoServer* server = nullptr;
    SoupClientContext* client = nullptr;
    /// The extensions the handshake accepted (compression), owned until the connection takes them.
    GList* extensions = nullptr;
    bool done = false;
};

void VexoServer::websocket_upgraded(SoupMessage* written, gpointer data) {
    auto* pending = static_cast<Upgrade*>(data);
    if (pending->done || written->status_code != SOUP_STATUS_SWITCHING_PROTOCOLS) return;
    pending->done = true;
    GObjectPtr<GIOStream> taken(soup_client_context_steal_connection(pending->client));
    if (!taken) return;
    const ThrottleLimits limits{VexoWebsocketConnection::received_bytes_per_dispatch,
                                VexoWebsocketConnection::max_received_bytes_per_second};
    GObjectPtr<GIOStream> stream(throttled_io_stream_new(taken.get(), limits));
    GObjectPtr<SoupWebsocketConnection> connection(soup_websocket_connection_new_with_extensions(
        stream.get(), soup_message_get_uri(written), SOUP_WEBSOCKET_CONNECTION_SERVER,
        soup_message_headers_get_one(written->request_headers, "Origin"),
        soup_message_headers_get_one(written->response_headers, "Sec-WebSocket-Protocol"),
        std::exchange(pending->extensions, nullptr)));
    // The page sends short texts; a longer frame is refused before it is read whole.
    soup_websocket_connection_set_max_incoming_payload_size(connection.get(), max_frame_bytes);
    throttled_io_stream_set_connection(stream.get(), G_OBJECT(connection.get()));
    pending->server->websocket_opened(connection.get(), stream.get());
}

void VexoServer::websocket_request(SoupServer*, SoupMessage* msg, const char*, GHashTable*, SoupClientContext* client,
                                   gpointer user_data) {
    // The handshake is answered here and the connection taken once the
    // answer is written, as libsoup's own WebSocket handler does, but the
    // connection reads through a throttled stream.
    // Compression as libsoup's own handler offers it: a browser's events take
    // a fraction of the bytes, so a slow reader stays further from the bound.
    // Found by name: libsoup's header declares its type function without C
    // linkage; the server registers the type when it is made.
    GPtrArray* supported = g_ptr_array_new_with_free_func(g_type_class_unref);
    if (const GType deflate = g_type_from_name("SoupWebsocketExtensionDeflate"))
        g_ptr_array_add(supported, g_type_class_ref(deflate));
    GList* accepted = nullptr;
    const bool answered =
        soup_websocket_server_process_handshake_with_extensions(msg, nullptr, nullptr, supported, &accepted);
    g_ptr_array_unref(supported);
    if (!answered) return;
    auto* upgrade =
        new Upgrade{static_cast<VexoServer*>(user_data),
                    static_cast<SoupClientContext*>(g_boxed_copy(SOUP_TYPE_CLIENT_CONTEXT, client)), accepted};
    g_signal_connect_data(
        msg, "wrote-informational", G_CALLBACK(&VexoServer::websocket_upgraded), upgrade,
        [](gpointer data, GClosure*) {
            auto* pending = static_cast<Upgrade*>(data);
            g_list_free_full(pending->extensions, g_object_unref);
            g_boxed_free(SOUP_TYPE_CLIENT_CONTEXT, pending->client);
            delete pending;
        },
        static_cast<GConnectFlags>(0));
}

void VexoServer::websocket_opened(SoupWebsocketConnection* connection, GIOStream* stream) {
    auto ws = server_system->get_ws();
    if (!ws) return;
    // The connection list outlives a single connection; weak holders keep the
    // handlers safe should the list be replaced.
    g_signal_connect_data(
        connection, "message",
        G_CALLBACK(+[](SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
            auto list = static_cast<std::weak_ptr<VexoWebsocketConnection>*>(data)->lock();
            if (!list || !list->take_frame(conn) || type != SOUP_WEBSOCKET_DATA_TEXT) return;
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
            log_message(LogLevel::INFO, "[WebSocket] Received '%s'\n", logged_text(bytes, size).c_str());
            list->reply(conn, "{\"success\":true}");
        }),
        new std::weak_ptr<VexoWebsocketConnection>(ws),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<VexoWebsocketConnection>*>(data); },
        static_cast<GConnectFlags>(0));
    g_signal_connect_data(
        connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
            if (auto list = static_cast<std::weak_ptr<VexoWebsocketConnection>*>(data)->lock()) {
                list->remove(conn);
            }
        }),
        new std::weak_ptr<VexoWebsocketConnection>(ws),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<VexoWebsocketConnection>*>(data); },
        static_cast<GConnectFlags>(0));
    ws->add(connection, stream);
}

}  // namespace vexo
