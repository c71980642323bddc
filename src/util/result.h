// Error values and results: operations return a value or an Error; nothing throws across modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// What kind of failure an error is, for callers that answer differently to each; the message
// says the rest. Wrapping keeps the code of the cause.
enum class Errc {
    unknown,      // no kind given: a failure of the system underneath
    not_found,    // the thing asked for does not exist
    not_owner,    // it exists but belongs to someone else
    exists,       // a record of the same key is already there
    busy,         // a bounded resource is full; a retry later may succeed
    invalid,      // the input cannot be accepted as it stands
    unavailable,  // a service the operation needs cannot be reached; a retry later may succeed
    corrupt,      // stored data cannot be read as what it should be
};

// An error message with the error it wraps kept as its cause. The message of a wrapped
// error already contains the cause's message ("context: cause"), so callers print message().
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(Errc code, std::string message) : message_(std::move(message)), code_(code) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), code_(cause.code()), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    Errc code() const { return code_; }

    bool contains(std::string_view text) const { return message_.find(text) != std::string::npos; }

private:
    std::string message_;
    Errc code_ = Errc::unknown;
    std::shared_ptr<Error> cause_;
};

// "context: cause", with the cause and its code kept.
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

inline Status ok() { return {}; }

}  // namespace util
