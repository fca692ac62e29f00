/*
 * Checks the parser of Debian dependency fields at its several entry points: splitting a whole
 * field into alternatives and single items, converting one reference, splitting a provided name,
 * and walking a field requirement by requirement. Expected values are written as plain Reference
 * structs and turned into DependencyItem by item_of(), so whole items are compared. Hand-picked
 * tables fix the odd forms, and a seeded random test holds the converter to a slow but simple
 * model of the same rule. Malformed text is expected to give a defined result, not an error.
 */
#include "core/deb/dependency-list.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace vexo {
namespace {

// ---------------------------------------------------------------------------
// Dependency fields

struct Reference {
    std::string name;
    // The defaults let a table row stop early: {"libc6"} is a bare name, {"foo", ">="} an operator
    // without a version. An absent part differs from an empty one.
    std::optional<std::string> op = std::nullopt;
    std::optional<std::string> version = std::nullopt;
};

// has_params() takes the version before the operator, the reverse of Reference. Both are optional
// strings, so swapping them would still compile.
DependencyItem item_of(const Reference& reference) {
    return DependencyItem::has_params(reference.name, reference.version, reference.op);
}

struct FieldCase {
    std::string field;
    // One inner list for each requirement written with "|"; requirements without one go to
    // `singles`. Order is kept within each list, but not between the two.
    std::vector<std::vector<Reference>> groups;
    std::vector<Reference> singles;
};

TEST(DependencyListParserTest, SplitsFields) {
    const std::vector<FieldCase> cases = {
        {"", {}, {}},
        {"   \t ", {}, {}},
        {"libc6", {}, {{"libc6"}}},
        {"libc6 (>= 2.14)", {}, {{"libc6", ">=", "2.14"}}},
        {"foo:any (>= 3.6)", {}, {{"foo", ">=", "3.6"}}},
        {"a | b (<< 2)", {{{"a"}, {"b", "<<", "2"}}}, {}},
        {"a, b | c:any, d (= 1:2.0-1)", {{{"b"}, {"c"}}}, {{"a"}, {"d", "=", "1:2.0-1"}}},
        {"a,", {}, {{"a"}, {""}}},
        {"a,,b", {}, {{"a"}, {""}, {"b"}}},
        {",", {}, {{""}, {""}}},
        {"  a  |  b:amd64 ,  c  ", {{{"a"}, {"b"}}}, {{"c"}}},
        {"a | | b", {{{"a"}, {""}, {"b"}}}, {}},
        {"libc6 (>=2.14)", {}, {{"libc6", ">=2.14", std::nullopt}}},
        {"python3 (>= 3.11~), python3:any (<< 3.12)", {}, {{"python3", ">=", "3.11~"}, {"python3", "<<", "3.12"}}},
    };
    // A blank field gives no items, yet an empty piece beside a comma gives an item with an empty
    // name: "a," yields "a" and "". In "a, b | c:any, d (= 1:2.0-1)" the ":any" is dropped from
    // the name while the colon in the version stays.
    for (const auto& c : cases) {
        std::vector<std::vector<DependencyItem>> groups = {{DependencyItem()}};  // replaced, not extended
        std::vector<DependencyItem> singles = {DependencyItem()};
        DependencyListParser::parse_dependency_string(c.field, groups, singles);
        std::vector<std::vector<DependencyItem>> expected_groups;
        for (const auto& group : c.groups) {
            // The reference stays valid through the inner loop because the outer vector does not
            // grow until the next group.
            auto& items = expected_groups.emplace_back();
            for (const auto& reference : group) items.push_back(item_of(reference));
        }
        std::vector<DependencyItem> expected_singles;
        for (const auto& reference : c.singles) expected_singles.push_back(item_of(reference));
        EXPECT_EQ(groups, expected_groups) << "'" << c.field << "'";
        EXPECT_EQ(singles, expected_singles) << "'" << c.field << "'";
    }
}

TEST(DependencyListParserTest, ConvertsReferences) {
    const std::vector<std::pair<std::string, Reference>> cases = {
        {"libc6 (>= 2.14)", {"libc6", ">=", "2.14"}},
        {"libc6", {"libc6"}},
        {"libc6:amd64", {"libc6"}},
        {"libc6 :amd64", {"libc6"}},
        {"foo:any (>= 3.6)", {"foo", ">=", "3.6"}},
        {"foo (= 1:2.0-1+b1)", {"foo", "=", "1:2.0-1+b1"}},
        {"foo ()", {"foo"}},
        {"foo (>=)", {"foo", ">="}},
        {"()", {""}},
        // Other forms are split at single spaces once the parentheses are gone.
        {"foo ( >= 1.0 )", {"foo", "", ">= 1.0"}},
        {"foo  (>= 1.0)", {"foo", "", ">= 1.0"}},
        {"foo(>= 1.0)", {"foo>=", "1.0"}},
        {"a(b c)", {"ab", "c"}},
        {"foo (= 1) bar", {"foo", "=", "1 bar"}},
        {"foo (= 1 2)", {"foo", "=", "1 2"}},
        {"foo (>= 1.0))", {"foo", ">=", "1.0"}},
        {"foo ((>= 1.0)", {"foo", ">=", "1.0"}},
    };
    // For "foo  (>= 1.0)", dropping the parentheses leaves "foo  >= 1.0". The first space ends the
    // name and the second ends an empty operator, so the version becomes ">= 1.0".
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(DependencyListParser::convert_to_dependency_item(text), item_of(expected)) << text;
    }
    // An item with an empty name and nothing else equals a default one.
    EXPECT_EQ(DependencyItem(), DependencyItem::has_params("", std::nullopt, std::nullopt));
}

