// KeyringManager: the keyrings a project keeps of its original computer, so
// that package lists downloaded on another computer are checked against the
// keys the original computer trusts. The copies are binary (gpgv reads no
// armour) and live in the project's keyrings directory:
//   trusted.gpg          the host's /etc/apt/trusted.gpg
//   trusted.gpg.d/NAME   each of /etc/apt/trusted.gpg.d/*.gpg and *.asc
//   signed-by/NAME       each key file a source's Signed-By names, NAME being
//                        its host path with "/" written "_"
//   inline/SHA256.gpg    each key written inline into a deb822 stanza
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace vexo {

class Source;

class KeyringManager {
public:
    explicit KeyringManager(std::string directory);

    /// Replaces the stored copies with the host's keyrings (below
    /// VEXO_HOST_ROOT when it is set): the shared ones and those the sources'
    /// Signed-By options name. Every file that can be copied is; a failure
    /// names each file that could not be read or stored (joined with "; ").
    /// A key the host itself lacks or cannot use (a named file that is not
    /// there, a broken inline key) is no failure: it is named in
    /// `host_problems`, and the lists of its source are refused for it when checked.
    Result copy_from_host(const std::vector<std::shared_ptr<Source>>& sources,
                          std::vector<std::string>* host_problems = nullptr);

    /// The keys that may sign a source's Release.
    struct Keys {
        std::vector<std::string> keyrings;      ///< binary keyring files
        std::vector<std::string> fingerprints;  ///< when not empty, only these keys count
        std::string problem;                    ///< a named key file the project lacks, or a broken inline key
    };
    Keys keys_for(const Source& source) const;

    /// Name of the stored copy of a host key file.
    static std::string stored_name(std::string_view host_path);

    const std::string& get_directory() const { return directory_; }

    static constexpr const char* trusted_file_name = "trusted.gpg";
    static constexpr const char* trusted_directory_name = "trusted.gpg.d";
    static constexpr const char* signed_by_directory_name = "signed-by";
    static constexpr const char* inline_directory_name = "inline";

private:
    // The binary form of key data, dearmoured when it is armoured.
    static bool binary_keys(const std::string& data, std::string& keys, std::string& error);
    std::string inline_key_path(const std::string& armoured, std::string& problem) const;
    std::vector<std::string> shared_keyrings() const;

    std::string directory_;
};

/// The parts of a Signed-By value: key files (absolute paths), fingerprints,
/// or one inline armoured key.
struct SignedBy {
    std::vector<std::string> files;
    std::vector<std::string> fingerprints;
    std::string inline_key;

    static SignedBy parse(std::string_view value);
};

}  // namespace vexo
