// AxelDownloader fetches one file with axel and follows its console output:
// the start line, the bracketed progress lines, the size and output-file
// lines and the "Downloaded" summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/fetching/downloader.hpp"
#include "core/util/process-manager.hpp"

namespace vexo {

class AxelDownloader final : public ProgramDownloader {
public:
    AxelDownloader(DownloadRequest request, DownloaderSettings settings);

    /// program ["-o" filepath] [extra arguments] link
    std::vector<std::string> get_arguments() const override;
    void parse_output(const std::string& output) override;
    void process_finished(int exit_status) override;

private:
    bool downloaded_ = false;
    // axel writes its errors to standard error but holds its standard output
    // back while it is a pipe, so its banner often arrives after the error;
    // this is the last line that is not one of axel's own status lines.
    std::optional<std::string> last_message_line_;
};

}  // namespace vexo
