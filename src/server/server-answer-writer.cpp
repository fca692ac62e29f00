/*
 * Builds a JSON object as one growing string: the layout's opening blanks are in it from the
 * start, and each field method goes through key(), which puts the separator, the escaped name and
 * the colon before the value. The two list functions join items in the same way, and raw() can put
 * their result into an object.
 */
#include "server/server-answer-writer.hpp"

#include "server/server-router.hpp"

namespace vexo {

// Both overrides serve one field and are then cleared. The first field takes no separator, so one
// set by then() before it is dropped, while one set by colon() does apply.
void AnswerWriter::key(std::string_view name) {
    if (!first_) out_ += next_comma_.value_or(layout_.comma);
    first_ = false;
    next_comma_.reset();
    out_ += '"';
    out_ += json_escape(name);
    out_ += '"';
    out_ += next_colon_.value_or(layout_.colon);
    next_colon_.reset();
}

AnswerWriter& AnswerWriter::text(std::string_view name, std::string_view value) {
    key(name);
    out_ += '"';
    out_ += json_escape(value);
    out_ += '"';
    return *this;
}

AnswerWriter& AnswerWriter::text(std::string_view name, const std::optional<std::string>& value) {
    return text(name, value ? std::string_view(*value) : std::string_view());
}

AnswerWriter& AnswerWriter::boolean(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
}

AnswerWriter& AnswerWriter::number(std::string_view name, long long value) {
    return raw(name, std::to_string(value));
}

AnswerWriter& AnswerWriter::unsigned_number(std::string_view name, unsigned long long value) {
    return raw(name, std::to_string(value));
}

// The value goes in unescaped, so the caller must pass valid JSON.
AnswerWriter& AnswerWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
    return *this;
}

AnswerWriter& AnswerWriter::then(std::string_view separator) {
    next_comma_ = separator;
    return *this;
}

AnswerWriter& AnswerWriter::colon(std::string_view separator) {
    next_colon_ = separator;
    return *this;
}

// The closing blanks go on a copy, so fields can still be added after a call.
std::string AnswerWriter::str() const {
    if (first_ && layout_.empty) return std::string(*layout_.empty);
    return out_ + std::string(layout_.close);
}

std::string answer_list(const std::vector<std::string>& items, ListLayout layout) {
    std::string out(layout.open);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += layout.comma;
        out += items[i];
    }
    return out += layout.close;
}

std::string quoted_list(const std::vector<std::string>& values, ListLayout layout) {
    std::vector<std::string> quoted;
    quoted.reserve(values.size());
    for (const auto& value : values) quoted.push_back('"' + json_escape(value) + '"');
    return answer_list(quoted, layout);
}

}  // namespace vexo
