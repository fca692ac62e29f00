// Quoting for the generated bash scripts, and writing them.
//
// Every path or configured value placed in a generated script goes through one
// of these quoting forms, so that the shell takes it literally whatever it
// holds (blanks, quotes, "$", backquotes, newlines): a project name such as
// $(reboot) neither runs anything nor splits into several words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace vexo {

class ShellScript {
public:
    /// One shell word in single quotes; a ' inside becomes '\''.
    static std::string quote(std::string_view text);
    /// Like quote(), but a text made only of characters that no shell treats
    /// specially (letters, digits and @%+=:,./_-) stays bare, so ordinary
    /// options read as they are written.
    static std::string quote_word(std::string_view text);
    /// The body of a double-quoted shell word: \ " $ and ` get a backslash.
    /// Newlines stay as they are (a backslash before one would remove it).
    static std::string escape_double_quoted(std::string_view text);
    /// A parameter string split at single spaces (empty pieces dropped), each
    /// piece made one literal word with quote_word(), joined by one space.
    static std::string quote_parameters(std::string_view parameters);
    /// Writes the script whole (no reader ever sees half of it) and makes it
    /// executable; a failure names the file and the reason.
    static Result write_executable(const std::string& path, std::string_view contents);
};

}  // namespace vexo
