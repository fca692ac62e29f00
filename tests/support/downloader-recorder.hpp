// Records what a Downloader reports, from whichever thread reports it, and
// lets a test wait for a condition with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fetching/download-manager.hpp"
#include "support/temp-dir.hpp"

namespace vexo::test {

/// A request for one file, as the download manager makes them.
inline DownloadRequest request_for(const std::string& directory, const std::string& filename, const std::string& link,
                                   bool replace = false) {
    return DownloadRequest{link, directory, filename, replace};
}

/// The settings of a downloader run: its program and extra arguments.
inline DownloaderSettings program(const std::string& path, std::vector<std::string> extra = {}) {
    DownloaderSettings settings;
    settings.program = path;
    settings.extra_arguments = std::move(extra);
    return settings;
}

class DownloaderRecorder {
public:
    struct Snapshot {
        int started = 0;
        int finished = 0;
        int failed = 0;
        int status_changed = 0;
        std::vector<int> progress;
        std::vector<std::optional<std::string>> rates;
        std::vector<std::optional<std::string>> failure_messages;
        std::vector<std::string> output;
    };

    explicit DownloaderRecorder(Downloader& downloader) {
        downloader.started.connect([this] { change([](Snapshot& s) { ++s.started; }); });
        downloader.finished.connect([this] { change([](Snapshot& s) { ++s.finished; }); });
        downloader.failed.connect([this](const std::optional<std::string>& message) {
            change([&](Snapshot& s) {
                ++s.failed;
                s.failure_messages.push_back(message);
            });
        });
        downloader.status_changed.connect([this] { change([](Snapshot& s) { ++s.status_changed; }); });
        downloader.progress_changed.connect([this](int percent, const std::optional<std::string>& rate) {
            change([&](Snapshot& s) {
                s.progress.push_back(percent);
                s.rates.push_back(rate);
            });
        });
        downloader.output_changed.connect(
            [this](const std::string& line) { change([&](Snapshot& s) { s.output.push_back(line); }); });
    }

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    /// Waits until `condition` holds for the recorded events, at most `limit`.
    bool wait_for(const std::function<bool(const Snapshot&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return condition(events_); });
    }

private:
    void change(const std::function<void(Snapshot&)>& update) {
        {
            std::lock_guard lock(mutex_);
            update(events_);
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Snapshot events_;
};

/// Runs `work` on a thread of its own. No main loop runs meanwhile, so a
/// child-process run inside `work` serves its own watches on that thread.
/// `finish` waits at most a time limit; past it, or when the test leaves
/// early, `on_timeout` ends the work (e.g. stops a download).
class BackgroundRun {
public:
    BackgroundRun(std::function<void()> work, std::function<void()> on_timeout) : on_timeout_(std::move(on_timeout)) {
        worker_ = std::thread([this, work = std::move(work)] {
            work();
            std::lock_guard lock(mutex_);
            done_ = true;
            cv_.notify_all();
        });
    }

    ~BackgroundRun() {
        if (!worker_.joinable()) return;
        on_timeout_();
        worker_.join();
    }

    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    /// Waits for the work; true when it ended within the limit.
    bool finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
        bool in_time = false;
        {
            std::unique_lock lock(mutex_);
            in_time = cv_.wait_for(lock, limit, [this] { return done_; });
        }
        if (!in_time) {
            ADD_FAILURE() << "the work did not end within " << limit.count() << " seconds";
            on_timeout_();
        }
        worker_.join();
        return in_time;
    }

private:
    std::function<void()> on_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread worker_;
};

/// Runs a downloader's start() bounded by a time limit (stopped past it).
inline void start_bounded(Downloader& downloader, std::chrono::seconds limit = std::chrono::seconds(120)) {
    BackgroundRun run([&] { downloader.start(); }, [&] { downloader.stop(); });
    run.finish(limit);
}

/// The lines of a recorded console output, each with its line feed, as the
/// child-process runner delivers them.
inline std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

/// Deterministic content of `size` bytes, different for each `seed`.
inline std::string test_content(size_t size, unsigned seed = 1) {
    std::string content;
    content.reserve(size);
    unsigned value = seed * 2654435761u;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        content.push_back(static_cast<char>('a' + (value >> 16) % 26));
    }
    return content;
}

/// A recorded output of a downloader program, from tests/fixtures/FOLDER.
inline std::string downloader_fixture(const std::string& folder, const std::string& name) {
    return read_file(std::string(VEXO_SOURCE_DIR) + "/tests/fixtures/" + folder + "/" + name);
}

/// A program downloader fed recorded console output line by line, then the
/// program's exit status, with its signals recorded.
template <class ProgramDownloaderType>
struct OutputReplay {
    ProgramDownloaderType downloader{DownloadRequest{}, DownloaderSettings{}};
    DownloaderRecorder recorder{downloader};

    void feed(const std::string& text, int exit_status = 0) {
        for (const auto& line : output_lines(text)) downloader.parse_output(line);
        downloader.process_finished(exit_status);
    }
};

/// True when the figures never go back (progress percentages, bytes done).
inline bool non_decreasing(const std::vector<int>& values) {
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] < values[i - 1]) return false;
    }
    return true;
}

}  // namespace vexo::test
