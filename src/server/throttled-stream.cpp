/*
 * Limits how fast data is read from an IO stream while leaving writes alone. An input filter
 * counts the bytes in its nonblocking read, and an IO stream pairs that filter with the base
 * stream's own output. When a read passes the byte bound, the filter schedules a close on the main
 * loop through a weak reference to the WebSocket connection. That reference is empty until
 * throttled_io_stream_set_connection is called, so the call belongs before data flows.
 */
#include "server/throttled-stream.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>

#include "core/util/log.hpp"

namespace {

// GObject hands out this memory zero-filled, so the counters and the flag start at 0.
// parent_instance has to stay first, because GObject casts between the two pointer types. burst
// counts the current run of reads, window_bytes the bytes since window_start.
struct VexoThrottledInput {
    GFilterInputStream parent_instance;
    std::size_t burst_limit;
    std::size_t rate_limit;
    std::size_t burst;
    gint64 window_start;
    std::size_t window_bytes;
    gboolean close_scheduled;
    GWeakRef connection;
};

struct VexoThrottledInputClass {
    GFilterInputStreamClass parent_class;
};

void vexo_throttled_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(VexoThrottledInput, vexo_throttled_input, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, vexo_throttled_input_pollable_init))

VexoThrottledInput* as_input(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, vexo_throttled_input_get_type(), VexoThrottledInput);
}

GPollableInputStream* base_of(VexoThrottledInput* input) {
    return G_POLLABLE_INPUT_STREAM(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(input)));
}

void vexo_throttled_input_init(VexoThrottledInput* input) {
    g_weak_ref_init(&input->connection, nullptr);
}

void vexo_throttled_input_finalize(GObject* object) {
    g_weak_ref_clear(&as_input(object)->connection);
    G_OBJECT_CLASS(vexo_throttled_input_parent_class)->finalize(object);
}

void vexo_throttled_input_class_init(VexoThrottledInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vexo_throttled_input_finalize;
}

gboolean can_poll(GPollableInputStream* stream) {
    return g_pollable_input_stream_can_poll(base_of(as_input(stream)));
}

// A spent burst is not considered here: data left in the base keeps this stream readable, so the
// main loop dispatches again and reading goes on.
gboolean is_readable(GPollableInputStream* stream) {
    return g_pollable_input_stream_is_readable(base_of(as_input(stream)));
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    // The wrapping source calls back with this stream instead of the base and carries the
    // cancellable, so the base source gets none. It takes its own reference to the base source,
    // and ours is dropped below.
    GSource* base_source = g_pollable_input_stream_create_source(base_of(as_input(stream)), nullptr);
    GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
    g_source_unref(base_source);
    return source;
}

// Runs `action` on the main loop after `delay_ms` (when idle for 0), if the
// connection is still there by then; nothing keeps it alive meanwhile.
void later_on_connection(GObject* connection, guint delay_ms, void (*action)(SoupWebsocketConnection*)) {
    struct Later {
        GWeakRef connection;
        void (*action)(SoupWebsocketConnection*);
    };
    // On the heap, because a GWeakRef must stay at one address while it is in use.
    auto* later = new Later{{}, action};
    g_weak_ref_init(&later->connection, connection);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            // The strong reference keeps the connection alive while the action runs, even if
            // closing it drops the others.
            if (auto* held = static_cast<SoupWebsocketConnection*>(g_weak_ref_get(&later->connection))) {
                later->action(held);
                g_object_unref(held);
            }
            return G_SOURCE_REMOVE;
        },
        later,
        [](gpointer data) {
            auto* later = static_cast<Later*>(data);
            g_weak_ref_clear(&later->connection);
            delete later;
        });
}

// The close waits for the main loop: it runs while libsoup reads, on its own stack.
void schedule_close(VexoThrottledInput* input) {
    // The flag is never reset: further reads over the bound, before the close runs, add neither a
    // second close nor a second warning.
    if (input->close_scheduled) return;
    input->close_scheduled = TRUE;
    GObject* connection = G_OBJECT(g_weak_ref_get(&input->connection));
    if (!connection) return;
    later_on_connection(connection, 0, [](SoupWebsocketConnection* held) {
        vexo::log_message(vexo::LogLevel::WARNING,
                          "[WebSocket] WARNING: A client sent more than the server reads in a second; closing it\n");
        vexo::close_for_policy_violation(held, "Too much data");
    });
    g_object_unref(connection);
}

gssize would_block(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "The read waits for the next dispatch");
    return -1;
}

// Counts the bytes twice, against the burst and against the second. With a burst limit of 16384
// and reads of 10000 that are filled, the first returns 10000, the second is cut to 6384, and the
// third finds the burst used, resets it and reports "would block".
gssize read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    VexoThrottledInput* input = as_input(stream);
    GPollableInputStream* base = base_of(input);
    // libsoup reads until the stream would block: a "would block" once the
    // burst is used ends its read here, and the next read comes with the
    // next dispatch.
    if (input->burst >= input->burst_limit) {
        input->burst = 0;
        return would_block(error);
    }
    // The check above leaves burst below burst_limit, so the subtraction gives at least 1 and
    // cannot wrap.
    const gssize got = g_pollable_input_stream_read_nonblocking(
        base, buffer, std::min(count, input->burst_limit - input->burst), nullptr, error);
    // End of stream (0) and errors (-1), the base's own "would block" among them, end the run of
    // reads too, so the next one starts with a full burst.
    if (got <= 0) {
        input->burst = 0;
        return got;
    }
    input->burst += static_cast<std::size_t>(got);
    const gint64 now = g_get_monotonic_time();
    // Windows are fixed, not sliding: a new one starts with the first read that comes a second or
    // more after the last start, and that read's bytes count in the new one.
    if (now - input->window_start >= G_USEC_PER_SEC) {
        input->window_start = now;
        input->window_bytes = 0;
    }
    input->window_bytes += static_cast<std::size_t>(got);
    // Reaching the bound exactly is allowed: with 1048576, one byte more schedules the close. The
    // bytes just read are still handed on.
    if (input->window_bytes > input->rate_limit) schedule_close(input);
    return got;
}

