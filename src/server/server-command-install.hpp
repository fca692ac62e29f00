// ServerCommandInstall: the /cmd/install/... commands that install downloaded
// packages offline on the project's original computer.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandInstall : public RouterClass {
public:
    ServerCommandInstall();

    void install_package(Request& req, Response& res);
    void install_marked_packages(Request& req, Response& res);
    void get_install_package_result(Request& req, Response& res);
};

}  // namespace vexo
