#pragma once
// How operations that can fail report it: an operation with a value returns Result<T>, one without
// returns [[nodiscard]] Error (empty when it worked). Both must be looked at by the caller.
#include <optional>
#include <string>
#include <utility>

namespace lokmar {

// Why an operation without a value failed; empty when it worked.
using Error = std::string;

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
    static Result Fail(std::string error) {
        Result r;
        r.error_ = error.empty() ? std::string("failed") : std::move(error);
        return r;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Empty when ok(), never empty otherwise.
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace lokmar
