// Fuzzes the version ordering with up to three versions per input, one a
// line. Besides not crashing, the ordering must be antisymmetric
// (compare(a, b) == -compare(b, a)), give 0 for a version against itself,
// the relation test must agree with it, and with three versions the order
// must be transitive: it is a total order even on text dpkg would refuse.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/deb/package-version.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

namespace {

using vexo::DebianCompare;

void check_pair(std::string_view a, std::string_view b) {
    const int ab = DebianCompare::compare(a, b);
    const int ba = DebianCompare::compare(b, a);
    check(ab >= -1 && ab <= 1);
    check(ab == -ba);

    const int fragments = DebianCompare::compare_version_string(a, b);
    check(fragments >= -1 && fragments <= 1);
    check(fragments == -DebianCompare::compare_version_string(b, a));

    check(DebianCompare::compare_equality_string(a, b, "=") == (ab == 0));
    check(DebianCompare::compare_equality_string(a, b, ">>") == (ab > 0));
    check(DebianCompare::compare_equality_string(a, b, "<<") == (ab < 0));
    check(DebianCompare::compare_equality_string(a, b, ">=") == (ab >= 0));
    check(DebianCompare::compare_equality_string(a, b, "<=") == (ab <= 0));
    // The obsolete single-character operators mean what dpkg reads them as.
    check(DebianCompare::compare_equality_string(a, b, ">") == (ab >= 0));
    check(DebianCompare::compare_equality_string(a, b, "<") == (ab <= 0));
    check(DebianCompare::compare_equality_string(a, b, ""));
    check(DebianCompare::compare_equality_string(a, b, std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vexo::fuzz::as_text(data, size);
    // At most three versions: the first two lines and the rest.
    std::string_view versions[3];
    std::string_view rest = input;
    int count = 0;
    while (count < 2) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        versions[count++] = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    versions[count++] = rest;

    for (int i = 0; i < count; ++i) {
        const std::string_view version = versions[i];
        const DebianCompare::VersionData parts(version);
        (void)parts.get_version();
        check(DebianCompare::compare(version, version) == 0);
        check(DebianCompare::compare(version, std::nullopt) == 0);
        for (const char byte : version) {
            const DebianCompare::VersionTokenType token(byte);
            check(!token.get_token_type().empty());
            (void)token.get_token_order();
        }
        for (int j = i + 1; j < count; ++j) check_pair(version, versions[j]);
    }
    if (count == 3) {
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                const int c = 3 - a - b;
                if (a == b || c < 0 || c > 2 || c == a || c == b) continue;
                const bool a_le_b = DebianCompare::compare(versions[a], versions[b]) <= 0;
                const bool b_le_c = DebianCompare::compare(versions[b], versions[c]) <= 0;
                if (a_le_b && b_le_c) check(DebianCompare::compare(versions[a], versions[c]) <= 0);
            }
        }
    }
    return 0;
}
