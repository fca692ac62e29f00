// GIO's loadable modules (its TLS backend among them) from the program's own
// tree, so https works on hosts without glib-networking or with one built for
// another GLib.
#pragma once

#include <string>

namespace vexo {

/// Loads GIO's modules from `directory` instead of the host's module
/// directory when `directory` exists (otherwise the host's are used). GIO
/// loads its modules once per process: call it before anything uses GIO's
/// extension points. The environment is left as it was, so the programs
/// started later load their own GIO's modules. Answers whether a TLS backend
/// is present.
bool load_gio_modules(const std::string& directory);

/// The warning printed when no TLS backend could be loaded.
inline constexpr const char* no_tls_warning =
    "[Init] WARNING: GIO has no TLS module: https addresses cannot be fetched\n";

}  // namespace vexo
