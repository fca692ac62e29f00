#include "core/fetching/axel-downloader.hpp"

#include <glib.h>

#include <algorithm>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Lines axel writes to its standard output about its own progress; a failure
// is explained by some other line.
bool is_status_line(const std::string& line) {
    return starts_with(line, "Initializing download") || starts_with(line, "Server unsupported") ||
           starts_with(line, "State file found") || (starts_with(line, "Connection ") && ends_with(line, " finished"));
}

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "File size: 4000000 bytes" names the size as its third word; axel 2.17
// writes "File size: 3.8147 Megabyte(s) (4000000 bytes)", where the byte
// count is in the parentheses.
std::string file_size_of(const std::string& line) {
    const auto open = line.rfind('(');
    if (open != std::string::npos && ends_with(line, " bytes)")) {
        const std::string count = line.substr(open + 1, line.size() - open - 1 - std::string(" bytes)").size());
        if (is_digits(count)) return count;
    }
    const auto words = split(line, " ");
    return words.size() > 2 ? trim(words[2]) : std::string();
}

// Everything after the third single space: the path may contain spaces.
std::optional<std::string> fourth_part(const std::string& line) {
    size_t position = 0;
    for (int spaces = 0; spaces < 3; ++spaces) {
        position = line.find(' ', position);
        if (position == std::string::npos) return std::nullopt;
        ++position;
    }
    return trim(line.substr(position));
}

// The message of a failed download that left no line at all, for example
// axel killed by SIGPIPE on a refused connection before it flushed anything.
std::string silent_failure_message(int exit_status) {
    GErrorHolder error;
    if (g_spawn_check_wait_status(exit_status, error.out())) return "Download failed";
    return "Download failed: " + error.message("no output");
}

}  // namespace

// --- AxelDownloader --------------------------------------------------------

AxelDownloader::AxelDownloader(DownloadRequest request, DownloaderSettings settings)
    : ProgramDownloader({std::move(request)}, std::move(settings), "axel", ".st") {
    if (settings_.program.empty()) settings_.program = "axel";
}

std::vector<std::string> AxelDownloader::get_arguments() const {
    const DownloadRequest& request = requests_.front();
    std::vector<std::string> arguments{settings_.program};
    if (!request.filename.empty()) {
        arguments.push_back("-o");
        arguments.push_back(request.filepath());
    }
    // Before the configured arguments, so that a configured -n wins.
    if (settings_.connections > 0) {
        arguments.push_back("-n");
        arguments.push_back(std::to_string(settings_.connections));
    }
    arguments.insert(arguments.end(), settings_.extra_arguments.begin(), settings_.extra_arguments.end());
    arguments.push_back(request.link);
    return arguments;
}

void AxelDownloader::parse_output(const std::string& output) {
    const std::string line = trim(output);
    if (line.empty()) return;
    {
        std::lock_guard lock(mutex_);
        line_ = line;
    }
    output_changed.emit(line);

    bool status_line = is_status_line(line);
    if (starts_with(line, "Starting")) {
        status_line = true;
        started.emit();
    }
    if (contains(line, "[") && contains(line, "]")) {
        status_line = true;
        for (const auto& outer : split(line, "[")) {
            for (const auto& piece : split(outer, "]")) {
                int percent = 0;
                std::optional<std::string> rate;
                {
                    std::lock_guard lock(mutex_);
                    if (contains(piece, "%")) {
                        percent_ = static_cast<int>(parse_leading_integer(trim(replace_all(piece, "%", ""))));
                    }
                    if (contains(piece, "B/s")) rate_ = trim(piece);
                    percent = percent_;
                    rate = rate_;
                }
                progress_changed.emit(percent, rate);
            }
        }
    }
    if (contains(line, "File size")) {
        status_line = true;
        {
            std::lock_guard lock(mutex_);
            size_ = file_size_of(line);
        }
        status_changed.emit();
    }
    if (contains(line, "Opening output file")) {
        status_line = true;
        if (const auto path = fourth_part(line)) {
            // axel picks another name when the file exists; the result says where it went.
            std::lock_guard lock(mutex_);
            results_.front().filepath = *path;
        }
        status_changed.emit();
    }
    if (contains(line, "Downloaded")) {
        status_line = true;
        std::optional<std::string> rate;
        {
            std::lock_guard lock(mutex_);
            percent_ = 100;
            rate = rate_;
        }
        progress_changed.emit(100, rate);
        std::lock_guard lock(mutex_);
        downloaded_ = true;
    }
    if (!status_line) {
        std::lock_guard lock(mutex_);
        last_message_line_ = line;
    }
}

void AxelDownloader::process_finished(int exit_status) {
    bool downloaded = false;
    std::optional<std::string> error_message;
    {
        std::lock_guard lock(mutex_);
        downloaded = downloaded_;
        if (!downloaded) {
            if (stop_requested_) {
                // Lines still in the pipe when the program was killed must not
                // replace the stop's message.
                line_ = "Stopped";
                error_message_ = "Stopped";
            } else if (last_message_line_) {
                error_message_ = last_message_line_;
            } else if (line_) {
                error_message_ = line_;
            } else {
                error_message_ = silent_failure_message(exit_status);
            }
            error_message = error_message_;
        }
    }
    end_item(0, downloaded, error_message);
}

}  // namespace vexo
