// ServerCommandProject: the /cmd/project/... commands that list, create, open,
// describe, clean and close projects.
#pragma once

#include "server/server-command-system.hpp"

namespace vexo {

class ServerCommandProject : public RouterClass {
public:
    ServerCommandProject();

    void get_projects(Request& req, Response& res);
    void create_project(Request& req, Response& res);
    void open_project(Request& req, Response& res);
    void get_current_project(Request& req, Response& res);
    void open_projects_directory(Request& req, Response& res);
    void clean_project(Request& req, Response& res);
    void close_project(Request& req, Response& res);
    /// Removes what an unfinished creation left (a damaged project); never a sound project.
    void remove_damaged_project(Request& req, Response& res);

    /// Trimmed, the name is not empty and has no blank; untrimmed, it has no
    /// "/" and is not "." or "..", so it always names one entry directly
    /// inside the projects directory.
    static bool is_valid_project_name(const std::string& name);
};

}  // namespace vexo
