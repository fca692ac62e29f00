#include "core/util/gio-modules.hpp"

#include <gio/gio.h>

#include <mutex>
#include <optional>

#include "core/util/files.hpp"
#include "core/util/glib-holders.hpp"
#include "core/util/log.hpp"

namespace vexo {

namespace {

// The tree's module directory; written once on the main thread before any
// other thread starts, read only afterwards.
std::string tree_modules_directory;

// GIO takes a file of its module directory as a module when its name is lib*.so.
bool holds_a_module(const std::string& directory) {
    const auto names = list_directory(directory);
    if (!names) return false;
    for (const auto& name : *names) {
        if (name.starts_with("lib") && name.ends_with(".so")) return true;
    }
    return false;
}

}  // namespace

bool use_gio_modules_from(const std::string& directory) {
    if (!is_directory(directory)) return true;
    tree_modules_directory = directory;
    const char* variable = "GIO_MODULE_DIR";
    const char* old = g_getenv(variable);
    const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    // GIO scans its module directory once, on its first use, and without a
    // module cache it loads every module it finds there to learn what each
    // offers. Its first use here is pointed at the directory above the
    // modules, which holds none: the host's modules are never taken, and the
    // tree's TLS module waits for ensure_tls_backend.
    g_setenv(variable, build_path(directory, "..").c_str(), TRUE);
    g_vfs_get_default();
    if (previous) {
        g_setenv(variable, previous->c_str(), TRUE);
    } else {
        g_unsetenv(variable);
    }
    return holds_a_module(directory);
}

bool ensure_tls_backend() {
    static std::once_flag once;
    static bool supported = false;
    std::call_once(once, [] {
        if (!tree_modules_directory.empty()) {
            // The modules stay loaded for the life of the process; only the list goes.
            g_list_free(g_io_modules_load_all_in_directory(tree_modules_directory.c_str()));
        }
        supported = g_tls_backend_supports_tls(g_tls_backend_get_default());
        if (!supported) log_message(LogLevel::WARNING, "%s", no_tls_warning);
    });
    return supported;
}

}  // namespace vexo
