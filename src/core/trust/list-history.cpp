/*
 * Keeps the latest download result of each list as one tab-separated line in a text file.
 * Recording reads the whole file into a map, overwrites the entries of the lists just tried and
 * writes everything back, so the other lists keep their earlier result.
 */
#include "core/trust/list-history.hpp"

#include <utility>

#include "core/deb/sources.hpp"
#include "core/util/files.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

// Tabs and line breaks would split a line; a reason keeps its words.
std::string one_field(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\0') c = ' ';
    }
    return out;
}

}  // namespace

ListHistory::ListHistory(std::string path) : path_(std::move(path)) {}

std::map<std::string, ListDownloadRecord> ListHistory::read() const {
    std::map<std::string, ListDownloadRecord> records;
    const auto text = read_file_contents(path_);
    if (!text) return records;
    for (const auto& line : split(*text, "\n")) {
        const auto fields = split(line, "\t");
        // Passes over incomplete lines, including an empty piece after the final line break.
        if (fields.size() < 4 || fields[0].empty()) continue;
        ListDownloadRecord record;
        record.time = parse_leading_integer(fields[1]);
        // A word other than "updated" reads as a failure.
        record.updated = fields[2] == "updated";
        record.reason = fields[3];
        records[fields[0]] = std::move(record);
    }
    return records;
}

Result ListHistory::record(const std::vector<ListResult>& results, gint64 time) const {
    auto records = read();
    for (const auto& result : results) {
        if (!result.source || !result.source->get_filename()) continue;
        // The name is cleaned before it becomes the key, so that it equals the name read back from
        // the file and replaces that entry.
        records[one_field(*result.source->get_filename())] = {time, result.complete(), result.reason};
    }
    std::string text;
    for (const auto& [name, record] : records) {
        text += name + "\t" + std::to_string(record.time) + "\t" + (record.updated ? "updated" : "failed") + "\t" +
                one_field(record.reason) + "\n";
    }
    return write_file_atomically(path_, text);
}

}  // namespace vexo
