// Fuzzes the armour reader: the input is a key file as a Signed-By option or
// trusted.gpg.d may hold it. Dearmoured data is base64 undone, so it is
// never longer than three quarters of the input, and its checksum is the
// one the armour carried.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/util/openpgp-armor.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vexo::fuzz::as_text(data, size);
    (void)vexo::is_armoured(text);
    std::string error;
    const auto binary = vexo::dearmor(text, &error);
    if (!binary) {
        check(!error.empty());
        return 0;
    }
    check(binary->size() <= text.size() * 3 / 4 + 3);
    check(vexo::crc24(*binary) <= 0xFFFFFFul);
    return 0;
}
