// ServerCommandDetails: the commands with which the browser pages a list in any
// order and by any word of the names or descriptions, shows one package with
// its relationship fields, reverse dependencies, repository and sizes, and
// reads the installation and system-update logs.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandDetails : public RouterClass {
public:
    ServerCommandDetails();

    /// list, section, search, in ("name" or "description"), sort ("name",
    /// "size", "section"), order ("ascending", "descending"), offset, count
    /// (at most 200), letter.
    void get_package_page(Request& req, Response& res);
    /// package: one name.
    void get_package_details(Request& req, Response& res);
    /// type: "install" or "update-system"; the log's last 256 KiB at most.
    void get_log(Request& req, Response& res);
};

}  // namespace vexo
