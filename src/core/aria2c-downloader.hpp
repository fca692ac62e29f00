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
#include "core/util/process-manager.hpp"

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
    std::optional<std::string> proxy_;
};

class Aria2cDownloader final : public ProgramDownloader {
public:
    explicit Aria2cDownloader(std::shared_ptr<DownloaderData> data);

    std::optional<std::string> get_size_downloaded() const;
    std::optional<std::string> get_eta() const;
    void parse_output(const std::string& output) override;
    void process_finished(int exit_status) override;

private:
    void parse_readout(const std::string& line);

    std::optional<std::string> size_downloaded_;
    std::optional<std::string> eta_;
};

}  // namespace vexo
