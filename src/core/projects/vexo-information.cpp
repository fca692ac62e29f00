/*
 * Serves the two name lists and the licence text as function-local statics, each built on the
 * first call and then handed out by const reference.
 */
#include "core/projects/vexo-information.hpp"

namespace vexo {

const std::vector<std::string>& VexoInformation::authors() {
    // C++ makes this first-call initialisation thread-safe, and the list lives until the program
    // exits.
    static const std::vector<std::string> list = {"The VexoGet developers"};
    return list;
}

const std::vector<std::string>& VexoInformation::translators() {
    static const std::vector<std::string> list;
    return list;
}

const std::string& VexoInformation::license() {
    // The adjacent literals join into one string, so it breaks lines only where "\n" is written.
    static const std::string text =
        "This program is free software: you can redistribute it and/or modify it under the terms of the GNU "
        "General Public License as published by the Free Software Foundation, either version 3 of the License, "
        "or (at your option) any later version.\n"
        "\n"
        "This program is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; without even "
        "the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public "
        "License for more details.\n"
        "\n"
        "You should have received a copy of the GNU General Public License along with this program. If not, see "
        "<https://www.gnu.org/licenses/>.";
    return text;
}

}  // namespace vexo
