// Error values and Result<T>: how failures travel between modules.
// An Error carries the human-readable message (with context prefixes added on
// the way up, "outer: inner") and a kind for callers that classify failures.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zarvo {

enum class ErrorKind {
  kGeneric,
  kInvalidInput,
  kNotFound,
  kAlreadyExists,
  kIo,
  kParse,
  kTimeout,
  kCancelled,
  kUnavailable,
  kDatabase,
  kBusy,
  kInternal,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // Prefixes the message with "context: ", keeping the kind.
  Error& add_context(std::string_view context) {
    message_ = fmt::format("{}: {}", context, message_);
    return *this;
  }
  Error with_context(std::string_view context) const& {
    Error copy = *this;
    copy.add_context(context);
    return copy;
  }
  Error with_context(std::string_view context) && {
    add_context(context);
    return std::move(*this);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

// A value or an Error. Must be used: a dropped Result is a failure nobody
// saw, so ignoring one is a compile error; a caller that really means to
// drop one says so with a (void) cast and a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Without this, std::expected's "compare with a value" overload would take
  // the other Result as the value.
  template <typename U>
  friend bool operator==(const Result& a, const Result<U>& b) {
    return static_cast<const Base&>(a) == static_cast<const std::expected<U, Error>&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<Error> make_error(std::string message,
                                         ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// make_errorf(kind, "Failed to open {}", path)
template <typename... Args>
std::unexpected<Error> make_errorf(ErrorKind kind, fmt::format_string<Args...> f,
                                   Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// Adds a context prefix to the error of a failed result, passing values through.
template <typename T>
Result<T> with_context(Result<T> r, std::string_view context) {
  if (!r) r.error().add_context(context);
  return r;
}

inline Status ok() { return {}; }

}  // namespace zarvo

// Returns the error of `expr` from the enclosing function if it failed.
#define ZARVO_TRY(expr)                                   \
  do {                                                    \
    auto&& zarvo_try_result_ = (expr);                    \
    if (!zarvo_try_result_)                               \
      return std::unexpected(zarvo_try_result_.error());  \
  } while (0)

#define ZARVO_CONCAT_INNER_(a, b) a##b
#define ZARVO_CONCAT_(a, b) ZARVO_CONCAT_INNER_(a, b)

// ZARVO_ASSIGN_OR_RETURN(auto value, compute()); declares `value` on success.
#define ZARVO_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto ZARVO_CONCAT_(zarvo_aor_, __LINE__) = (expr);                        \
  if (!ZARVO_CONCAT_(zarvo_aor_, __LINE__))                                 \
    return std::unexpected(ZARVO_CONCAT_(zarvo_aor_, __LINE__).error());    \
  lhs = std::move(*ZARVO_CONCAT_(zarvo_aor_, __LINE__))
