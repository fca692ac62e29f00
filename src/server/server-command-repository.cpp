#include "server/server-command-repository.hpp"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <vector>

#include "core/deb/package.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/projects/configuration-manager.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;
using command::bool_word;
using command::Marks;
using command::package_object;

namespace {

// " { \"satisfied\" : [ ... ] , ... }": the closure of some packages.
constexpr AnswerLayout dependencies_layout{" { ", " : ", " , ", " }"};
// "{ \"package\" : \"p\" , ... }": one requirement nothing satisfies.
constexpr AnswerLayout unmet_layout{"{ ", " : ", " , ", " }"};

// The objects of a package list, with or without the mark flag, joined by ",".
std::string package_items(const PackageList& packages, const Marks* marks) {
    std::vector<std::string> items;
    items.reserve(packages.size());
    for (const auto& package : packages) {
        items.push_back(package_object(*package, marks ? std::optional<bool>(marks->marked(*package)) : std::nullopt));
    }
    return answer_list(items, {"", ",", ""});
}

// A browsing list: "[", a blank, the objects with their mark flags, "]".
std::string package_list(const VexoServerSystem& server_system, const PackageList& packages) {
    const Marks marks(server_system);
    return "[ " + package_items(packages, &marks) + "]";
}

// The size of a group of packages, human-readable. Each size field counts as
// a decimal number in the C locale; a field that is absent or is not a
// number adds nothing.
std::string total_size(const PackageList& packages) {
    double sum = 0;
    for (const auto& package : packages) {
        const auto size = package->get_size();
        if (!size) continue;
        const double value = g_ascii_strtod(size->c_str(), nullptr);
        // The parser also accepts words such as "inf" and "nan", and gives an infinite value on
        // overflow. One such field would spoil the whole sum, so it is skipped.
        if (std::isfinite(value)) sum += value;
    }
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes the number with a point whatever the locale, matching the parser above. Sizes "1000",
    // absent and "24" add up to 1024, and the text "1024" goes to the converter.
    g_ascii_dtostr(buffer, sizeof buffer, sum);
    return SizeConverter::convert(std::string(buffer));
}

// Gives the fallback only when the parameter is absent; a count that was sent is clamped to the
// range of int before the cast. A count of 3000000000 becomes 2147483647 instead of wrapping to a
// negative number.
int count_parameter(const Request& req, int fallback) {
    if (!req.has("count")) return fallback;
    const long long count = parse_leading_integer(req.get("count"));
    return static_cast<int>(std::clamp<long long>(count, INT_MIN, INT_MAX));
}

// Knows only the two single-list words. The "all-..." types give nullopt here, so mark_package and
// unmark_package must deal with them before they call this.
std::optional<MarkPackageType> mark_type(const std::string& type) {
    if (type == "to-install") return MarkPackageType::TO_INSTALL;
    if (type == "to-download") return MarkPackageType::TO_DOWNLOAD;
    return std::nullopt;
}

// "{ \"name\" : \"x\" , ... }": a list or section in the browser's list of lists.
constexpr AnswerLayout list_layout{"{ ", " : ", " , ", " }"};

std::string mark_result(bool success) {
    return AnswerWriter(listed_layout).text("success", bool_word(success)).text("message", "").str();
}

}  // namespace

