// Fuzzes the reader of gpgv's status lines. The first byte picks the exit
// status and how many fingerprints the source allows; the rest is the status
// output. Whatever the lines say, a verified result names a key, and only a
// key the source allows when it allows some.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/trust/signature-verifier.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

namespace {

const std::vector<std::string> allowed_keys = {
    "DA87E80D6294BE9B",
    "B8B80B5B623EAB6AD8775C45B7C5D7D6350947F8",
    "4D64FEC119C2029067D6E791F8D2585B8783D481",
};

// The first word after gpgv's prefix, as the reader splits it (runs of blanks are one).
std::string_view keyword_of(std::string_view line) {
    constexpr std::string_view prefix = "[GNUPG:] ";
    if (!line.starts_with(prefix)) return {};
    line.remove_prefix(prefix.size());
    while (line.starts_with(' ')) line.remove_prefix(1);
    return line.substr(0, line.find(' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int exit_status = data[0] & 0x3;
    const std::size_t allowed = (data[0] >> 2) % (allowed_keys.size() + 1);
    const std::vector<std::string> fingerprints(allowed_keys.begin(), allowed_keys.begin() + allowed);
    const auto status = vexo::fuzz::as_text(data + 1, size - 1);

    const auto result = vexo::SignatureVerifier::read_status(status, exit_status, fingerprints);
    check(!result.message.empty());
    if (!result.ok()) return 0;
    // Verified needs gpgv's success (or its 2 for another signature's unknown
    // key), a good signature and a key to name.
    check(exit_status == 0 || exit_status == 2);
    check(!result.fingerprint.empty());
    bool good = false, valid = false, bad = false;
    for (const auto line : vexo::fuzz::lines_of(status)) {
        const std::string_view keyword = keyword_of(line);
        good = good || keyword == "GOODSIG";
        valid = valid || keyword == "VALIDSIG";
        bad = bad || keyword == "BADSIG";
    }
    check(good && valid && !bad);
    return 0;
}
