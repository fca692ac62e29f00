/*
 * Checks a package record with optional text fields, reachable both by control-file key and by
 * named accessors, and the builder that assembles such a record from key and value pairs. The
 * tests for the record set fields, read them back along both paths, and collect change
 * notifications in a local list to see which writes counted. The builder tests feed the same pairs
 * to a builder and to a plain record, then compare the two, so the plain record serves as the
 * reference. A build also empties the builder, and several tests rely on that to use one builder
 * for consecutive records.
 */
#include "core/deb/package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexo {
namespace {

// Leaving out the version gives a record whose version is absent, not empty. The comparison tests
// need that difference, as they do a record with an absent name.
std::shared_ptr<Package> make_package(std::optional<std::string> name,
                                      std::optional<std::string> version = std::nullopt) {
    auto package = std::make_shared<Package>();
    package->set_name(name);
    package->set_version(version);
    return package;
}

// The current status starts out present as AVAILABLE, while the old status starts out absent, so
// the two optionals need different checks.
TEST(PackageTest, FreshRecordDefaults) {
    Package package;
    EXPECT_EQ(package.get_status(), PackageStatusType::AVAILABLE);
    EXPECT_FALSE(package.get_old_status().has_value());
    EXPECT_FALSE(package.get_forced());
    EXPECT_EQ(package.get_source_index(), -1);
    for (const char* key : {"Package", "Version", "Installed Version", "Description", "Depends", "Reverse Depends",
                            "Filename", "Size", "Installed-Size", "Recommends", "Pre-Depends", "Provides", "Suggests",
                            "Conflicts", "Breaks", "MD5sum", "SHA256", "Section", "Status"}) {
        EXPECT_FALSE(package.get_value(key).has_value()) << key;
    }
    EXPECT_FALSE(package.get_extra().has_value());
}

// Pairs a key with the getter that must read the same field, so a value written by key can be
// checked through both paths.
struct KeyCase {
    const char* key;
    std::optional<std::string> (Package::*getter)() const;
};

// Positions matter as well as contents: the test below replaces the entries at odd indices and
// clears those at even ones. With 19 entries, indices 1 to 17 get new text at 9 places, and 0 to
// 18 are cleared at 10.
const std::vector<KeyCase> kKeys = {
    {"Package", &Package::get_name},
    {"Version", &Package::get_version},
    {"Installed Version", &Package::get_installed_version},
    {"Description", &Package::get_description},
    {"Depends", &Package::get_depends},
    {"Reverse Depends", &Package::get_reverse_depends},
    {"Filename", &Package::get_filename},
    {"Size", &Package::get_size},
    {"Installed-Size", &Package::get_installed_size},
    {"Recommends", &Package::get_recommends},
    {"Pre-Depends", &Package::get_pre_depends},
    {"Provides", &Package::get_provides},
    {"Suggests", &Package::get_suggests},
    {"Conflicts", &Package::get_conflicts},
    {"Breaks", &Package::get_breaks},
    {"MD5sum", &Package::get_md5sum},
    {"SHA256", &Package::get_sha256},
    {"Section", &Package::get_section},
    {"Status", &Package::get_status_string},
};

TEST(PackageTest, SetValueFillsTheFieldTheKeyNames) {
    Package package;
    for (const auto& c : kKeys) {
        // The key is part of the value, so a mix-up between two fields shows up as the wrong text.
        // None of these values holds a slash, because "Section" would store only a part of such a
        // value.
        const std::string value = std::string("value of ") + c.key;
        EXPECT_TRUE(package.set_value(c.key, value)) << c.key;
    }
    // Every field keeps its own value, however many others were set after it.
    for (const auto& c : kKeys) {
        const std::string value = std::string("value of ") + c.key;
        // The parentheses around the member pointer expression are required, since the call
        // operator binds tighter than the .* operator.
        EXPECT_EQ((package.*c.getter)(), value) << c.key;
        EXPECT_EQ(package.get_value(c.key), value) << c.key;
    }
    // Replace every other field, clear the rest, in reverse order.
    for (std::size_t i = kKeys.size(); i-- > 0;) {
        // The loop condition tests i before decrementing it, so the unsigned index runs from 18
        // down to 0 without wrapping inside the body. The lengths make text both shrink and grow:
        // "Version" at index 1 goes from 16 characters to 7, and "Section" at index 17 from 16 to
        // 119.
        if (i % 2)
            EXPECT_TRUE(package.set_value(kKeys[i].key, std::string(i * 7, 'x')));
        else
            EXPECT_TRUE(package.set_value(kKeys[i].key, std::nullopt));
    }
    // Checked only after the whole pass, so that a later replacement or clearing which disturbed
    // an earlier field would be noticed.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (i % 2)
            EXPECT_EQ(package.get_value(kKeys[i].key), std::string(i * 7, 'x')) << kKeys[i].key;
        else
            EXPECT_FALSE(package.get_value(kKeys[i].key).has_value()) << kKeys[i].key;
    }
}

