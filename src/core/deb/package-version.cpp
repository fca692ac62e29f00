#include "core/deb/package-version.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vexo {

namespace {

using TokenClass = DebianCompare::VersionTokenType::TokenClass;

// GLib's notion of ASCII white space: no vertical tab.
constexpr bool is_blank(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

struct ByteTables {
    std::array<TokenClass, 256> classes{};
    std::array<std::int16_t, 256> orders{};
};

constexpr ByteTables make_tables() {
    ByteTables tables;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            tables.classes[value] = TokenClass::ALPHA;
            tables.orders[value] = static_cast<std::int16_t>(value);
        } else if (byte >= '0' && byte <= '9') {
            tables.classes[value] = TokenClass::DIGIT;
            tables.orders[value] = 0;
        } else if (byte == '~') {
            tables.classes[value] = TokenClass::TILDE;
            tables.orders[value] = -1;
        } else if (is_blank(byte)) {
            tables.classes[value] = TokenClass::DELIMIT;
            tables.orders[value] = static_cast<std::int16_t>(value);
        } else {
            // The byte read as a signed char, plus 256.
            tables.classes[value] = TokenClass::DELIMIT;
            tables.orders[value] = static_cast<std::int16_t>((value >= 128 ? value - 256 : value) + 256);
        }
    }
    return tables;
}

constexpr ByteTables kTables = make_tables();

// A version fragment as the comparison sees it: the real characters followed
// by `pad` spaces. Padding is never materialised, so comparing allocates nothing.
struct Fragment {
    std::string_view text;
    std::size_t pad = 0;
    bool present = false;

    std::size_t size() const { return text.size() + pad; }
    unsigned char at(std::size_t index) const {
        return index < text.size() ? static_cast<unsigned char>(text[index]) : static_cast<unsigned char>(' ');
    }
};

struct VersionParts {
    std::int32_t epoch = 0;
    Fragment version;
    Fragment revision;
};

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The leading decimal number as C's atoi reads it, saturated instead of
// overflowing (any saturated value is far outside the accepted epochs anyway).
std::int32_t leading_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (is_blank(static_cast<unsigned char>(text[at])) || text[at] == '\v')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), std::numeric_limits<std::int32_t>::max());
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// Splits a version string followed by `pad` spaces into epoch, upstream
// version and revision.
VersionParts split_version(std::string_view text, std::size_t pad) {
    VersionParts parts;
    const bool has_hyphen = text.find('-') != std::string_view::npos;
    Fragment upstream;
    upstream.present = true;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        upstream.text = text;
        upstream.pad = pad;
    } else {
        parts.epoch = leading_number(text.substr(0, colon));
        if (parts.epoch < 0 || parts.epoch > 10) return parts;
        const std::string_view rest = text.substr(colon + 1);
        const auto second_colon = rest.find(':');
        if (second_colon == std::string_view::npos) {
            upstream.text = rest;
            upstream.pad = pad;
        } else {
            upstream.text = rest.substr(0, second_colon);  // the padding lies beyond the second colon
        }
    }
    if (!has_hyphen) {
        parts.version = upstream;
        return parts;
    }
    if (upstream.size() == 0) return parts;  // nothing to split: the version stays absent
    const auto hyphen = upstream.text.find('-');
    if (hyphen == std::string_view::npos) {
        parts.version = upstream;
        return parts;
    }
    parts.version = Fragment{upstream.text.substr(0, hyphen), 0, true};
    parts.revision = Fragment{upstream.text.substr(hyphen + 1), upstream.pad, true};
    return parts;
}

int sign_of(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Byte-wise order of two runs, a run that is a prefix of the other being smaller.
int compare_runs(const Fragment& a, std::size_t a_begin, std::size_t a_end, const Fragment& b, std::size_t b_begin,
                 std::size_t b_end) {
    const std::size_t a_length = a_end - a_begin;
    const std::size_t b_length = b_end - b_begin;
    const std::size_t common = std::min(a_length, b_length);
    for (std::size_t k = 0; k < common; ++k) {
        const unsigned char x = a.at(a_begin + k);
        const unsigned char y = b.at(b_begin + k);
        if (x != y) return x > y ? 1 : -1;
    }
    if (a_length == b_length) return 0;
    return a_length > b_length ? 1 : -1;
}

// Numeric order of two digit runs of any length, without converting them.
int compare_digit_values(const Fragment& a, std::size_t a_begin, std::size_t a_end, const Fragment& b,
                         std::size_t b_begin, std::size_t b_end) {
    while (a_begin < a_end && a.at(a_begin) == '0') ++a_begin;
    while (b_begin < b_end && b.at(b_begin) == '0') ++b_begin;
    if (a_end - a_begin != b_end - b_begin) return a_end - a_begin > b_end - b_begin ? 1 : -1;
    return compare_runs(a, a_begin, a_end, b, b_begin, b_end);
}

int compare_runs_walk(const Fragment& a, const Fragment& b) {
    // Both are read as padded with spaces to the longer length.
    const std::size_t length = std::max(a.size(), b.size());
    std::size_t j = 0;
    while (j < length) {
        const unsigned char x = a.at(j);
        const unsigned char y = b.at(j);
        const TokenClass token_class = kTables.classes[x];
        if (token_class != kTables.classes[y]) return kTables.orders[x] > kTables.orders[y] ? 1 : -1;
        std::size_t a_end = j + 1;
        while (a_end < length && kTables.classes[a.at(a_end)] == token_class) ++a_end;
        std::size_t b_end = j + 1;
        while (b_end < length && kTables.classes[b.at(b_end)] == token_class) ++b_end;
        if (token_class == TokenClass::DIGIT && a_end != b_end) return compare_digit_values(a, j, a_end, b, j, b_end);
        const int by_bytes = compare_runs(a, j, a_end, b, j, b_end);
        if (by_bytes != 0) return by_bytes;
        j = a_end;
    }
    return 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether some digit run starts with a zero that another digit follows.
bool has_leading_zero(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '0' && is_digit(text[i + 1]) && (i == 0 || !is_digit(text[i - 1]))) return true;
    }
    return false;
}

