// StringRun: the strings of one attribute in byte order, each with its id
// (a SortedRun, sorted_run.h), for prefixes and equality.
//
// An entry keeps the first kRunBytes bytes of its string, zero-padded, and
// the string's length: 16 bytes whatever the string. Entries sort by those
// bytes, then by length, so the strings that begin with a pattern of at most
// kRunBytes bytes are one contiguous range (less the few shorter ones that
// only match through the padding, told apart by their length), and so are
// the strings equal to such a pattern. A longer pattern's range is a
// superset: the caller narrows it.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_STRING_RUN_H_
#define VANTREL_INDEX_CORE_STRUCTURES_STRING_RUN_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "index/core/structures/sorted_run.h"

namespace vantrel {

struct StringRunTraits {
  static constexpr size_t kRunBytes = 11;

  struct Key {
    char bytes[kRunBytes];
    uint8_t len;  // the string's length, capped at 255
  };
  struct Entry {
    char bytes[kRunBytes];
    uint8_t len;
    uint32_t id;
  };
  static_assert(offsetof(Entry, len) == kRunBytes && kRunBytes + 1 == 12,
                "the bytes and the length make 12 bytes in a row");
  // Bytes, then length, then id: the bytes and the length compare as two
  // big-endian words (memcmp's unsigned byte order), which the run's
  // sorting and merging do millions of times.
  struct Order {
    bool operator()(const Entry& a, const Entry& b) const {
      const uint64_t a_head = word<uint64_t>(a, 0);
      const uint64_t b_head = word<uint64_t>(b, 0);
      if (a_head != b_head) return a_head < b_head;
      const uint32_t a_tail = word<uint32_t>(a, 8);
      const uint32_t b_tail = word<uint32_t>(b, 8);
      if (a_tail != b_tail) return a_tail < b_tail;
      return a.id < b.id;
    }
  };
  static Entry low(const Key& k) { return with_id(k, 0); }
  static Entry high(const Key& k) { return with_id(k, UINT32_MAX); }

  // The key of `s`: its first kRunBytes bytes and its length.
  static Key key_of(std::string_view s) {
    Key k{};
    // memcmp compares unsigned bytes: the order is the strings' byte order.
    std::memcpy(k.bytes, s.data(), std::min(s.size(), kRunBytes));
    k.len = static_cast<uint8_t>(std::min<size_t>(s.size(), 255));
    return k;
  }
  static Entry entry_of(std::string_view s, uint32_t id) {
    return with_id(key_of(s), id);
  }
  // The first key after every string that begins with `p` (at most
  // kRunBytes bytes), or nullopt when no key is (p is all 0xff bytes).
  static std::optional<Key> after_prefix(std::string_view p) {
    Key k = key_of(p);
    k.len = 0;
    for (size_t i = p.size(); i-- > 0;) {
      if (static_cast<uint8_t>(k.bytes[i]) != 0xff) {
        k.bytes[i] = static_cast<char>(static_cast<uint8_t>(k.bytes[i]) + 1);
        return k;
      }
      k.bytes[i] = 0;
    }
    return std::nullopt;
  }

 private:
  // The entry's bytes from `at` on, as a big-endian number.
  template <class Word>
  static Word word(const Entry& e, size_t at) {
    Word w;
    std::memcpy(&w, reinterpret_cast<const char*>(&e) + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof w == 8) {
        w = __builtin_bswap64(w);
      } else {
        w = __builtin_bswap32(w);
      }
    }
    return w;
  }
  static Entry with_id(const Key& k, uint32_t id) {
    Entry e;
    std::memcpy(e.bytes, k.bytes, kRunBytes);
    e.len = k.len;
    e.id = id;
    return e;
  }
};

using StringRun = SortedRun<StringRunTraits>;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_STRING_RUN_H_
