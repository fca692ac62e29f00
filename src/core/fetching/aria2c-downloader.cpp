#include "core/fetching/aria2c-downloader.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// aria2c colours its NOTICE and ERROR tags even when its output is a pipe;
// the escape sequences are dropped so that lines and messages read as text.
std::string strip_escape_sequences(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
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

// The options every run gets: no second name for an existing file (the
// queue decides about old files), no preallocation (the file's size on disk
// is what has arrived), retries left to the queue, connections kept alive,
// and no periodic summary in the output. No pipelining: a server answers a
// connection's requests one after another, so every file queued behind a
// slow answer waits for it (330 files from a server waiting 50 ms per
// answer took 5.6 s with it and 3.5 s without, at 8 at once).
// --auto-save-interval=0: aria2c otherwise writes and syncs its control file
// about three times per file, which cost a quarter of the time of many small
// files; it still writes them when it is asked to end (a stop does), and a
// partial that a crash left without one is fetched again.
std::vector<std::string> common_options(const DownloaderSettings& settings) {
    std::vector<std::string> options{
        "--auto-file-renaming=false",    "--file-allocation=none", "--max-tries=1",
        "--enable-http-keep-alive=true", "--summary-interval=0",   "--auto-save-interval=0"};
    if (settings.stall_seconds > 0) options.push_back("--timeout=" + std::to_string(settings.stall_seconds));
    return options;
}

// The id aria2c reports an item under: its position, so the results table and
// the notices map back to items; aria2c shows the first six digits.
std::string id_of_item(size_t item) {
    return format("%06zx", item + 1) + "0000000000";
}

// The text after the last "] " of an error line: aria2c's reason.
std::string reason_of(const std::string& line) {
    const auto bracket = line.rfind("] ");
    return trim(bracket == std::string::npos ? line : line.substr(bracket + 2));
}

}  // namespace

// --- Aria2cDownloader ------------------------------------------------------

Aria2cDownloader::Aria2cDownloader(DownloadRequest request, DownloaderSettings settings)
    : Aria2cDownloader(std::vector<DownloadRequest>{std::move(request)}, std::move(settings)) {}

Aria2cDownloader::Aria2cDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings)
    : ProgramDownloader(std::move(requests), std::move(settings), "aria2c", ".aria2") {
    if (settings_.program.empty()) settings_.program = "aria2c";
    reasons_.assign(requests_.size(), std::nullopt);
    // Asked to end, aria2c writes the control files of its unfinished files
    // (it saves none while it runs, see common_options) and exits within a
    // moment, so a stopped download resumes where it was.
    stop_grace_ = std::chrono::seconds(2);
    // aria2c holds its once-a-second readouts back when its output is a pipe;
    // coreutils' line-buffering preload makes them arrive live.
    constexpr const char* line_buffering = "/usr/libexec/coreutils/libstdbuf.so";
    if (g_file_test(line_buffering, G_FILE_TEST_EXISTS)) {
        const char* preload = g_getenv("LD_PRELOAD");
        proc_mgr_->set_child_environment("LD_PRELOAD", preload && *preload ? std::string(preload) + ":" + line_buffering
                                                                           : std::string(line_buffering));
        proc_mgr_->set_child_environment("_STDBUF_O", "L");
    }
}

std::vector<std::string> Aria2cDownloader::get_arguments() const {
    std::vector<std::string> arguments{settings_.program};
    const auto options = common_options(settings_);
    if (many()) {
        arguments.push_back("-i");
        arguments.push_back(input_file_);
        arguments.push_back("-j");
        arguments.push_back(std::to_string(std::max(1, settings_.parallel)));
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), settings_.extra_arguments.begin(), settings_.extra_arguments.end());
        return arguments;
    }
    const DownloadRequest& request = requests_.front();
    arguments.push_back("-d");
    arguments.push_back(request.directory);
    if (!request.filename.empty()) {
        arguments.push_back("-o");
        arguments.push_back(request.filename);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), settings_.extra_arguments.begin(), settings_.extra_arguments.end());
    arguments.push_back(request.link);
    return arguments;
}

std::string Aria2cDownloader::input_file_text() const {
    std::string text;
    for (size_t i = 0; i < requests_.size(); ++i) {
        const auto& request = requests_[i];
        text += request.link + "\n";
        text += "  dir=" + request.directory + "\n";
        if (!request.filename.empty()) text += "  out=" + request.filename + "\n";
        text += "  gid=" + id_of_item(i) + "\n";
    }
    return text;
}

Result Aria2cDownloader::prepare() {
    if (!many()) return {};
    gchar* raw_path = nullptr;
    GErrorHolder error;
    const int fd = g_file_open_tmp("vexo-aria2c-XXXXXX", &raw_path, error.out());
    GCharPtr path(raw_path);
    if (fd < 0 || !path) return Result::fail(FailureCode::IO_ERROR, error.message("cannot make aria2c's input file"));
    close(fd);
    input_file_ = path.get();
    return write_file_atomically(input_file_, input_file_text());
}

void Aria2cDownloader::clean_up() {
    if (!input_file_.empty()) g_unlink(input_file_.c_str());
}

