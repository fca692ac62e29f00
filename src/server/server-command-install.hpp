// ServerCommandInstall: the /cmd/install/... commands that install downloaded
// packages offline on the project's original computer.
#pragma once

#include <string>
#include <vector>

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandInstall : public RouterClass {
public:
    ServerCommandInstall();

    void install_package(Request& req, Response& res);
    void install_marked_packages(Request& req, Response& res);
    void get_install_package_result(Request& req, Response& res);

private:
    /// Starts the installation of the named packages when everything they need is downloaded.
    void install_named(Request& req, Response& res, const std::vector<std::string>& names);
};

}  // namespace vexo
