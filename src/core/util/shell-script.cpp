/*
 * Turns arbitrary text into words that bash reads literally and puts finished scripts on disk.
 * quote() is the general form; quote_word() falls back to it at the first character that is not
 * plain, and quote_parameters() passes each piece through quote_word().
 */
#include "core/util/shell-script.hpp"

#include <glib.h>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/strings.hpp"

namespace vexo {

std::string ShellScript::quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again, because single quotes
            // cannot hold one: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

std::string ShellScript::quote_word(std::string_view text) {
    // Bare, an empty word would vanish from the command line and shift the arguments after it.
    if (text.empty()) return "''";
    for (char c : text) {
        const bool plain = g_ascii_isalnum(c) || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
                           c == '.' || c == '/' || c == '_' || c == '-';
        if (!plain) return quote(text);
    }
    return std::string(text);
}

std::string ShellScript::escape_double_quoted(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string ShellScript::quote_parameters(std::string_view parameters) {
    std::vector<std::string> words;
    for (const auto& piece : split(parameters, " ")) {
        if (!piece.empty()) words.push_back(quote_word(piece));
    }
    return join(words, " ");
}

Result ShellScript::write_executable(const std::string& path, std::string_view contents) {
    if (auto written = write_file_atomically(path, contents); !written) return written;
    return make_executable(path);
}

}  // namespace vexo