TEST(PackageTest, UnknownKeysChangeNothing) {
    Package package;
    package.set_name("foo");
    // Keys must match exactly, including case, hyphens and spaces. "MD5Sum" differs from the known
    // key in one letter's case, "Installed_Size" in its separator, and "Status " in a trailing
    // space.
    for (const char* key : {"Homepage", "Installed", "package", "MD5Sum", "Installed_Size", "Installed-Version",
                            "Status ", "", "Maintainer"}) {
        EXPECT_FALSE(package.set_value(key, "bar")) << key;
        EXPECT_FALSE(package.get_value(key).has_value()) << key;
    }
    EXPECT_EQ(package.get_name(), "foo");
    // The "Status" key fills the text, never the status enumeration.
    EXPECT_TRUE(package.set_value("Status", "install ok installed"));
    EXPECT_EQ(package.get_status(), PackageStatusType::AVAILABLE);
    EXPECT_EQ(package.get_value("Status"), "install ok installed");
}

TEST(PackageTest, AbsentValueClearsTheField) {
    Package package;
    package.set_value("Depends", "libc6");
    // The returned true says that the key is known, not that a value was stored; clearing a field
    // succeeds in the same way as filling it.
    EXPECT_TRUE(package.set_value("Depends", std::nullopt));
    EXPECT_FALSE(package.get_depends().has_value());
    // An empty value is a present, empty field.
    EXPECT_TRUE(package.set_value("Depends", ""));
    EXPECT_EQ(package.get_depends(), "");
}