std::optional<size_t> Aria2cDownloader::item_of_id(std::string_view id) const {
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (!id.empty() && id_of_item(i).starts_with(id)) return i;
    }
    return std::nullopt;
}

std::optional<size_t> Aria2cDownloader::item_of_path(std::string_view path) const {
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (requests_[i].filepath() == path) return i;
    }
    // aria2c joins directory and name with its own separators; the names of one run differ.
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (!requests_[i].filename.empty() && path.ends_with("/" + requests_[i].filename)) return i;
    }
    return std::nullopt;
}

std::optional<size_t> Aria2cDownloader::item_of_link(std::string_view link) const {
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (requests_[i].link == link) return i;
    }
    return std::nullopt;
}

// Why item `item` did not arrive: a stop (aria2c, asked to end, reports its
// unfinished files as not complete or in progress), or what aria2c said.
std::optional<std::string> Aria2cDownloader::failure_reason(size_t item) const {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return "Stopped";
    return item < reasons_.size() ? reasons_[item] : std::nullopt;
}

// Many files: the notices, error lines and results table name their item by
// path, link or id; the readouts are left to the queue, which measures the files.
void Aria2cDownloader::parse_many(const std::string& line) {
    constexpr std::string_view complete = "Download complete: ";
    constexpr std::string_view not_complete = " not complete: ";
    if (contains(line, "NOTICE")) {
        if (const auto at = line.find(complete); at != std::string::npos) {
            if (const auto item = item_of_path(trim(line.substr(at + complete.size())))) end_item(*item, true, {});
        } else if (const auto at = line.find(not_complete); at != std::string::npos) {
            if (const auto item = item_of_path(trim(line.substr(at + not_complete.size())))) {
                end_item(*item, false, failure_reason(*item).value_or("Download not complete"));
            }
        }
        return;
    }
    if (contains(line, "ERROR")) {
        if (const auto at = line.find("URI="); at != std::string::npos) {
            failing_item_ = item_of_link(trim(line.substr(at + 4)));
            if (failing_item_) {
                std::lock_guard lock(mutex_);
                reasons_[*failing_item_] = "Download aborted";
            }
        } else {
            std::lock_guard lock(mutex_);
            error_message_ = line;
        }
        return;
    }
    if ((starts_with(line, "Exception:") || starts_with(line, "->")) && failing_item_) {
        // Each line goes one cause deeper; the deepest explains best.
        std::lock_guard lock(mutex_);
        reasons_[*failing_item_] = reason_of(line);
        return;
    }
    if (starts_with(line, "Download Results:")) {
        in_results_table_ = true;
        return;
    }
    if (in_results_table_ && contains(line, "|")) {
        const auto columns = split(line, "|");
        if (columns.size() < 4) return;
        const auto item = item_of_id(trim(columns[0]));
        if (!item) return;
        const std::string state = trim(columns[1]);
        end_item(*item, state == "OK", failure_reason(*item).value_or("aria2c: " + state));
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

    if (many()) {
        parse_many(line);
        return;
    }
    if (starts_with(line, "[")) {
        parse_readout(line);
        return;
    }
    if (contains(line, "NOTICE")) {
        if (!contains(line, "Download complete")) return;
        int percent = 0;
        std::optional<std::string> rate;
        {
            std::lock_guard lock(mutex_);
            percent_ = 100;
            eta_ = "00s";
            size_downloaded_ = size_;
            downloaded_ = true;
            percent = percent_;
            rate = rate_;
        }
        progress_changed.emit(percent, rate);
        return;
    }
    if (contains(line, "ERROR")) {
        std::lock_guard lock(mutex_);
        error_message_ = line;
        downloaded_ = false;
    }
}

// Called with mutex_ free; takes it for the figures only.
void Aria2cDownloader::parse_readout(const std::string& line) {
    int percent = 0;
    std::optional<std::string> rate;
    {
        std::lock_guard lock(mutex_);
        auto take_size_pair = [this](const std::string& pair) REQUIRES(mutex_) {
            const auto halves = split(pair, "/");
            size_downloaded_ = halves[0];
            if (halves.size() < 2) return;
            const std::string& total = halves[1];
            const auto open = total.find('(');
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
    if (many()) {
        for (size_t i = 0; i < requests_.size(); ++i) {
            std::optional<std::string> reason = failure_reason(i);
            if (!reason) {
                std::lock_guard lock(mutex_);
                reason = error_message_;
            }
            end_item(i, false, reason.value_or("aria2c ended before the file arrived"));
        }
        return;
    }
    bool downloaded = false;
    std::optional<std::string> error_message;
    {
        std::lock_guard lock(mutex_);
        downloaded = downloaded_;
        if (!downloaded && stop_requested_) {
            // Lines still in the pipe when the program was killed must not
            // replace the stop's message.
            line_ = "Stopped";
            error_message_ = "Stopped";
        }
        error_message = error_message_;
    }
    end_item(0, downloaded, error_message);
}

std::optional<std::string> Aria2cDownloader::get_size_downloaded() const {
    std::lock_guard lock(mutex_);
    return size_downloaded_;
}
std::optional<std::string> Aria2cDownloader::get_eta() const {
    std::lock_guard lock(mutex_);
    return eta_;
}

}  // namespace vexo
