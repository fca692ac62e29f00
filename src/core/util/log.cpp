/*
 * Formats printf-style messages and hands them to one process-wide sink, or to the console when
 * none is set. Both log_message overloads end in write_line, which filters by level, formats, then
 * delivers under the lock that set_log_sink also takes. LogCapture is built on that swap.
 */
#include "core/util/log.hpp"

#include <glib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/util/glib-holders.hpp"
#include "core/util/mutex.hpp"

namespace vexo {

namespace {

// Built on first use, so logging from another file's static initialiser finds it ready.
Mutex& log_mutex() {
    static Mutex mutex;
    return mutex;
}
LogSink& current_sink() {
    static LogSink sink;
    return sink;
}
std::atomic<LogLevel> minimum_level{LogLevel::DEBUG};

void write_line(LogStream stream, LogLevel level, const char* format, va_list args) {
    // Checked before formatting, so a dropped line costs no allocation and no lock.
    if (level < minimum_level.load()) return;
    GCharPtr filled(g_strdup_vprintf(format, args));
    LogLine line{level, stream, filled ? std::string(filled.get()) : std::string()};
    std::lock_guard lock(log_mutex());
    if (const auto& sink = current_sink()) {
        // The lock is still held here, so a sink that calls set_log_sink would block on itself.
        sink(line);
        return;
    }
    FILE* out = stream == LogStream::STANDARD_ERROR ? stderr : stdout;
    std::fwrite(line.text.data(), 1, line.text.size(), out);
    std::fflush(out);
}

}  // namespace

void log_message(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(LogStream::STANDARD_OUTPUT, level, format, args);
    va_end(args);
}

void log_message(LogStream stream, LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(stream, level, format, args);
    va_end(args);
}

void set_log_level(LogLevel minimum) {
    minimum_level = minimum;
}

LogSink set_log_sink(LogSink sink) {
    std::lock_guard lock(log_mutex());
    LogSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

struct LogCapture::Store {
    mutable Mutex mutex;
    std::vector<LogLine> lines GUARDED_BY(mutex);
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
    // The sink shares ownership of the store and does not refer to the capture object.
    previous_ = set_log_sink([store = store_](const LogLine& line) {
        std::lock_guard lock(store->mutex);
        store->lines.push_back(line);
    });
}

// Nested captures must end in reverse order, since each puts back the sink it found.
LogCapture::~LogCapture() {
    set_log_sink(std::move(previous_));
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(store_->mutex);
    return store_->lines;
}

std::string LogCapture::text() const {
    std::string all;
    for (const auto& line : lines()) all += line.text;
    return all;
}

}  // namespace vexo
