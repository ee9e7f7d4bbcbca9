// OrderedRun: the (key, id) pairs of one numeric attribute in key order
// (a SortedRun, sorted_run.h). Keys are 76-bit numeric order keys
// (ordered_bitmap.h), split into a 12-bit head and a 64-bit significand.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_
#define VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_

#include <cstdint>

#include "index/core/structures/sorted_run.h"

namespace vantrel {

struct NumericRunTraits {
  struct Key {
    uint16_t head;
    uint64_t significand;
  };
  // 16 bytes.
  struct Entry {
    uint64_t significand;
    uint32_t id;
    uint16_t head;
  };
  struct Order {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.head != b.head) return a.head < b.head;
      if (a.significand != b.significand) return a.significand < b.significand;
      return a.id < b.id;
    }
  };
  static Entry low(const Key& k) { return {k.significand, 0, k.head}; }
  static Entry high(const Key& k) {
    return {k.significand, UINT32_MAX, k.head};
  }
};

using OrderedRun = SortedRun<NumericRunTraits>;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_
