// Aria2cDownloader fetches one file with aria2c and follows its console
// output: the bracketed progress readouts, the "Download complete" notice and
// the ERROR lines. Aria2cData builds aria2c's argument vector.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/download-manager.hpp"
#include "core/process-manager.hpp"

namespace vexo {

class Aria2cData final : public BasicDownloaderData {
public:
    Aria2cData() : BasicDownloaderData("aria2c") {}

    /// downloader-path "-d" download-path ["-o" filename] ["--all-proxy" proxy]
    /// [extra arguments] link
    void initialize_arguments() override;

    std::optional<std::string> get_proxy() const;
    void set_proxy(const std::optional<std::string>& proxy);

private:
    std::optional<std::string> _proxy;
};

class Aria2cDownloader final : public Downloader {
public:
    explicit Aria2cDownloader(std::shared_ptr<DownloaderData> data);
    ~Aria2cDownloader() override;
    Aria2cDownloader(const Aria2cDownloader&) = delete;
    Aria2cDownloader& operator=(const Aria2cDownloader&) = delete;

    void start() override;
    void stop() override;
    int get_progress() const override;
    std::optional<std::string> get_transfer_rate() const override;
    std::optional<std::string> get_size() const override;
    std::optional<std::string> get_output() const override;
    std::optional<std::string> get_error_message() const override;
    std::optional<std::string> get_size_downloaded() const;
    std::optional<std::string> get_ETA() const;
    std::shared_ptr<ProcessManager> get_process_manager() const { return _proc_mgr; }
    std::shared_ptr<DownloaderData> get_data() const { return _data; }

    /// Reads one line of aria2c's console output. The runner calls it; it is
    /// public so that recorded output can be replayed.
    void parse_output(const std::string& output);
    /// Decides, when aria2c has exited, whether the file arrived.
    void process_finished(int exit_status);

private:
    void parse_readout(const std::string& line);

    std::shared_ptr<ProcessManager> _proc_mgr;
    std::shared_ptr<DownloaderData> _data;
    // The figures are written by the parser on the thread that serves the
    // child's output and read by requests and by stop() on other threads.
    mutable std::mutex _mutex;
    int _percent = 0;
    std::optional<std::string> _rate;
    std::optional<std::string> _size;
    std::optional<std::string> _size_downloaded;
    std::optional<std::string> _eta;
    std::optional<std::string> _line;
    std::optional<std::string> _error_message;
    bool _downloaded = false;
    std::atomic<bool> _stop_requested{false};
};

}  // namespace vexo
