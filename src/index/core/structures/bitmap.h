// Bitmap: the id set of the whole engine, a 32-bit Roaring bitmap. Every set
// of object ids or element ids is a Bitmap; very small sets inside attribute
// maps use the inline forms of hybrid_set.h instead.
//
// Representation: one CRoaring `roaring_bitmap_t` held by value (the
// container arrays it points to live on the heap). CRoaring is compiled into
// the module from its amalgamation (see CMakeLists.txt); this class is the
// only code that names its types, apart from the callback type of iterate().
//
// Value semantics: a copy is deep and independent; moving steals the
// containers and leaves the source an empty, valid Bitmap. Copy assignment is
// safe for self-assignment and reuses the target's key array, so a long-lived
// scratch Bitmap stops allocating it once grown. Query results are new Bitmaps
// owned by the caller.
//
// Allocation failure: every call that allocates a new bitmap (copies, the
// binary operators, fastunion) throws std::bad_alloc when CRoaring reports a
// failed allocation; a copy assignment that throws leaves its target empty.
// CRoaring's in-place updates (add, &=, |=, -=, ...) report none; on a frozen
// bitmap they may throw it, from thawing, leaving the bitmap as it was.
//
// Frozen form: a small set made by of_sorted whose ids spread over several
// containers is born frozen: CRoaring's read-only view of one block of ours
// holding the ids in its frozen form. It costs two allocations (the block
// and the view's header) where the ordinary form costs two per container,
// and under cold caches an allocation costs about as much as reading a
// container, which makes allocating most of the cost of a selective
// query's result (a few dozen ids over a dozen containers). Every const
// member reads a frozen bitmap as any other. A member that changes it first
// thaws it (copies it into ordinary containers and frees the block), except
// `&=`, which keeps a small result frozen: narrowing a result to a universe
// is the one change every query makes.
//
// Invariants: frozen_ is null or holds the view r_ was copied from, and then
// r_'s containers live in that block and the view's header, which the
// bitmap owns; only arrays are ever frozen (their 16-bit values sit aligned
// in the block). No bitmap is copy-on-write (no member makes it so), which is
// what lets the destructor and moves treat the containers as owned outright.
//
// Thread safety: none of its own. Concurrent const calls on one Bitmap are
// safe; any mutation needs exclusive access (the owner's lock).
#ifndef VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_

#include <croaring/roaring.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace vantrel {

class Bitmap {
 public:
  // The callback of iterate(): return false to stop early.
  using Callback = ::roaring::api::roaring_iterator;

