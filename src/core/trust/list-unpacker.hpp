// The forms a package list comes in below its suite (Packages.xz,
// Packages.gz, ... Packages) and the unpacking of a downloaded form into its
// place: gzip in process, xz, bzip2 and lzma through Debian's own programs.
// The text is hashed while it is written and bounded, so a list that would
// expand without end stops at its bound and leaves nothing behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/deb/release.hpp"

namespace vexo {

/// The forms of the list `index_path` names ("main/binary-amd64/Packages.gz"),
/// in the order they are preferred: xz, bzip2, lzma, gzip, then the plain text.
std::vector<std::string> list_forms(std::string_view index_path);

/// The path of the unpacked list ("main/binary-amd64/Packages").
std::string unpacked_path(std::string_view index_path);

/// The most a list of this compressed size may expand to: 20 times its size, never more than 1 GB.
unsigned long long expansion_bound(unsigned long long compressed_size);

/// Unpacks `downloaded`, whose form `form_path`'s suffix tells, into
/// `destination` through a temporary file beside it. It is refused past
/// `bound` bytes and, when `expected` is given, unless the text has exactly
/// that size and SHA256; programs are looked up on PATH, then in `bin_directory`.
bool unpack_list(const std::string& downloaded, std::string_view form_path, const std::string& destination,
                 const ReleaseEntry* expected, unsigned long long bound, const std::string& bin_directory,
                 std::string& reason);

}  // namespace vexo
