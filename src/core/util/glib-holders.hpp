// RAII holders for GLib and libsoup objects, and small conversions between
// GLib strings and std::string.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <optional>
#include <string>

namespace vexo {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
struct GStrvFree {
    void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const {
        if (loop) g_main_loop_unref(loop);
    }
};
struct GIOChannelUnref {
    void operator()(GIOChannel* channel) const {
        if (channel) g_io_channel_unref(channel);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GIOChannelPtr = std::unique_ptr<GIOChannel, GIOChannelUnref>;

// Takes ownership of a newly allocated GLib string; null becomes nullopt.
inline std::optional<std::string> take_string(gchar* text) {
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

// Joins path components with the platform separator without doubling it.
template <typename... Parts>
std::string build_path(const Parts&... parts) {
    GCharPtr path(g_build_filename(std::string(parts).c_str()..., nullptr));
    return path ? std::string(path.get()) : std::string();
}

}  // namespace vexo
