// AnswerWriter: how the commands write their JSON answers. Each answer keeps
// the blanks it has always had (" { \"success\" : \"true\" , ... } "), which
// scripts and the browser read as they are, so a writer is made with its
// answer's layout; keys and values are escaped here, once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo {

/// The blanks of one kind of answer; the views are of literals.
struct AnswerLayout {
    std::string_view open;   // before the first field
    std::string_view colon;  // between a key and its value
    std::string_view comma;  // between two fields
    std::string_view close;  // after the last field
};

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

    std::string str() const { return out_ + std::string(layout_.close); }

private:
    void key(std::string_view name);

    AnswerLayout layout_;
    std::string out_;
    bool first_ = true;
    std::optional<std::string_view> next_comma_;
};

}  // namespace vexo
