/*
 * Exercises base::Error as a nullable value with text, causes and identity, and base::Result as
 * either a value or such an error. Causes are linked through Errorf, then searched with Is by
 * identity and with As by type.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace {

// Carries a field beyond its text, so As can be shown to recover the concrete value from beneath
// two wraps.
class CodeError : public base::ErrorValue {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, NilAndText) {
  base::Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "");
  auto e = base::NewError("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, WrapKeepsCauseForIsAndAs) {
  auto root = base::Error(std::make_shared<CodeError>(7));
  auto mid = base::Errorf("read: %w", root);
  auto top = base::Errorf("start: %w", mid);
  EXPECT_EQ(top.Text(), "start: read: code 7");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  // The search goes from wrapper to cause and not back, so a root does not match what wraps it.
  EXPECT_FALSE(root.Is(top));
  ASSERT_NE(top.As<CodeError>(), nullptr);
  EXPECT_EQ(top.As<CodeError>()->code, 7);
  // %v formats the text but does not wrap.
  auto flat = base::Errorf("start: %v", root);
  EXPECT_EQ(flat.Text(), "start: code 7");
  EXPECT_FALSE(flat.Is(root));
  // Same text, different value: not the same error.
  EXPECT_FALSE(base::NewError("x").Is(base::NewError("x")));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  base::Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  base::Result<int> bad = base::NewError("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
