/*
 * Checks response errors, which add codes, a field and JSON data to a base::Error. They are built
 * with or without a cause, and AsResponse gives access to the added members while Is and Unwrap
 * follow the cause.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(ResponseErrorTest, TextForms) {
  // With both parts the text is "message: cause"; with one part, just that one. The "ab\xff"
  // literal is split before "c" because a hex escape would otherwise take the c as another digit.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {errors::NewResponse(400, 100040001, nullptr, "bad %s", "input"), "bad input"},
      {errors::WrapResponseWithField(base::NewError("cause"), 400, "f", 1, nullptr, "msg"),
       "msg: cause"},
      // Empty message: the cause's text without the invalid byte.
      {errors::WrapResponseWithField(base::NewError("ab\xff"
                                                    "c"),
                                     400, "", 1, nullptr, ""),
       "abc"},
      {errors::ErrNotFound(), "资源不存在: 资源不存在"},
      {errors::ErrBadRequest(), "请求发生错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(ResponseErrorTest, PredefinedValuesAndUnwrap) {
  // nf is read in later statements, so the predefined value has to stay alive beyond this call.
  const auto* nf = errors::AsResponse(errors::ErrNotFound());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Code, 100030002);
  EXPECT_EQ(nf->StatusCode, 400);
  const auto* br = errors::AsResponse(errors::ErrBadRequest());
  // An empty object and null are different JSON values, {} and null, and the predefined errors
  // differ in which they carry.
  EXPECT_EQ(br->Data, nlohmann::json::object());
  EXPECT_TRUE(errors::AsResponse(errors::ErrNoPerm())->Data.is_null());
  EXPECT_EQ(errors::AsResponse(errors::ErrTooManyRequests())->StatusCode, 429);
  // Without a cause, unwrapping gives a plain error with the message.
  EXPECT_EQ(errors::ErrBadRequest().Unwrap().Text(), "请求发生错误");
  auto cause = base::NewError("io");
  auto wrapped = errors::WrapResponseWithField(cause, 500, "x", 2, nullptr, "m");
  EXPECT_TRUE(wrapped.Is(cause));
  // The arguments after the data fill the message, giving "bad 3".
  auto field = errors::New400ErrResponseWithField("name", 7, nullptr, "bad %d", 3);
  EXPECT_EQ(errors::AsResponse(field)->Field, "name");
  EXPECT_EQ(errors::AsResponse(field)->StatusCode, 400);
}

}  // namespace
