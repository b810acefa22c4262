// The platform error record: a platform error code, an HTTP-style status, a message and a
// cause. The script runtime returns it for failed byte conversions and VM creation.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace errors {

class ResponseError : public base::ErrorValue {
 public:
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  base::Error ERR;
  std::string Field;
  nlohmann::json Data;

  // Message; the cause's text without invalid UTF-8 when Message is empty; otherwise
  // "Message: cause".
  std::string Text() const override;
  // The cause; a plain error with Message when there is none.
  base::Error Unwrap() const override;
};

// The ResponseError in an error's chain, or nullptr.
inline const ResponseError* AsResponse(const base::Error& e) { return e.As<ResponseError>(); }

base::Error MakeResponse(int64_t status_code, int64_t code, nlohmann::json data,
                         std::string message, base::Error cause = {}, std::string field = {});

template <class... A>
base::Error NewResponse(int64_t status_code, int64_t code, nlohmann::json data,
                        std::string_view message, const A&... args) {
  return MakeResponse(status_code, code, std::move(data), base::Format(message, args...));
}

template <class... A>
base::Error New400ErrResponseWithField(std::string field, int64_t code, nlohmann::json data,
                                       std::string_view message, const A&... args) {
  return MakeResponse(400, code, std::move(data), base::Format(message, args...), {},
                      std::move(field));
}

template <class... A>
base::Error WrapResponseWithField(base::Error cause, int64_t status_code, std::string field,
                                  int64_t code, nlohmann::json data, std::string_view message,
                                  const A&... args) {
  return MakeResponse(status_code, code, std::move(data), base::Format(message, args...),
                      std::move(cause), std::move(field));
}

// The predefined values.
const base::Error& ErrBadRequest();
const base::Error& ErrInvalidParent();
const base::Error& ErrNotAllowDeleteWithChild();
const base::Error& ErrNotAllowDelete();
const base::Error& ErrInvalidUserName();
const base::Error& ErrInvalidPassword();
const base::Error& ErrInvalidUser();
const base::Error& ErrUserDisable();
const base::Error& ErrNoPerm();
const base::Error& ErrInvalidToken();
const base::Error& ErrNotToken();
const base::Error& ErrNotFound();
const base::Error& ErrMethodNotAllow();
const base::Error& ErrTooManyRequests();
const base::Error& ErrInternalServer();

}  // namespace errors
