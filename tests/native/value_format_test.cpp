/*
 * Checks the exact text that floats, quoted strings, integers and addresses are printed as. The
 * append functions write onto the end of a string, so two small helpers give each float or string
 * a fresh one and return it for comparison. Tables of expected texts fix the format, and a run
 * over random bit patterns checks that float digits lose nothing.
 */
#include "index/core/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace vantrel {
namespace {

std::string float_text(double v) {
  std::string out;
  append_float(&out, v);
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out;
  append_quoted_text(&out, s);
  return out;
}

TEST(ValueFormat, FloatsPlainAndScientific) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs around each change of notation matter most: 0.0001 is plain but 9.9e-5 is
  // scientific, and 9999999999999998.0 is plain but 1e16 is scientific. Whole numbers in plain
  // form keep a trailing .0, and NaN prints without a sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e-4, "0.0001"},
      {0.00012, "0.00012"},
      {9.9e-5, "9.9e-5"},
      {1.5e-5, "1.5e-5"},
      {-2.5e-7, "-2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e100, "1.2345e100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.want) << c.want;
}

// Whatever the range, the printed digits read back to the same double.
TEST(ValueFormat, FloatsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bits reach all exponents evenly, where random values from a range would hardly touch
    // the tiny ones.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN has one text for many bit patterns, so it could not pass the bit comparison below;
    // infinities are skipped with it.
    if (!std::isfinite(v)) continue;
    std::string text = float_text(v);
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(ValueFormat, QuotedText) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The text that starts with a NUL is given its length, 4, because a bare literal would end at
  // that NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é as it is
      {"e\xcc\x81", R"("e\u{301}")"},                // combining acute
      {"\xe2\x80\x8b", R"("\u{200b}")"},             // zero-width space
      {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // CJK
      {"'", R"("'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_text(c.in), c.want) << c.want;
}

TEST(ValueFormat, IntegersAndAddresses) {
  std::string out;
  // The three calls share one string, so each must keep what is already there.
  append_int(&out, INT64_MIN);
  out += ' ';
  append_uint(&out, UINT64_MAX);
  out += ' ';
  append_address(&out, reinterpret_cast<const void*>(0x7f00ab));
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 0x7f00ab");
}

}  // namespace
}  // namespace vantrel
