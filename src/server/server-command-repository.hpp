// ServerCommandRepository: the /cmd/repository/... commands with which the browser
// scans the project's repositories, pages and searches package lists, marks
// packages and asks for their dependencies.
#pragma once

#include <memory>

#include "server/server-command-system.hpp"

namespace vexo {

class PackageQuery;

class ServerCommandRepository : public RouterClass {
public:
    ServerCommandRepository();

    void scan_repositories(Request& req, Response& res);
    void get_main_lists(Request& req, Response& res);
    void get_sections(Request& req, Response& res);
    void get_section_packages(Request& req, Response& res);
    void get_available_packages(Request& req, Response& res);
    void get_installed_packages(Request& req, Response& res);
    void get_upgradable_packages(Request& req, Response& res);
    void get_downloaded_packages(Request& req, Response& res);
    void get_cleanup_packages(Request& req, Response& res);
    void get_package_dependencies(Request& req, Response& res);
    void get_satisfied_downloaded_packages(Request& req, Response& res);
    void get_unmet_requirements(Request& req, Response& res);
    void get_next(Request& req, Response& res);
    void get_previous(Request& req, Response& res);
    void find_package(Request& req, Response& res);
    void find_package_starts_with(Request& req, Response& res);
    void get_marked_packages(Request& req, Response& res);
    void mark_package(Request& req, Response& res);
    void unmark_package(Request& req, Response& res);

private:
    /// Makes the query the current one with its cursor at 0 and answers its
    /// first `count` packages, as get-next with type "current" would.
    void show_current(Request& req, Response& res, std::shared_ptr<PackageQuery> query, int count = 20);
    void send_page(Request& req, Response& res, bool forward);
};

}  // namespace vexo
