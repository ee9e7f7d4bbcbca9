#include "index/core/structures/bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

namespace vantrel {

namespace api = ::roaring::api;

namespace {

// Scratch space a thread keeps between calls, in ids: enough for the
// results of selective queries, small beside any index.
constexpr size_t kKeptScratch = size_t{1} << 16;

// Sorts ids[0 .. n-1], using `scratch` (n ids) for the passes.
template <int kDigitBits>
void radix_sort(uint32_t* ids, size_t n, uint32_t* scratch) {
  constexpr uint32_t kBuckets = 1u << kDigitBits;
  uint32_t* from = ids;
  uint32_t* to = scratch;
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    std::array<uint32_t, kBuckets> count{};
    for (size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & (kBuckets - 1)];
    if (count[(from[0] >> shift) & (kBuckets - 1)] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t id = from[i];
      to[count[(id >> shift) & (kBuckets - 1)]++] = id;
    }
    std::swap(from, to);
  }
  if (from != ids) std::memcpy(ids, from, n * sizeof(uint32_t));
}

// An LSD radix sort: a comparison sort of a thousand ids costs tens of
// microseconds, this a few, unless they come sorted. Digits equal in every id
// are skipped, which is the usual case for the high digit; small batches use
// small digits, whose counts cost less to clear.
void sort_ids(uint32_t* ids, size_t n) {
  // Ids gathered in the order of other ascending ids are often ascending
  // already (a record's nested object is made just before the record, a
  // list's elements are numbered in their holders' order): one pass to see.
  if (std::is_sorted(ids, ids + n)) return;
  if (n < 64) {
    std::sort(ids, ids + n);
    return;
  }
  thread_local std::vector<uint32_t> scratch;
  scratch.resize(n);
  if (n < (size_t{1} << 14)) {
    radix_sort<8>(ids, n, scratch.data());
  } else {
    radix_sort<11>(ids, n, scratch.data());
  }
  // A large batch's scratch is not kept for the life of the thread.
  if (scratch.capacity() > kKeptScratch) {
    std::vector<uint32_t>().swap(scratch);
  }
}

// The portable serialised form, written by hand for of_sorted: a cookie,
// the number of containers, per container its key and cardinality less
// one, per container the offset of its data, then the data: sorted 16-bit
// values for up to kMaxArray of them, else a 65536-bit bitset.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kMaxArray = 4096;
constexpr size_t kBitsetBytes = 8192;
constexpr size_t kManyIds = size_t{1} << 16;
// Most ids of a frozen set. Below kMaxArray, so every container of one is
// an array; small, since `&=` keeps a frozen set frozen by testing each of
// its ids.
constexpr size_t kFrozenMost = 2048;
// CRoaring's frozen form (roaring_bitmap_frozen_serialize), written by hand
// for arrays only: the arrays' values, then per container its key, its
// cardinality less one and its type, then the count of containers beside a
// cookie. CRoaring reads it in place from a 32-byte aligned block; its
// view's header and container structs, in a block of their own, are
// aligned too.
constexpr size_t kFrozenAlign = 32;
constexpr uint32_t kFrozenCookie = 13766;
constexpr uint8_t kArrayType = 2;
// A frozen set's block: the view's header pointer, then the frozen form.
constexpr size_t kFrozenHead = kFrozenAlign;

template <class T>
char* put(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

}  // namespace

Bitmap Bitmap::adopt(api::roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  Bitmap out;
  out.r_ = *r;
  // Only the header: the containers now belong to `out`.
  ::roaring_free(r);
  return out;
}

void Bitmap::release() noexcept {
  if (frozen_ == nullptr) {
    api::roaring_bitmap_clear(&r_);
    return;
  }
  const api::roaring_bitmap_t* view;
  std::memcpy(&view, frozen_, sizeof view);
  // The view's header holds no container of its own: freeing it frees the
  // header and the container structs CRoaring placed after it.
  api::roaring_bitmap_free(view);
  std::free(std::exchange(frozen_, nullptr));
  api::roaring_bitmap_init_cleared(&r_);
}

void Bitmap::thaw_frozen() {
  api::roaring_bitmap_t fresh;
  api::roaring_bitmap_init_cleared(&fresh);
  if (!api::roaring_bitmap_overwrite(&fresh, &r_)) {
    fresh.high_low_container.size = 0;
    api::roaring_bitmap_clear(&fresh);
    throw std::bad_alloc();
  }
  release();
  r_ = fresh;
}

namespace {

// Asks for the lines that probes of ids[0 .. n-1] (in increasing order)
// read first to be brought into the cache; `at` is where the search for
// their containers starts, and is left at the last one found. Always
// inlined: out of line, the compiler may take a function that only reads
// and prefetches for one without effect and drop the call.
[[gnu::always_inline]] inline void prefetch_probes(
    const api::roaring_bitmap_t& r, const uint32_t* ids, size_t n,
    int32_t& at) {
  namespace internal = ::roaring::internal;
  const api::roaring_array_t& ra = r.high_low_container;
  int32_t last_key = -1;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t key = static_cast<uint16_t>(ids[i] >> 16);
    if (key != last_key) {
      // Ascending ids: the container index only moves forward.
      at = static_cast<int32_t>(
          std::lower_bound(ra.keys + at, ra.keys + ra.size, key) - ra.keys);
      last_key = key;
    }
    if (at == ra.size) return;
    if (ra.keys[at] != key) continue;
    const uint16_t low = static_cast<uint16_t>(ids[i]);
    const void* c = ra.containers[at];
    switch (ra.typecodes[at]) {
      case BITSET_CONTAINER_TYPE:
        __builtin_prefetch(&static_cast<const internal::bitset_container_t*>(c)
                                ->words[low >> 6]);
        break;
      case ARRAY_CONTAINER_TYPE: {
        // Where the binary search looks first.
        const auto* a = static_cast<const internal::array_container_t*>(c);
        __builtin_prefetch(a->array + a->cardinality / 2);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

bool Bitmap::append_to_last(uint32_t x) noexcept {
  return append_many_to_last(1, &x) == 1;
}

size_t Bitmap::append_many_to_last(size_t n, const uint32_t* vals) noexcept {
  namespace internal = ::roaring::internal;
  const api::roaring_array_t& ra = r_.high_low_container;
  const int32_t at = ra.size - 1;
  if (n == 0 || at < 0) return 0;
  const uint16_t key = ra.keys[at];
  size_t i = 0;
  switch (ra.typecodes[at]) {
    case BITSET_CONTAINER_TYPE: {
      auto* b = static_cast<internal::bitset_container_t*>(ra.containers[at]);
      // A container of a lazy operation may not know its count yet.
      if (b->cardinality < 0) return 0;
      int32_t added = 0;
      for (; i < n && static_cast<uint16_t>(vals[i] >> 16) == key; ++i) {
        const auto low = static_cast<uint16_t>(vals[i] & 0xFFFF);
        uint64_t& word = b->words[low >> 6];
        const uint64_t bit = uint64_t{1} << (low & 63);
        added += (word & bit) == 0;
        word |= bit;
      }
      b->cardinality += added;
      return i;
    }
    case ARRAY_CONTAINER_TYPE: {
      auto* a = static_cast<internal::array_container_t*>(ra.containers[at]);
      int32_t card = a->cardinality;
      if (card == 0) return 0;
      const int32_t room =
          std::min<int32_t>(a->capacity, internal::DEFAULT_MAX_SIZE);
      uint16_t last = a->array[card - 1];
      for (;
           i < n && card < room && static_cast<uint16_t>(vals[i] >> 16) == key;
           ++i) {
        const auto low = static_cast<uint16_t>(vals[i] & 0xFFFF);
        if (low <= last) break;
        a->array[card++] = low;
        last = low;
      }
      a->cardinality = card;
      return i;
    }
    default:
      return 0;
  }
}

void Bitmap::add_word(uint32_t base, uint64_t bits) {
  namespace internal = ::roaring::internal;
  if (bits == 0) return;
  thaw();
  const uint16_t key = static_cast<uint16_t>(base >> 16);
  const api::roaring_array_t& ra = r_.high_low_container;
  // A batch fills the highest container, mostly.
  int32_t at = ra.size - 1;
  if (at >= 0 && ra.keys[at] != key) {
    at = static_cast<int32_t>(
        std::lower_bound(ra.keys, ra.keys + ra.size, key) - ra.keys);
    if (at == ra.size || ra.keys[at] != key) at = -1;
  }
  if (at >= 0 && ra.typecodes[at] == BITSET_CONTAINER_TYPE) {
    auto* b = static_cast<internal::bitset_container_t*>(ra.containers[at]);
    // A container of a lazy operation may not know its count yet.
    if (b->cardinality >= 0) {
      uint64_t& word = b->words[(base & 0xFFFF) >> 6];
      b->cardinality += std::popcount(bits & ~word);
      word |= bits;
      return;
    }
  }
  if (at >= 0 && ra.typecodes[at] == ARRAY_CONTAINER_TYPE) {
    // Ids handed out in turn land past an array's last value: appended in
    // place, while the array stays within an array's size.
    auto* a = static_cast<internal::array_container_t*>(ra.containers[at]);
    const auto low = static_cast<uint16_t>(base & 0xFFFF);
    const int32_t n = std::popcount(bits);
    const bool after = a->cardinality == 0 || a->array[a->cardinality - 1] <
                                                  low + std::countr_zero(bits);
    if (after && a->cardinality + n <= internal::DEFAULT_MAX_SIZE) {
      if (a->cardinality + n > a->capacity) {
        // Grown as CRoaring grows arrays, but a failed allocation leaves
        // the array as it was (CRoaring's own growth would drop it).
        const int32_t cap = a->capacity;
        const int32_t wanted = std::min<int32_t>(
            internal::DEFAULT_MAX_SIZE,
            std::max(a->cardinality + n, cap < 64     ? 2 * cap
                                         : cap < 1024 ? cap + cap / 2
                                                      : cap + cap / 4));
        void* grown = ::roaring_realloc(a->array, sizeof(uint16_t) * wanted);
        if (grown == nullptr) throw std::bad_alloc();
        a->array = static_cast<uint16_t*>(grown);
        a->capacity = wanted;
      }
      for (; bits != 0; bits &= bits - 1) {
        a->array[a->cardinality++] =
            static_cast<uint16_t>(low + std::countr_zero(bits));
      }
      return;
    }
  }
  std::array<uint32_t, 64> ids;
  size_t n = 0;
  for (; bits != 0; bits &= bits - 1) {
    ids[n++] = base + static_cast<uint32_t>(std::countr_zero(bits));
  }
  api::roaring_bitmap_add_many(&r_, n, ids.data());
}

size_t Bitmap::keep_contained(uint32_t* ids, size_t n) const {
  // A few ids scattered over a large set probe a line of it each; when the
  // set is cold, asking for a block's lines first lets their misses overlap
  // instead of each probe waiting for its own. Many ids mostly probe
  // neighbouring lines, which the hardware fetches ahead by itself.
  const bool ask_ahead = n >= 4 && n <= 4096;
  constexpr size_t kBlock = 64;
  api::roaring_bulk_context_t context{};
  size_t kept = 0;
  int32_t at = 0;
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t to = std::min(n, from + kBlock);
    if (ask_ahead) prefetch_probes(r_, ids + from, to - from, at);
    for (size_t i = from; i < to; ++i) {
      if (api::roaring_bitmap_contains_bulk(&r_, &context, ids[i])) {
        ids[kept++] = ids[i];
      }
    }
  }
  return kept;
}

void Bitmap::keep_only(const Bitmap& other) {
  const size_t n = static_cast<size_t>(cardinality());
  absl::InlinedVector<uint32_t, 64> ids(n);
  toUint32Array(ids.data());
  const size_t kept = other.keep_contained(ids.data(), n);
  if (kept == n) return;
  *this = of_sorted(ids.data(), kept);
}

void Bitmap::copy_from(const Bitmap& other) {
  if (frozen_ != nullptr) release();
  if (api::roaring_bitmap_overwrite(&r_, &other.r_)) return;
  // A failed overwrite has freed the target's containers but may still count
  // them: forget them before releasing what is left.
  r_.high_low_container.size = 0;
  api::roaring_bitmap_clear(&r_);
  throw std::bad_alloc();
}

Bitmap::Bitmap(const Bitmap& other) : Bitmap() { copy_from(other); }

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) copy_from(other);
  return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    release();
    r_ = other.r_;
    frozen_ = std::exchange(other.frozen_, nullptr);
    api::roaring_bitmap_init_cleared(&other.r_);
  }
  return *this;
}

Bitmap Bitmap::of_ids(uint32_t* ids, size_t n) {
  sort_ids(ids, n);
  return of_sorted(ids, n);
}

Bitmap Bitmap::frozen_of(const uint32_t* ids, size_t n,
                         std::span<const Chunk> chunks) {
  const size_t k = chunks.size();
  size_t values = 0;
  for (const Chunk& c : chunks) values += c.card;
  const size_t length = 2 * values + 5 * k + 4;
  const size_t room =
      (kFrozenHead + length + kFrozenAlign - 1) / kFrozenAlign * kFrozenAlign;
  char* block = static_cast<char*>(std::aligned_alloc(kFrozenAlign, room));
  if (block == nullptr) throw std::bad_alloc();
  char* const start = block + kFrozenHead;
  char* p = start;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    p = put(p, static_cast<uint16_t>(ids[i]));
  }
  for (const Chunk& c : chunks) p = put(p, c.key);
  for (const Chunk& c : chunks) p = put(p, static_cast<uint16_t>(c.card - 1));
  for (size_t j = 0; j < k; ++j) p = put(p, kArrayType);
  put(p, static_cast<uint32_t>(k << 15) | kFrozenCookie);
  const api::roaring_bitmap_t* view =
      api::roaring_bitmap_frozen_view(start, length);
  if (view == nullptr) {
    std::free(block);
    throw std::bad_alloc();
  }
  std::memcpy(block, &view, sizeof view);
  Bitmap out;
  out.r_ = *view;
  out.frozen_ = block;
  return out;
}

