// Printed (debug) forms of the scalar parts of values.
//
// These pieces make up the printed form of values (index/core/value.h) that
// query expressions show in their repr:
//   * integers and hashes in decimal;
//   * floats with the shortest digits that read back to the same double, in
//     plain notation with at least one digit after the point (1.0, 0.5, -0.0)
//     when the value is zero or 1e-4 <= |f| < 1e16, otherwise in scientific
//     notation without a plus sign or leading zeros in the exponent (1e16,
//     1.5e-5); NaN, inf, -inf;
//   * text in double quotes with \\ \" \0 \t \r \n escapes and \u{hex} for
//     control characters, format characters, line/paragraph separators,
//     private-use and non-characters, and combining marks of the common
//     combining blocks (see is_escaped_code_point);
//   * addresses as 0x and lowercase hex digits without leading zeros.
//
// Thread safety: pure functions. Each appends to `out`.
#ifndef VANTREL_INDEX_CORE_VALUE_FORMAT_H_
#define VANTREL_INDEX_CORE_VALUE_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

void append_int(std::string* out, int64_t v);
void append_uint(std::string* out, uint64_t v);
void append_float(std::string* out, double v);
// REQUIRES: `utf8` is valid UTF-8 (text of a Python str always is).
void append_quoted_text(std::string* out, std::string_view utf8);
void append_address(std::string* out, const void* p);

// True for the code points that the quoted form writes as \u{...}.
bool is_escaped_code_point(uint32_t cp);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_VALUE_FORMAT_H_
