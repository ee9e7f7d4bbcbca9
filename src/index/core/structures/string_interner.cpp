#include "index/core/structures/string_interner.h"

#include "absl/hash/hash.h"
#include "common/check.h"

namespace vantrel {
namespace {

constexpr size_t kInitialCapacity = 1024;

std::atomic<uint64_t> g_next_instance{1};

struct ThreadCache {
  uint64_t instance = 0;
  uint64_t generation = 0;
  std::shared_ptr<const ImmutableInterner> snap;
};

thread_local ThreadCache t_cache;

InternKey key_of(InternHashFn hash, std::string_view text) {
  return InternKey{hash(text), static_cast<uint32_t>(text.size())};
}

}  // namespace

std::optional<uint32_t> ImmutableInterner::get(std::string_view text) const {
  if (t_.candidates.empty()) return std::nullopt;
  auto it = t_.candidates.find(key_of(hash_, text));
  if (it == t_.candidates.end()) return std::nullopt;
  for (uint32_t id : it->second) {
    if (*t_.strings[id] == text) return id;
  }
  return std::nullopt;
}

const std::string& ImmutableInterner::resolve(uint32_t id) const {
  VANTREL_CHECK(id < t_.strings.size(),
                "index out of bounds: the len is %zu but the index is %u",
                t_.strings.size(), id);
  return *t_.strings[id];
}

MutableInterner::MutableInterner(InternHashFn hash) : hash_(hash) {
  t_.strings.reserve(kInitialCapacity);
  t_.candidates.reserve(kInitialCapacity);
}

std::optional<uint32_t> MutableInterner::find(std::string_view text,
                                              const InternKey& k) const {
  auto it = t_.candidates.find(k);
  if (it == t_.candidates.end()) return std::nullopt;
  for (uint32_t id : it->second) {
    if (*t_.strings[id] == text) return id;
  }
  return std::nullopt;
}

uint32_t MutableInterner::add(std::string_view text, const InternKey& k) {
  VANTREL_CHECK(t_.strings.size() < UINT32_MAX, "string interner is full");
  uint32_t id = static_cast<uint32_t>(t_.strings.size());
  t_.strings.push_back(std::make_shared<const std::string>(text));
  t_.candidates[k].push_back(id);
  return id;
}

std::shared_ptr<const ImmutableInterner> MutableInterner::freeze() const {
  return std::make_shared<const ImmutableInterner>(t_, hash_);
}

StrInterner::StrInterner(InternHashFn hash)
    : hash_(hash),
      writer_(hash),
      instance_(g_next_instance.fetch_add(1, std::memory_order_relaxed)) {
  current_.store(writer_.lock()->freeze(), std::memory_order_release);
}

uint64_t StrInterner::default_hash(std::string_view text) {
  return absl::HashOf(text);
}

const ImmutableInterner& StrInterner::cached_snapshot() const {
  ThreadCache& c = t_cache;
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (c.instance != instance_ || c.generation != gen || !c.snap) {
    c.snap = current_.load(std::memory_order_acquire);
    c.instance = instance_;
    // The snapshot may be newer than `gen`; recording the older number only
    // costs one extra reload later.
    c.generation = gen;
  }
  return *c.snap;
}

std::optional<uint32_t> StrInterner::lookup(std::string_view text) const {
  return cached_snapshot().get(text);
}

std::shared_ptr<const ImmutableInterner> StrInterner::snapshot() const {
  return current_.load(std::memory_order_acquire);
}

uint32_t StrInterner::intern(std::string_view text) {
  if (auto id = lookup(text)) return *id;
  InternKey k = key_of(hash_, text);
  auto writer = writer_.lock();
  std::optional<uint32_t> id = writer->find(text, k);
  if (!id) id = writer->add(text, k);
  // Publish in both cases: a writer that found the name may have raced with
  // the publication of the snapshot that holds it, and publishing again keeps
  // "the current snapshot equals the writer's state" simple to reason about.
  current_.store(writer->freeze(), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return *id;
}

std::string StrInterner::resolve(uint32_t id) const {
  return cached_snapshot().resolve(id);
}

StrInterner& INTERNER() {
  static StrInterner* interner = new StrInterner();
  return *interner;
}

}  // namespace vantrel
