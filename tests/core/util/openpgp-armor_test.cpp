/*
 * Checks the conversion of armoured OpenPGP keys to binary against gpg's own binary export of the
 * same key. Damaged variants are made from that valid text by small edits, so each one is refused
 * for its own defect.
 */
#include "core/util/openpgp-armor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/util/strings.hpp"
#include "support/signed-repository.hpp"

using vexo::dearmor;
using vexo::test::TestKey;

namespace {

// Made on the first call and then shared, so that the armoured and binary exports compared in the
// tests belong to the same key.
const TestKey& key() {
    static const TestKey made("Armour Test <armour@example.invalid>");
    return made;
}

TEST(OpenPgpArmorTest, GivesWhatGpgExportsInBinary) {
    const std::string armoured = key().public_key(true);
    ASSERT_TRUE(vexo::is_armoured(armoured));
    EXPECT_FALSE(vexo::is_armoured(key().public_key()));
    std::string error;
    EXPECT_EQ(dearmor(armoured, &error), key().public_key()) << error;
    // Two blocks in one file give both keys' packets.
    EXPECT_EQ(dearmor(armoured + "\n" + armoured, &error), key().public_key() + key().public_key()) << error;
}

// Inside a deb822 field the lines are indented and an empty line is written ".".
TEST(OpenPgpArmorTest, ReadsTheFormOfAnInlineKey) {
    std::string inline_form;
    for (const auto& line : vexo::split(key().public_key(true), "\n"))
        inline_form.append(" ").append(vexo::trim(line).empty() ? std::string(".") : vexo::trim(line)).append("\n");
    std::string error;
    EXPECT_EQ(dearmor(inline_form, &error), key().public_key()) << error;
}

TEST(OpenPgpArmorTest, RefusesBrokenArmour) {
    const std::string armoured = key().public_key(true);
    // The checksum line starts with "=", so its first character sits two places after the line
    // feed found here.
    const size_t checksum = armoured.find("\n=");
    ASSERT_NE(checksum, std::string::npos);
    std::string wrong_checksum = armoured;
    wrong_checksum[checksum + 2] = wrong_checksum[checksum + 2] == 'A' ? 'B' : 'A';
    std::string changed_body = armoured;
    // An empty line ends the armour headers, and the encoded body starts right after it. Swapping
    // in A or B keeps the text valid base64, so only the checksum can reveal the change.
    const size_t body = changed_body.find("\n\n") + 2;
    changed_body[body + 10] = changed_body[body + 10] == 'A' ? 'B' : 'A';
    const std::string truncated = armoured.substr(0, armoured.find("-----END"));
    const std::string bad_character = vexo::replace_all(armoured, "\n=", "\n*\n=");
    for (const auto& text : {wrong_checksum, changed_body, truncated, bad_character, std::string("no key here")}) {
        std::string error;
        EXPECT_FALSE(dearmor(text, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