TEST(PackageTest, SectionDropsTheComponent) {
    struct SectionCase {
        std::optional<std::string> value;
        std::optional<std::string> stored;
    };
    // What is stored is the text between the first slash and the next one, or the whole value if
    // it has no slash. So "non-free/libs/x" gives "libs", not "libs/x", and "utils/" gives a
    // present but empty section. Only an absent input leaves the field absent.
    const std::vector<SectionCase> cases = {
        {"universe/utils", "utils"},
        {"utils", "utils"},
        {"non-free/libs/x", "libs"},
        {"utils/", ""},
        {"/x", "x"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Package package;
        EXPECT_TRUE(package.set_value("Section", c.value));
        EXPECT_EQ(package.get_value("Section"), c.stored) << c.value.value_or("(absent)");
        EXPECT_EQ(package.get_section(), c.stored);
    }
}

TEST(PackageTest, KeepsArbitraryBytes) {
    Package package;
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and hold just "a". The fields must therefore carry their own length and not rely on a
    // terminator.
    const std::string with_nul("a\0b\xff", 4);
    const std::string large(1 << 20, 'd');
    package.set_depends(with_nul);
    package.set_description(large);
    package.set_name("foo");
    // The name was set after a one-mebibyte description, so all three reads also show that storing
    // a large value leaves the others intact.
    EXPECT_EQ(package.get_depends(), with_nul);
    EXPECT_EQ(package.get_description(), large);
    EXPECT_EQ(package.get_name(), "foo");
}

// Digests are kept as bytes when they are lower-case hexadecimal; every form
// reads back exactly as it was given.
TEST(PackageTest, DigestsReadBackUnchanged) {
    // Each string goes into both digest fields, so neither the 32-digit nor the 64-digit form is
    // tied to one key, and the 300-digit one exceeds both. Odd length, upper case and plain words
    // must survive as well, because the reader gets back the given characters and not a normalized
    // form.
    const std::vector<std::string> digests = {
        "4f42b51091499b6b68c7741bf1743ec9",
        "835f4bcf60e5cd96f4d8bb9d05a3f75ca68c5cc285e205b247cce0d566f1b30b",
        "4F42B51091499B6B68C7741BF1743EC9",  // upper case stays text
        "4f42b51091499b6b68c7741bf1743ec",   // odd length
        "not a digest",
        "00",
        "",
        std::string(300, 'f'),
    };
    for (const auto& digest : digests) {
        Package package;
        package.set_name("foo");
        EXPECT_TRUE(package.set_value("MD5sum", digest));
        EXPECT_TRUE(package.set_value("SHA256", digest));
        package.set_version("1.0");
        // The name was written before the digests and the version after them, so the checks on
        // both would reveal a digest write that spilled into other text.
        EXPECT_EQ(package.get_md5sum(), digest);
        EXPECT_EQ(package.md5sum_view(), digest);
        EXPECT_EQ(package.get_value("SHA256"), digest);
        EXPECT_EQ(package.sha256_view(), digest);
        EXPECT_EQ(package.get_name(), "foo");
        EXPECT_EQ(package.get_version(), "1.0");
    }
    Package package;
    std::vector<std::string> changes;
    package.property_changed().connect([&](std::string_view property) { changes.emplace_back(property); });
    package.set_md5sum(digests[0]);
    package.set_md5sum(digests[0]);
    package.set_md5sum(digests[2]);
    // Three writes give two notifications. The first fills an absent field, the second repeats the
    // same text, and the third has the same digits in upper case, which counts as a different
    // value.
    EXPECT_EQ(changes, (std::vector<std::string>{"md5sum", "md5sum"}));
}

TEST(PackageTest, SetterAcceptsTextFromTheSameRecord) {
    // A setter may be handed a view of text held by the record it changes, even of the very field
    // being replaced. It must finish reading its argument before that text is overwritten or
    // released. For "  foo, bar  ", substr(2, 8) skips two spaces and takes the eight characters
    // "foo, bar".
    Package package;
    package.set_name("libfoo");
    package.set_provides("  foo, bar  ");
    package.set_depends(package.name_view());
    package.set_provides(package.provides_view()->substr(2, 8));
    EXPECT_EQ(package.get_depends(), "libfoo");
    EXPECT_EQ(package.get_provides(), "foo, bar");
    package.set_reverse_depends("a (>= 1)");
    package.set_reverse_depends(std::string(*package.reverse_depends_view()) + ", b");
    // In this case the argument is a separate string, built from the old value before the setter
    // runs, which is the usual way to append to a field.
    EXPECT_EQ(package.get_reverse_depends(), "a (>= 1), b");
}

TEST(PackageTest, AptFileName) {
    struct FileCase {
        std::optional<std::string> filename;
        std::optional<std::string> version;
        std::string expected;
    };
    // The directory part is dropped and the rest is split at underscores. Only with exactly three
    // pieces is the middle one replaced by the record's version, with each colon written as %3a.
    // So foo_2.0_all.deb with version "1:2:0" becomes foo_1%3a2%3a0_all.deb, which shows that the
    // whole version is put in and not just its epoch. Without a version the name stays as it is,
    // and without a filename the result is an empty string.
    const std::vector<FileCase> cases = {
        {"http://deb.debian.org/debian/pool/main/f/foo/foo_2.0-3_amd64.deb", "1:2.0-3", "foo_1%3a2.0-3_amd64.deb"},
        {"http://deb.debian.org/debian/pool/main/f/foo/foo_2.0-3_amd64.deb", "2.0-3", "foo_2.0-3_amd64.deb"},
        {"pool/main/f/foo/foo_amd64.deb", "1:2.0", "foo_amd64.deb"},                  // two pieces: unchanged
        {"pool/main/f/foo/foo_bar_2.0_amd64.deb", "1:2.0", "foo_bar_2.0_amd64.deb"},  // four pieces
        {"foo_2.0_all.deb", "1:2:0", "foo_1%3a2%3a0_all.deb"},                        // no directory, two colons
        {"pool/x/", "1:2.0", ""},
        {std::nullopt, "1:2.0", ""},
        {"pool/main/f/foo/foo_2.0_all.deb", std::nullopt, "foo_2.0_all.deb"},
    };
    for (const auto& c : cases) {
        Package package;
        package.set_filename(c.filename);
        package.set_version(c.version);
        EXPECT_EQ(package.get_apt_filename(), c.expected) << c.filename.value_or("(absent)");
    }
}

TEST(PackageTest, CompareToOrdersByVersion) {
    // The epoch before the colon outranks the rest, and a missing epoch counts as zero. So "1.0"
    // sorts before "1:0.5", although 0.5 alone is the lower number. The names differ in every pair
    // and have no influence.
    EXPECT_EQ(make_package("a", "1.0")->compare_to(*make_package("b", "1:0.5")), -1);
    EXPECT_EQ(make_package("a", "1:0.5")->compare_to(*make_package("b", "1.0")), 1);
    EXPECT_EQ(make_package("a", "1.0")->compare_to(*make_package("b", "1.0")), 0);
    // A version missing on either side also gives 0, so a zero result alone does not prove that
    // two versions are equal.
    EXPECT_EQ(make_package("a")->compare_to(*make_package("b", "1.0")), 0);
    EXPECT_EQ(make_package("a", "1.0")->compare_to(*make_package("b")), 0);
}

TEST(PackageTest, NameEqualityAndOrder) {
    const auto dev = make_package("libfoo-dev", "1.0");
    const auto lib = make_package("libfoo", "2.0");
    const auto lib_again = make_package("libfoo", "3.0");
    const auto nameless = make_package(std::nullopt);
    // This relation depends on the argument order: "libfoo-dev" matches "libfoo", but not the
    // other way round. It therefore cannot replace equals where a symmetric comparison is needed,
    // such as in a lookup by name.
    EXPECT_TRUE(Package::equal_function(dev, lib));
    EXPECT_FALSE(Package::equal_function(lib, dev));
    EXPECT_TRUE(Package::equal_function(lib, lib_again));
    EXPECT_FALSE(Package::equal_function(nameless, lib));
    EXPECT_FALSE(Package::equals(dev, lib));
    EXPECT_FALSE(Package::equals(lib, dev));
    EXPECT_TRUE(Package::equals(lib, lib_again));  // versions play no part
    EXPECT_TRUE(Package::equals(*lib, *lib_again));
    // Two absent names are equal to each other, while an absent name differs from a present one.
    EXPECT_TRUE(Package::equals(nameless, make_package(std::nullopt)));
    EXPECT_FALSE(Package::equals(nameless, lib));

    EXPECT_EQ(Package::compare_function(lib, dev), -1);
    EXPECT_EQ(Package::compare_function(dev, lib), 1);
    EXPECT_EQ(Package::compare_function(lib, lib_again), 0);
    // An absent name sorts before a present one and ties with another absent one, so records
    // without a name still have a definite place in a sorted list.
    EXPECT_EQ(Package::compare_function(nameless, lib), -1);
    EXPECT_EQ(Package::compare_function(lib, nameless), 1);
    EXPECT_EQ(Package::compare_function(nameless, nameless), 0);

    // Byte order: upper case before lower case, digits before letters, a
    // byte above 0x7f after every ASCII one.
    std::vector<std::shared_ptr<Package>> list = {make_package("libc6"), make_package("\xc3\xa9t\xc3\xa9"),
                                                  make_package("Zed"),   make_package("lib32gcc1"),
                                                  make_package("a"),     nameless};
    // Testing for less than zero turns the three-way result into the strict ordering that
    // std::sort requires. Accepting zero too would claim that equal elements precede each other,
    // which makes the behavior undefined.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return Package::compare_function(a, b) < 0; });
    std::vector<std::string> names;
    for (const auto& package : list) names.push_back(package->get_name().value_or("(absent)"));
    // "lib32gcc1" comes before "libc6" because '3' is 0x33 and 'c' is 0x63. The accented name
    // starts with byte 0xc3 and comes last only if bytes compare as unsigned; as a signed char it
    // would be negative and sort ahead of the ASCII names.
    EXPECT_EQ(names, (std::vector<std::string>{"(absent)", "Zed", "a", "lib32gcc1", "libc6", "\xc3\xa9t\xc3\xa9"}));
}

TEST(PackageTest, NotifiesOnlyRealChanges) {
    Package package;
    std::vector<std::string> changes;
    package.property_changed().connect([&](std::string_view property) { changes.emplace_back(property); });
    package.set_name("foo");
    package.set_name("foo");
    package.set_name(std::string("foo"));
    package.set_version("1.0");
    package.set_version(std::nullopt);
    package.set_version(std::nullopt);
    package.set_installed_version("1.0");
    package.set_installed_version("1.0");
    package.set_reverse_depends("a");
    package.set_forced(false);
    package.set_forced(true);
    package.set_source_index(-1);
    package.set_source_index(3);
    package.set_value("Section", "main/utils");
    package.set_value("Section", "utils");  // stores the same text again
    package.set_value("Pre-Depends", "x");
    package.set_sha256("ab");
    package.set_status(PackageStatusType::INSTALLED);  // not observable
    // A setter reports only when the stored value differs afterwards. The version appears twice,
    // once for being set and once for being cleared, and the second clearing is silent. Writing
    // false to forced or -1 to the source index repeats the default. "utils" after "main/utils" is
    // silent because the comparison uses the stored section, after the component is cut off.
    // Listeners receive lower-case property names, not the control-file keys.
    EXPECT_EQ(changes, (std::vector<std::string>{"name", "version", "version", "installed-version", "reverse-depends",
                                                 "forced", "source-index", "section", "pre-depends", "sha256"}));
}

TEST(PackageTest, StatusesAreCopiedByValue) {
    Package package;
    package.set_old_status(PackageStatusType::UPGRADABLE);
    package.set_status(PackageStatusType::DOWNLOADED);
    // Changing the current status does not push the previous one into the old status; the two are
    // independent, and a caller who wants the history must set both.
    EXPECT_EQ(package.get_old_status(), PackageStatusType::UPGRADABLE);
    EXPECT_EQ(package.get_status(), PackageStatusType::DOWNLOADED);
    package.set_old_status(std::nullopt);
    package.set_status(std::nullopt);
    EXPECT_FALSE(package.get_old_status().has_value());
    EXPECT_FALSE(package.get_status().has_value());
    package.set_status(PackageStatusType::NEWER);
    // Pins the numeric value of this enumerator, so reordering the enumeration or inserting an
    // entry ahead of it makes the test fail.
    EXPECT_EQ(static_cast<int>(*package.get_status()), 4);
    package.set_source_index(std::numeric_limits<std::int32_t>::min());
    // The default of -1 is not a lower bound: the index holds the full range of a signed 32-bit
    // integer.
    EXPECT_EQ(package.get_source_index(), std::numeric_limits<std::int32_t>::min());
    package.set_source_index(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(package.get_source_index(), std::numeric_limits<std::int32_t>::max());
}

// Every key of set_value, so that two records can be compared field by field.
const std::vector<std::string> all_keys = {
    "Package",     "Version",     "Installed Version",
    "Description", "Depends",     "Reverse Depends",
    "Filename",    "Size",        "Installed-Size",
    "Recommends",  "Pre-Depends", "Provides",
    "Suggests",    "Conflicts",   "Breaks",
    "MD5sum",      "SHA256",      "Section",
    "Status",
};

// Compares the text fields of both records, but checks the statuses, the forced flag and the
// source index of the built one against their defaults. It suits only records on which those were
// never set, which holds for records fresh from a builder. The label tells which case failed, as
// many share these lines.
void expect_same_fields(const Package& built, const Package& set, const std::string& label) {
    for (const auto& key : all_keys) EXPECT_EQ(built.get_value(key), set.get_value(key)) << label << ": " << key;
    EXPECT_EQ(built.name_view(), set.name_view()) << label;
    EXPECT_EQ(built.section_view(), set.section_view()) << label;
    EXPECT_EQ(built.get_status(), PackageStatusType::AVAILABLE) << label;
    EXPECT_FALSE(built.get_old_status()) << label;
    EXPECT_FALSE(built.get_forced()) << label;
    EXPECT_EQ(built.get_source_index(), -1) << label;
}

// The builder makes the record that the same set_value calls on a fresh
// record make, whatever the keys, their order and their repetitions.
TEST(PackageBuilderTest, BuildsWhatSetValueBuilds) {
    using Lines = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The cases below patch this lower-case digest with the characters just outside the
    // hexadecimal ranges: '/' lies before '0', ':' after '9', the backquote before 'a' and 'g'
    // after 'f'. The patched strings keep their 32 or 64 characters, so only the odd character can
    // keep them from being taken as hexadecimal.
    const std::string sha = "835f4bcf60e5cd96f4d8bb9d05a3f75ca68c5cc285e205b247cce0d566f1b30b";
    // The lines form a sequence of pairs and not a map, because the order and the repetition of
    // keys are part of what is tested.
    const struct {
        std::string label;
        Lines lines;
    } cases[] = {
        {"nothing", {}},
        {"an index stanza",
         {{"Package", "libfoo1"},
          {"Version", "1:2.0-3"},
          {"Installed-Size", "120"},
          {"Depends", "libc6 (>= 2.34)"},
          {"Description", "the foo library"},
          {"Section", "universe/libs"},
          {"Filename", "pool/main/f/foo.deb"},
          {"Size", "4242"},
          {"MD5sum", "4f42b51091499b6b68c7741bf1743ec9"},
          {"SHA256", sha}}},
        {"a status stanza", {{"Package", "bash"}, {"Status", "install ok installed"}, {"Version", "5.2.15-2+b2"}}},
        {"repeated keys, the last wins",
         {{"Version", "1"}, {"Package", "a"}, {"Version", "2"}, {"Package", "b"}, {"Version", "3"}}},
        {"an absent value clears", {{"Package", "a"}, {"Depends", "x"}, {"Depends", std::nullopt}, {"Size", "1"}}},
        {"clearing what was never there", {{"Breaks", std::nullopt}}},
        {"unknown keys", {{"Homepage", "h"}, {"Installed", "i"}, {"package", "p"}, {"Package", "p"}}},
        {"digests that stay text",
         {{"MD5sum", "4F42B51091499B6B68C7741BF1743EC9"}, {"SHA256", "abc"}, {"MD5sum", ""}, {"SHA256", "xy"}}},
        {"a digest given again", {{"MD5sum", "00"}, {"MD5sum", "not hex"}, {"MD5sum", "ff"}}},
        // Characters next to the hexadecimal ranges, early and late in a digest.
        {"near misses",
         {{"SHA256", sha.substr(0, 40) + "/" + sha.substr(41)}, {"MD5sum", std::string(":").append(sha, 1, 31)}}},
        {"near misses 2",
         {{"SHA256", sha.substr(0, 63) + "`"}, {"MD5sum", sha.substr(0, 17) + "g" + sha.substr(18, 14)}}},
        {"upper case late", {{"SHA256", sha.substr(0, 50) + "A" + sha.substr(51)}, {"MD5sum", sha.substr(0, 34)}}},
        {"sections", {{"Section", "non-free/libs/x"}, {"Section", "utils/"}, {"Section", "/"}, {"Section", "x11"}}},
        {"empty values", {{"Package", ""}, {"Version", ""}, {"Provides", ""}}},
        {"odd bytes", {{"Package", std::string("a\0b\xff", 4)}, {"Depends", std::string(1 << 20, 'd')}}},
        {"marking keys",
         {{"Installed Version", "1.0"}, {"Reverse Depends", "a (>= 1)"}, {"Installed Version", std::nullopt}}},
    };
    for (const auto& test : cases) {
        Package set;
        PackageBuilder builder;
        for (const auto& [key, value] : test.lines) {
            // The return values must agree too, so a key unknown to the record has to be refused
            // by the builder as well.
            EXPECT_EQ(builder.set_value(key, value), set.set_value(key, value)) << test.label << ": " << key;
        }
        // The name can be read while the record is still being collected; it has to be checked
        // here because the build below empties the builder.
        EXPECT_EQ(builder.name(), set.name_view()) << test.label;
        const auto built = builder.build();
        // A fatal check, since the next statement dereferences the pointer.
        ASSERT_TRUE(built);
        expect_same_fields(*built, set, test.label);
        // The builder starts over.
        EXPECT_TRUE(builder.empty()) << test.label;
        // Building from an empty builder still yields a record, one with every field at its
        // default. Text left over from the first build would show up here.
        expect_same_fields(*builder.build(), Package(), test.label + ", after the build");
    }
}

TEST(PackageBuilderTest, BuiltRecordsChangeLikeAnyOther) {
    PackageBuilder builder;
    builder.set_value("Package", "foo");
    builder.set_value("Status", "install ok installed");
    builder.set_value("MD5sum", "4f42b51091499b6b68c7741bf1743ec9");
    builder.set_value("Version", "1.0");
    const auto record = builder.build();
    std::vector<std::string> changes;
    // Connected after the build, so the list holds only the changes made to the finished record.
    record->property_changed().connect([&](std::string_view property) { changes.emplace_back(property); });
    record->set_status_string(std::nullopt);
    record->set_version("1.0");
    record->set_version("2.0");
    record->set_md5sum("4f42b51091499b6b68c7741bf1743ec9");
    record->set_depends(record->name_view());
    // Five writes give three entries, because the version "1.0" and the digest repeat what the
    // builder stored. Setting the status text is observable under its own name, unlike setting the
    // status enumeration.
    EXPECT_EQ(changes, (std::vector<std::string>{"status-string", "version", "depends"}));
    EXPECT_EQ(record->get_status_string(), std::nullopt);
    EXPECT_EQ(record->get_version(), "2.0");
    EXPECT_EQ(record->get_depends(), "foo");
    EXPECT_EQ(record->get_name(), "foo");
    EXPECT_EQ(record->md5sum_view(), "4f42b51091499b6b68c7741bf1743ec9");

    // Every field cleared, then set again.
    builder.set_value("Package", "bar");
    // A record with a single field is the smallest case: clearing its name leaves no text at all,
    // and the record must still accept new fields afterwards.
    const auto single = builder.build();
    single->set_name(std::nullopt);
    EXPECT_EQ(single->get_name(), std::nullopt);
    single->set_name("baz");
    single->set_section("utils");
    EXPECT_EQ(single->get_name(), "baz");
    EXPECT_EQ(single->get_section(), "utils");
}

// The lines of a package index: every control-field key but
// "Installed-Size", and no key of the status marking.
TEST(PackageBuilderTest, IndexValuesKeepTheKeysOfAScan) {
    for (const auto& key : all_keys) {
        PackageBuilder index;
        PackageBuilder any;
        // The section value has a slash so that dropping the component is compared too. The other
        // keys get a lower-case hexadecimal string, which gives the digest fields a proper digest.
        const std::string value = key == "Section" ? "main/utils" : "4f42b51091499b6b68c7741bf1743ec9";
        const bool kept = key != "Installed-Size" && key != "Installed Version" && key != "Reverse Depends";
        EXPECT_EQ(index.set_index_value(key, value), kept) << key;
        // A refused key is not passed to the second builder, so the comparison then demands that
        // the refusal left the first one with nothing but defaults.
        if (kept) any.set_value(key, value);
        expect_same_fields(*index.build(), *any.build(), key);
    }
    PackageBuilder builder;
    EXPECT_FALSE(builder.set_index_value("package", "p"));
    EXPECT_FALSE(builder.set_index_value("", "p"));
    EXPECT_TRUE(builder.empty());
}

TEST(PackageBuilderTest, FilenameWithItsArchiveAddress) {
    PackageBuilder builder;
    builder.set_value("Package", "foo");
    // The two parts are joined as they are, without adding a separator, so the address must bring
    // its own trailing slash.
    builder.set_filename("http://deb.debian.org/debian/", "pool/main/f/foo/foo_1.0_amd64.deb");
    EXPECT_EQ(builder.build()->get_filename(), "http://deb.debian.org/debian/pool/main/f/foo/foo_1.0_amd64.deb");
    builder.set_filename("", "");
    // Two empty parts make a filename that is present and empty, not absent.
    EXPECT_EQ(builder.build()->get_filename(), "");
}

TEST(PackageBuilderTest, AcceptsItsOwnText) {
    PackageBuilder builder;
    builder.set_value("Package", "libfoo");
    // The argument is a view of the builder's own collected text, so adding a field must not
    // invalidate it before it has been copied, for instance when storage grows.
    builder.set_value("Depends", *builder.name());
    builder.set_value("Package", builder.name()->substr(3));
    const auto record = builder.build();
    // Replacing the name with its own tail, "foo" out of "libfoo", leaves the dependency at
    // "libfoo": that field took a copy of the text and does not follow the name.
    EXPECT_EQ(record->get_depends(), "libfoo");
    EXPECT_EQ(record->get_name(), "foo");
}

// A stanza of 10,000 fields of one key, and fields collected over many
// stanzas without a name, keep only what is kept in memory.
TEST(PackageBuilderTest, ManyRepeatedFields) {
    PackageBuilder builder;
    const std::string value(1000, 'v');
    // The 20,000 writes amount to about 20 million characters, of which only the last value of
    // each key may be seen in the record. The counter stands at the end of one value and at the
    // start of the other, so remains of an earlier write would show at either end.
    for (int i = 0; i < 10000; ++i) {
        builder.set_value("Depends", value + std::to_string(i));
        builder.set_value("Suggests", std::to_string(i) + value);
    }
    builder.set_value("Package", "p");
    const auto record = builder.build();
    EXPECT_EQ(record->get_depends(), value + "9999");
    EXPECT_EQ(record->get_suggests(), "9999" + value);
    EXPECT_EQ(record->get_name(), "p");
}

}  // namespace
}  // namespace vexo
