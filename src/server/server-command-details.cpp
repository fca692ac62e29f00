/*
 * Serves pages of package lists, the details of one package, and the ends of the two logs. A page
 * request is validated first, then answered either from sorted views kept by the repository or by
 * sorting the records for that request alone. The functions that name a view and that fetch its
 * records read the same parameters and must agree on the lists and defaults. Details prefer the
 * record a repository offers and fall back to the installed one. Bad parameters and missing data
 * come back as a "false" answer with a message.
 */
#include "server/server-command-details.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "core/deb/package.hpp"
#include "core/deb/sources.hpp"
#include "core/installation/installation-manager.hpp"
#include "core/packages/package-query.hpp"
#include "core/packages/repository-manager.hpp"
#include "core/packages/source-manager.hpp"
#include "core/projects/base-manager.hpp"
#include "core/projects/project.hpp"
#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"
#include "core/vexo-system.hpp"
#include "server/server-answer-writer.hpp"
#include "server/server-command-common.hpp"
#include "server/server-system.hpp"

namespace vexo {

using command::answer_type;

namespace {

// Bounds how many package objects one answer has to build, whatever count is asked for.
constexpr std::size_t largest_page = 200;
// In bytes: 262144. A longer log loses its beginning, so the newest output is what remains.
constexpr std::size_t log_limit = 256 * 1024;

std::string failure(const std::string& message) {
    return command::success_answer("false", message);
}

// Reads a number and forces it into 0 to largest; a missing parameter gives the fallback as it is.
// With a largest of 200, "-5" becomes 0 and "500" becomes 200. The clamp is done on the signed
// value, since a negative number cast first would turn into a huge size. The largest value must
// itself fit a long long.
std::size_t size_parameter(const Request& req, const char* name, std::size_t fallback, std::size_t largest) {
    if (!req.has(name)) return fallback;
    const long long value = parse_leading_integer(req.get(name));
    return static_cast<std::size_t>(std::clamp<long long>(value, 0, static_cast<long long>(largest)));
}

// A null map gives an empty list, so callers can pass on a missing repository or index without a
// check of their own.
PackageList values_of(const std::shared_ptr<const PackageMap>& map) {
    PackageList records;
    if (!map) return records;
    records.reserve(map->size());
    for (const auto& [name, record] : *map) records.push_back(record);
    return records;
}

// The records of the list a request names; absent (with the reason) for an unknown one.
std::optional<PackageList> list_records(const VexoServerSystem& server_system, const Request& req, std::string* error) {
    const auto repository = server_system.get_vexo()->get_repository_manager();
    // A section takes precedence: when it is sent, "list" is not looked at. Without a repository
    // each section counts as unknown, whereas the repository's named lists are merely empty.
    if (req.has("section")) {
        const auto sections = repository ? repository->get_section_map() : nullptr;
        // The default iterator only gives the conditional a value when there is no map. The test
        // below looks at the map first, so that iterator is not compared with end().
        const auto found =
            sections ? sections->find(req.get("section")) : RepositoryManager::SectionMap::const_iterator();
        if (!sections || found == sections->end()) {
            *error = "There is no section \"" + req.get("section") + "\".";
            return std::nullopt;
        }
        return found->second;
    }
    // The default must match the one in kept_view_name; otherwise a request without "list" would
    // keep one list's records under another list's name.
    const std::string list = req.get("list", "available");
    if (list == "available") return values_of(repository ? repository->get_available_packages() : nullptr);
    if (list == "installed") return values_of(repository ? repository->get_installed_packages() : nullptr);
    // The remaining lists are held as names, not records, so they are gathered here and turned
    // into records together at the end.
    std::vector<std::string> names;
    if (list == "upgradable") {
        if (repository) names = repository->get_upgradable_package_names();
    } else if (list == "downloaded") {
        if (repository) names = repository->get_downloaded_package_names();
    } else if (list == "marked-to-download") {
        names = server_system.get_marked_to_download_packages();
    } else if (list == "marked-to-install") {
        names = server_system.get_marked_to_install_packages();
    } else {
        *error = "There is no list \"" + list +
                 "\": it is one of available, installed, upgradable, downloaded, marked-to-download and "
                 "marked-to-install.";
        return std::nullopt;
    }
    return server_system.available_packages_named(names);
}

// The name under which the sorted views of the list a request names are
// kept: the repository's own lists and known sections. The marked lists are
// the server's and short: they are sorted for each page.
std::optional<std::string> kept_view_name(const std::shared_ptr<RepositoryManager>& repository, const Request& req) {
    // No name sends get_package_page to its direct path, which needs no repository and can report
    // an unknown list.
    if (!repository) return std::nullopt;
    if (req.has("section")) {
        const auto sections = repository->get_section_map();
        // An unknown section must not get a name: the kept path drops the error text and would
        // show an empty page instead of the message.
        if (!sections || !sections->count(req.get("section"))) return std::nullopt;
        // The prefixes keep a section that happens to be called "installed" apart from the
        // installed list.
        return "section " + req.get("section");
    }
    const std::string list = req.get("list", "available");
    if (list == "available" || list == "installed" || list == "upgradable" || list == "downloaded")
        return "list " + list;
    // Reached by the marked lists and by unknown names alike; list_records tells them apart later.
    return std::nullopt;
}

// Turns the query into a page request, with a default for each missing parameter. The first word
// outside the accepted ones for "in", "sort" or "order" ends it with the reason in error, while
// the search text and the letter are passed on unchecked.
std::optional<PackagePageRequest> page_request(const Request& req, std::string* error) {
    PackagePageRequest request;
    request.search = req.get("search");
    const std::string in = req.get("in", "name");
    const std::string sort = req.get("sort", "name");
    const std::string order = req.get("order", "ascending");
    if (in != "name" && in != "description") {
        *error = "\"in\" is name or description, not \"" + in + "\".";
        return std::nullopt;
    }
    request.in_descriptions = in == "description";
    if (sort == "name") {
        request.sort = PackageSort::NAME;
    } else if (sort == "size") {
        request.sort = PackageSort::SIZE;
    } else if (sort == "section") {
        request.sort = PackageSort::SECTION;
    } else {
        *error = "\"sort\" is name, size or section, not \"" + sort + "\".";
        return std::nullopt;
    }
    if (order != "ascending" && order != "descending") {
        *error = "\"order\" is ascending or descending, not \"" + order + "\".";
        return std::nullopt;
    }
    request.descending = order == "descending";
    // Half of SIZE_MAX is the largest limit that stays positive when size_parameter casts it to a
    // signed 64-bit number.
    request.offset = size_parameter(req, "offset", 0, SIZE_MAX / 2);
    // A page has room for at least one package: "0" becomes 1, "999" becomes 200, and a missing
    // count gives 20.
    request.count = std::max<std::size_t>(1, size_parameter(req, "count", 20, largest_page));
    request.letter = req.get("letter");
    return request;
}

// "{ \"url\" : \"u\", ... }": the repository of a package.
constexpr AnswerLayout repository_layout{"{ ", " : ", ", ", " }"};
// "{ \"name\" : \"n\" , \"field\" : \"Depends\" }": a package that needs this one.
constexpr AnswerLayout dependent_layout{"{ ", " : ", " , ", " }"};
// The details' answer ends in "} " after the package object's own " } ".
constexpr AnswerLayout details_layout{" { ", " : ", " , ", "} "};
constexpr ListLayout spaced_list{"[ ", ",", " ]"};

// The repository a record was read from; "null" for the status file or an unknown one.
std::string repository_object(const VexoServerSystem& server_system, const Package& package) {
    // The record holds only a position in the source list, so it names the right repository only
    // while the list keeps the order it had when the record was read.
    const auto sources = server_system.get_vexo()->get_source_manager();
    if (!sources) return "null";
    const auto list = sources->get_sources();
    const std::int32_t index = package.get_source_index();
    // The sign is tested before the cast, and an empty slot in the list counts as unknown too.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size() || !list[index]) return "null";
    const Source& source = *list[index];
    return AnswerWriter(repository_layout)
        .text("url", source.get_url())
        .text("release", source.get_release())
        .text("component", source.get_component())
        .text("entry", source.get_source_entry_line())
        .str();
}

}  // namespace

ServerCommandDetails::ServerCommandDetails() {
    // Searching, sorting and scanning for reverse dependencies go over the whole index; the log is read from disk.
    register_commands(
        this, {
                  {"/cmd/repository/get-package-page", &ServerCommandDetails::get_package_page, Runs::on_worker},
                  {"/cmd/repository/get-package-details", &ServerCommandDetails::get_package_details, Runs::on_worker},
                  {"/cmd/system/get-log", &ServerCommandDetails::get_log, Runs::on_worker},
              });
}

// Checks the parameters before touching any list, then takes one of two paths to the same kind of
// page.
void ServerCommandDetails::get_package_page(Request& req, Response& res) {
    std::string error;
    const auto request = page_request(req, &error);
    if (!request) {
        res.send(failure(error), answer_type);
        return;
    }
    PackagePage page;
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    if (const auto key = kept_view_name(repository, req); key && repository) {
        // The repository's lists change only with a new generation; their sorted views are kept.
        const std::uint64_t generation = repository->get_generation();
        // The generation is read before the callback fetches records. If the lists are replaced in
        // between, newer records may be filed under the older number, but old records are not
        // filed under the new one. The callback's error is dropped because kept_view_name has
        // already accepted the name; a section that vanishes in between gives an empty page.
        page = repository->get_package_views().page(
            *key, generation, [&] { return list_records(*req.server_system, req, &error).value_or(PackageList{}); },
            *request);
    } else {
        // Marked lists, unknown names and requests without a repository come here, and this is
        // where an unknown list or section gets its message.
        const auto records = list_records(*req.server_system, req, &error);
        if (!records) {
            res.send(failure(error), answer_type);
            return;
        }
        page = PackageQuery::page(*records, *request);
    }
    // Taken once for the whole page, so that all items are compared with the same state of the
    // marked lists.
    const command::Marks marks(*req.server_system);
    std::vector<std::string> items;
    for (const auto& package : page.packages)
        items.push_back(command::package_object(*package, marks.marked(*package), true));
    // "count" is the page size after the limits, not the number of packages sent. With a total of
    // 45, an offset of 40 and a count of 20, five packages go out and "count" is still 20. The
    // offset is the one the page reports, not the one requested.
    res.send(AnswerWriter(spaced_layout)
                 .text("success", "true")
                 .unsigned_number("total", page.total)
                 .unsigned_number("offset", page.offset)
                 .unsigned_number("count", request->count)
                 .raw("packages", answer_list(items, spaced_list))
                 .str(),
             answer_type);
}

void ServerCommandDetails::get_package_details(Request& req, Response& res) {
    const std::string name = req.get("package");
    const auto repository = req.server_system->get_vexo()->get_repository_manager();
    const auto available = repository ? repository->get_available_packages() : nullptr;
    const auto installed = repository ? repository->get_installed_packages() : nullptr;
    // Shares ownership of the record, so the reference taken from it below stays valid even if the
    // repository replaces its lists meanwhile.
    std::shared_ptr<Package> record;
    if (available) {
        if (auto found = available->find(name); found != available->end()) record = found->second;
    }
    // Must be set before the installed packages are tried, since afterwards the record no longer
    // tells where it came from. It also decides whether a repository is looked up for the answer.
    const bool offered = record != nullptr;
    if (!record && installed) {
        if (auto found = installed->find(name); found != installed->end()) record = found->second;
    }
    if (!record) {
        res.send(failure("No repository and no installed package has the name \"" + name + "\"."), answer_type);
        return;
    }
    const Package& package = *record;
    // Dependents are sought among the available packages only. An installed package that no
    // repository offers is therefore not listed as one, and without an index the list is empty.
    std::vector<std::string> reverse;
    if (available) {
        for (const auto& dependent : PackageQuery::reverse_dependencies(*available, package)) {
            reverse.push_back(
                AnswerWriter(dependent_layout).text("name", dependent.name).text("field", dependent.field).str());
        }
    }
    // The record's own note of the installed version comes first, then the version in the
    // installed list. If neither has one, the field is passed on as absent.
    std::optional<std::string> installed_version = package.get_installed_version();
    if (!installed_version && installed) {
        if (auto found = installed->find(name); found != installed->end())
            installed_version = found->second->get_version();
    }
    const command::Marks marks(*req.server_system);
    // The long description is what follows the first line break: "Editor\n Edits text" gives "
    // Edits text". A description of one line leaves it absent.
    std::optional<std::string> long_description;
    if (const auto description = package.description_view();
        description && description->find('\n') != std::string_view::npos)
        long_description = std::string(description->substr(description->find('\n') + 1));
    // The details go inside the package's object, after its mark.
    const std::string object = command::package_fields(package, marks.marked(package), true)
                                   .then(" , ")
                                   .text("long_description", long_description)
                                   .text("installed_version", installed_version)
                                   .text("pre_depends", package.get_pre_depends())
                                   .text("depends", package.get_depends())
                                   .text("recommends", package.get_recommends())
                                   .text("suggests", package.get_suggests())
                                   .text("conflicts", package.get_conflicts())
                                   .text("breaks", package.get_breaks())
                                   .text("provides", package.get_provides())
                                   .text("filename", package.get_filename())
                                   .text("sha256", package.sha256_view())
                                   .boolean("offered", offered)
                                   .raw("repository", offered ? repository_object(*req.server_system, package) : "null")
                                   .raw("reverse_dependencies", answer_list(reverse, spaced_list))
                                   .str();
    // The object is already written out, so it is added raw; as text it would become a quoted
    // string.
    res.send(AnswerWriter(details_layout).text("success", "true").raw("package", object).str(), answer_type);
}

// The type selects one of two fixed log names and is not itself used in a path. The installation
// log lies in the base manager's temporary directory and can be read without a project; the update
// log lies in the project's own.
void ServerCommandDetails::get_log(Request& req, Response& res) {
    const std::string type = req.get("type");
    const auto vexo = req.server_system->get_vexo();
    std::string path;
    if (type == "install") {
        path =
            build_path(vexo->get_base_manager()->get_temporary_directory(), std::string(InstallationManager::log_name));
    } else if (type == "update-system") {
        const auto project = vexo->get_project();
        if (!project) {
            res.send(failure("No project is open."), answer_type);
            return;
        }
        path = build_path(project->get_temporary_directory(), std::string(Project::update_system_log_name));
    } else {
        res.send(failure("\"type\" is install or update-system, not \"" + type + "\"."), answer_type);
        return;
    }
    // Separates a log that was not written yet from one that exists but cannot be read, which gets
    // its own message below.
    if (!file_exists(path)) {
        res.send(failure(type == "install" ? "No installation has written a log yet."
                                           : "No system update has written a log yet."),
                 answer_type);
        return;
    }
    std::string error;
    std::uint64_t whole = 0;
    // Also stores the full file size in whole. A log of 300 KiB gives 307200 there and a tail of
    // 262144 bytes. The cut is made by bytes, so the tail may begin in the middle of a character.
    const auto tail = read_file_tail(path, log_limit, &whole, &error);
    if (!tail) {
        res.send(failure("The log exists but could not be read."), answer_type);
        return;
    }
    // Tools write in the user's encoding: what is not UTF-8 is shown as replacement characters.
    GCharPtr valid(g_utf8_make_valid(tail->data(), static_cast<gssize>(tail->size())));
    // Truncation is judged by the bytes read, not by the converted text, because replacement
    // characters can make that longer. "size" is the size of the whole log, even when only its end
    // is sent.
    res.send(AnswerWriter(spaced_layout)
                 .text("success", "true")
                 .text("type", type)
                 .unsigned_number("size", whole)
                 .boolean("truncated", whole > tail->size())
                 .text("text", valid.get())
                 .str(),
             answer_type);
}

}  // namespace vexo
