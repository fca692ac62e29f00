/*
 * Sends events and replies to the connected WebSocket clients, with a queue for each of them. An
 * emitted event becomes a frame in pending_; flush, run on the main context, copies it to the
 * queue of every open client, and drain sends from there as long as the client's output takes
 * more. mutex_ guards pending_, flush_scheduled_ and connections, while the sending itself is done
 * outside it. A client that leaves too many bytes unread or sends too many frames in a second is
 * closed.
 */
#include "server/websocket-clients.hpp"

#include "core/util/log.hpp"
#include "server/throttled-stream.hpp"

namespace vexo {

VexoWebsocketConnection::VexoWebsocketConnection() : alive_(std::make_shared<bool>(true)) {}

// Clearing the flag turns a flush still queued on the main loop into a no-op. The writable sources
// hold plain pointers to the clients, so they are removed before the clients go.
VexoWebsocketConnection::~VexoWebsocketConnection() {
    std::lock_guard lock(mutex_);
    *alive_ = false;
    for (const auto& client : connections) stop_waiting(*client);
}

// Both parts go in unescaped: event must need no JSON escaping, and data must already be JSON.
// Event tick with data 5 gives {"event":"tick","data":5}; without data the key is left out.
std::string VexoWebsocketConnection::make_frame(const std::string& event, const std::optional<std::string>& data) {
    std::string frame = "{\"event\":\"" + event + "\"";
    if (data) frame += ",\"data\":" + *data;
    frame += "}";
    return frame;
}

void VexoWebsocketConnection::emit(const std::string& event, const std::optional<std::string>& data) {
    const std::string frame = make_frame(event, data);
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        log_message(LogLevel::INFO, "[WebSocket] %s : %s\n", event.c_str(), data ? data->c_str() : "(null)");
        pending_.push_back(frame);
        // Many events share one flush: three emitted by a worker before the loop gets to them
        // cause one call, which takes all three.
        if (!flush_scheduled_) {
            flush_scheduled_ = true;
            schedule = true;
        }
    }
    // The thread that runs the main loop sends at once. A flush that a worker had scheduled then
    // finds no new frames.
    if (g_main_context_is_owner(g_main_context_default())) {
        flush();
        return;
    }
    if (schedule) {
        // The holder keeps the "alive" flag valid even if this object goes first.
        auto* token = new std::pair<VexoWebsocketConnection*, std::shared_ptr<bool>>(this, alive_);
        // If no thread owns the default context, GLib may run the flush right here, so mutex_ must
        // already be released.
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT, &VexoWebsocketConnection::flush_idle, token,
            [](gpointer p) { delete static_cast<std::pair<VexoWebsocketConnection*, std::shared_ptr<bool>>*>(p); });
    }
}

gboolean VexoWebsocketConnection::flush_idle(gpointer data) {
    auto* token = static_cast<std::pair<VexoWebsocketConnection*, std::shared_ptr<bool>>*>(data);
    // The flag is looked at first, because the object pointer may no longer be valid.
    if (*token->second) token->first->flush();
    return G_SOURCE_REMOVE;
}

void VexoWebsocketConnection::flush() {
    std::deque<std::string> frames;
    std::vector<std::shared_ptr<Client>> targets;
    {
        // Frames and clients are taken under the lock and sent outside it, as sending can set off
        // handlers that come back to methods taking mutex_. The copied pointers keep a client
        // alive if it is removed meanwhile.
        std::lock_guard lock(mutex_);
        frames.swap(pending_);
        flush_scheduled_ = false;
        targets = connections;
    }
    for (const auto& client : targets) {
        if (soup_websocket_connection_get_state(client->connection.get()) != SOUP_WEBSOCKET_STATE_OPEN) continue;
        for (const auto& frame : frames) {
            client->outgoing.push_back(frame);
            client->outgoing_bytes += frame.size();
        }
        // Checked once the whole batch is queued and before any of it is sent, so a large batch
        // counts in full.
        if (client->outgoing_bytes > max_queued_bytes) {
            close_stalled(*client);
        } else {
            drain(*client);
        }
    }
}

std::shared_ptr<VexoWebsocketConnection::Client> VexoWebsocketConnection::find(
    SoupWebsocketConnection* connection) const {
    std::lock_guard lock(mutex_);
    for (const auto& client : connections) {
        if (client->connection.get() == connection) return client;
    }
    return nullptr;
}

void VexoWebsocketConnection::queue(Client& client, const std::string& frame) {
    client.outgoing.push_back(frame);
    client.outgoing_bytes += frame.size();
    if (client.outgoing_bytes > max_queued_bytes) {
        close_stalled(client);
    } else {
        drain(client);
    }
}

