// VexoServer: the HTTP server on one port that hands requests to the router
// and keeps the WebSocket clients of "/ws", to which events are pushed.
#pragma once

#include <libsoup/soup.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/glib-holders.hpp"
#include "core/util/signal.hpp"
#include "server/server-router.hpp"
#include "server/server-worker-pool.hpp"
#include "server/websocket-clients.hpp"

namespace vexo {

class VexoServerSystem;

class VexoServer {
public:
    VexoServer(int port, std::shared_ptr<VexoServerSystem> server_system, std::shared_ptr<VexoServerRouter> router);
    ~VexoServer();

    /// Emits started, listens, runs the loop until stop_server, emits stopped.
    /// Returns false when listening failed.
    bool start();
    void stop_server();
    int get_port() const { return port; }

    Signal<> started;
    Signal<> stopped;
    Signal<const std::string&> error_occurred;

private:
    static void process_request(SoupServer* server, SoupMessage* msg, const char* path, GHashTable* query,
                                SoupClientContext* client, gpointer user_data);
    /// Whether a request may reach the program: the address it names (its Host
    /// and an absolute request URI) is a loopback name or address of this
    /// server, and nothing it carries says that a page of another site sent
    /// it: a browser's Sec-Fetch-Site, when sent, is "same-origin" or "none",
    /// and an Origin or Referer, when sent, is this server's own. Requests
    /// without any of these (command-line clients, scripts) pass. Others come
    /// from web pages of other sites (cross-site requests, DNS rebinding) and
    /// are refused before the router sees them.
    static bool is_own_request(SoupMessage* msg, int port);
    static void check_request(SoupServer* server, SoupMessage* msg, const char* path, GHashTable* query,
                              SoupClientContext* client, gpointer user_data);
    /// Every request (a new connection's first, a kept-alive one's next) must
    /// be read whole within request_read_limit_ms; a client that sends only
    /// part of it, or nothing, has its connection closed instead of holding
    /// it open forever.
    static void request_started(SoupServer* server, SoupMessage* msg, SoupClientContext* client, gpointer user_data);
    static void request_read(SoupServer* server, SoupMessage* msg, SoupClientContext* client, gpointer user_data);
    static gboolean request_read_overdue(gpointer data);
    bool listen_loopback(GError** error);
    /// Answers the WebSocket handshake of "/ws" and, once the answer is
    /// written, takes the connection and reads it through a throttled stream.
    static void websocket_request(SoupServer* server, SoupMessage* msg, const char* path, GHashTable* query,
                                  SoupClientContext* client, gpointer user_data);
    struct Upgrade;
    static void websocket_upgraded(SoupMessage* written, gpointer data);
    void websocket_opened(SoupWebsocketConnection* connection, GIOStream* stream);
    /// The longest frame a client may send.
    static constexpr guint64 max_frame_bytes = 64 * 1024;
    /// Pauses the request and runs its command on a worker; the answer is set
    /// and the request resumed on the main-loop thread when it is done.
    void answer_on_worker(SoupMessage* msg, const std::string& path, Request req);
    static void request_ended(SoupServer* server, SoupMessage* msg, SoupClientContext* client, gpointer user_data);

    int port;
    std::shared_ptr<VexoServerSystem> server_system;
    std::shared_ptr<VexoServerRouter> router;
    GObjectPtr<SoupServer> soup_server;
    GMainLoopPtr loop;

    static constexpr guint request_read_limit_ms = 10000;
    struct ReadDeadline {
        guint source = 0;
        GObjectPtr<GSocket> socket;
    };
    /// Requests still being read; only on the main-loop thread.
    std::map<SoupMessage*, ReadDeadline> read_deadlines_;

    /// Requests whose command runs on a worker, by job number; only on the
    /// main-loop thread. A request that ends meanwhile (its client left, the
    /// server stopped) is taken out, and its answer is dropped when it comes.
    struct WorkerRequests {
        SoupServer* server = nullptr;
        std::map<guint64, GObjectPtr<SoupMessage>> paused;
        guint64 last_job = 0;
    };
    /// Finished answers reach the main loop through a weak holder, so one that
    /// comes after the server is gone touches nothing.
    std::shared_ptr<WorkerRequests> worker_requests_;
    /// Jobs beyond the waiting bound are answered "503 Service Unavailable".
    static constexpr size_t max_waiting_jobs = 256;
    /// Last members: destroyed first, they wait for the running jobs while everything they use still exists.
    /// The closures have workers of their own, so the quick worker commands never queue behind them.
    std::unique_ptr<WorkerPool> closure_workers_;
    std::unique_ptr<WorkerPool> workers_;
};

}  // namespace vexo
