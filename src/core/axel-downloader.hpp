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
#include "core/util/process-manager.hpp"

namespace vexo {

class AxelData final : public BasicDownloaderData {
public:
    AxelData() : BasicDownloaderData("axel") {}

    /// downloader-path ["-o" filepath] [extra arguments] link
    void initialize_arguments() override;
};

class AxelDownloader final : public ProgramDownloader {
public:
    explicit AxelDownloader(std::shared_ptr<DownloaderData> data);

    void parse_output(const std::string& output) override;
    void process_finished(int exit_status) override;

private:
    // axel writes its errors to standard error but holds its standard output
    // back while it is a pipe, so its banner often arrives after the error;
    // this is the last line that is not one of axel's own status lines.
    std::optional<std::string> last_message_line_;
};

}  // namespace vexo