void vexo_throttled_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = can_poll;
    iface->is_readable = is_readable;
    iface->create_source = create_source;
    iface->read_nonblocking = read_nonblocking;
}

struct VexoThrottledIOStream {
    GIOStream parent_instance;
    GIOStream* base;
    GInputStream* input;
};

struct VexoThrottledIOStreamClass {
    GIOStreamClass parent_class;
};

G_DEFINE_TYPE(VexoThrottledIOStream, vexo_throttled_io_stream, G_TYPE_IO_STREAM)

VexoThrottledIOStream* as_io(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, vexo_throttled_io_stream_get_type(), VexoThrottledIOStream);
}

void vexo_throttled_io_stream_init(VexoThrottledIOStream*) {}

void vexo_throttled_io_stream_dispose(GObject* object) {
    VexoThrottledIOStream* io = as_io(object);
    g_clear_object(&io->input);
    g_clear_object(&io->base);
    G_OBJECT_CLASS(vexo_throttled_io_stream_parent_class)->dispose(object);
}

GInputStream* get_input_stream(GIOStream* stream) {
    return as_io(stream)->input;
}

GOutputStream* get_output_stream(GIOStream* stream) {
    return g_io_stream_get_output_stream(as_io(stream)->base);
}

// Closing this stream closes the taken connection, and with it the socket.
gboolean close_fn(GIOStream* stream, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(as_io(stream)->base, cancellable, error);
}

void close_async(GIOStream* stream, int priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                 gpointer data) {
    // The task keeps this stream alive until the base has closed. Its reference travels as the
    // callback's data and is released there.
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_io_stream_close_async(
        as_io(stream)->base, priority, cancellable,
        [](GObject* base, GAsyncResult* result, gpointer task_data) {
            GTask* closing = G_TASK(task_data);
            GError* error = nullptr;
            if (g_io_stream_close_finish(G_IO_STREAM(base), result, &error)) {
                g_task_return_boolean(closing, TRUE);
            } else {
                g_task_return_error(closing, error);
            }
            g_object_unref(closing);
        },
        task);
}

gboolean close_finish(GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

void vexo_throttled_io_stream_class_init(VexoThrottledIOStreamClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = vexo_throttled_io_stream_dispose;
    GIOStreamClass* io_class = G_IO_STREAM_CLASS(klass);
    io_class->get_input_stream = get_input_stream;
    io_class->get_output_stream = get_output_stream;
    io_class->close_fn = close_fn;
    io_class->close_async = close_async;
    io_class->close_finish = close_finish;
}

}  // namespace

namespace vexo {

GIOStream* throttled_io_stream_new(GIOStream* base, ThrottleLimits limits) {
    // Closing the filter does not close the base input; the base is closed as a whole through
    // close_fn or close_async.
    auto* input = as_input(g_object_new(vexo_throttled_input_get_type(), "base-stream",
                                        g_io_stream_get_input_stream(base), "close-base-stream", FALSE, nullptr));
    // With a limit of 0 every read would find the burst used, and no byte would ever pass.
    input->burst_limit = std::max<std::size_t>(1, limits.burst_bytes);
    input->rate_limit = limits.bytes_per_second;
    input->window_start = g_get_monotonic_time();
    VexoThrottledIOStream* io = as_io(g_object_new(vexo_throttled_io_stream_get_type(), nullptr));
    // The caller keeps its own reference to base, while the filter's first reference passes to the
    // new stream.
    io->base = G_IO_STREAM(g_object_ref(base));
    io->input = G_INPUT_STREAM(input);
    return G_IO_STREAM(io);
}

void throttled_io_stream_set_connection(GIOStream* stream, GObject* websocket_connection) {
    g_weak_ref_set(&as_input(as_io(stream)->input)->connection, websocket_connection);
}

void close_for_policy_violation(SoupWebsocketConnection* connection, const char* reason) {
    // A connection that is closing or closed is left as it is, so a repeated call sends no second
    // close and starts no second timer.
    if (soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, reason);
    // A client that reads its frames answers the close at once; one that does
    // not would hold the connection for libsoup's close timeout.
    later_on_connection(G_OBJECT(connection), 1000, [](SoupWebsocketConnection* held) {
        if (soup_websocket_connection_get_state(held) != SOUP_WEBSOCKET_STATE_CLOSED) {
            if (GIOStream* stream = soup_websocket_connection_get_io_stream(held))
                g_io_stream_close(stream, nullptr, nullptr);
        }
    });
}

}  // namespace vexo