  Bitmap() noexcept { ::roaring::api::roaring_bitmap_init_cleared(&r_); }
  // The set of vals[0 .. n-1].
  Bitmap(size_t n, const uint32_t* vals) : Bitmap() { addMany(n, vals); }
  // A copy of a frozen bitmap is an ordinary one.
  Bitmap(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept
      : r_(other.r_), frozen_(std::exchange(other.frozen_, nullptr)) {
    ::roaring::api::roaring_bitmap_init_cleared(&other.r_);
  }
  Bitmap& operator=(const Bitmap& other);
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap() { release(); }

  void add(uint32_t x) {
    thaw();
    if (!append_to_last(x)) ::roaring::api::roaring_bitmap_add(&r_, x);
  }
  // Adds base + k for every set bit k of `bits`. REQUIRES: base is a
  // multiple of 64. Into a bitset container that is one OR of a word, and
  // past an array container's last id an append, where adding the ids one
  // by one costs a call and a search each: the bulk writer files a batch's
  // ids a window of 64 at a time.
  void add_word(uint32_t base, uint64_t bits);
  // Adds `x` when it goes into the last container without a search or a
  // change of form: a bit of a bitset, or an append past an array's last
  // value within its room. Ids handed out in turn mostly do, and CRoaring's
  // own add finds the container and dispatches on its type first. False,
  // changing nothing, otherwise. REQUIRES: not frozen.
  bool append_to_last(uint32_t x) noexcept;
  // append_to_last() of vals[0], vals[1], ... up to the first it would not
  // take; returns how many it took. REQUIRES: not frozen.
  size_t append_many_to_last(size_t n, const uint32_t* vals) noexcept;
  // Adds vals[0 .. n-1]; fastest when ids sharing their high 16 bits are
  // adjacent. The leading ids that append_to_last() takes skip CRoaring's
  // per-id dispatch (a bulk writer's buffered ids mostly come in turn);
  // from the first it does not take on, CRoaring adds the rest.
  void addMany(size_t n, const uint32_t* vals) {
    thaw();
    const size_t i = append_many_to_last(n, vals);
    if (i < n) ::roaring::api::roaring_bitmap_add_many(&r_, n - i, vals + i);
  }
  // Adds [min, max).
  void addRange(uint64_t min, uint64_t max) {
    thaw();
    ::roaring::api::roaring_bitmap_add_range(&r_, min, max);
  }
  void remove(uint32_t x) {
    thaw();
    ::roaring::api::roaring_bitmap_remove(&r_, x);
  }
  // add / remove that say whether the bitmap changed.
  bool addChecked(uint32_t x) {
    thaw();
    return ::roaring::api::roaring_bitmap_add_checked(&r_, x);
  }
  bool removeChecked(uint32_t x) {
    thaw();
    return ::roaring::api::roaring_bitmap_remove_checked(&r_, x);
  }
  // Whether the bitmap is in the frozen form (for tests).
  bool is_frozen() const { return frozen_ != nullptr; }

  bool contains(uint32_t x) const {
    return ::roaring::api::roaring_bitmap_contains(&r_, x);
  }
  uint64_t cardinality() const {
    return ::roaring::api::roaring_bitmap_get_cardinality(&r_);
  }
  bool isEmpty() const { return ::roaring::api::roaring_bitmap_is_empty(&r_); }
  // The smallest id; UINT32_MAX when empty.
  uint32_t minimum() const {
    return ::roaring::api::roaring_bitmap_minimum(&r_);
  }
  // The largest id; 0 when empty.
  uint32_t maximum() const {
    return ::roaring::api::roaring_bitmap_maximum(&r_);
  }
  bool isSubset(const Bitmap& other) const {
    return ::roaring::api::roaring_bitmap_is_subset(&r_, &other.r_);
  }
  // |this & other| and whether it is non-zero, without building the set.
  uint64_t and_cardinality(const Bitmap& other) const {
    return ::roaring::api::roaring_bitmap_and_cardinality(&r_, &other.r_);
  }
  bool intersect(const Bitmap& other) const {
    return ::roaring::api::roaring_bitmap_intersect(&r_, &other.r_);
  }

  // Moves the ids of ids[0 .. n-1] (in increasing order) that this set
  // contains to the front, in order, and returns how many there are. Each
  // container of this set is found once for a run of ids it covers, not
  // once per id.
  size_t keep_contained(uint32_t* ids, size_t n) const;

  // Writes the ids in increasing order to out[0 .. cardinality()-1].
  void toUint32Array(uint32_t* out) const {
    ::roaring::api::roaring_bitmap_to_uint32_array(&r_, out);
  }
  // Calls fn(id, arg) for each id in increasing order until it returns false.
  void iterate(Callback fn, void* arg) const {
    ::roaring::api::roaring_iterate(&r_, fn, arg);
  }

  Bitmap& operator&=(const Bitmap& other) {
    if (frozen_ != nullptr) {
      keep_only(other);
    } else {
      ::roaring::api::roaring_bitmap_and_inplace(&r_, &other.r_);
    }
    return *this;
  }
  Bitmap& operator|=(const Bitmap& other) {
    thaw();
    ::roaring::api::roaring_bitmap_or_inplace(&r_, &other.r_);
    return *this;
  }
  Bitmap& operator-=(const Bitmap& other) {
    thaw();
    ::roaring::api::roaring_bitmap_andnot_inplace(&r_, &other.r_);
    return *this;
  }
  Bitmap operator&(const Bitmap& other) const {
    return adopt(::roaring::api::roaring_bitmap_and(&r_, &other.r_));
  }
  Bitmap operator|(const Bitmap& other) const {
    return adopt(::roaring::api::roaring_bitmap_or(&r_, &other.r_));
  }
  Bitmap operator-(const Bitmap& other) const {
    return adopt(::roaring::api::roaring_bitmap_andnot(&r_, &other.r_));
  }
  bool operator==(const Bitmap& other) const {
    return ::roaring::api::roaring_bitmap_equals(&r_, &other.r_);
  }

  // An empty set that lives for the whole process, for members that hand
  // out a reference or pointer to a set they do not hold.
  static const Bitmap& none();

  // The union of inputs[0 .. n-1].
  static Bitmap fastunion(size_t n, const Bitmap* const* inputs);

  // The set of ids[0 .. n-1] (any order, repeats allowed), which this
  // sorts in place. Each container is allocated once at its final size,
  // where addMany grows each one step by step: on a result of a thousand
  // ids scattered over a million, a tenth of the allocations, which is what
  // a query that runs with cold caches pays for.
  static Bitmap of_ids(uint32_t* ids, size_t n);
  static Bitmap of_ids(std::vector<uint32_t>& ids) {
    return of_ids(ids.data(), ids.size());
  }
  // The same for ids already in non-decreasing order.
  static Bitmap of_sorted(const uint32_t* ids, size_t n);

  // Forward iteration over the ids in increasing order. An iterator is
  // invalidated by any change to its bitmap.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;

    const_iterator() noexcept : it_{} {}
    uint32_t operator*() const { return it_.current_value; }
    const_iterator& operator++() {
      ::roaring::api::roaring_uint32_iterator_advance(&it_);
      return *this;
    }
    // Writes the next ids (this one first), at most `count`, to `out` and
    // moves past them; returns how many.
    size_t read(uint32_t* out, uint32_t count) {
      return ::roaring::api::roaring_uint32_iterator_read(&it_, out, count);
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators over one bitmap: equal when both are at the end or at the
    // same id.
    bool operator==(const const_iterator& o) const {
      if (!it_.has_value || !o.it_.has_value) {
        return it_.has_value == o.it_.has_value;
      }
      return it_.current_value == o.it_.current_value;
    }

   private:
    friend class Bitmap;
    explicit const_iterator(const ::roaring::api::roaring_bitmap_t* r) : it_{} {
      ::roaring::api::roaring_iterator_init(r, &it_);
    }
    ::roaring::api::roaring_uint32_iterator_t it_;
  };
  const_iterator begin() const { return const_iterator(&r_); }
  const_iterator end() const { return const_iterator(); }

  // CRoaring's own check of its representation (each container in the
  // form its count calls for, counts and keys consistent). Tests use it.
  bool is_well_formed() const {
    const char* reason = nullptr;
    return ::roaring::api::roaring_bitmap_internal_validate(&r_, &reason);
  }

 private:
  // Takes over a bitmap that CRoaring allocated: its containers move into the
  // result and its header is freed. Null (a failed allocation) throws.
  static Bitmap adopt(::roaring::api::roaring_bitmap_t* r);
  // Makes this a copy of `other`, reusing this bitmap's arrays. On failure
  // this is left empty and std::bad_alloc is thrown.
  // REQUIRES: &other != this.
  void copy_from(const Bitmap& other);
  // Frees what the bitmap holds, leaving it empty and ordinary.
  void release() noexcept;
  // Turns a frozen bitmap into an ordinary one with the same ids; throws
  // std::bad_alloc, leaving it as it was, when the copy cannot be made.
  void thaw() {
    if (frozen_ != nullptr) thaw_frozen();
  }
  void thaw_frozen();
  // &= for a frozen bitmap: the ids of `other` among these, frozen again.
  void keep_only(const Bitmap& other);
  // A container of a set being built: its key, its number of distinct ids.
  struct Chunk {
    uint16_t key;
    uint32_t card;
  };
  // The frozen set of ids[0 .. n-1] (sorted, repeats allowed), whose
  // containers `chunks` lists, each an array.
  static Bitmap frozen_of(const uint32_t* ids, size_t n,
                          std::span<const Chunk> chunks);

  ::roaring::api::roaring_bitmap_t r_;
  // The frozen form's block (see above); null in the ordinary form.
  char* frozen_ = nullptr;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_
