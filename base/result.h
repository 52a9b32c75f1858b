// Errors as values: what crosses a boundary (thread, callback, bridge, library) is one of these,
// never an exception.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantrelo {

// An error is its text. An error whose text is empty is still an error (callers that print
// errors tell it apart from "no error").
struct Error {
  std::string text;
};

// Outcome of an operation without a value: std::nullopt on success.
using Status = std::optional<Error>;

inline Status ok() { return std::nullopt; }
inline Status fail(std::string text) { return Error{std::move(text)}; }

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vantrelo