// The reference parser reads the usual written form in place; this checks it
// against the plain rule (drop the parentheses, split at single spaces) on
// random texts near that form.
TEST(DependencyListParserTest, ReadsEveryFormLikeThePlainRule) {
    // On text of blanks alone the first erase gets npos as its count and empties the string; the
    // second then finds npos, which plus one wraps to 0, and erases nothing.
    auto trim = [](std::string text) {
        const char* blanks = " \t\n\v\f\r";
        text.erase(0, text.find_first_not_of(blanks));
        text.erase(text.find_last_not_of(blanks) + 1);
        return text;
    };
    auto plain_rule = [&](const std::string& text) {
        Reference reference;
        // Only an opening parenthesis starts the splitting. Without one the whole text is the
        // name, inner spaces and a stray ")" included.
        if (text.find('(') == std::string::npos) {
            reference.name = text;
        } else {
            std::string bare;
            for (char c : text) {
                if (c != '(' && c != ')') bare += c;
            }
            bare = trim(bare);
            const auto first = bare.find(' ');
            reference.name = trim(bare.substr(0, first));
            // The version takes all that follows the second space: "foo (= 1 2)" leaves "= 1 2"
            // here, so the operator is "=" and the version "1 2". With no second space the version
            // stays absent.
            if (first != std::string::npos) {
                const std::string rest = bare.substr(first + 1);
                const auto second = rest.find(' ');
                reference.op = trim(rest.substr(0, second));
                if (second != std::string::npos) reference.version = trim(rest.substr(second + 1));
            }
        }
        // The qualifier is cut from the name after the split, so an epoch such as "1:" in a
        // version is untouched. The second trim is for "libc6 :amd64", which would otherwise keep
        // a space at its end.
        if (const auto colon = reference.name.find(':'); colon != std::string::npos) {
            reference.name = trim(reference.name.substr(0, colon));
        }
        return reference;
    };
    // Whole tokens rather than single characters, so that many texts come close to the usual form.
    // The tab is a blank for trimming but does not split.
    const std::vector<std::string> parts = {"foo", "x", " ", "  ", "(", ")", ">=", "=", "1.0", ":any", "\t", "-"};
    // A fixed seed, so a failing text turns up again on the next run.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    std::uniform_int_distribution<int> count(1, 8);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = count(random); n > 0; --n) text += parts[pick(random)];
        text = trim(text);  // references reach the parser trimmed
        // ASSERT stops at the first difference; one broken rule could otherwise report thousands
        // of texts.
        ASSERT_EQ(DependencyListParser::convert_to_dependency_item(text), item_of(plain_rule(text)))
            << "'" << text << "'";
    }
}