Bitmap Bitmap::of_sorted(const uint32_t* ids, size_t n) {
  // The forms are little-endian. A few ids gain nothing from them, and many
  // fill bitsets, which addMany allocates once too, without the copy.
  if (std::endian::native != std::endian::little || n < 8 || n > kManyIds) {
    Bitmap out;
    out.addMany(n, ids);
    return out;
  }
  thread_local std::vector<Chunk> chunks;
  thread_local std::vector<char> buf;
  chunks.clear();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    const uint16_t key = static_cast<uint16_t>(ids[i] >> 16);
    if (chunks.empty() || chunks.back().key != key) chunks.push_back({key, 0});
    ++chunks.back().card;
  }
  const size_t k = chunks.size();
  // Several containers of a small set: the frozen form (see bitmap.h).
  if (n <= kFrozenMost && k >= 2) return frozen_of(ids, n, chunks);
  size_t bytes = 8 + 8 * k;
  for (const Chunk& c : chunks) {
    bytes += c.card > kMaxArray ? kBitsetBytes : 2 * size_t{c.card};
  }
  buf.resize(bytes);
  char* p = put(buf.data(), kCookieNoRuns);
  p = put(p, static_cast<uint32_t>(k));
  uint32_t offset = static_cast<uint32_t>(8 + 8 * k);
  char* offsets = p + 4 * k;
  for (const Chunk& c : chunks) {
    p = put(p, c.key);
    p = put(p, static_cast<uint16_t>(c.card - 1));
    offsets = put(offsets, offset);
    offset += c.card > kMaxArray ? kBitsetBytes : 2 * c.card;
  }
  p = offsets;
  size_t i = 0;
  for (const Chunk& c : chunks) {
    if (c.card > kMaxArray) {
      std::array<uint64_t, kBitsetBytes / 8> words{};
      for (uint32_t seen = 0; seen < c.card; ++i) {
        if (i > 0 && ids[i] == ids[i - 1]) continue;
        const uint16_t low = static_cast<uint16_t>(ids[i]);
        words[low >> 6] |= uint64_t{1} << (low & 63);
        ++seen;
      }
      std::memcpy(p, words.data(), kBitsetBytes);
      p += kBitsetBytes;
    } else {
      for (uint32_t seen = 0; seen < c.card; ++i) {
        if (i > 0 && ids[i] == ids[i - 1]) continue;
        p = put(p, static_cast<uint16_t>(ids[i]));
        ++seen;
      }
    }
  }
  Bitmap out =
      adopt(api::roaring_bitmap_portable_deserialize_safe(buf.data(), bytes));
  if (buf.capacity() > kKeptScratch * 4) std::vector<char>().swap(buf);
  return out;
}

const Bitmap& Bitmap::none() {
  static const Bitmap* const kNone = new Bitmap();
  return *kNone;
}

Bitmap Bitmap::fastunion(size_t n, const Bitmap* const* inputs) {
  std::vector<const api::roaring_bitmap_t*> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = &inputs[i]->r_;
  return adopt(api::roaring_bitmap_or_many(n, raw.data()));
}

}  // namespace vantrel
