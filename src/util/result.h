// Error values and results: operations return a value or an Error; nothing throws across modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// An error message with the error it wraps kept as its cause. The message of a wrapped
// error already contains the cause's message ("context: cause"), so callers print message().
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error in its cause chain has the given message.
    bool is(std::string_view message) const {
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (e->message_ == message) return true;
        return false;
    }
    bool contains(std::string_view text) const { return message_.find(text) != std::string::npos; }

private:
    std::string message_;
    std::shared_ptr<Error> cause_;
};

// "context: cause" with the cause kept, as a %w wrap does.
inline Error wrap(std::string_view context, Error cause) {
    std::string m(context);
    m += ": ";
    m += cause.message();
    return Error(std::move(m), std::move(cause));
}

struct ErrorTag {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Result of an operation that yields no value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

inline Status OK() { return {}; }

}  // namespace util
