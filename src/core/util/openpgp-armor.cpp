/*
 * Turns armoured public keys into binary packets. dearmor walks the text line by line through
 * three places: outside a block, in its headers, in its body. At the end line the gathered base64
 * is decoded, compared with the CRC24 if one was given, and appended to the result. The first
 * error abandons the whole text, including blocks already decoded.
 */
#include "core/util/openpgp-armor.hpp"

#include <glib.h>

#include "core/util/glib-holders.hpp"
#include "core/util/strings.hpp"

namespace vexo {

namespace {

constexpr std::string_view begin_line = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view end_line = "-----END PGP PUBLIC KEY BLOCK-----";

bool is_base64_char(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=';
}

// Strict decoding: g_base64_decode skips characters it does not know, so damaged text would
// otherwise yield shortened data. Empty text and lengths that are not a multiple of four, such as
// 5, give nullopt.
std::optional<std::string> decode_base64(const std::string& text) {
    for (const char c : text) {
        if (!is_base64_char(c)) return std::nullopt;
    }
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    gsize length = 0;
    GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(text.c_str(), &length)));
    if (!decoded) return std::nullopt;
    return std::string(decoded.get(), length);
}

}  // namespace

// Matches any kind of PGP block, so a text holding just a signature passes here and still fails in
// dearmor.
bool is_armoured(std::string_view data) {
    return data.find("-----BEGIN PGP ") != std::string_view::npos;
}

unsigned long crc24(std::string_view bytes) {
    unsigned long crc = 0xB704CEUL;
    for (const char c : bytes) {
        // The byte enters at the top of the 24-bit register. Going through unsigned char keeps
        // bytes above 0x7F from being sign-extended.
        crc ^= static_cast<unsigned long>(static_cast<unsigned char>(c)) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // Bit 24 is the one just shifted out; the polynomial has that bit set too, so the XOR
            // clears it. Empty input returns the start value 0xB704CE.
            if (crc & 0x1000000UL) crc ^= 0x1864CFBUL;
        }
    }
    return crc & 0xFFFFFFUL;
}

std::optional<std::string> dearmor(std::string_view text, std::string* error_message) {
    enum class Place { OUTSIDE, HEADERS, BODY };
    auto fail = [error_message](const std::string& reason) -> std::optional<std::string> {
        if (error_message) *error_message = reason;
        return std::nullopt;
    };
    Place place = Place::OUTSIDE;
    std::string packets;
    std::string body;
    std::optional<std::string> checksum;
    int blocks = 0;
    for (const auto& raw_line : split(text, "\n")) {
        const std::string line = trim(raw_line);
        switch (place) {
            case Place::OUTSIDE:
                if (line == begin_line) {
                    place = Place::HEADERS;
                    // Nothing of an earlier block may leak into this one.
                    body.clear();
                    checksum.reset();
                }
                break;
            case Place::HEADERS:
                if (line.empty() || line == ".") {
                    place = Place::BODY;
                } else if (line.find(':') == std::string::npos) {
                    // No header lines and no blank line: the body begins at once.
                    place = Place::BODY;
                    // This line is already key data; dropping it would break the base64.
                    body += line;
                }
                break;
            case Place::BODY:
                if (line == end_line) {
                    const auto decoded = decode_base64(body);
                    if (!decoded) return fail("the key's armour holds broken base64");
                    if (checksum) {
                        // Without its leading "=", the checksum is four characters that decode to
                        // three bytes, highest first: "=AAEC" gives 0, 1, 2 and so 0x000102.
                        const auto sum = decode_base64(checksum->substr(1));
                        if (!sum || sum->size() != 3) return fail("the key's armour checksum is broken");
                        const unsigned long expected =
                            (static_cast<unsigned long>(static_cast<unsigned char>((*sum)[0])) << 16) |
                            (static_cast<unsigned long>(static_cast<unsigned char>((*sum)[1])) << 8) |
                            static_cast<unsigned long>(static_cast<unsigned char>((*sum)[2]));
                        if (crc24(*decoded) != expected) return fail("the key's armour checksum does not match");
                    }
                    packets += *decoded;
                    ++blocks;
                    place = Place::OUTSIDE;
                } else if (line.starts_with('=') && line.size() == 5) {
                    // Five characters tell a checksum from a line of mere padding such as "==",
                    // which goes to the body.
                    checksum = line;
                } else if (line.starts_with("-----")) {
                    // Any other dashed line, such as a second begin line, means the end line is
                    // absent.
                    return fail("the key's armour is not closed");
                } else if (!line.empty() && line != ".") {
                    if (checksum) return fail("the key's armour has data after its checksum");
                    body += line;
                }
                break;
        }
    }
    // The text ran out inside a block.
    if (place != Place::OUTSIDE) return fail("the key's armour is not closed");
    if (blocks == 0) return fail("no armoured public key found");
    return packets;
}

}  // namespace vexo
