// RAII holders for GLib and libsoup objects, and small conversions between
// GLib strings and std::string.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
struct GDirClose {
    void operator()(GDir* dir) const {
        if (dir) g_dir_close(dir);
    }
};
struct GChecksumFree {
    void operator()(GChecksum* checksum) const {
        if (checksum) g_checksum_free(checksum);
    }
};
// A held source is taken off its context too: nothing may call it once the
// holder is gone.
struct GSourceDestroy {
    void operator()(GSource* source) const {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
    }
};
struct GDateTimeUnref {
    void operator()(GDateTime* date_time) const {
        if (date_time) g_date_time_unref(date_time);
    }
};
struct GOptionContextFree {
    void operator()(GOptionContext* context) const {
        if (context) g_option_context_free(context);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GIOChannelPtr = std::unique_ptr<GIOChannel, GIOChannelUnref>;
using GDirPtr = std::unique_ptr<GDir, GDirClose>;
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumFree>;
using GSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;
using GOptionContextPtr = std::unique_ptr<GOptionContext, GOptionContextFree>;

// Receives the error of a GLib call that reports one through a GError**,
// and frees it:
//     GErrorHolder error;
//     if (!g_file_copy(..., error.out())) return fail(error.message("copy failed"));
class GErrorHolder {
public:
    GErrorHolder() = default;
    ~GErrorHolder() { reset(); }
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;

    /// The place for the call's error; an earlier error is freed first.
    GError** out() {
        reset();
        return &error_;
    }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    const GError* operator->() const { return error_; }
    bool matches(GQuark domain, gint code) const { return g_error_matches(error_, domain, code); }
    /// Hands the error on (to g_propagate_error, for one); the holder is empty afterwards.
    GError* release() {
        GError* error = error_;
        error_ = nullptr;
        return error;
    }
    /// The error's message, or `fallback` when the call left no error.
    std::string message(std::string_view fallback = "unknown error") const {
        return error_ && error_->message ? std::string(error_->message) : std::string(fallback);
    }
    void reset() {
        if (error_) g_error_free(error_);
        error_ = nullptr;
    }

private:
    GError* error_ = nullptr;
};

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
