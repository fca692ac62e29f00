#include "core/deb/package-version.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vexo {

namespace {

using TokenClass = DebianCompare::VersionTokenType::TokenClass;

// The white space dpkg strips around a version: C's isspace in the C locale.
constexpr bool is_blank(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

constexpr bool is_digit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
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
        } else if (is_digit(byte)) {
            tables.classes[value] = TokenClass::DIGIT;
            tables.orders[value] = 0;
        } else if (byte == '~') {
            tables.classes[value] = TokenClass::TILDE;
            tables.orders[value] = -1;
        } else {
            // dpkg reads the byte as a (signed) char: bytes from 0x80 sort
            // between the letters and the ASCII punctuation.
            tables.classes[value] = TokenClass::DELIMIT;
            tables.orders[value] = static_cast<std::int16_t>((value >= 128 ? value - 256 : value) + 256);
        }
    }
    return tables;
}

constexpr ByteTables kTables = make_tables();

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); });
}

// A version split into views of its text.
struct VersionParts {
    std::string_view epoch;  // digits only; empty means 0
    std::string_view upstream;
    std::optional<std::string_view> revision;
};

// epoch ":" upstream "-" revision, the epoch up to the first colon and the
// revision after the last hyphen. dpkg refuses an epoch that is not a number;
// here such a text stays part of the upstream version, which keeps the order
// total and deterministic for malformed input.
VersionParts split_version(std::string_view text) {
    VersionParts parts;
    parts.upstream = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos && all_digits(text.substr(0, colon))) {
        parts.epoch = text.substr(0, colon);
        parts.upstream = text.substr(colon + 1);
    }
    if (const auto hyphen = parts.upstream.rfind('-'); hyphen != std::string_view::npos) {
        parts.revision = parts.upstream.substr(hyphen + 1);
        parts.upstream = parts.upstream.substr(0, hyphen);
    }
    return parts;
}

// The numeric order of two runs of decimal digits of any length.
int compare_numbers(std::string_view a, std::string_view b) {
    while (!a.empty() && a.front() == '0') a.remove_prefix(1);
    while (!b.empty() && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
    const int by_digits = a.compare(b);
    return by_digits < 0 ? -1 : (by_digits > 0 ? 1 : 0);
}

// The order value of the byte at `at` in a non-digit part; the end of the text
// and a digit both count 0, so "~" (-1) sorts before the end and every other
// byte after it.
int order_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[at]);
    return is_digit(byte) ? 0 : kTables.orders[byte];
}

std::size_t digits_end(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// Debian's order of two upstream versions or revisions: alternately the
// leading non-digit parts, compared byte by byte by their order values, and
// the leading digit parts, compared by value (an empty one is 0). For
// example 1.0~rc1 < 1.0 < 1.0a < 1.0+ < 1.0.1, and 1.9 < 1.10.
int compare_fragment_texts(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !is_digit(static_cast<unsigned char>(a[i]))) ||
               (j < b.size() && !is_digit(static_cast<unsigned char>(b[j])))) {
            const int x = order_at(a, i);
            const int y = order_at(b, j);
            if (x != y) return x > y ? 1 : -1;
            // Equal non-zero orders: both bytes are non-digits of one value.
            ++i;
            ++j;
        }
        const std::size_t a_end = digits_end(a, i);
        const std::size_t b_end = digits_end(b, j);
        const int by_value = compare_numbers(a.substr(i, a_end - i), b.substr(j, b_end - j));
        if (by_value != 0) return by_value;
        i = a_end;
        j = b_end;
    }
    return 0;
}

}  // namespace

DebianCompare::VersionData::VersionData(OptionalText raw_version) {
    if (!raw_version) return;
    const VersionParts parts = split_version(strip(*raw_version));
    std::int64_t epoch = 0;
    for (const char digit : parts.epoch) {
        epoch = std::min<std::int64_t>(epoch * 10 + (digit - '0'), std::numeric_limits<std::int32_t>::max());
    }
    epoch_ = static_cast<std::int32_t>(epoch);
    version_ = std::string(parts.upstream);
    if (parts.revision) revision_ = std::string(*parts.revision);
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
    if (first.empty() || second.empty()) return first.empty() == second.empty() ? 0 : (first.empty() ? -1 : 1);
    const VersionParts a = split_version(first);
    const VersionParts b = split_version(second);
    if (const int by_epoch = compare_numbers(a.epoch, b.epoch); by_epoch != 0) return by_epoch;
    if (const int by_upstream = compare_fragment_texts(a.upstream, b.upstream); by_upstream != 0) return by_upstream;
    // An absent revision orders like "0", as in dpkg: 1.0 equals 1.0-0.
    return compare_fragment_texts(a.revision.value_or(""), b.revision.value_or(""));
}

int DebianCompare::compare_version_string(OptionalText s1, OptionalText s2) {
    if (!s1 || !s2) return s1.has_value() == s2.has_value() ? 0 : (s1 ? 1 : -1);
    return compare_fragment_texts(*s1, *s2);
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
    // The obsolete single forms mean what dpkg and APT still read them as.
    if (op == "<") return c <= 0;
    if (op == ">") return c >= 0;
    return false;
}

}  // namespace vexo
