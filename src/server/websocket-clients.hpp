// VexoWebsocketConnection: the open WebSocket clients of "/ws", the frames
// queued for each and the bounds a client must keep to stay connected.
#pragma once

#include <libsoup/soup.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/glib-holders.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

/// The open WebSocket clients. emit() may be called from any thread: frames
/// are queued and written by the main-loop thread in emission order.
///
/// Each client has an outgoing queue of its own: a frame is handed to the
/// connection only while its stream takes more, so frames wait here, not in
/// the connection, for a client that reads slowly. A client whose queue
/// grows beyond max_queued_bytes has stopped reading: it is closed and its
/// queue freed, so it cannot make the server's memory grow.
///
/// A reply to a client's frame waits in the same queue and counts against
/// the same bound. What a client sends is read through a throttled stream
/// (a burst per dispatch, a bound per second) and its frames are counted: a
/// client over max_frames_per_second is closed as a policy violation.
///
/// Threads: mutex_ guards the client list, pending_ and flush_scheduled_;
/// each client's queue, counters and wake-up source are used only on the
/// main-loop thread.
class VexoWebsocketConnection {
public:
    VexoWebsocketConnection();
    ~VexoWebsocketConnection();

    void emit(const std::string& event, const std::optional<std::string>& data);
    /// `stream` is the throttled stream the connection reads through, when it has one.
    void add(SoupWebsocketConnection* connection, GIOStream* stream = nullptr);
    /// Counts a frame the client sent; false when the client is over the
    /// bound (it is then closed) or no longer open: the frame is not served.
    /// Only on the main-loop thread.
    bool take_frame(SoupWebsocketConnection* connection);
    /// Queues a reply to one client behind its events; only on the main-loop thread.
    void reply(SoupWebsocketConnection* connection, const std::string& text);
    void remove(SoupWebsocketConnection* connection);
    size_t size() const;
    /// Writes every queued frame now; only on the main-loop thread.
    void flush();
    /// The bytes of frames waiting for the client; only on the main-loop thread.
    size_t queued_bytes(SoupWebsocketConnection* connection) const;

    static std::string make_frame(const std::string& event, const std::optional<std::string>& data);

    /// Frames a client may leave unread (beyond what the kernel buffers) before it is closed.
    static constexpr size_t max_queued_bytes = 1 << 20;
    /// Frames a client may send in one second.
    static constexpr int max_frames_per_second = 100;
    /// Bytes a client may send in one second, and per main-loop dispatch.
    static constexpr size_t max_received_bytes_per_second = 1 << 20;
    static constexpr size_t received_bytes_per_dispatch = 16 * 1024;

private:
    struct Client {
        GObjectPtr<SoupWebsocketConnection> connection;
        std::deque<std::string> outgoing;
        size_t outgoing_bytes = 0;
        guint writable_source = 0;
        VexoWebsocketConnection* owner = nullptr;
        GObjectPtr<GIOStream> stream;
        gint64 frames_window_start = 0;
        int frames_in_window = 0;
    };

    std::shared_ptr<Client> find(SoupWebsocketConnection* connection) const;
    /// Queues one frame for a client and hands it on or closes the client.
    void queue(Client& client, const std::string& frame);

    static gboolean flush_idle(gpointer data);
    /// A GPollableSourceFunc: the stream takes more.
    static gboolean writable(GObject* stream, gpointer data);
    /// Hands queued frames to the connection while its stream takes more;
    /// waits for the stream otherwise.
    void drain(Client& client);
    /// Closes a client that does not read, dropping what it has not read.
    void close_stalled(Client& client);
    static void stop_waiting(Client& client);

    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Client>> connections GUARDED_BY(mutex_);
    std::deque<std::string> pending_ GUARDED_BY(mutex_);
    bool flush_scheduled_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<bool> alive_;
};

}  // namespace vexo
