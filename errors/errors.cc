/*
 * Builds the platform's error records and renders them as text. MakeResponse is where records are
 * created: it fills a shared ResponseError and wraps it in a base::Error. The predefined errors
 * reach it through Predefined, are built on first use and are then handed out by reference. Text
 * and Unwrap both depend on whether a cause is set.
 */
#include "errors/errors.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace errors {
namespace {

// Drops invalid UTF-8 sequences.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks an invalid byte; skipping just that one keeps the scan moving, so
    // "a\xFFb" becomes "ab".
    size_t n = base::Utf8SequenceAt(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

// empty_data selects the Data value: an empty JSON object when true, JSON null when false.
base::Error Predefined(int64_t status, int64_t code, const char* message, bool empty_data,
                       base::Error cause = {}) {
  return MakeResponse(status, code, empty_data ? nlohmann::json::object() : nlohmann::json(),
                      message, std::move(cause));
}

}  // namespace

std::string ResponseError::Text() const {
  // Only a cause is filtered for UTF-8; Message is returned as stored.
  if (!ERR) return Message;
  std::string cause = ValidUtf8(ERR.Text());
  if (Message.empty()) return cause;
  return Message + ": " + cause;
}

base::Error ResponseError::Unwrap() const { return ERR ? ERR : base::NewError(Message); }

base::Error MakeResponse(int64_t status_code, int64_t code, nlohmann::json data,
                         std::string message, base::Error cause, std::string field) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->Message = std::move(message);
  r->StatusCode = status_code;
  r->ERR = std::move(cause);
  r->Field = std::move(field);
  r->Data = std::move(data);
  return base::Error(std::move(r));
}

// A function-local static is initialised once, even under concurrent first calls, and does not
// depend on the initialisation order of other source files.
#define PREDEFINED(Name, ...)                             \
  const base::Error& Name() {                             \
    static const base::Error e = Predefined(__VA_ARGS__); \
    return e;                                             \
  }
// ErrNotFound alone carries a cause, equal to its message, so its Text is "资源不存在: 资源不存在".
PREDEFINED(ErrBadRequest, 400, 400, "请求发生错误", true)
PREDEFINED(ErrInvalidParent, 400, 400, "无效的父级节点", true)
PREDEFINED(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true)
PREDEFINED(ErrNotAllowDelete, 400, 400, "资源不允许删除", true)
PREDEFINED(ErrInvalidUserName, 400, 400, "无效的用户名", true)
PREDEFINED(ErrInvalidPassword, 400, 400, "无效的密码", true)
PREDEFINED(ErrInvalidUser, 400, 400, "无效的用户", true)
PREDEFINED(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true)
PREDEFINED(ErrNoPerm, 401, 401, "无访问权限", false)
PREDEFINED(ErrInvalidToken, 401, 401, "令牌失效", false)
PREDEFINED(ErrNotToken, 401, 401, "未找到令牌", false)
PREDEFINED(ErrNotFound, 400, 100030002, "资源不存在", false, base::NewError("资源不存在"))
PREDEFINED(ErrMethodNotAllow, 405, 405, "方法不被允许", false)
PREDEFINED(ErrTooManyRequests, 429, 429, "请求过于频繁", false)
PREDEFINED(ErrInternalServer, 500, 500, "服务器发生错误", false)
#undef PREDEFINED

}  // namespace errors
