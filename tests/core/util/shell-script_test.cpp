/*
 * Checks shell quoting by handing the quoted text to a real bash and comparing what it reads with
 * the original, so the proof rests on bash's own parsing. Further tests pin the exact spelling of
 * quoted words and parameter strings. The last one writes a script, runs it, and then provokes a
 * failed write to look at its message.
 */
#include "core/util/shell-script.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/util/glib-holders.hpp"
#include "support/temp-dir.hpp"

using vexo::ShellScript;

namespace {

// What bash prints for `printf %s WORD`: the word as the shell reads it.
std::optional<std::string> bash_reads(const std::string& word) {
    const std::string script = "printf %s " + word;
    const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                      &status, nullptr)) {
        return std::nullopt;
    }
    // Takes ownership before the status check, so the early return frees the output too.
    vexo::GCharPtr owned(out);
    if (status != 0) return std::nullopt;
    // The output comes back untrimmed, unlike that of a $(...) substitution, so a text ending in a
    // newline compares exactly.
    return std::string(owned.get());
}

const char* const hostile_texts[] = {
    "plain",
    "with blank",
    "it's",
    "''",
    "\"double\"",
    "$HOME",
    "${PATH}",
    "$(touch /tmp/vexo-quote-pwned)",
    "`touch /tmp/vexo-quote-pwned`",
    "back\\slash\\",
    "new\nline",
    "trailing\\\n",
    "glob *",
    "semi; colon && amp | pipe > redirect",
    "!bang",
    "~tilde",
    "-dash",
    "",
};

class Quoting : public ::testing::TestWithParam<const char*> {};

TEST_P(Quoting, BashReadsEveryFormLiterally) {
    const std::string text = GetParam();
    EXPECT_EQ(bash_reads(ShellScript::quote(text)), text);
    EXPECT_EQ(bash_reads(ShellScript::quote_word(text)), text);
    // The escaped form is meant to stand between double quotes, which the caller adds.
    EXPECT_EQ(bash_reads(std::string("\"").append(ShellScript::escape_double_quoted(text)).append("\"")), text);
    // Either touch text creates this file if bash runs it instead of reading it, so the file must
    // not exist before the test either.
    EXPECT_FALSE(g_file_test("/tmp/vexo-quote-pwned", G_FILE_TEST_EXISTS));
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, Quoting, ::testing::ValuesIn(hostile_texts));

TEST(ShellScriptTest, PlainWordsStayBare) {
    EXPECT_EQ(ShellScript::quote_word("--no-force-depends"), "--no-force-depends");
    EXPECT_EQ(ShellScript::quote_word("--root=/tmp/x,y:z@1%2+3"), "--root=/tmp/x,y:z@1%2+3");
    EXPECT_EQ(ShellScript::quote_word("a b"), "'a b'");
    // A single quote cannot stand inside single quotes, so the string closes after "it", an
    // escaped quote follows, and a new string opens for "s".
    EXPECT_EQ(ShellScript::quote("it's"), "'it'\\''s'");
}

TEST(ShellScriptTest, ParametersSplitAtSingleSpaces) {
    EXPECT_EQ(ShellScript::quote_parameters("-n 5"), "-n 5");
    // Blanks at the ends and doubled blanks yield no empty words.
    EXPECT_EQ(ShellScript::quote_parameters("  --a  --b "), "--a --b");
    EXPECT_EQ(ShellScript::quote_parameters("--x=$(reboot) -i"), "'--x=$(reboot)' -i");
    EXPECT_EQ(ShellScript::quote_parameters(""), "");
}

}  // namespace

TEST(ShellScriptTest, WrittenScriptRunsOrTheWriteSaysWhyNot) {
    vexo::test::TempDir dir;
    const std::string path = dir / "hello.sh";
    const auto written = ShellScript::write_executable(path, "#!/bin/sh\necho hello\n");
    ASSERT_TRUE(written) << written.message();
    const char* argv[] = {path.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    vexo::GCharPtr owned(out);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(owned.get(), "hello\n");

    const auto refused = ShellScript::write_executable(dir / "missing/x.sh", "#!/bin/sh\n");
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.message().find("missing"), std::string::npos) << refused.message();
}
