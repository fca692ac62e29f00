// AxelDownloader fetches one file with axel and follows its console output:
// the start line, the bracketed progress lines, the size and output-file
// lines and the "Downloaded" summary. AxelData builds axel's argument vector.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/download-manager.hpp"
#include "core/process-manager.hpp"

namespace vexo {

class AxelData final : public BasicDownloaderData {
public:
    AxelData() : BasicDownloaderData("axel") {}

    /// downloader-path ["-o" filepath] [extra arguments] link
    void initialize_arguments() override;
};

class AxelDownloader final : public Downloader {
public:
    explicit AxelDownloader(std::shared_ptr<DownloaderData> data);
    ~AxelDownloader() override;
    AxelDownloader(const AxelDownloader&) = delete;
    AxelDownloader& operator=(const AxelDownloader&) = delete;

    void start() override;
    void stop() override;
    int get_progress() const override;
    std::optional<std::string> get_transfer_rate() const override;
    std::optional<std::string> get_size() const override;
    std::optional<std::string> get_output() const override;
    std::optional<std::string> get_error_message() const override;
    std::shared_ptr<ProcessManager> get_process_manager() const { return _proc_mgr; }
    std::shared_ptr<DownloaderData> get_data() const { return _data; }

    /// Reads one line of axel's console output. The runner calls it; it is
    /// public so that recorded output can be replayed.
    void parse_output(const std::string& output);
    /// Decides, when axel has exited, whether the file arrived.
    void process_finished(int exit_status);

private:
    std::shared_ptr<ProcessManager> _proc_mgr;
    std::shared_ptr<DownloaderData> _data;
    // The figures are written by the parser on the thread that serves the
    // child's output and read by requests and by stop() on other threads.
    mutable std::mutex _mutex;
    int _percent = 0;
    std::optional<std::string> _rate;
    std::optional<std::string> _size;
    std::optional<std::string> _line;
    std::optional<std::string> _error_message;
    bool _downloaded = false;
    // axel writes its errors to standard error but holds its standard output
    // back while it is a pipe, so its banner often arrives after the error;
    // this is the last line that is not one of axel's own status lines.
    std::optional<std::string> _last_message_line;
    std::atomic<bool> _stop_requested{false};
};

}  // namespace vexo
