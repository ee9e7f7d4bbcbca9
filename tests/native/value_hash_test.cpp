/*
 * Pins the hashes of values to fixed numbers and checks the properties that hold across kinds.
 * Scalars are compared with reference constants, so a change in the mixing shows up even if it is
 * self-consistent. Further tests cover the width of the result, the separation of kinds with equal
 * content, and the sensitivity of the byte hash to each position and to the length.
 */
#include "index/core/value_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vantrel {
namespace {

TEST(ValueHash, ReferenceHashesOfScalars) {
  struct Case {
    const char* what;
    uint64_t got;
    uint64_t want;
  };
  // The value hashes here fit in 32 bits, while hash_bytes fills all 64. 0.0 and -0.0 have
  // different hashes although they compare equal as doubles.
  const Case cases[] = {
      {"Int 0", hash_int_value(0), 3001993707u},
      {"Int 1", hash_int_value(1), 3215580u},
      {"Int 5", hash_int_value(5), 893070493u},
      {"Int -1", hash_int_value(-1), 1430780700u},
      {"Bool true", hash_bool_value(true), 419229343u},
      {"Float 1.0", hash_float_value(1.0), 1708993935u},
      {"Float 1.5", hash_float_value(1.5), 1708994739u},
      {"Float 0.0", hash_float_value(0.0), 1708987351u},
      {"Float -0.0", hash_float_value(-0.0), 1709003735u},
      {"Str empty", hash_str_value(""), 923304546u},
      {"Str a", hash_str_value("a"), 338770759u},
      {"Str abc", hash_str_value("abc"), 575170681u},
      {"hash_bytes empty", hash_bytes(""), 0x58cb0a956bd4f9baull},
      {"hash_bytes abc", hash_bytes("abc"), 0x826a3e82f5211fb8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ValueHash, MixedHashesKeepTheUpperHalfZero) {
  for (uint64_t h : {hash_int_value(INT64_MIN), hash_float_value(NAN),
                     hash_str_value("long enough to take the loop path"),
                     hash_bool_value(false), hash_iterable_value(0xdeadbeef),
                     hash_ind_value(0x7f0012345678)}) {
    // A sign-extended or unreduced 64-bit result would leave bits set here.
    EXPECT_EQ(h >> 32, 0u);
  }
}

TEST(ValueHash, KindsEndInTheirOwnWord) {
  // 1, 1.0 and True are different values: their hashes differ by the kind.
  EXPECT_NE(hash_int_value(1), hash_float_value(1.0));
  EXPECT_NE(hash_int_value(1), hash_bool_value(true));
  EXPECT_NE(hash_int_value(0), hash_bool_value(false));
}

TEST(ValueHash, UnknownKeepsTheInterpreterHashSignExtended) {
  // Sign extension turns -2 into 0xfffffffffffffffe, which is all ones minus one; zero extension
  // from a narrower type would give a smaller number.
  EXPECT_EQ(hash_unknown_value(-2), ~uint64_t{0} - 1);
  EXPECT_EQ(hash_unknown_value(12345), 12345u);
}

// Every byte of every length class (1-3, 4-7, 8-16, and the 16-byte loop
// with its two overlapping tail loads) reaches the hash.
TEST(ValueHash, HashBytesSeesEveryByteAndTheLength) {
  // Going up to 70 takes the 16-byte loop through several rounds and through many tail lengths.
  for (size_t n = 1; n <= 70; ++n) {
    std::string base(n, '\0');
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
    uint64_t h = hash_bytes(base);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = base;
      // Flipping one bit guarantees a different byte: 'a' (0x61) becomes '!' (0x21).
      changed[i] = static_cast<char>(changed[i] ^ 0x40);
      EXPECT_NE(hash_bytes(changed), h) << "length " << n << " byte " << i;
    }
    // The added byte is zero and the rest is unchanged, so padding the input with zeros must not
    // give the same hash.
    EXPECT_NE(hash_bytes(base + '\0'), h) << "length " << n;
  }
}

}  // namespace
}  // namespace vantrel
