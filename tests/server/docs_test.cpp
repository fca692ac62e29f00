// The documentation against the program: the field names that
// docs/http-commands.md gives for each command's answer, and those that
// docs/websocket-events.md gives for each event's data, are the names of the
// program's real answers and events on the fixture repository.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/util/strings.hpp"
#include "server/command-harness.hpp"

using namespace vexo;
using nlohmann::json;
using vexo::test::CommandTest;
using vexo::test::read_file;

namespace {

using Fields = std::set<std::string>;

// The names of a documented answer: "success/message", or the members of its
// first brace group at the outer level ("{ name, "total", "packages": [...] }").
std::optional<Fields> documented_fields(const std::string& answer) {
    if (answer.find("success/message") != std::string::npos) return Fields{"success", "message"};
    const size_t open = answer.find('{');
    if (open == std::string::npos) return std::nullopt;
    Fields fields;
    std::string piece;
    int depth = 0;
    auto take = [&fields](const std::string& text) {
        std::string name;
        for (const char c : text) {
            if (c == '"' || c == ' ' || c == '`') {
                if (!name.empty()) break;
                continue;
            }
            if (!(g_ascii_isalnum(c) || c == '_')) break;
            name += c;
        }
        if (!name.empty()) fields.insert(name);
    };
    for (size_t i = open + 1; i < answer.size(); ++i) {
        const char c = answer[i];
        if (c == '{' || c == '[') ++depth;
        if (c == ']') --depth;
        if (c == '}') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) {
            take(piece);
            piece.clear();
        } else if (depth == 0) {
            piece += c;
        }
    }
    take(piece);
    return fields;
}

// "| `a`, `b` | … | answer |" rows of a table: each backticked name of the
// first cell with the answer's cell (the last for commands, the second, the
// data, for events). Names without a "/" take the group of the
// section ("## Projects — `/cmd/project/…`").
std::map<std::string, std::string> documented_rows(const std::string& path, bool commands) {
    std::map<std::string, std::string> rows;
    std::string group;
    for (const auto& line : split(read_file(path), "\n")) {
        if (starts_with(line, "## ")) {
            const size_t at = line.find("`/cmd/");
            group = at == std::string::npos ? "" : line.substr(at + 6, line.find('/', at + 6) - at - 6);
            continue;
        }
        if (!starts_with(line, "| `") && !starts_with(line, "| **`")) continue;
        const auto cells = split(line, " | ");
        if (cells.size() < 3) continue;
        const std::string answer = commands ? cells.back() : cells[1];
        const std::string& names = cells.front();
        for (size_t at = names.find('`'); at != std::string::npos; at = names.find('`', at + 1)) {
            const size_t end = names.find('`', at + 1);
            if (end == std::string::npos) break;
            std::string name = names.substr(at + 1, end - at - 1);
            if (commands && !contains(name, "/") && !group.empty()) name = group + "/" + name;
            rows[name] = answer;
            at = end;
        }
    }
    return rows;
}

Fields keys_of(const json& value) {
    Fields keys;
    const json& object = value.is_array() && !value.empty() ? value[0] : value;
    if (object.is_object()) {
        for (const auto& [key, member] : object.items()) keys.insert(key);
    }
    return keys;
}

class Documentation : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        open_fixture_repository(true);
    }
};

}  // namespace

TEST_F(Documentation, EveryDocumentedAnswerHasTheProgramsFieldNames) {
    const auto rows = documented_rows(std::string(VEXO_SOURCE_DIR) + "/docs/http-commands.md", true);
    // The commands run on the fixture, with the parameters each needs. Those
    // that start a job, change the host or reach the network are left to
    // their own tests.
    const std::vector<std::pair<std::string, vexo::test::Parameters>> runs = {
        {"project/get-projects", {}},
        {"project/get-current-project", {}},
        {"project/clean-project", {}},
        {"project/remove-damaged-project", {{"project", "p"}}},
        {"repository/get-main-lists", {}},
        {"repository/get-sections", {}},
        {"repository/get-package-page", {{"count", "2"}}},
        {"repository/get-package-details", {{"package", "apt"}}},
        {"repository/mark-package", {{"type", "to-download"}, {"package", "apt"}}},
        {"repository/unmark-package", {{"type", "to-download"}, {"package", "apt"}}},
        {"repository/get-package-dependencies", {{"package", "apt"}}},
        {"repository/get-cleanup-packages", {}},
        {"download/stop-download", {}},
        {"configuration/save-configuration-entries", {{"server_port", "8080"}}},
        {"configuration/reset-configuration-entries", {}},
        {"system/get-environment-data", {}},
        // Last: opening again leaves the project unscanned.
        {"project/open-project", {{"project", "p"}}},
    };
    for (const auto& [command, parameters] : runs) {
        const auto row = rows.find(command);
        ASSERT_NE(row, rows.end()) << command << " is not documented";
        const auto documented = documented_fields(row->second);
        ASSERT_TRUE(documented) << command << ": no fields in " << row->second;
        const json answer = parsed("/cmd/" + command, parameters);
        EXPECT_EQ(keys_of(answer), *documented) << command << ": " << answer.dump();
    }
}

TEST_F(Documentation, EveryDocumentedEventHasTheProgramsDataNames) {
    const auto rows = documented_rows(std::string(VEXO_SOURCE_DIR) + "/docs/websocket-events.md", false);
    // A rescan, a failed opening, a failed creation and a close emit events with and without data.
    ASSERT_TRUE(server_system->scan_repositories(false));
    ASSERT_FALSE(server_system->open_project("nosuch"));
    ASSERT_FALSE(server_system->create_project("p"));  // the fixture's own project
    call("/cmd/project/close-project");
    std::set<std::string> compared;
    for (const auto& [name, data] : events.all()) {
        const auto row = rows.find(name);
        ASSERT_NE(row, rows.end()) << name << " is not documented";
        const auto documented = documented_fields(row->second);
        if (data.empty()) {
            EXPECT_FALSE(documented && !documented->empty()) << name << " is documented with data";
            continue;
        }
        ASSERT_TRUE(documented) << name << ": no data documented in " << row->second;
        EXPECT_EQ(keys_of(json::parse(data)), *documented) << name << ": " << data;
        compared.insert(name);
    }
    EXPECT_TRUE(compared.count("repository-scan-progress"));
    EXPECT_TRUE(compared.count("project-open-failed"));
    EXPECT_TRUE(compared.count("project-create-failed"));
}
