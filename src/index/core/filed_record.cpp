#include "index/core/filed_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/check.h"
#include "index/core/indexable.h"

namespace vantrel {
namespace {

// Tag byte: the kind in the low bits; kOwnId says the entry was filed under
// the holder itself (no id follows).
constexpr uint8_t kInt = 0, kFloat = 1, kTrue = 2, kFalse = 3, kHeld = 4,
                  kStr = 5, kOpaque = 6;
constexpr uint8_t kOwnId = 0x80;

size_t varint_size(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

unsigned char* put_varint(unsigned char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  return p;
}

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
    FiledRecord old(std::move(*this));
    block_ = o.block_;
    o.block_ = nullptr;
  }
  return *this;
}

FiledRecord::~FiledRecord() {
  if (block_ == nullptr) return;
  delete block_->opaque;
  std::free(block_);
}

void FiledRecord::reserve_more(size_t need) {
  size_t used = block_ != nullptr ? block_->used : 0;
  size_t capacity = block_ != nullptr ? block_->capacity : 0;
  if (used + need <= capacity) return;
  VANTREL_CHECK(used + need < UINT32_MAX / 2, "a filed record too large");
  // Exactly what is needed while small (most records are a handful of
  // entries, written once); doubling beyond keeps appends amortised O(1).
  size_t grown = used + need;
  if (grown > 256) grown = std::max(grown, capacity * 2);
  void* fresh = std::realloc(block_, sizeof(Header) + grown);
  if (fresh == nullptr) throw std::bad_alloc();
  bool first = block_ == nullptr;
  block_ = static_cast<Header*>(fresh);
  if (first) {
    block_->used = 0;
    block_->opaque = nullptr;
  }
  block_->capacity = static_cast<uint32_t>(grown);
}

void FiledRecord::append(uint32_t holder, uint32_t id, const PyValue& value) {
  const CastValue& c = value.primitave();
  const bool own = id == holder;
  size_t need = 1 + (own ? 0 : 4);
  uint8_t tag = 0;
  switch (c.kind()) {
    case CastValue::Kind::kInt:
      tag = kInt;
      need += 8;
      break;
    case CastValue::Kind::kFloat:
      tag = kFloat;
      need += 8;
      break;
    case CastValue::Kind::kBool:
      tag = c.as_bool() ? kTrue : kFalse;
      break;
    case CastValue::Kind::kInd:
      tag = kHeld;
      need += 4;
      break;
    case CastValue::Kind::kStr:
      tag = kStr;
      need += varint_size(c.as_str().size()) + c.as_str().size();
      break;
    case CastValue::Kind::kUnknown:
      tag = kOpaque;
      need += 4;
      break;
    case CastValue::Kind::kIterable:
      panic("a container value reached a map whole");
  }
  reserve_more(need);
  uint32_t opaque_index = 0;
  if (tag == kOpaque) {
    // The value goes in first: a failure leaves no entry pointing at it.
    if (block_->opaque == nullptr) block_->opaque = new std::vector<PyValue>();
    opaque_index = static_cast<uint32_t>(block_->opaque->size());
    block_->opaque->push_back(value);
  }
  unsigned char* p = data() + block_->used;
  *p++ = static_cast<unsigned char>(tag | (own ? kOwnId : 0));
  if (!own) p = put(p, id);
  switch (tag) {
    case kInt:
      p = put(p, c.as_int());
      break;
    case kFloat:
      p = put(p, c.as_float());
      break;
    case kHeld:
      p = put(p, c.as_ind().owned_handle->id);
      break;
    case kStr: {
      std::string_view text = c.as_str();
      p = put_varint(p, text.size());
      std::memcpy(p, text.data(), text.size());
      p += text.size();
      break;
    }
    case kOpaque:
      p = put(p, opaque_index);
      break;
    default:
      break;
  }
  block_->used = static_cast<uint32_t>(p - data());
}

FiledRecord::Entry FiledRecord::decode(uint32_t holder,
                                       const unsigned char*& p) const {
  const uint8_t tag_byte = *p++;
  Entry e;
  e.id = (tag_byte & kOwnId) != 0 ? holder : get<uint32_t>(p);
  switch (tag_byte & ~kOwnId) {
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
      e.flag = (tag_byte & ~kOwnId) == kTrue;
      break;
    case kHeld:
      e.kind = Entry::Kind::kHeld;
      e.held = get<uint32_t>(p);
      break;
    case kStr: {
      e.kind = Entry::Kind::kStr;
      size_t len = get_varint(p);
      e.text = std::string_view(reinterpret_cast<const char*>(p), len);
      p += len;
      break;
    }
    case kOpaque:
      e.kind = Entry::Kind::kOpaque;
      e.opaque = &(*block_->opaque)[get<uint32_t>(p)];
      break;
    default:
      panic("a filed record with an unknown tag %u", tag_byte);
  }
  return e;
}

}  // namespace vantrel