TEST(DependencyListParserTest, SplitsProvidedNames) {
    struct ProvideCase {
        std::string piece;
        std::string name;
        std::optional<std::string> op;
        std::optional<std::string> version;
        // True only for "=" together with a version: "x (>= 1.2)" keeps both parts but is not
        // versioned, and "x (=1.2)" reads "=1.2" as the operator and has no version.
        bool versioned;
    };
    const std::vector<ProvideCase> cases = {
        {"mail-transport-agent", "mail-transport-agent", std::nullopt, std::nullopt, false},
        {"librust-serde-1-dev (= 1.0.152-2)", "librust-serde-1-dev", "=", "1.0.152-2", true},
        {"  x  (=  1:2.0 )  ", "x", "=", "1:2.0", true},
        {"x(= 1.2)", "x", "=", "1.2", true},
        {"x (=1.2)", "x", "=1.2", std::nullopt, false},
        {"x (>= 1.2)", "x", ">=", "1.2", false},
        {"x ()", "x", std::nullopt, std::nullopt, false},
        {"x (=", "x", "=", std::nullopt, false},
        {"", "", std::nullopt, std::nullopt, false},
    };
    // Looser than the conversion of references: "x(= 1.2)" needs no space before the parenthesis,
    // blanks inside it are skipped, and "x (=" without its end is still split.
    for (const auto& c : cases) {
        const ProvidedName provided = DependencyListParser::split_provided_name(c.piece);
        EXPECT_EQ(provided.name, c.name) << c.piece;
        EXPECT_EQ(provided.equality_operator, c.op) << c.piece;
        EXPECT_EQ(provided.version, c.version) << c.piece;
        EXPECT_EQ(provided.is_versioned(), c.versioned) << c.piece;
    }
}

TEST(DependencyListParserTest, WalksRequirementsAsViewsAndWritesThemBack) {
    struct WalkCase {
        std::string field;
        std::vector<std::string> requirements;  // each written back
    };
    const std::vector<WalkCase> cases = {
        {"", {}},
        {"libc6 (>= 2.34), libgcc-s1 (>= 3.0)", {"libc6 (>= 2.34)", "libgcc-s1 (>= 3.0)"}},
        // The architecture qualifier is kept apart from the name and written back.
        {"a | b:any (<< 2) |c", {"a | b:any (<< 2) | c"}},
        {"foo:amd64 (= 1:2.0-1)", {"foo:amd64 (= 1:2.0-1)"}},
        {"gcc:arm64, python3:native", {"gcc:arm64", "python3:native"}},
        {"x,", {"x", ""}},
        {"x (>=2.0)", {"x (>=2.0)"}},
    };
    // Writing back normalizes the separator, so "|c" returns as "| c", but a relation without a
    // space, "(>=2.0)", returns as it was. The empty piece after a trailing comma is still handed
    // out, as "".
    for (const auto& c : cases) {
        std::vector<DependencyRef> group;
        std::deque<std::string> owned;
        std::vector<std::string> written;
        DependencyListParser::for_each_requirement(
            c.field, group, owned, [&](const std::vector<DependencyRef>& alternatives) {
                // Formatted inside the callback into strings of their own, so the check below does
                // not depend on what `group` and `owned` hold after the walk.
                written.push_back(DependencyListParser::format_requirement(alternatives));
            });
        EXPECT_EQ(written, c.requirements) << c.field;
    }
}

}  // namespace
}  // namespace vexo
