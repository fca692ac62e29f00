// Fuzzes the Signed-By reader: the input is the option's value from a
// one-line source or a deb822 stanza (folded lines included). What it reads
// is key files, fingerprints or one inline key, never a mix of an inline key
// with the others; files are absolute paths and no word keeps a separator.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/trust/keyring-manager.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = vexo::fuzz::as_text(data, size);
    const auto signed_by = vexo::SignedBy::parse(value);
    if (!signed_by.inline_key.empty()) {
        check(signed_by.files.empty() && signed_by.fingerprints.empty());
        return 0;
    }
    auto plain_word = [](const std::string& word) {
        for (unsigned char c : word) check(!std::isspace(c) && c != ',');
    };
    for (const auto& file : signed_by.files) {
        check(!file.empty() && file.front() == '/');
        plain_word(file);
    }
    for (const auto& fingerprint : signed_by.fingerprints) {
        check(!fingerprint.empty() && fingerprint.back() != '!' && fingerprint.front() != '/');
        plain_word(fingerprint);
    }
    return 0;
}
