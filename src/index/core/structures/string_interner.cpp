#include "index/core/structures/string_interner.h"

#include <cstring>

#include "absl/hash/hash.h"
#include "common/check.h"

namespace vantrel {
namespace {

constexpr size_t kInitialTableCapacity = 256;
// Texts are packed into chunks of this size; a text longer than
// kOwnAllocation gets an allocation of its own so that chunks are not left
// mostly empty.
constexpr size_t kTextChunk = 64 * 1024;
constexpr size_t kOwnAllocation = kTextChunk / 8;

}  // namespace

StrInterner::Table::Table(size_t capacity)
    : mask(capacity - 1),
      slots(std::make_unique<std::atomic<uint64_t>[]>(capacity)) {}

StrInterner::StrInterner(InternHashFn hash)
    : hash_(hash), table_(new Table(kInitialTableCapacity)) {}

StrInterner::~StrInterner() {
  delete table_.load(std::memory_order_relaxed);
  for (auto& segment : segments_) {
    delete[] segment.load(std::memory_order_relaxed);
  }
}

uint64_t StrInterner::default_hash(std::string_view text) {
  return absl::HashOf(text);
}

std::optional<uint32_t> StrInterner::find(const Table& t, std::string_view text,
                                          uint64_t hash) const {
  uint64_t tag = hash & kTagMask;
  for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
    uint64_t s = t.slots[i].load(std::memory_order_acquire);
    if (s == 0) return std::nullopt;
    if ((s & kTagMask) != tag) continue;
    uint32_t id = static_cast<uint32_t>(s) - 1;
    const Entry& e = entry(id);
    if (std::string_view(e.data, e.len) == text) return id;
  }
}

std::optional<uint32_t> StrInterner::lookup(std::string_view text) const {
  return find(*table_.load(std::memory_order_acquire), text, hash_(text));
}

uint32_t StrInterner::intern(std::string_view text) {
  uint64_t hash = hash_(text);
  if (auto id = find(*table_.load(std::memory_order_acquire), text, hash)) {
    return *id;
  }
  // Checked before the mutex is taken: a refused name leaves nothing
  // half-done, so it must not poison the mutex.
  VANTREL_CHECK(text.size() <= UINT32_MAX, "name of %zu bytes is too long",
                text.size());
  auto writer = writer_.lock();
  // Under the mutex the current table holds every name: all changes to the
  // table pointer and its slots are made by holders of the mutex.
  if (auto id = find(*table_.load(std::memory_order_relaxed), text, hash)) {
    return *id;
  }
  return add(*writer, text, hash);
}

uint32_t StrInterner::add(Writer& w, std::string_view text, uint64_t hash) {
  uint32_t id = size_.load(std::memory_order_relaxed);
  VANTREL_CHECK(id < UINT32_MAX, "string interner is full");

  // Everything that can fail (allocations) comes first; a failure then
  // leaves nothing a reader can see.
  unsigned k = segment_of(id);
  Entry* segment = segments_[k].load(std::memory_order_relaxed);
  if (segment == nullptr) {
    // Left uninitialised: entries are written before their ids are
    // published, and untouched pages cost nothing.
    segment = new Entry[kSegmentBase << k];
    segments_[k].store(segment, std::memory_order_release);
  }
  const char* data = store_text(w, text);
  Table* table = table_.load(std::memory_order_relaxed);
  if ((size_t{id} + 1) * 2 > table->mask + 1) {
    auto grown = std::make_unique<Table>((table->mask + 1) * 2);
    for (uint32_t i = 0; i < id; ++i) {
      const Entry& e = entry(i);
      place(*grown, e.hash, slot_value(e.hash, i));
    }
    w.retired.emplace_back();  // may throw; nothing published yet
    w.retired.back().reset(table);
    table = grown.release();
    table_.store(table, std::memory_order_release);
  }

  segment[id - segment_start(k)] =
      Entry{hash, data, static_cast<uint32_t>(text.size())};
  size_.store(id + 1, std::memory_order_release);
  place(*table, hash, slot_value(hash, id));
  return id;
}

const char* StrInterner::store_text(Writer& w, std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > kOwnAllocation) {
    w.chunks.reserve(w.chunks.size() + 1);
    auto own = std::make_unique_for_overwrite<char[]>(text.size());
    std::memcpy(own.get(), text.data(), text.size());
    w.chunks.push_back(std::move(own));
    return w.chunks.back().get();
  }
  if (text.size() > w.free_len) {
    w.chunks.reserve(w.chunks.size() + 1);
    w.chunks.push_back(std::make_unique_for_overwrite<char[]>(kTextChunk));
    w.free = w.chunks.back().get();
    w.free_len = kTextChunk;
  }
  char* data = w.free;
  std::memcpy(data, text.data(), text.size());
  w.free += text.size();
  w.free_len -= text.size();
  return data;
}

void StrInterner::place(Table& t, uint64_t hash, uint64_t value) {
  for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
    if (t.slots[i].load(std::memory_order_relaxed) == 0) {
      t.slots[i].store(value, std::memory_order_release);
      return;
    }
  }
}

std::string_view StrInterner::resolve(uint32_t id) const {
  uint32_t n = size_.load(std::memory_order_acquire);
  VANTREL_CHECK(
      id < n, "index out of bounds: the len is %u but the index is %u", n, id);
  const Entry& e = entry(id);
  return std::string_view(e.data, e.len);
}

StrInterner& INTERNER() {
  static StrInterner* interner = new StrInterner();
  return *interner;
}

}  // namespace vantrel
