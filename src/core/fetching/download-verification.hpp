// Checks a fetched file against what the package record says it must be:
// its size and SHA256 digest, or its MD5 digest where the record names no
// SHA256.
#pragma once

#include <optional>
#include <string>

namespace vexo {

class Package;

/// What a record says about a file; empty fields are unknown.
struct ExpectedFile {
    std::optional<long long> size;
    std::string sha256;
    std::string md5;
};

ExpectedFile expected_file_of(const Package& package);

/// std::nullopt when the file at `path` matches; otherwise the reason it does
/// not. `known_sha256`, the digest of the file as it was written, stands for
/// reading it back when the record names a SHA256.
std::optional<std::string> check_downloaded_file(const std::string& path, const ExpectedFile& expected,
                                                 const std::optional<std::string>& known_sha256 = std::nullopt);

}  // namespace vexo
