// AnswerWriter with strings of every kind, as package fields, file names and
// messages bring them: whatever goes in as a key or a value, the answer parses
// and gives the text back (bytes that are not UTF-8 replaced), in the blanks of
// its layout.
#include "server/server-answer-writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/deb/package.hpp"
#include "server/server-command-common.hpp"

using namespace vexo;

namespace {

// One input for the writer and what it must read back as. The text is a std::string because some
// cases hold a NUL, which would end a plain C string early; the label serves only the failure
// messages.
struct Hostile {
    const char* what;
    std::string text;
    // What the text reads back as: itself, unless it holds bytes that are not UTF-8.
    std::optional<std::string> read_back = std::nullopt;
};

const std::vector<Hostile>& hostile_strings() {
    // Built once and shared by both tests that loop over it. Texts with a NUL pass their length,
    // as in 12 for "before", NUL, "after", or the string would stop at the NUL. Each invalid byte
    // reads back as its own U+FFFD (EF BF BD), so the cut sequence E2 82 gives two of them.
    static const std::vector<Hostile> cases = {
        {"empty", ""},
        {"quotes", "say \"hi\" \"\""},
        {"backslashes", "C:\\dir\\ \\\\ \\u0041 \\"},
        {"a quote after a backslash", "\\\""},
        {"line breaks and tabs", "a\nb\r\nc\td"},
        {"every control character",
         [] {
             std::string all;
             // Starts at 1 because NUL has its own case. 0x7f is added at the end, although JSON
             // does not require it to be escaped.
             for (int c = 1; c < 0x20; ++c) all += static_cast<char>(c);
             return all + "\x7f";
         }()},
        {"a NUL inside", std::string("before\0after", 12)},
        {"JSON of its own", "{\"a\" : [1, 2], \"b\" : null}"},
        {"UTF-8 of several lengths", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xa6"},
        {"a stray continuation byte",
         "ab\x80"
         "cd",
         "ab\xef\xbf\xbd"
         "cd"},
        {"Latin-1", "na\xefve", "na\xef\xbf\xbdve"},
        {"a cut sequence at the end", "end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},
        {"invalid bytes beside a NUL", std::string("\xff\0\xfe", 3), std::string("\xef\xbf\xbd\0\xef\xbf\xbd", 7)},
    };
    return cases;
}

TEST(AnswerWriter, AnyKeyAndValueParsesBack) {
    for (const auto& layout : {spaced_layout, listed_layout, event_layout}) {
        for (const auto& hostile : hostile_strings()) {
            // The same text goes in as key, value and list element, so each path has to escape it.
            // The plain field after it shows that the object carries on properly past a hostile
            // one.
            const std::string answer = AnswerWriter(layout)
                                           .text(hostile.text, hostile.text)
                                           .text("after", "x")
                                           .raw("list", quoted_list({hostile.text, hostile.text}))
                                           .str();
            // accept reports bad JSON as false where parse would throw, so a failure here can
            // print the label and the answer.
            ASSERT_TRUE(nlohmann::json::accept(answer)) << hostile.what << ": " << answer;
            const auto parsed = nlohmann::json::parse(answer);
            const std::string expected = hostile.read_back.value_or(hostile.text);
            // Text that broke out of its quotes could still parse but would add or swallow fields;
            // exactly three rules that out.
            EXPECT_EQ(parsed.size(), 3u) << hostile.what;
            // Checked before the lookup, because operator[] on a const json object must not be
            // given a key it lacks.
            ASSERT_TRUE(parsed.contains(expected)) << hostile.what << ": " << answer;
            EXPECT_EQ(parsed[expected], expected) << hostile.what;
            EXPECT_EQ(parsed["after"], "x") << hostile.what;
            EXPECT_EQ(parsed["list"], nlohmann::json::array({expected, expected})) << hostile.what;
            // A control character never reaches the answer raw.
            for (const char c : answer) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << hostile.what;
        }
    }
}

TEST(AnswerWriter, KeepsTheBlanksOfItsLayout) {
    struct Case {
        const char* what;
        std::string written;
        std::string expected;
    };
    // Compared as exact text, since parsing would hide the blanks. 18446744073709551615 is the
    // largest 64-bit unsigned value and would not fit a signed one. In the row with its own empty
    // text, opening "{ " and closing "  }" would join to three blanks, while the fifth string
    // gives two.
    const std::vector<Case> cases = {
        {"spaced", AnswerWriter(spaced_layout).text("a", "x").boolean("b", true).str(),
         " { \"a\" : \"x\" , \"b\" : true } "},
        {"listed", AnswerWriter(listed_layout).number("n", -3).unsigned_number("u", 18446744073709551615ULL).str(),
         " { \"n\" : -3, \"u\" : 18446744073709551615 } "},
        {"event", AnswerWriter(event_layout).text("a", std::optional<std::string>()).then(",").text("b", "y").str(),
         "{\"a\":\"\",\"b\":\"y\"}"},
        {"another colon for one field",
         AnswerWriter({"{", ": ", ", ", "}"}).colon(":").text("m", "x").number("n", 1).str(),
         "{\"m\":\"x\", \"n\": 1}"},
        {"no fields", AnswerWriter(spaced_layout).str(), " {  } "},
        {"no fields, where that has its own text", AnswerWriter({"{ ", " : ", " ,", "  }", "{  }"}).str(), "{  }"},
        {"an escaped quote in a raw value stays", AnswerWriter(event_layout).raw("r", "\"\\\"\"").str(),
         "{\"r\":\"\\\"\"}"},
        {"an empty list", quoted_list({}, {"[ ", ", ", " ]"}), "[  ]"},
        {"a list", answer_list({"1", "{}"}, {"[ ", ",", " ]"}), "[ 1,{} ]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// A package record read from an index can hold anything in its fields.
TEST(AnswerWriter, PackageFieldsOfAnyBytesMakeAnObjectThatParses) {
    for (const auto& hostile : hostile_strings()) {
        Package package;
        package.set_name(hostile.text);
        package.set_version(hostile.text);
        package.set_section(hostile.text);
        package.set_description(hostile.text + "\n" + hostile.text);
        package.set_size("12");
        const std::string object = command::package_object(package, true, true);
        ASSERT_TRUE(nlohmann::json::accept(object)) << hostile.what << ": " << object;
        const auto parsed = nlohmann::json::parse(object);
        const std::string expected = hostile.read_back.value_or(hostile.text);
        // For the empty case this needs the field present as an empty string, since null would not
        // compare equal.
        EXPECT_EQ(parsed["name"], expected) << hostile.what;
        EXPECT_EQ(parsed["version"], expected) << hostile.what;
        EXPECT_EQ(parsed["section"], expected) << hostile.what;
        // The size was set as text but must come out as a JSON number: the string "12" would not
        // equal 12.
        EXPECT_EQ(parsed["size_bytes"], 12) << hostile.what;
        EXPECT_EQ(parsed["marked"], true) << hostile.what;
    }
}

}  // namespace
