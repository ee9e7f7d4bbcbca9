// HybridHashmap: the attribute store of an indexed object.
//
// Representation. Most objects carry a few attributes, so the map starts in
// the `Small` form: a `SmallKVMap`, eight key slots and eight value slots held
// inline, searched by a linear scan of the keys (at most eight 32-bit
// compares, one cache line). When a ninth distinct key arrives the eight
// pairs move, in slot order, into an absl::flat_hash_map reserved for 28
// entries (the `Map` form), and the map stays in that form for good. Keys of
// the `Map` form hash with mix32 over the single key word.
//
// Iteration order: `Small` yields pairs in first-insertion order (replacing a
// value does not move its pair); `Map` yields the table's own order.
//
// There is no removal. `insert` hands the replaced value back instead of
// destroying it, so that a caller holding a lock can release the old value
// (and the Python references it may own) after unlocking.
//
// Invariants:
//   * Small: slots [0, len) hold distinct keys and live values; slots at or
//     beyond len hold no live value.
//   * The form goes from Small to Map once, never back.
//
// Thread safety: none; a plain single-threaded container. The indexed
// object's record keeps it behind a mutex.
#ifndef VANTREL_INDEX_CORE_HYBRID_HASHMAP_H_
#define VANTREL_INDEX_CORE_HYBRID_HASHMAP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "index/core/structures/word_hash.h"

namespace vantrel {

struct Mix32KeyHash {
  size_t operator()(uint32_t key) const { return mix32({key}); }
};

template <class K, class V>
class SmallKVMap {
 public:
  static constexpr size_t kCapacity = 8;

  SmallKVMap() = default;
  SmallKVMap(const SmallKVMap&) = delete;
  SmallKVMap& operator=(const SmallKVMap&) = delete;
  SmallKVMap(SmallKVMap&& o) noexcept : len_(o.len_) {
    for (size_t i = 0; i < len_; ++i) {
      keys_[i] = o.keys_[i];
      new (slot(i)) V(std::move(*o.value(i)));
    }
    o.clear();
  }
  SmallKVMap& operator=(SmallKVMap&& o) noexcept {
    if (this != &o) {
      clear();
      for (size_t i = 0; i < o.len_; ++i) {
        keys_[i] = o.keys_[i];
        new (slot(i)) V(std::move(*o.value(i)));
      }
      len_ = o.len_;
      o.clear();
    }
    return *this;
  }
  ~SmallKVMap() { clear(); }

  size_t len() const { return len_; }
  bool full() const { return len_ == kCapacity; }