ServerCommandRepository::ServerCommandRepository() {
    // Closures, searches and lists over the whole index take from about a
    // millisecond to hundreds of them on a real one; their handlers read the
    // published maps, the queries and the marks, each safe off the main loop.
    register_commands(
        this,
        {
            {"/cmd/repository/scan-repositories", &ServerCommandRepository::scan_repositories},
            {"/cmd/repository/get-main-lists", &ServerCommandRepository::get_main_lists, Runs::on_worker},
            {"/cmd/repository/get-sections", &ServerCommandRepository::get_sections, Runs::on_worker},
            {"/cmd/repository/get-section-packages", &ServerCommandRepository::get_section_packages, Runs::on_worker},
            {"/cmd/repository/get-available-packages", &ServerCommandRepository::get_available_packages,
             Runs::on_worker},
            {"/cmd/repository/get-installed-packages", &ServerCommandRepository::get_installed_packages,
             Runs::on_worker},
            {"/cmd/repository/get-upgradable-packages", &ServerCommandRepository::get_upgradable_packages,
             Runs::on_worker},
            {"/cmd/repository/get-downloaded-packages", &ServerCommandRepository::get_downloaded_packages,
             Runs::on_worker},
            {"/cmd/repository/get-cleanup-packages", &ServerCommandRepository::get_cleanup_packages, Runs::on_worker},
            {"/cmd/repository/get-package-dependencies", &ServerCommandRepository::get_package_dependencies,
             Runs::on_closure_worker},
            {"/cmd/repository/get-satisfied-downloaded-packages",
             &ServerCommandRepository::get_satisfied_downloaded_packages, Runs::on_closure_worker},
            {"/cmd/repository/get-unmet-requirements", &ServerCommandRepository::get_unmet_requirements,
             Runs::on_closure_worker},
            {"/cmd/repository/get-next", &ServerCommandRepository::get_next, Runs::on_worker},
            {"/cmd/repository/get-previous", &ServerCommandRepository::get_previous, Runs::on_worker},
            {"/cmd/repository/find-package", &ServerCommandRepository::find_package, Runs::on_worker},
            {"/cmd/repository/find-package-starts-with", &ServerCommandRepository::find_package_starts_with,
             Runs::on_worker},
            {"/cmd/repository/get-marked-packages", &ServerCommandRepository::get_marked_packages, Runs::on_worker},
            {"/cmd/repository/mark-package", &ServerCommandRepository::mark_package, Runs::on_worker},
            {"/cmd/repository/unmark-package", &ServerCommandRepository::unmark_package},
        });
}

void ServerCommandRepository::scan_repositories(Request& req, Response& res) {
    if (req.server_system->get_system_status("repository_scanning")) {
        res.send(command::success_answer("false", "Ongoing Repository Scan"), answer_type);
        return;
    }
    res.send(command::job_answer(req.server_system->thread_scan_repositories(req.get("mode") == "status-file-only"),
                                 "Scan repository thread started"),
             answer_type);
}

void ServerCommandRepository::get_main_lists(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    // While a scan runs these are the counts from before it.
    const auto counts = repository ? repository->get_list_counts() : RepositoryManager::ListCounts{};
    const size_t available = counts.available, installed = counts.installed, upgradable = counts.upgradable,
                 downloaded = counts.downloaded;
    const struct {
        const char* name;
        const char* description;
        size_t count;
    } lists[] = {
        {"available", "Available", available},
        {"installed", "Installed", installed},
        {"upgradable", "Upgradable", upgradable},
        {"downloaded", "Downloaded", downloaded},
        {"marked-to-download", "Marked for Download", req.server_system->get_marked_to_download_packages().size()},
        {"marked-to-install", "Marked for Installation", req.server_system->get_marked_to_install_packages().size()},
    };
    std::vector<std::string> items;
    for (const auto& list : lists) {
        items.push_back(AnswerWriter(list_layout)
                            .text("name", list.name)
                            .text("description", list.description)
                            .number("count", static_cast<int>(list.count))
                            .str());
    }
    res.send(answer_list(items, {"[ ", ",", "]"}), answer_type);
}

void ServerCommandRepository::get_sections(Request& req, Response& res) {
    const auto vexo = req.server_system->get_vexo();
    const auto repository = vexo->get_repository_manager();
    // While a scan runs these are the counts from before it.
    const auto counts = repository ? repository->get_list_counts() : RepositoryManager::ListCounts{};
    const auto configuration = vexo->get_base_manager()->get_section_configuration_file();
    std::vector<std::string> items;
    for (const auto& [keyword, count] : counts.sections) {
        const auto description = configuration ? configuration->get_value(keyword) : std::nullopt;
        items.push_back(AnswerWriter(list_layout)
                            .text("name", keyword)
                            .text("description", description)
                            .number("count", static_cast<int>(count))
                            .str());
    }
    res.send(answer_list(items, {"[ ", ",", "]"}), answer_type);
}

void ServerCommandRepository::show_current(Request& req, Response& res, std::shared_ptr<PackageQuery> query,
                                           int count) {
    if (query) query->set_index(0);
    req.server_system->set_current_query(query);
    res.send(package_list(*req.server_system, query ? query->next(count) : PackageList()), answer_type);
}

void ServerCommandRepository::get_section_packages(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    const auto sections = repository ? repository->get_section_map() : nullptr;
    if (!sections || !req.has("section") || !sections->contains(req.get("section"))) {
        res.send("", answer_type);
        return;
    }
    show_current(req, res, PackageQuery::package_list(sections->at(req.get("section")), PackageQueryType::SOME));
}

