// ServerCommandSource: the /cmd/source/... commands that add a PPA to the open
// project, tell whether one is there already, and list the project's sources
// with the trust and the age of their lists.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandSource : public RouterClass {
public:
    ServerCommandSource();

    void add_ppa_repository(Request& req, Response& res);
    void check_ppa_exists(Request& req, Response& res);
    void get_sources(Request& req, Response& res);
};

}  // namespace vexo
