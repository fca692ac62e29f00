// Aria2cDownloader fetches one file, or many files in one process, with
// aria2c and follows its console output: the bracketed progress readouts, the
// "Download complete" notices, the ERROR lines with their reasons and the
// closing results table. Many files go to aria2c in an input file, so one
// process keeps its connections alive and fetches several files at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/fetching/downloader.hpp"
#include "core/util/process-manager.hpp"

namespace vexo {

class Aria2cDownloader final : public ProgramDownloader {
public:
    Aria2cDownloader(std::vector<DownloadRequest> requests, DownloaderSettings settings);
    Aria2cDownloader(DownloadRequest request, DownloaderSettings settings);

    /// One file:   program "-d" directory ["-o" filename] [options] [extra arguments] link
    /// Many files: program "-i" input-file "-j" parallel [options] [extra arguments]
    std::vector<std::string> get_arguments() const override;
    /// The input file's text for many files: each link with its directory, name and id.
    std::string input_file_text() const;
    std::optional<std::string> get_size_downloaded() const;
    std::optional<std::string> get_eta() const;
    void parse_output(const std::string& output) override;
    void process_finished(int exit_status) override;

protected:
    Result prepare() override;
    void clean_up() override;

private:
    bool many() const { return requests_.size() > 1; }
    void parse_readout(const std::string& line);
    void parse_many(const std::string& line);
    std::optional<size_t> item_of_id(std::string_view id) const;
    std::optional<size_t> item_of_path(std::string_view path) const;
    std::optional<size_t> item_of_link(std::string_view link) const;
    std::optional<std::string> failure_reason(size_t item) const;

    bool downloaded_ = false;
    std::optional<std::string> size_downloaded_;
    std::optional<std::string> eta_;
    std::string input_file_;
    // Many files: the item whose error lines are being read, and the reasons so far.
    std::optional<size_t> failing_item_;
    std::vector<std::optional<std::string>> reasons_;
    bool in_results_table_ = false;
};

}  // namespace vexo
