// ServerCommandUpdate: the /cmd/update/... commands that refresh the project from
// the computer (update project) or copy its lists into the computer (update system).
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandUpdate : public RouterClass {
public:
    ServerCommandUpdate();

    void update_project(Request& req, Response& res);
    void get_update_project_result(Request& req, Response& res);
    void update_system(Request& req, Response& res);
    void get_update_system_result(Request& req, Response& res);
};

}  // namespace vexo
