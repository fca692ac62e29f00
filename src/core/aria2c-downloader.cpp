/*
 * Builds aria2c's argument vector and turns its console output into download state and signals.
 * parse_output cleans each line, stores and emits it, then acts on its kind: a bracketed readout
 * goes to parse_readout, a completion notice marks the download done, and an error line is kept as
 * the message. Nothing is reported as finished or failed until process_finished runs, which judges
 * by what the lines left behind. The shared fields are guarded by mutex_, and signals are emitted
 * after it is released, so a handler may call the getters.
 */
#include "core/aria2c-downloader.hpp"

#include <glib.h>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// aria2c colours its NOTICE and ERROR tags even when its output is a pipe;
// the escape sequences are dropped so that lines and messages read as text.
std::string strip_escape_sequences(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A sequence runs from ESC [ to the first byte between @ and ~: in "\x1b[1;32mOK" the scan
        // stops at m and only "OK" is kept. A sequence cut off by the end of the text drops the
        // rest, and an ESC without a bracket stays.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
            i = end;  // the final byte is skipped with the rest
            continue;
        }
        result.push_back(text[i]);
    }
    return result;
}

std::string without(std::string_view text, std::string_view part) {
    return replace_all(text, part, "");
}

}  // namespace

// --- Aria2cData ------------------------------------------------------------

void Aria2cData::initialize_arguments() {
    std::lock_guard lock(mutex_);
    // On entry arguments_ holds only the extra arguments; on return it holds the whole vector.
    // Running this twice without resetting arguments_ would therefore put the first command line
    // inside the second.
    std::vector<std::string> arguments;
    arguments.push_back(downloader_path_.value_or(""));
    arguments.push_back("-d");
    arguments.push_back(download_path_.value_or(""));
    // Without a filename aria2c picks the name itself, and filepath_ keeps the value it had.
    if (filename_) {
        filepath_ = build_path(download_path_.value_or(""), *filename_);
        arguments.push_back("-o");
        arguments.push_back(*filename_);
    }
    if (proxy_) {
        arguments.push_back("--all-proxy");
        arguments.push_back(*proxy_);
    }
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    if (link_) arguments.push_back(*link_);
    arguments_ = std::move(arguments);
}

std::optional<std::string> Aria2cData::get_proxy() const {
    std::lock_guard lock(mutex_);
    return proxy_;
}

void Aria2cData::set_proxy(const std::optional<std::string>& proxy) {
    std::lock_guard lock(mutex_);
    proxy_ = proxy;
}

// --- Aria2cDownloader ------------------------------------------------------

Aria2cDownloader::Aria2cDownloader(std::shared_ptr<DownloaderData> data)
    : ProgramDownloader(std::move(data), "aria2c", ".aria2") {
    // aria2c holds its once-a-second readouts back when its output is a pipe;
    // coreutils' line-buffering preload makes them arrive live.
    constexpr const char* line_buffering = "/usr/libexec/coreutils/libstdbuf.so";
    if (g_file_test(line_buffering, G_FILE_TEST_EXISTS)) {
        // A library that is already preloaded stays first, and the buffering one is joined on with
        // a colon. _STDBUF_O=L is what asks that library for line-buffered standard output.
        const char* preload = g_getenv("LD_PRELOAD");
        proc_mgr_->set_child_environment("LD_PRELOAD", preload && *preload ? std::string(preload) + ":" + line_buffering
                                                                           : std::string(line_buffering));
        proc_mgr_->set_child_environment("_STDBUF_O", "L");
    }
}

