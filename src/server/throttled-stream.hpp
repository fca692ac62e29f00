// The stream a WebSocket client's connection reads through: it hands libsoup
// at most a burst of bytes per main-loop dispatch, so one client that sends
// without pause cannot keep the loop (and every other client) waiting, and
// it counts the bytes of each second: a client over the bound has its
// connection closed as a policy violation.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>

namespace vexo {

struct ThrottleLimits {
    /// Bytes handed on per dispatch before the stream says "would block".
    std::size_t burst_bytes = 16 * 1024;
    /// Bytes a client may send in one second.
    std::size_t bytes_per_second = 1024 * 1024;
};

/// A GIOStream over `base` (a connection taken from the server) whose input
/// is throttled; closing it closes `base`. The caller owns the reference.
GIOStream* throttled_io_stream_new(GIOStream* base, ThrottleLimits limits);

/// The connection the stream serves, closed (policy violation) when the
/// client passes the byte bound; held weakly.
void throttled_io_stream_set_connection(GIOStream* stream, GObject* websocket_connection);

/// Closes the connection with the policy-violation code and, should the
/// client not answer the close within a second, its stream.
void close_for_policy_violation(SoupWebsocketConnection* connection, const char* reason);

}  // namespace vexo