void VexoWebsocketConnection::reply(SoupWebsocketConnection* connection, const std::string& text) {
    const auto client = find(connection);
    if (!client || soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return;
    queue(*client, text);
}

// Counts one received frame; false means the client is unknown, not open, or just closed for its
// rate. Exactly max_frames_per_second frames pass in a window, and the next one closes the client.
bool VexoWebsocketConnection::take_frame(SoupWebsocketConnection* connection) {
    const auto client = find(connection);
    if (!client || soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return false;
    const gint64 now = g_get_monotonic_time();
    if (now - client->frames_window_start >= G_USEC_PER_SEC) {
        client->frames_window_start = now;
        client->frames_in_window = 0;
    }
    if (++client->frames_in_window <= max_frames_per_second) return true;
    log_message(LogLevel::WARNING, "[WebSocket] WARNING: A client sent more than %d frames in a second; closing it\n",
                max_frames_per_second);
    // What it has not read goes.
    stop_waiting(*client);
    client->outgoing.clear();
    client->outgoing_bytes = 0;
    close_for_policy_violation(connection, "Too many frames");
    return false;
}

namespace {

GPollableOutputStream* pollable_output(SoupWebsocketConnection* connection) {
    GIOStream* stream = soup_websocket_connection_get_io_stream(connection);
    GOutputStream* output = stream ? g_io_stream_get_output_stream(stream) : nullptr;
    return output && G_IS_POLLABLE_OUTPUT_STREAM(output) ? G_POLLABLE_OUTPUT_STREAM(output) : nullptr;
}

}  // namespace

// Sends in order until the queue is empty or the output would block, then waits for it to become
// writable. An output that cannot be polled is not waited for. The state is tested before each
// frame, since a send may end the connection.
void VexoWebsocketConnection::drain(Client& client) {
    SoupWebsocketConnection* connection = client.connection.get();
    GPollableOutputStream* output = pollable_output(connection);
    while (!client.outgoing.empty() && soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN &&
           (!output || g_pollable_output_stream_is_writable(output))) {
        soup_websocket_connection_send_text(connection, client.outgoing.front().c_str());
        client.outgoing_bytes -= client.outgoing.front().size();
        client.outgoing.pop_front();
    }
    if (client.outgoing.empty() || !output || client.writable_source) return;
    // Attached, the context holds the source; it is removed by its id.
    GSource* source = g_pollable_output_stream_create_source(output, nullptr);
    // The source holds a plain pointer to the client, so stop_waiting has to run before the client
    // is freed.
    g_source_set_callback(source, G_SOURCE_FUNC(&VexoWebsocketConnection::writable), &client, nullptr);
    client.writable_source = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

gboolean VexoWebsocketConnection::writable(GObject*, gpointer data) {
    auto* client = static_cast<Client*>(data);
    // GLib drops this source on return. With the old id left in place, drain would take the wait
    // as still running and attach no new one.
    client->writable_source = 0;
    client->owner->drain(*client);
    return G_SOURCE_REMOVE;
}

void VexoWebsocketConnection::stop_waiting(Client& client) {
    if (client.writable_source) g_source_remove(client.writable_source);
    client.writable_source = 0;
}

void VexoWebsocketConnection::close_stalled(Client& client) {
    log_message(LogLevel::WARNING, "[WebSocket] WARNING: A client left %zu bytes of events unread; closing it\n",
                client.outgoing_bytes);
    stop_waiting(client);
    client.outgoing.clear();
    client.outgoing_bytes = 0;
    SoupWebsocketConnection* connection = client.connection.get();
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "Events not read");
    // The client reads nothing, so it would never take the closing frame
    // either: the stream is closed at once, which ends the connection.
    if (GIOStream* stream = soup_websocket_connection_get_io_stream(connection)) {
        g_io_stream_close(stream, nullptr, nullptr);
    }
}

size_t VexoWebsocketConnection::queued_bytes(SoupWebsocketConnection* connection) const {
    std::lock_guard lock(mutex_);
    for (const auto& client : connections) {
        if (client->connection.get() == connection) return client->outgoing_bytes;
    }
    return 0;
}

// Takes references of its own, and stream may be null. Duplicates are not looked for, so a
// connection is to be added once.
void VexoWebsocketConnection::add(SoupWebsocketConnection* connection, GIOStream* stream) {
    size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        auto client = std::make_shared<Client>();
        client->connection.reset(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)));
        if (stream) client->stream.reset(G_IO_STREAM(g_object_ref(stream)));
        client->owner = this;
        client->frames_window_start = g_get_monotonic_time();
        connections.push_back(std::move(client));
        count = connections.size();
    }
    if (count > 1) {
        log_message(LogLevel::WARNING,
                    "[WebSocket] WARNING: %zu Vexo instances detected. Please close other instances to prevent "
                    "conflicts.\n",
                    count);
    }
}

// An unknown connection changes nothing.
void VexoWebsocketConnection::remove(SoupWebsocketConnection* connection) {
    std::shared_ptr<Client> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if ((*it)->connection.get() == connection) {
                removed = std::move(*it);
                connections.erase(it);
                break;
            }
        }
    }
    // The queue and the connection are freed here, outside the lock.
    if (removed) stop_waiting(*removed);
}

size_t VexoWebsocketConnection::size() const {
    std::lock_guard lock(mutex_);
    return connections.size();
}

}  // namespace vexo
