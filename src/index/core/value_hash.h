// The 64-bit hash of attribute values.
//
// Every value carries a hash computed once when it is made; hash tables keyed
// by values feed that number to their own hasher and never rehash the payload.
// All kinds but opaque objects hash a few 32-bit words with `mix32`
// (index/core/structures/word_hash.h) and keep the 32-bit result in the low
// half of the 64-bit hash. The last word names the kind, so values of
// different kinds collide only by accident:
//
//   Int i       lo(i), hi(i), 1
//   Float f     lo(bits(f)), hi(bits(f)), 2     (0.0 and -0.0 differ)
//   Str s       lo(h), hi(h), 0xff, 3           h = hash_bytes(utf8(s))
//   Bool b      b, 0, 4
//   Iterable    a word fixed when the value is made, 0, 5
//   Ind         lo(address), hi(address), 6     address of the Python object
//   Unknown     the interpreter's hash, sign-extended to 64 bits
//
// `hash_bytes` is a 64-bit byte-string hash built on `mul_mix` (two crossed
// 32x32->64-bit products). All loads are little-endian.
//
// Thread safety: pure functions.
#ifndef VANTREL_INDEX_CORE_VALUE_HASH_H_
#define VANTREL_INDEX_CORE_VALUE_HASH_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "index/core/structures/word_hash.h"

namespace vantrel {

namespace value_hash_internal {

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

constexpr uint64_t mul_mix(uint64_t x, uint64_t y) {
  uint64_t p = (x & 0xffffffffu) * (y >> 32);
  uint64_t q = (x >> 32) * (y & 0xffffffffu);
  return p ^ std::rotl(q, 32);
}

constexpr uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

}  // namespace value_hash_internal

inline uint64_t hash_bytes(std::string_view text) {
  using namespace value_hash_internal;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t s0 = 0x243f6a8885a308d3ull;
  uint64_t s1 = 0x13198a2e03707344ull;
  if (n <= 16) {
    if (n >= 8) {
      s0 ^= load64(b);
      s1 ^= load64(b + n - 8);
    } else if (n >= 4) {
      s0 ^= load32(b);
      s1 ^= load32(b + n - 4);
    } else if (n > 0) {
      s0 ^= b[0];
      s1 ^= (uint64_t{b[n - 1]} << 8) | b[n / 2];
    }
  } else {
    for (size_t off = 0; off < n - 16; off += 16) {
      uint64_t x = load64(b + off);
      uint64_t y = load64(b + off + 8);
      uint64_t t = mul_mix(s0 ^ x, 0xa4093822299f31d0ull ^ y);
      s0 = s1;
      s1 = t;
    }
    s0 ^= load64(b + n - 16);
    s1 ^= load64(b + n - 8);
  }
  return mul_mix(s0, s1) ^ n;
}

constexpr uint64_t hash_int_value(int64_t i) {
  uint64_t u = static_cast<uint64_t>(i);
  return mix32({value_hash_internal::lo(u), value_hash_internal::hi(u), 1});
}

constexpr uint64_t hash_float_value(double f) {
  uint64_t bits = std::bit_cast<uint64_t>(f);
  return mix32(
      {value_hash_internal::lo(bits), value_hash_internal::hi(bits), 2});
}

inline uint64_t hash_str_value(std::string_view utf8) {
  uint64_t h = hash_bytes(utf8);
  return mix32(
      {value_hash_internal::lo(h), value_hash_internal::hi(h), 0xff, 3});
}

constexpr uint64_t hash_bool_value(bool b) {
  return mix32({b ? 1u : 0u, 0, 4});
}

constexpr uint64_t hash_iterable_value(uint32_t fixed_word) {
  return mix32({fixed_word, 0, 5});
}

constexpr uint64_t hash_ind_value(uintptr_t address) {
  uint64_t a = address;
  return mix32({value_hash_internal::lo(a), value_hash_internal::hi(a), 6});
}

// The interpreter's hash (a signed machine integer) widened with its sign.
constexpr uint64_t hash_unknown_value(int64_t interpreter_hash) {
  return static_cast<uint64_t>(interpreter_hash);
}

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_VALUE_HASH_H_
