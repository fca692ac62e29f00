#include "server/server-answer-writer.hpp"

#include "server/server-router.hpp"

namespace vexo {

void AnswerWriter::key(std::string_view name) {
    if (!first_) out_ += next_comma_.value_or(layout_.comma);
    first_ = false;
    next_comma_.reset();
    out_ += '"';
    out_ += json_escape(name);
    out_ += '"';
    out_ += layout_.colon;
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

AnswerWriter& AnswerWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
    return *this;
}

AnswerWriter& AnswerWriter::then(std::string_view separator) {
    next_comma_ = separator;
    return *this;
}

}  // namespace vexo
