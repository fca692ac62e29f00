// AnswerWriter: how the commands write their JSON answers. Each answer keeps
// the blanks it has always had (" { \"success\" : \"true\" , ... } "), which
// scripts and the browser read as they are, so a writer is made with its
// answer's layout; keys and values are escaped here, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

/// The blanks of one kind of answer; the views are of literals.
struct AnswerLayout {
    std::string_view open;   // before the first field
    std::string_view colon;  // between a key and its value
    std::string_view comma;  // between two fields
    std::string_view close;  // after the last field
    // The whole of an object without fields, where it is not open + close.
    std::optional<std::string_view> empty = std::nullopt;
};

/// "{\"a\":\"x\", \"b\":1}": the data of the job events.
inline constexpr AnswerLayout event_layout{"{", ":", ", ", "}"};
/// " { \"a\" : \"x\" , \"b\" : \"y\" } ": the job and result answers.
inline constexpr AnswerLayout spaced_layout{" { ", " : ", " , ", " } "};
/// " { \"a\" : \"x\", \"b\" : \"y\" } ": the mark, source and configuration answers and the package objects.
inline constexpr AnswerLayout listed_layout{" { ", " : ", ", ", " } "};

class AnswerWriter {
public:
    explicit AnswerWriter(AnswerLayout layout) : layout_(layout), out_(layout.open) {}

    /// A string value; an absent one is the empty text.
    AnswerWriter& text(std::string_view key, std::string_view value);
    AnswerWriter& text(std::string_view key, const std::string& value) { return text(key, std::string_view(value)); }
    AnswerWriter& text(std::string_view key, const char* value) { return text(key, std::string_view(value)); }
    AnswerWriter& text(std::string_view key, const std::optional<std::string>& value);
    /// The word true or false, unquoted.
    AnswerWriter& boolean(std::string_view key, bool value);
    AnswerWriter& number(std::string_view key, long long value);
    AnswerWriter& unsigned_number(std::string_view key, unsigned long long value);
    /// A value already written as JSON (a list, an object).
    AnswerWriter& raw(std::string_view key, std::string_view json);
    /// The separator (a literal: it is kept as a view) before the next field,
    /// where an answer has always had another one.
    AnswerWriter& then(std::string_view separator);
    /// The same for the colon of the next field.
    AnswerWriter& colon(std::string_view separator);

    std::string str() const;

private:
    void key(std::string_view name);

    AnswerLayout layout_;
    std::string out_;
    bool first_ = true;
    std::optional<std::string_view> next_comma_;
    std::optional<std::string_view> next_colon_;
};

/// The blanks of a list: before the first item, between two, after the last.
struct ListLayout {
    std::string_view open;
    std::string_view comma;
    std::string_view close;
};

/// "[a,b]": most lists of the answers.
inline constexpr ListLayout packed_list{"[", ",", "]"};

/// Items already written as JSON (objects, numbers), as one list.
std::string answer_list(const std::vector<std::string>& items, ListLayout layout = packed_list);
/// Strings, each escaped and quoted, as one list.
std::string quoted_list(const std::vector<std::string>& values, ListLayout layout = packed_list);

}  // namespace vexo
