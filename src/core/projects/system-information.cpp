/*
 * Tells the host system by probing for a root path on disk, and turns the resulting enum value
 * into a lowercase word.
 */
#include "core/projects/system-information.hpp"

#include <glib.h>

namespace vexo {

const char* operating_system_type_nick(OperatingSystemType type) {
    switch (type) {
        case OperatingSystemType::LINUX:
            return "linux";
        case OperatingSystemType::WINDOWS:
            return "windows";
        case OperatingSystemType::UNKNOWN:
            break;
    }
    return "unknown";
}

OperatingSystemType SystemInformation::get_operating_system_type() {
    // The drive root is probed first, so a host where both paths exist counts as Windows.
    if (g_file_test("C:\\", G_FILE_TEST_EXISTS)) return OperatingSystemType::WINDOWS;
    if (g_file_test("/", G_FILE_TEST_EXISTS)) return OperatingSystemType::LINUX;
    return OperatingSystemType::UNKNOWN;
}

}  // namespace vexo
