/*
 * Checks that Result passes error text up unchanged through take_error, holds move-only values,
 * and that a default Status means success.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessary {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit: ") + c};
  return c - '0';
}

Result<int> sum_digits(char a, char b) {
  auto x = parse_digit(a);
  // Moves the error text into an Err, so the Result<int> carries it up unchanged.
  if (!x) return std::move(x).take_error();
  auto y = parse_digit(b);
  if (!y) return std::move(y).take_error();
  return *x + *y;
}

TEST(Result, ErrorsPassUpUnchanged) {
  EXPECT_EQ(sum_digits('3', '4').value(), 7);
  auto r = sum_digits('3', 'x');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a digit: x");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  // The rvalue value() moves the pointer out of the Result.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Status, DefaultIsSuccess) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status bad = Err{"boom"};
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
}

}  // namespace
}  // namespace tessary
