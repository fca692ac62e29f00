// Result and Outcome<T>: what an operation that can fail gives back, so that
// the reason of a failure travels to whoever answers the user (the HTTP
// answer, a job's result, an event) instead of stopping at a log line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vexo {

/// What kind of failure it was, for callers that act on it; the message is for people.
enum class FailureCode {
    NOT_READY,      // nothing to act on yet: no project open, not its original computer
    NOT_FOUND,      // a program or file the operation needs is missing
    IO_ERROR,       // a file could not be read, written or listed
    TOOL_FAILED,    // a program ran and did not succeed
    INVALID_INPUT,  // the request itself is unusable
};

struct Failure {
    FailureCode code = FailureCode::IO_ERROR;
    std::string message;
};

/// Success, or a Failure with its reason.
class [[nodiscard]] Result {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}
    static Result fail(FailureCode code, std::string message) { return Failure{code, std::move(message)}; }

    explicit operator bool() const { return !failure_; }
    bool ok() const { return !failure_; }
    /// The failure; only when !ok().
    const Failure& failure() const { return *failure_; }
    /// The reason in words; empty on success.
    const std::string& message() const {
        static const std::string none;
        return failure_ ? failure_->message : none;
    }

private:
    std::optional<Failure> failure_;
};

/// A value, or a Failure with its reason.
template <typename T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(Failure failure) : state_(std::move(failure)) {}

    explicit operator bool() const { return ok(); }
    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const Failure& failure() const { return std::get<Failure>(state_); }
    /// The outcome without its value: success, or the same failure.
    Result result() const { return ok() ? Result() : Result(failure()); }

private:
    std::variant<T, Failure> state_;
};

}  // namespace vexo
