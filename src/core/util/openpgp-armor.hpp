// Reading ASCII-armoured OpenPGP keys. gpgv takes binary keyrings only, while
// keys are often kept armoured: ".asc" files in trusted.gpg.d, Signed-By
// files, and keys written inline into a deb822 sources stanza.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo {

/// True when the data holds an armour line ("-----BEGIN PGP ...") rather
/// than binary packets.
bool is_armoured(std::string_view data);

/// The binary packets of every public-key armour block in the text, joined in
/// order. Header lines are skipped; a line of one "." counts as empty (the
/// form a blank line takes inside a deb822 field). Absent, with the reason in
/// error_message, when there is no block, a block is not closed, its base64
/// is broken, or its CRC24 checksum does not match.
std::optional<std::string> dearmor(std::string_view text, std::string* error_message);

/// The OpenPGP CRC24 of the bytes (RFC 4880, section 6.1).
unsigned long crc24(std::string_view bytes);

}  // namespace vexo
