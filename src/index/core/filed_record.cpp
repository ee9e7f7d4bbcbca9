/*
 * Packs what a holder filed into one heap block of variable-length entries and unpacks it again.
 * append sizes an entry through shape_of, makes room, writes the bytes and only then advances the
 * header's counters. Reading goes through decode, which mirrors append field by field. An elided
 * id has meaning only relative to the holder and the previous entry, so a reader must pass the
 * holder used for appending and walk from the first entry. The block owns the heap copies of
 * opaque values, so destruction walks the entries before freeing it.
 */
#include "index/core/filed_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/check.h"

namespace vantrel {
namespace {

// Tag byte: the kind in the low bits; kOwnId says the entry was filed under
// the holder itself, kNextId under the previous entry's id plus one (no id
// follows either).
constexpr uint8_t kInt = 0, kFloat = 1, kTrue = 2, kFalse = 3, kHeld = 4,
                  kStr = 5, kOpaque = 6;
constexpr uint8_t kOwnId = 0x80;
constexpr uint8_t kNextId = 0x40;
constexpr uint8_t kIdFlags = kOwnId | kNextId;

// Seven bits go in each byte: 127 takes one byte, 128 takes two. Must agree with put_varint, since
// room is reserved by this count.
size_t varint_size(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// Lowest seven bits first, the top bit marking that more follow: 300 is written as 0xAC 0x02.
unsigned char* put_varint(unsigned char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  return p;
}

// Stops at the first byte with a clear top bit and has no bounds check, so `p` must stand at a
// complete varint. 0xAC 0x02 gives 44 + (2 << 7) = 300.
size_t get_varint(const unsigned char*& p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char b = *p++;
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

template <class T>
unsigned char* put(unsigned char* p, T v) {
  // Entries are packed without padding, so `p` may be misaligned for T; memcpy is valid at any
  // address.
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

template <class T>
T get(const unsigned char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

FiledRecord& FiledRecord::operator=(FiledRecord&& o) noexcept {
  if (this != &o) {
    // Takes over the current block, leaving block_ null, and frees it with its opaque copies on
    // leaving the scope.
    FiledRecord old(std::move(*this));
    block_ = o.block_;
    o.block_ = nullptr;
  }
  return *this;
}

FiledRecord::~FiledRecord() {
  if (block_ == nullptr) return;
  // The flag spares records without opaque values the walk. Holder 0 makes some decoded ids wrong,
  // but only the kind and the pointer are used here.
  if ((block_->capacity & kHasOpaque) != 0) {
    for_each(0, [](const Entry& e) {
      if (e.kind == Entry::Kind::kOpaque) delete e.opaque;
    });
  }
  std::free(block_);
}

void FiledRecord::reserve_more(size_t need) {
  size_t used = block_ != nullptr ? block_->used : 0;
  // The flag shares the capacity word, so it is split off for the arithmetic and put back after
  // growth; losing it would leak the opaque copies.
  const uint32_t flags = block_ != nullptr ? block_->capacity & kHasOpaque : 0;
  size_t capacity = block_ != nullptr ? block_->capacity & ~kHasOpaque : 0;
  if (used + need <= capacity) return;
  VANTREL_CHECK(used + need < UINT32_MAX / 4, "a filed record too large");
  // Exactly what is needed while small (most records are a handful of
  // entries, written once); doubling beyond keeps appends amortised O(1).
  size_t grown = used + need;
  // With 200 bytes full and 60 more needed, 260 exceeds 256, so the room becomes 400.
  if (grown > 256) grown = std::max(grown, capacity * 2);
  // The top bit of the capacity word is a flag.
  if (grown >= kHasOpaque) grown = used + need;
  // realloc leaves the old block intact on failure, and block_ is not yet overwritten, so the
  // throw loses nothing. Entries may move bytewise because opaque values are stored as addresses.
  void* fresh = std::realloc(block_, sizeof(Header) + grown);
  if (fresh == nullptr) throw std::bad_alloc();
  bool first = block_ == nullptr;
  block_ = static_cast<Header*>(fresh);
  if (first) {
    block_->used = 0;
    block_->last_id = 0;
  }
  block_->capacity = static_cast<uint32_t>(grown) | flags;
}

FiledRecord::Shape FiledRecord::shape_of(uint32_t holder, uint32_t last,
                                         uint32_t id,
                                         const PlannedValue& value) {
  using K = PlannedValue::Kind;
  Shape shape;
  // The holder's own id wins when both short forms fit. With holder 7 and last 20, id 21 needs no
  // id bytes, while id 22 is written in full.
  shape.id_flag = id == holder ? kOwnId : (id == last + 1 ? kNextId : 0);
  shape.size = 1 + (shape.id_flag != 0 ? 0 : 4);
  switch (value.kind()) {
    case K::kInt:
      shape.tag = kInt;
      shape.size += 8;
      break;
    case K::kFloat:
      shape.tag = kFloat;
      shape.size += 8;
      break;
    case K::kBool:
      shape.tag = value.as_bool() ? kTrue : kFalse;
      break;
    case K::kHeld:
      shape.tag = kHeld;
      shape.size += 4;
      break;
    case K::kStr:
      shape.tag = kStr;
      shape.size += varint_size(value.as_str().size()) + value.as_str().size();
      break;
    case K::kOpaque:
      shape.tag = kOpaque;
      shape.size += sizeof(PyValue*);
      break;
  }
  return shape;
}

void FiledRecord::reserve_for(
    uint32_t holder,
    std::span<const std::pair<uint32_t, const PlannedValue*>> entries) {
  uint32_t last = block_ != nullptr ? block_->last_id : holder;
  size_t need = 0;
  for (const auto& [id, value] : entries) {
    need += shape_of(holder, last, id, *value).size;
    // Sizes depend on the order: after 7, ids 20 then 21 take four bytes less than 21 then 20, if
    // neither is the holder.
    last = id;
  }
  // An empty span needs nothing, so no block is allocated and empty() stays true.
  reserve_more(need);
}

void FiledRecord::append(uint32_t holder, uint32_t id,
                         const PlannedValue& value) {
  const uint32_t last = block_ != nullptr ? block_->last_id : holder;
  const auto [tag, id_flag, need] = shape_of(holder, last, id, value);
  reserve_more(need);
  // Copied once there is room for its entry: a failure leaves no entry
  // pointing at it, nor a copy behind.
  PyValue* opaque = tag == kOpaque ? new PyValue(value.opaque()) : nullptr;
  if (opaque != nullptr) block_->capacity |= kHasOpaque;
  // Computed only after reserve_more, which may have moved the block.
  unsigned char* p = data() + block_->used;
  *p++ = static_cast<unsigned char>(tag | id_flag);
  if (id_flag == 0) p = put(p, id);
  switch (tag) {
    case kInt:
      p = put(p, value.as_int());
      break;
    case kFloat:
      p = put(p, value.as_float());
      break;
    case kHeld:
      p = put(p, value.held());
      break;
    case kStr: {
      std::string_view text = value.as_str();
      p = put_varint(p, text.size());
      std::memcpy(p, text.data(), text.size());
      p += text.size();
      break;
    }
    case kOpaque:
      p = put(p, opaque);
      break;
    // kTrue and kFalse carry their value in the tag, so no payload follows.
    default:
      break;
  }
  // Advanced last: for_each stops at `used`, so an entry becomes visible only once fully written.
  block_->used = static_cast<uint32_t>(p - data());
  block_->last_id = id;
}

FiledRecord::Entry FiledRecord::decode(uint32_t holder, uint32_t& last,
                                       const unsigned char*& p) const {
  const uint8_t tag_byte = *p++;
  Entry e;
  if ((tag_byte & kOwnId) != 0) {
    e.id = holder;
  } else if ((tag_byte & kNextId) != 0) {
    e.id = last + 1;
  } else {
    e.id = get<uint32_t>(p);
  }
  // Updated for every form of id, since the next entry may be stored as one past this one.
  last = e.id;
  switch (tag_byte & ~kIdFlags) {
    case kInt:
      e.kind = Entry::Kind::kInt;
      e.i = get<int64_t>(p);
      break;
    case kFloat:
      e.kind = Entry::Kind::kFloat;
      e.f = get<double>(p);
      break;
    case kTrue:
    case kFalse:
      e.kind = Entry::Kind::kBool;
      e.flag = (tag_byte & ~kIdFlags) == kTrue;
      break;
    case kHeld:
      e.kind = Entry::Kind::kHeld;
      e.held = get<uint32_t>(p);
      break;
    case kStr: {
      e.kind = Entry::Kind::kStr;
      size_t len = get_varint(p);
      // Points into the block without copying, so an append that moves the block leaves the view
      // dangling.
      e.text = std::string_view(reinterpret_cast<const char*>(p), len);
      p += len;
      break;
    }
    case kOpaque:
      e.kind = Entry::Kind::kOpaque;
      e.opaque = get<const PyValue*>(p);
      break;
    default:
      // An unknown tag has no known length, so the walk could not find the next entry.
      panic("a filed record with an unknown tag %u", tag_byte);
  }
  return e;
}

}  // namespace vantrel