void ServerCommandRepository::get_available_packages(Request& req, Response& res) {
    show_current(req, res, req.server_system->get_package_query());
}

void ServerCommandRepository::get_installed_packages(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    auto installed = repository ? repository->get_installed_packages() : nullptr;
    if (!installed) installed = std::make_shared<const PackageMap>();
    show_current(req, res, PackageQuery::package_map(installed, PackageQueryType::SOME));
}

void ServerCommandRepository::get_upgradable_packages(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    const auto names = repository ? repository->get_upgradable_package_names() : std::vector<std::string>();
    show_current(
        req, res,
        PackageQuery::package_list(req.server_system->available_packages_named(names), PackageQueryType::SOME));
}

void ServerCommandRepository::get_downloaded_packages(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    const auto names = repository ? repository->get_downloaded_package_names() : std::vector<std::string>();
    show_current(
        req, res,
        PackageQuery::package_list(req.server_system->available_packages_named(names), PackageQueryType::SOME));
}

void ServerCommandRepository::get_cleanup_packages(Request& req, Response& res) {
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    const auto names = repository ? repository->get_cleanup_package_names() : std::vector<std::string>();
    const PackageList packages = req.server_system->available_packages_named(names);
    res.send(AnswerWriter(listed_layout)
                 .raw("cleanup", "[" + package_items(packages, nullptr) + "]")
                 .text("cleanup_size", total_size(packages))
                 .str(),
             answer_type);
}

void ServerCommandRepository::get_package_dependencies(Request& req, Response& res) {
    // A closure asked during a rescan is answered from the new lists.
    req.server_system->get_vexo()->wait_for_rescan();
    std::vector<std::string> names;
    if (req.has("package")) names = command::package_names(req.get("package"));
    const std::string type = req.get("type");
    if (type == "all-marked-to-download") names = req.server_system->get_marked_to_download_packages();
    if (type == "all-marked-to-install") names = req.server_system->get_marked_to_install_packages();
    // Named packages that no list has are answered as a failure that names
    // them, beside the lists of those that are known.
    std::vector<std::string> unknown;
    if (type != "all-marked-to-download" && type != "all-marked-to-install")
        unknown = command::unknown_package_names(*req.server_system, names);
    const PackageList requested = req.server_system->available_packages_named(names);
    PackageList unsatisfied, satisfied;
    req.server_system->get_vexo()->get_packages_dependencies(requested, unsatisfied, satisfied);
    PackageList all = satisfied;
    all.insert(all.end(), unsatisfied.begin(), unsatisfied.end());
    AnswerWriter answer(dependencies_layout);
    answer.raw("satisfied", "[ " + package_items(satisfied, nullptr) + " ]")
        .raw("unsatisfied", "[ " + package_items(unsatisfied, nullptr) + " ]")
        .text("satisfied_size", total_size(satisfied))
        .then(", ")
        .text("unsatisfied_size", total_size(unsatisfied))
        .then(", ")
        .text("overall_size", total_size(all));
    if (!unknown.empty()) command::unknown_packages_fields(answer.then(", "), unknown);
    res.send(answer.str(), answer_type);
}

void ServerCommandRepository::get_satisfied_downloaded_packages(Request& req, Response& res) {
    res.send(" [  " + package_items(req.server_system->satisfied_downloaded_packages(), nullptr) + " ] ", answer_type);
}

// The requirements that nothing satisfies in the closures of the named
// packages ("packages", comma-separated), or of every marked package without
// it; names that no repository offers are listed apart.
void ServerCommandRepository::get_unmet_requirements(Request& req, Response& res) {
    std::optional<std::vector<std::string>> names;
    if (req.has("packages")) {
        names.emplace();
        for (const auto& piece : split(req.get("packages"), ",")) {
            if (!trim(piece).empty()) names->push_back(trim(piece));
        }
    }
    const auto report = req.server_system->unmet_requirements(names);
    std::vector<std::string> items;
    for (const auto& unmet : report.unmet) {
        AnswerWriter item(unmet_layout);
        item.text("package", unmet.package).text("field", unmet.field).text("dependency", unmet.requirement);
        // Why a candidate was passed over, beside the entry, when one was.
        if (!unmet.reason.empty()) item.text("reason", unmet.reason);
        items.push_back(item.str());
    }
    res.send(AnswerWriter(spaced_layout)
                 .raw("unmet_requirements", answer_list(items, {"[ ", ",", " ]"}))
                 .raw("unknown_packages", quoted_list(report.unknown, {"[ ", ",", " ]"}))
                 .str(),
             answer_type);
}

