// GIO's loadable modules (its TLS backend among them) from the program's own
// tree, so https works on hosts without glib-networking or with one built for
// another GLib.
//
// The TLS module and its libraries take longer to load than the rest of the
// start-up, and only a download needs them, so the module is loaded on the
// first call of `ensure_tls_backend`, not at start.
#pragma once

#include <string>

namespace vexo {

/// Makes GIO take its modules from `directory` instead of the host's module
/// directory when `directory` exists (otherwise the host's are used as GIO
/// finds them). Loads none yet. GIO looks for its modules once per process:
/// call it on the main thread, before any other thread runs and before
/// anything uses GIO's extension points. The environment is left as it was,
/// so the programs started later load their own GIO's modules. Answers false
/// when `directory` exists but holds no module, so https cannot work.
bool use_gio_modules_from(const std::string& directory);

/// Loads the TLS backend on the first call (from any thread); later calls
/// only answer. Answers whether GIO can make TLS connections.
bool ensure_tls_backend();

/// The warning printed when no TLS backend could be loaded.
inline constexpr const char* no_tls_warning =
    "[Init] WARNING: GIO has no TLS module: https addresses cannot be fetched\n";

}  // namespace vexo
