// RootCommand: the way a generated script gets superuser rights where this
// program cannot get them itself (no terminal window, no pkexec behind the
// root tool, no browser terminal): the user is given the exact command to
// run as root, and the program waits for the result file the script leaves.
#pragma once

#include <string>

namespace vexo {

class RootCommand {
public:
    /// "sudo bash 'SCRIPT'" where sudo is installed, else
    /// "su -c 'bash '\''SCRIPT'\'''" (su asks for root's password); the path
    /// is quoted so the shell takes it literally whatever it holds.
    static std::string for_script(const std::string& script_path);

    /// Whether the root tool can get superuser rights here: the default one
    /// goes through pkexec, which minimal installs lack.
    static bool root_tool_usable(const std::string& root_tool_file);

    /// Polls once a second until `path` exists: false when the program is
    /// ending or after longest_seconds.
    static bool wait_for_file(const std::string& path, int longest_seconds);
};

}  // namespace vexo
