#include "core/installation/root-command.hpp"

#include <glib.h>

#include "core/util/files.hpp"
#include "core/util/process-manager.hpp"
#include "core/util/shell-script.hpp"
#include "core/util/strings.hpp"

namespace vexo {

std::string RootCommand::for_script(const std::string& script_path) {
    const std::string run = "bash " + ShellScript::quote(script_path);
    if (Which::which("sudo")) return "sudo " + run;
    return "su -c " + ShellScript::quote(run);
}

bool RootCommand::root_tool_usable(const std::string& root_tool_file) {
    const auto tool = read_file_contents(root_tool_file);
    if (!tool) return false;
    return !contains(*tool, "pkexec") || Which::which("pkexec").has_value();
}

bool RootCommand::wait_for_file(const std::string& path, int longest_seconds) {
    for (int waited = 0; waited < longest_seconds; ++waited) {
        if (file_exists(path)) return true;
        if (ProcessManager::is_ending()) return false;
        g_usleep(G_USEC_PER_SEC);
    }
    return file_exists(path);
}

}  // namespace vexo
