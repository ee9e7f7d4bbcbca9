// mix32: the word hash used for value hashes and for choosing shards.
// s = 0; for each 32-bit word w: s = (s + w) * 0x93d765dd (mod 2^32);
// the result is s rotated left by 15 bits.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_WORD_HASH_H_
#define VANTREL_INDEX_CORE_STRUCTURES_WORD_HASH_H_

#include <bit>
#include <cstdint>
#include <initializer_list>

namespace vantrel {

constexpr uint32_t kMix32Multiplier = 0x93d765ddu;

constexpr uint32_t mix32(std::initializer_list<uint32_t> words) {
  uint32_t s = 0;
  for (uint32_t w : words) s = (s + w) * kMix32Multiplier;
  return std::rotl(s, 15);
}

// mix32 over the two halves of a 64-bit hash, low half first.
constexpr uint32_t mix32_u64(uint64_t h) {
  return mix32({static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)});
}

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_WORD_HASH_H_
