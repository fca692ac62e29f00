// ServerCommandConfiguration: the /cmd/configuration/... commands that show,
// change and reset the main configuration file and open the project's sources list.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandConfiguration : public RouterClass {
public:
    ServerCommandConfiguration();

    void get_configuration_entries(Request& req, Response& res);
    void save_configuration_entries(Request& req, Response& res);
    void reset_configuration_entries(Request& req, Response& res);
    void open_sources_list_file(Request& req, Response& res);
};

}  // namespace vexo