// A page after or before the cursor of the main list's query or the current one.
void ServerCommandRepository::send_page(Request& req, Response& res, bool forward) {
    if (!req.has("type")) {
        res.send(" ", answer_type);
        return;
    }
    const std::string type = req.get("type");
    std::shared_ptr<PackageQuery> query;
    if (type == "main") query = req.server_system->get_package_query();
    if (type == "current") query = req.server_system->get_current_query();
    PackageList page;
    if (query) page = forward ? query->next(count_parameter(req, 10)) : query->previous(count_parameter(req, 10));
    res.send(package_list(*req.server_system, page), answer_type);
}

void ServerCommandRepository::get_next(Request& req, Response& res) {
    send_page(req, res, true);
}

void ServerCommandRepository::get_previous(Request& req, Response& res) {
    send_page(req, res, false);
}

void ServerCommandRepository::find_package(Request& req, Response& res) {
    const auto query = req.server_system->get_package_query();
    PackageList found;
    if (query) {
        for (const auto& name : command::package_names(req.get("package"))) {
            if (auto package = query->find_package(name)) found.push_back(package);
        }
    }
    res.send(package_list(*req.server_system, found), answer_type);
}

void ServerCommandRepository::find_package_starts_with(Request& req, Response& res) {
    const auto query = req.server_system->get_current_query();
    PackageList found;
    if (query) {
        query->set_index(0);
        found = query->find_starts_with(req.get("package"), 20);
    }
    res.send(package_list(*req.server_system, found), answer_type);
}

void ServerCommandRepository::get_marked_packages(Request& req, Response& res) {
    if (!req.has("type")) {
        res.send("", answer_type);
        return;
    }
    const std::string type = req.get("type");
    std::vector<std::string> names;
    if (type == "to-install") names = req.server_system->get_marked_to_install_packages();
    if (type == "to-download") names = req.server_system->get_marked_to_download_packages();
    const PackageList packages = req.server_system->available_packages_named(names);
    if (req.has("count") && req.get("count") == "-1") {
        res.send(package_list(*req.server_system, packages), answer_type);
        return;
    }
    show_current(req, res, PackageQuery::package_list(packages, PackageQueryType::SOME), count_parameter(req, 20));
}

void ServerCommandRepository::mark_package(Request& req, Response& res) {
    if (!req.has("type")) {
        res.send(mark_result(false), answer_type);
        return;
    }
    const std::string type = req.get("type");
    if (type == "all-downloaded" || type == "all-upgradable") {
        req.server_system->mark_all(type == "all-downloaded" ? MarkPackageType::TO_INSTALL
                                                             : MarkPackageType::TO_DOWNLOAD);
        res.send(mark_result(true), answer_type);
        return;
    }
    const auto mark = mark_type(type);
    if (!mark || !req.has("package")) {
        res.send(mark_result(false), answer_type);
        return;
    }
    const auto names = command::package_names(req.get("package"));
    // None is marked when one is unknown: the answer names what to correct.
    if (const auto unknown = command::unknown_package_names(*req.server_system, names); !unknown.empty()) {
        res.send(command::unknown_packages_answer(unknown), answer_type);
        return;
    }
    for (const auto& name : names) req.server_system->mark_package(*mark, name);
    res.send(mark_result(true), answer_type);
}

void ServerCommandRepository::unmark_package(Request& req, Response& res) {
    if (!req.has("type")) {
        res.send(mark_result(false), answer_type);
        return;
    }
    const std::string type = req.get("type");
    if (type == "all-to-download" || type == "all-to-install") {
        req.server_system->clear_marked_packages(type == "all-to-download" ? MarkPackageType::TO_DOWNLOAD
                                                                           : MarkPackageType::TO_INSTALL);
        res.send(mark_result(true), answer_type);
        return;
    }
    const auto mark = mark_type(type);
    if (!mark || !req.has("package")) {
        res.send(mark_result(false), answer_type);
        return;
    }
    req.server_system->unmark_package(*mark, req.get("package"));
    res.send(mark_result(true), answer_type);
}

}  // namespace vexo
