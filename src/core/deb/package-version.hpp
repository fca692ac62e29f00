// Debian version ordering: the one place where two package versions are
// compared and where a relation such as (>= 1.2) from a dependency field is
// tested. The order is dpkg's, as Debian Policy defines it, so that every
// answer about which version is newer or which dependency holds is the one
// dpkg and APT give on the computer that installs the packages. Stateless;
// every operation is a class-level function and is safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// A nullable text argument that accepts every string form without copying:
// std::string, std::string_view, const char* (nullptr is absent),
// std::optional<std::string>, std::optional<std::string_view> and std::nullopt.
// It only borrows the caller's characters, so it must not outlive them.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(const char* text) {
        if (text) value_ = std::string_view(text);
    }
    OptionalText(std::string_view text) : value_(text) {}
    OptionalText(const std::string& text) : value_(std::string_view(text)) {}
    OptionalText(const std::optional<std::string>& text) {
        if (text) value_ = std::string_view(*text);
    }
    OptionalText(const std::optional<std::string_view>& text) : value_(text) {}

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }
    std::string_view operator*() const { return *value_; }
    std::string_view value_or(std::string_view fallback) const { return value_.value_or(fallback); }
    const std::optional<std::string_view>& view() const { return value_; }
    std::optional<std::string> to_optional_string() const {
        if (!value_) return std::nullopt;
        return std::string(*value_);
    }

private:
    std::optional<std::string_view> value_;
};

class DebianCompare {
public:
    /// The three parts of one version string: epoch, upstream version and
    /// Debian revision. "2:1.0-3" is (2, "1.0", "3"); the revision is what
    /// follows the last hyphen, so "1.0-2-3" is (0, "1.0-2", "3"); without a
    /// hyphen the revision is absent. An epoch that is not a number leaves
    /// the colon in the upstream version, epoch 0.
    class VersionData {
    public:
        explicit VersionData(OptionalText raw_version);

        std::int32_t get_epoch() const { return epoch_; }
        const std::optional<std::string>& get_version() const { return version_; }
        const std::optional<std::string>& get_revision() const { return revision_; }

    private:
        std::int32_t epoch_ = 0;
        std::optional<std::string> version_;
        std::optional<std::string> revision_;
    };

    /// One byte of a version string with its class ("alpha", "digit", "tilde",
    /// "delimit") and its order value outside digit runs: letters their byte
    /// value, "~" -1 (before everything, the end of the text included, which
    /// is 0), every other byte its value as a signed char plus 256.
    class VersionTokenType {
    public:
        VersionTokenType() = default;
        explicit VersionTokenType(char token) : token_(token) {}

        std::optional<char> get_token() const { return token_; }
        /// "alpha", "digit", "tilde" or "delimit"; empty for a token built from nothing.
        std::string_view get_token_type() const;
        int get_token_order() const;

        // The same classification on a raw byte, for callers that walk strings.
        enum class TokenClass : std::uint8_t { ALPHA, DIGIT, TILDE, DELIMIT };
        static TokenClass classify(unsigned char byte);
        static int order_of(unsigned char byte);

    private:
        std::optional<char> token_;
    };

    /// 1 when ver1 is the greater version, -1 when it is the smaller, 0 when
    /// they are equal or either is absent. Surrounding white space is
    /// ignored; an empty version is older than every other, as with
    /// `dpkg --compare-versions`.
    static int compare(OptionalText ver1, OptionalText ver2);

    /// Orders two version fragments (upstream versions or revisions) by
    /// dpkg's rule; an absent fragment is smaller than any present one.
    static int compare_version_string(OptionalText s1, OptionalText s2);

    /// Whether the relation eq_operator ("=", ">>", "<<", ">=", "<=", or the
    /// obsolete "<" and ">", read as "<=" and ">=") holds from the candidate
    /// version ver1 to the required version ver2. An absent or empty operator
    /// always holds; any other operator never does.
    static bool compare_equality_string(OptionalText ver1, OptionalText ver2, OptionalText eq_operator);
};

}  // namespace vexo