  // Slot of `key`, or -1.
  ptrdiff_t find(const K& key) const {
    for (size_t i = 0; i < len_; ++i) {
      if (keys_[i] == key) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
  const K& key(size_t i) const { return keys_[i]; }
  V* value(size_t i) { return std::launder(reinterpret_cast<V*>(slot(i))); }
  const V* value(size_t i) const {
    return std::launder(reinterpret_cast<const V*>(slot(i)));
  }

  // REQUIRES: !full() and `key` absent.
  void push(const K& key, V v) {
    keys_[len_] = key;
    new (slot(len_)) V(std::move(v));
    ++len_;
  }

  // Destroys the values; the map is empty afterwards.
  void clear() {
    size_t n = std::exchange(len_, 0);
    for (size_t i = 0; i < n; ++i) value(i)->~V();
  }

 private:
  void* slot(size_t i) { return &values_[i]; }
  const void* slot(size_t i) const { return &values_[i]; }

  std::array<K, kCapacity> keys_{};
  struct alignas(V) Raw {
    unsigned char bytes[sizeof(V)];
  };
  std::array<Raw, kCapacity> values_;
  size_t len_ = 0;
};

template <class K, class V, class Hash = Mix32KeyHash>
class HybridHashmap {
 public:
  using Small = SmallKVMap<K, V>;
  using Map = HashMap<K, V, Hash>;
  // Room for this many entries before the table first grows (32 buckets).
  static constexpr size_t kInitialMapEntries = 28;

  HybridHashmap() = default;
  HybridHashmap(HybridHashmap&&) noexcept = default;
  HybridHashmap& operator=(HybridHashmap&&) noexcept = default;
  HybridHashmap(const HybridHashmap&) = delete;
  HybridHashmap& operator=(const HybridHashmap&) = delete;

  // The value under `key`, or null. The pointer is valid until the next insert.
  const V* get(const K& key) const {
    if (const Small* s = std::get_if<Small>(&form_)) {
      ptrdiff_t i = s->find(key);
      return i < 0 ? nullptr : s->value(static_cast<size_t>(i));
    }
    const Map& m = std::get<Map>(form_);
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }

  // Stores `value` under `key`. Returns the value it replaced, if any; the
  // caller decides where to release it.
  std::optional<V> insert(const K& key, V value) {
    if (Small* s = std::get_if<Small>(&form_)) {
      ptrdiff_t i = s->find(key);
      if (i >= 0) {
        V* slot = s->value(static_cast<size_t>(i));
        std::optional<V> old(std::move(*slot));
        *slot = std::move(value);
        return old;
      }
      if (!s->full()) {
        s->push(key, std::move(value));
        return std::nullopt;
      }
      Map m;
      m.reserve(kInitialMapEntries);
      for (size_t j = 0; j < s->len(); ++j) {
        m.emplace(s->key(j), std::move(*s->value(j)));
      }
      m.emplace(key, std::move(value));
      form_ = std::move(m);  // destroys the emptied-out Small form
      return std::nullopt;
    }
    Map& m = std::get<Map>(form_);
    auto [it, inserted] = m.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    // `value` was not consumed by try_emplace when the key existed.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  size_t len() const {
    if (const Small* s = std::get_if<Small>(&form_)) return s->len();
    return std::get<Map>(form_).size();
  }

  bool is_small() const { return std::holds_alternative<Small>(form_); }

  // The Map form's table is a block of its own: its control bytes, then
  // its slots, whose places only the control bytes tell. A walk over many
  // stores made long before asks for each in turn, some stores ahead. The
  // Small form sits in the map itself, whose lines the caller asks for.
  //
  // Asks for the control bytes where `key` would be found.
  void prefetch_control(const K& key) const {
    if (const Map* m = std::get_if<Map>(&form_)) m->prefetch(key);
  }
  // Asks for every slot in use, reading only the control bytes.
  void prefetch_slots() const {
    if (const Map* m = std::get_if<Map>(&form_)) {
      for (const auto& pair : *m) __builtin_prefetch(&pair);
    }
  }

  // Calls f(const K&, const V&) for every pair in iteration order.
  template <class F>
  void for_each(F&& f) const {
    if (const Small* s = std::get_if<Small>(&form_)) {
      for (size_t i = 0; i < s->len(); ++i) f(s->key(i), *s->value(i));
      return;
    }
    for (const auto& [k, v] : std::get<Map>(form_)) f(k, v);
  }

  // Moves every value out and leaves an empty Small map (used when the
  // object is cleared by the cycle collector).
  HybridHashmap take() { return std::exchange(*this, HybridHashmap()); }

  // Printed form: Small(SmallKVMap { keys: [_, ...], values: [_, ...],
  // len: N }) with a fixed placeholder per slot, or Map({k: v, ...}) with
  // the values printed by `print_value(out, v)`.
  template <class PrintValue>
  void append_debug(std::string* out, PrintValue&& print_value) const {
    if (const Small* s = std::get_if<Small>(&form_)) {
      out->append("Small(SmallKVMap { keys: [");
      append_placeholders(out);
      out->append("], values: [");
      append_placeholders(out);
      out->append("], len: ");
      out->append(std::to_string(s->len()));
      out->append(" })");
      return;
    }
    out->append("Map({");
    bool first = true;
    for (const auto& [k, v] : std::get<Map>(form_)) {
      if (!first) out->append(", ");
      first = false;
      out->append(std::to_string(k));
      out->append(": ");
      print_value(out, v);
    }
    out->append("})");
  }

 private:
  static void append_placeholders(std::string* out) {
    for (size_t i = 0; i < Small::kCapacity; ++i) {
      if (i > 0) out->append(", ");
      out->push_back('_');
    }
  }

  std::variant<Small, Map> form_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_HYBRID_HASHMAP_H_
