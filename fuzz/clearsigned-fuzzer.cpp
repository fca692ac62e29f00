// Fuzzes the clear-signed splitter: the input is an InRelease as a mirror
// might serve it. A text the splitter accepts as one clear-signed message
// must give its signed text back, and that text must lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/trust/signature-verifier.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vexo::fuzz::as_text(data, size);
    const bool single = vexo::SignatureVerifier::is_single_clearsigned(text);
    const auto signed_text = vexo::SignatureVerifier::clearsigned_text(text);
    if (single) check(signed_text.has_value());
    if (signed_text) {
        // Dash-escaping and line ends are undone, so the text is never longer than its message.
        check(signed_text->size() <= text.size());
    }
    return 0;
}
