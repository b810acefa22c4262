#include "errors/errors.h"

namespace errors {
namespace {

// Drops invalid UTF-8 sequences.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

base::Error Predefined(int64_t status, int64_t code, const char* message, bool empty_data,
                       base::Error cause = {}) {
  return MakeResponse(status, code, empty_data ? nlohmann::json::object() : nlohmann::json(),
                      message, std::move(cause));
}

}  // namespace

std::string ResponseError::Text() const {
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

#define PREDEFINED(Name, ...)                          \
  const base::Error& Name() {                          \
    static const base::Error e = Predefined(__VA_ARGS__); \
    return e;                                          \
  }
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
