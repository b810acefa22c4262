/*
 * Follows errors through their causes and builds text errors. The two end-of-input values are
 * single shared objects because equality compares pointers, not texts.
 */
#include "base/error.h"

namespace base {

Error ErrorValue::Unwrap() const { return {}; }

bool ErrorValue::Matches(const Error&) const { return false; }

Error Error::Unwrap() const { return value_ ? value_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error; the loop stops at nil and could not find it.
  if (!target) return !value_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target || e.get()->Matches(target)) return true;
  }
  return false;
}

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error WrapError(std::string text, Error cause) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

const Error& Eof() {
  static const Error e = NewError("EOF");
  return e;
}

const Error& UnexpectedEof() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

}  // namespace base
