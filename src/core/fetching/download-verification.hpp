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

/// std::nullopt when the file at `path` matches; otherwise the reason it does not.
std::optional<std::string> check_downloaded_file(const std::string& path, const ExpectedFile& expected);

}  // namespace vexo