// The text with the leading zeros of every digit run removed ("007" -> "7",
// "000" -> "0").
std::string without_leading_zeros(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool run_start = i == 0 || !is_digit(text[i - 1]);
        if (run_start) {
            while (i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1])) ++i;
        }
        result += text[i];
    }
    return result;
}

int compare_fragments(const Fragment& a, const Fragment& b) {
    if (!a.present && !b.present) return 0;
    if (!b.present) return 1;
    if (!a.present) return -1;
    // Digit runs of equal value but different length ("01" and "1") count as
    // equal, as in dpkg. Removing the leading zeros first gives that without
    // changing any other result: up to the first run that differs, both sides
    // lose the same zeros and stay aligned.
    if (has_leading_zero(a.text) || has_leading_zero(b.text)) {
        const std::string a_text = without_leading_zeros(a.text);
        const std::string b_text = without_leading_zeros(b.text);
        return compare_runs_walk(Fragment{a_text, a.pad, true}, Fragment{b_text, b.pad, true});
    }
    return compare_runs_walk(a, b);
}

Fragment whole_fragment(const OptionalText& text) {
    if (!text) return Fragment{};
    return Fragment{*text, 0, true};
}

std::optional<std::string> to_string(const Fragment& fragment) {
    if (!fragment.present) return std::nullopt;
    std::string result(fragment.text);
    result.append(fragment.pad, ' ');
    return result;
}

}  // namespace

DebianCompare::VersionData::VersionData(OptionalText raw_version) {
    if (!raw_version) return;
    const VersionParts parts = split_version(*raw_version, 0);
    epoch_ = parts.epoch;
    version_ = to_string(parts.version);
    revision_ = to_string(parts.revision);
}

std::string_view DebianCompare::VersionTokenType::get_token_type() const {
    if (!token_) return {};
    switch (classify(static_cast<unsigned char>(*token_))) {
        case TokenClass::ALPHA:
            return "alpha";
        case TokenClass::DIGIT:
            return "digit";
        case TokenClass::TILDE:
            return "tilde";
        case TokenClass::DELIMIT:
            return "delimit";
    }
    return "delimit";
}

int DebianCompare::VersionTokenType::get_token_order() const {
    if (!token_) return 0;
    return order_of(static_cast<unsigned char>(*token_));
}

DebianCompare::VersionTokenType::TokenClass DebianCompare::VersionTokenType::classify(unsigned char byte) {
    return kTables.classes[byte];
}

int DebianCompare::VersionTokenType::order_of(unsigned char byte) {
    return kTables.orders[byte];
}

int DebianCompare::compare(OptionalText ver1, OptionalText ver2) {
    if (!ver1 || !ver2) return 0;
    const std::string_view first = strip(*ver1);
    const std::string_view second = strip(*ver2);
    const std::size_t length = std::max(first.size(), second.size());
    const VersionParts a = split_version(first, length - first.size());
    const VersionParts b = split_version(second, length - second.size());
    if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
    const int by_version = compare_fragments(a.version, b.version);
    if (by_version != 0) return by_version;
    return sign_of(compare_fragments(a.revision, b.revision));
}

int DebianCompare::compare_version_string(OptionalText s1, OptionalText s2) {
    return compare_fragments(whole_fragment(s1), whole_fragment(s2));
}

bool DebianCompare::compare_equality_string(OptionalText ver1, OptionalText ver2, OptionalText eq_operator) {
    const int c = compare(ver1, ver2);
    if (!eq_operator || (*eq_operator).empty()) return true;
    const std::string_view op = *eq_operator;
    if (op == "=") return c == 0;
    if (op == ">>") return c > 0;
    if (op == "<<") return c < 0;
    if (op == ">=") return c >= 0;
    if (op == "<=") return c <= 0;
    return false;  // also the obsolete single "<" and ">"
}

}  // namespace vexo