void Aria2cDownloader::parse_output(const std::string& output) {
    const std::string line = trim(strip_escape_sequences(output));
    if (line.empty()) return;
    {
        std::lock_guard lock(mutex_);
        line_ = line;
    }
    output_changed.emit(line);

    if (starts_with(line, "[")) {
        parse_readout(line);
        return;
    }
    if (contains(line, "NOTICE")) {
        // Other notices have already been stored and emitted as lines and change nothing else.
        if (!contains(line, "Download complete")) return;
        int percent = 0;
        std::optional<std::string> rate;
        {
            std::lock_guard lock(mutex_);
            percent_ = 100;
            eta_ = "00s";
            // The last readout may have come before the end, so the figures are closed here: the
            // downloaded size becomes the total, while the rate stays as last read.
            size_downloaded_ = size_;
            downloaded_ = true;
            percent = percent_;
            rate = rate_;
        }
        progress_changed.emit(percent, rate);
        return;
    }
    // An error only records the message and clears the success mark; failed is emitted once, when
    // the program ends. With several error lines the last one wins.
    if (contains(line, "ERROR")) {
        std::lock_guard lock(mutex_);
        error_message_ = line;
        downloaded_ = false;
    }
}

// Called with mutex_ free; takes it for the figures only.
void Aria2cDownloader::parse_readout(const std::string& line) {
    // For "[#2089b0 400KiB/33MiB(1%) CN:1 DL:115KiB ETA:4m51s]" this stores 400KiB, 33MiB, 1,
    // 115KiB and 4m51s. Figures absent from a readout keep their earlier values.
    int percent = 0;
    std::optional<std::string> rate;
    {
        std::lock_guard lock(mutex_);
        auto take_size_pair = [this](const std::string& pair) {
            const auto halves = split(pair, "/");
            size_downloaded_ = halves[0];
            if (halves.size() < 2) return;
            const std::string& total = halves[1];
            const auto open = total.find('(');
            // With no parenthesis there is no percentage to read, so percent_ is left alone.
            if (open == std::string::npos) {
                size_ = trim(total);
                return;
            }
            size_ = trim(total.substr(0, open));
            percent_ =
                static_cast<int>(parse_leading_integer(trim(without(without(total.substr(open + 1), ")"), "%"))));
        };
        for (const auto& raw_piece : split(without(line, "]"), " ")) {
            const std::string piece = trim(raw_piece);
            if (starts_with(piece, "SIZE")) {
                take_size_pair(without(piece, "SIZE:"));
            } else if (starts_with(piece, "SPD")) {
                rate_ = without(piece, "SPD:");
            } else if (starts_with(piece, "ETA")) {
                eta_ = without(piece, "ETA:");
            } else if (starts_with(piece, "DL:")) {
                // aria2c 1.36 labels its speed DL: ...
                rate_ = piece.substr(3);
            } else if (!starts_with(piece, "[") && !contains(piece, ":") && contains(piece, "/")) {
                // ... and writes the size pair without a label: 384KiB/3.8MiB(9%).
                take_size_pair(piece);
            }
        }
        percent = percent_;
        rate = rate_;
    }
    progress_changed.emit(percent, rate);
}

void Aria2cDownloader::process_finished(int) {
    // The exit status is ignored: success rests on the completion notice alone, and a run that
    // ends without one fails with whatever message was stored, possibly none.
    bool downloaded = false;
    std::optional<std::string> error_message;
    {
        std::lock_guard lock(mutex_);
        downloaded = downloaded_;
        // A download that completed before the stop took effect still counts as finished.
        if (!downloaded && stop_requested_) {
            // Lines still in the pipe when the program was killed must not
            // replace the stop's message.
            line_ = "Stopped";
            error_message_ = "Stopped";
        }
        error_message = error_message_;
    }
    if (downloaded) {
        finished.emit();
    } else {
        failed.emit(error_message);
    }
}

std::optional<std::string> Aria2cDownloader::get_size_downloaded() const {
    // The text is as aria2c printed it, unit included, and is empty until a readout has given a
    // size.
    std::lock_guard lock(mutex_);
    return size_downloaded_;
}
std::optional<std::string> Aria2cDownloader::get_eta() const {
    std::lock_guard lock(mutex_);
    return eta_;
}

}  // namespace vexo
