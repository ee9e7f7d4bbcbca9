/*
 * Turns numbers, text and addresses into printed form by appending to the caller's string, which
 * keeps what it already holds. Numbers go through std::to_chars into stack buffers; floats are
 * then rebuilt from their scientific digits and exponent. Text is decoded one code point at a
 * time, and a table lookup decides between copying the original bytes and writing an escape. No
 * state is kept between calls, so they may come in any order.
 */
#include "index/core/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "common/check.h"

namespace vantrel {
namespace {

// Both ends are inclusive, so a single code point has first == last.
struct Range {
  uint32_t first;
  uint32_t last;
};

// Sorted, non-overlapping. Control and format characters, separators,
// private use, non-characters of the BMP, and the combining marks of the
// general-purpose combining blocks (diacritics, Cyrillic, Hebrew and Arabic
// points, variation selectors). Marks of other scripts print as they are.
constexpr Range kEscaped[] = {
    {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},
    {0x0300, 0x036f},   {0x0483, 0x0489},   {0x0591, 0x05bd},
    {0x05bf, 0x05bf},   {0x05c1, 0x05c2},   {0x05c4, 0x05c5},
    {0x05c7, 0x05c7},   {0x0600, 0x0605},   {0x0610, 0x061a},
    {0x061c, 0x061c},   {0x064b, 0x065f},   {0x0670, 0x0670},
    {0x06d6, 0x06dd},   {0x06df, 0x06e4},   {0x06e7, 0x06e8},
    {0x06ea, 0x06ed},   {0x070f, 0x070f},   {0x180e, 0x180e},
    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x200b, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x206f},   {0x20d0, 0x20ff},
    {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfe00, 0xfe0f},
    {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},
    {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff},
};

void append_hex(std::string* out, uint64_t v) {
  // 64 bits take at most 16 hex digits, so the conversion cannot run out of room and `ec` is not
  // looked at.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out->append(buf, end);
}

// Decodes one code point. REQUIRES: valid UTF-8 at `p`.
uint32_t decode(const unsigned char*& p) {
  uint32_t c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
  // Keeps the payload bits of the lead byte: five, four or three for one, two or three
  // continuation bytes. For C3 A9, extra is 1, 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 gives 0xe9.
  c &= 0x3f >> extra;
  for (int i = 0; i < extra; ++i) c = (c << 6) | (*p++ & 0x3f);
  return c;
}

}  // namespace

// Binary search over the half-open span [lo, hi) of table entries; it relies on the table staying
// sorted and free of overlaps.
bool is_escaped_code_point(uint32_t cp) {
  size_t lo = 0, hi = std::size(kEscaped);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp < kEscaped[mid].first) {
      hi = mid;
    } else if (cp > kEscaped[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

void append_int(std::string* out, int64_t v) {
  // The longest value, the minimum int64_t, takes 20 characters with its sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

void append_uint(std::string* out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

void append_float(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Tests the sign bit because -0.0 < 0 is false; everything below works on the magnitude.
  if (std::signbit(v)) out->push_back('-');
  double a = std::fabs(v);
  if (a == 0) {
    out->append("0.0");
    return;
  }
  // Shortest round-trip digits, as d[.ddd]e[+-]xx.
  char buf[40];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  VANTREL_CHECK(ec == std::errc(), "float formatting failed");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi takes the sign and leading zeros that to_chars writes: "+03" gives 3, "-05" gives -5.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (a >= 1e-4 && a < 1e16) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // 1500.0 has digits "15" and exp 3, so int_len is 4 and two zeros are added: 1500.0.
      if (digits.size() <= int_len) {
        out->append(digits);
        out->append(int_len - digits.size(), '0');
        out->append(".0");
      } else {
        // 12.5 has digits "125" and exp 1, so the point goes after two digits.
        out->append(digits, 0, int_len);
        out->push_back('.');
        out->append(digits, int_len, std::string::npos);
      }
    } else {
      out->append("0.");
      // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
      out->append(static_cast<size_t>(-exp - 1), '0');
      out->append(digits);
    }
    return;
  }
  out->push_back(digits[0]);
  if (digits.size() > 1) {
    out->push_back('.');
    out->append(digits, 1, std::string::npos);
  }
  out->push_back('e');
  append_int(out, exp);
}

void append_quoted_text(std::string* out, std::string_view utf8) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const auto* start = p;
    uint32_t cp = decode(p);
    switch (cp) {
      case '\\':
        out->append("\\\\");
        continue;
      case '"':
        out->append("\\\"");
        continue;
      case '\0':
        out->append("\\0");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      default:
        break;
    }
    if (is_escaped_code_point(cp)) {
      out->append("\\u{");
      append_hex(out, cp);
      out->push_back('}');
    } else {
      // `decode` has moved `p` past the code point, so [start, p) is its original UTF-8 and needs
      // no re-encoding.
      out->append(reinterpret_cast<const char*>(start),
                  static_cast<size_t>(p - start));
    }
  }
  out->push_back('"');
}

void append_address(std::string* out, const void* p) {
  out->append("0x");
  append_hex(out, reinterpret_cast<uintptr_t>(p));
}

}  // namespace vantrel
