// The program's console: every message line goes through log_message, so
// tests, fuzzers and benchmarks can capture or silence the lines without
// touching standard output.
//
// A line is written exactly as formatted (callers give their own line feed),
// to standard output unless its stream says otherwise; the level only decides
// whether the line is kept (set_log_level) and lets a capture tell lines
// apart. Writing is serialised, so lines of different threads never mix.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo {

enum class LogLevel { DEBUG, INFO, WARNING, ERROR };
enum class LogStream { STANDARD_OUTPUT, STANDARD_ERROR };

struct LogLine {
    LogLevel level = LogLevel::INFO;
    LogStream stream = LogStream::STANDARD_OUTPUT;
    std::string text;
};

/// Receives every kept line instead of the console. It runs under the log's
/// lock: it must not log itself.
using LogSink = std::function<void(const LogLine&)>;

/// Writes one message (a printf-style template) to standard output.
void log_message(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Writes one message to the given stream.
void log_message(LogStream stream, LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// Lines below `minimum` are dropped; every line is kept by default.
void set_log_level(LogLevel minimum);
/// Sends the lines to `sink` (an empty sink restores the console); returns the previous sink.
LogSink set_log_sink(LogSink sink);

/// Collects the lines logged during its lifetime instead of printing them, then
/// restores the previous sink. For tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    /// Every captured text, concatenated in order.
    std::string text() const;

private:
    struct Store;
    std::shared_ptr<Store> store_;
    LogSink previous_;
};

}  // namespace vexo
