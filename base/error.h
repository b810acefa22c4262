// Error values: the only way failures travel between our modules.
//
// An Error is either nil (no failure) or a shared, immutable ErrorValue. Copies are cheap.
// Wrapping keeps the cause so that Is/As can look through the chain, the way the log and
// operator-suggestion code needs to classify a failure that happened several layers down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

// Implement this to make a new kind of error (a record with fields, a sentinel, ...).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text, as %v and %s print it.
  virtual std::string Text() const = 0;
  // The wrapped cause; nil when there is none.
  virtual Error Unwrap() const;
  // The text for %+v; defaults to Text().
  virtual std::string DetailText() const { return Text(); }
  // Lets a value declare itself equal to a target that is not the same object.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool IsNil() const { return value_ == nullptr; }

  // Empty for a nil error.
  std::string Text() const { return value_ ? value_->Text() : std::string(); }
  std::string DetailText() const { return value_ ? value_->DetailText() : std::string(); }
  Error Unwrap() const;

  // True when this error or any cause in its chain is `target` (same value, or one that
  // declares itself a match).
  bool Is(const Error& target) const;

  // The first value in the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const;

  const ErrorValue* get() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return value_; }

  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a text and an optional cause.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text, Error cause = {})
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// A new error with the given text and no cause.
Error NewError(std::string text);
// A new error with the given text that keeps `cause` for Is/As/Unwrap.
Error WrapError(std::string text, Error cause);

// End of input ("EOF") and input that ended too early ("unexpected EOF").
const Error& Eof();
const Error& UnexpectedEof();

template <class T>
const T* Error::As() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (const T* p = dynamic_cast<const T*>(e.get())) return p;
  }
  return nullptr;
}

// The outcome of an operation that yields a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
