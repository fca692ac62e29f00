// ServerCommandDownload: the /cmd/download/... commands that start and stop
// package and repository downloads and report their progress and results.
#pragma once

#include <optional>
#include <string>

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandDownload : public RouterClass {
public:
    ServerCommandDownload();

    void download_package(Request& req, Response& res);
    void download_marked_packages(Request& req, Response& res);
    void download_repository(Request& req, Response& res);
    void stop_download(Request& req, Response& res);
    void get_download_package_result(Request& req, Response& res);
    void get_download_repository_result(Request& req, Response& res);
    void get_download_status(Request& req, Response& res);

    /// The fields of the current download's status (the inside of the status
    /// answer and of get-status's download group), or absent when no item
    /// has been reported yet.
    static std::optional<std::string> status_fields(const VexoServerSystem& server_system);

private:
    /// Starts the download of the packages a "package" value names.
    void download_named(Request& req, Response& res, const std::string& value);
};

}  // namespace vexo
