// Which kind of operating system the host is.
#pragma once

#include <string>

namespace vexo {

enum class OperatingSystemType { LINUX = 0, WINDOWS = 1, UNKNOWN = 2 };

const char* operating_system_type_nick(OperatingSystemType type);

class SystemInformation {
public:
    static OperatingSystemType get_operating_system_type();
};

}  // namespace vexo
