#include "core/util/gio-modules.hpp"

#include <gio/gio.h>

#include <optional>

#include "core/util/files.hpp"

namespace vexo {

bool load_gio_modules(const std::string& directory) {
    if (is_directory(directory)) {
        const char* variable = "GIO_MODULE_DIR";
        const char* old = g_getenv(variable);
        const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
        g_setenv(variable, directory.c_str(), TRUE);
        // Asking for the TLS backend makes GIO load every module it is given.
        g_tls_backend_get_default();
        if (previous) {
            g_setenv(variable, previous->c_str(), TRUE);
        } else {
            g_unsetenv(variable);
        }
    }
    return g_tls_backend_supports_tls(g_tls_backend_get_default());
}

}  // namespace vexo
