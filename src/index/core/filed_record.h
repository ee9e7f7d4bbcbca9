// FiledRecord: what one holder's container value filed in one attribute map,
// kept so that it can be withdrawn exactly as it was filed, whatever the
// live container has become since.
//
// Most containers hold a few short strings or numbers, and a holder's record
// lives as long as the holder is filed, so the record is one heap block of
// packed entries rather than a vector of variants (48 bytes each):
//
//   block   header (bytes used and capacity, whether any entry holds an
//           opaque value, the id of the last entry) followed by the
//           entries, each: a tag byte, the id it was filed under (4 bytes,
//           left out when it is the holder's own or one past the previous
//           entry's: the element ids of one container are handed out in
//           order), then by tag an int64, a double, a held object's id
//           (4 bytes), a text (varint length, bytes), the address of a
//           heap copy of an opaque value (Python objects compared by
//           identity, kept whole as the exact table's keys are), or
//           nothing for a flag.
// A record of three short tags then takes one 48-byte allocation.
// A block grows by what an append needs while it is small and by doubling
// beyond: a container of k elements costs O(k) to record.
//
// Thread safety: none; the owning map's `contained` lock covers it.
#ifndef VANTREL_INDEX_CORE_FILED_RECORD_H_
#define VANTREL_INDEX_CORE_FILED_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/planned_value.h"
#include "index/core/value.h"

namespace vantrel {

class FiledRecord {
 public:
  FiledRecord() = default;
  FiledRecord(const FiledRecord&) = delete;
  FiledRecord& operator=(const FiledRecord&) = delete;
  FiledRecord(FiledRecord&& o) noexcept : block_(o.block_) {
    o.block_ = nullptr;
  }
  FiledRecord& operator=(FiledRecord&& o) noexcept;
  ~FiledRecord();

  // Appends that `value` was filed under `id`. Either completes or, when an
  // allocation fails, leaves the record as it was.
  void append(uint32_t holder, uint32_t id, const PlannedValue& value);
  // Makes room at once for appending `entries` (id, value) in turn, so that
  // a container's elements cost one allocation, not one each; the room is
  // exactly theirs, as the appends would have made it. Changes no entry.
  void reserve_for(
      uint32_t holder,
      std::span<const std::pair<uint32_t, const PlannedValue*>> entries);

  bool empty() const { return block_ == nullptr; }

  // One decoded entry; `text` points into the record, `opaque` at a value
  // the record holds (valid while the record lives unchanged).
  struct Entry {
    enum class Kind : uint8_t { kInt, kFloat, kBool, kHeld, kStr, kOpaque };
    Kind kind;
    uint32_t id;
    int64_t i = 0;
    double f = 0;
    bool flag = false;
    uint32_t held = 0;
    std::string_view text;
    const PyValue* opaque = nullptr;
  };
  // Calls f(entry) for every entry, in the order appended.
  template <class F>
  void for_each(uint32_t holder, F f) const {
    if (block_ == nullptr) return;
    const unsigned char* p = data();
    const unsigned char* end = p + block_->used;
    uint32_t last = holder;
    while (p < end) f(decode(holder, last, p));
  }

 private:
  // Packed: the entries follow at byte 12 and are read byte-wise.
  struct Header {
    uint32_t used;      // bytes of entries
    uint32_t capacity;  // bytes of room; kHasOpaque flags opaque entries
    uint32_t last_id;   // the id of the last entry
  };
  static constexpr uint32_t kHasOpaque = uint32_t{1} << 31;
  unsigned char* data() const {
    return reinterpret_cast<unsigned char*>(block_) + sizeof(Header);
  }
  // How an entry is written: its tag, its id flag and its size in bytes.
  struct Shape {
    uint8_t tag = 0;
    uint8_t id_flag = 0;
    size_t size = 0;
  };
  // The shape of the entry of `value` filed under `id`, after an entry filed
  // under `last` (the holder, for the first).
  static Shape shape_of(uint32_t holder, uint32_t last, uint32_t id,
                        const PlannedValue& value);
  // Makes room for `need` more bytes.
  void reserve_more(size_t need);
  // Decodes the entry at `p`, the one after an entry filed under `last`
  // (the holder, for the first), and moves both on.
  Entry decode(uint32_t holder, uint32_t& last, const unsigned char*& p) const;

  Header* block_ = nullptr;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_FILED_RECORD_H_
