// ServerCommandSource: the /cmd/source/... commands that add a PPA to the open
// project and tell whether one is there already.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandSource : public RouterClass {
public:
    ServerCommandSource();

    void add_ppa_repository(Request& req, Response& res);
    void check_ppa_exists(Request& req, Response& res);
};

}  // namespace vexo
