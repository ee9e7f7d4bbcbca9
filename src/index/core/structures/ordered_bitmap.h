// Bit-sliced index of the numeric values of one attribute.
//
// Integers (int64) and floats (double) share one order-preserving 76-bit key,
// `NumericKey`, so that 1 and 1.0 are the same key, 0, 0.0 and -0.0 are the
// same key, and an integer compares exactly with a float even beyond 2^53.
//
// Key layout, bit 0 least significant:
//   bits  0..63  significand S, the magnitude normalised so that its highest
//                set bit is bit 63 (integers and normal floats);
//   bits 64..75  head H = 0x800 | E for values >= 0, 0x7FF - E for values < 0,
//                E the 11-bit biased base-2 exponent.
// A negative value's key is the bitwise complement (within 76 bits) of the key
// of its magnitude, so keys compare as unsigned 76-bit integers, H first, in
// the order of the numbers. Zero is H = 0x800, S = 0. Subnormal floats use
// E = 0 with their fraction shifted into S: above zero, below the smallest
// normal number, ordered by magnitude (mirrored below zero).
//
// NaN has no place in that order (it equals nothing and compares false with
// everything), so its key carries a flag instead of a position. The index
// keeps NaN-valued ids in a set of their own, outside the slices: comparisons
// and equality never return them, and a NaN operand matches nothing, but
// removal and the whole-index operations (all_ids, retain_in, union_with,
// is_empty) still see them.
//
// Representation of `NumericalBitmap`, in one of three forms:
//   few     while at most kFewLimit ids hold a non-NaN value: the (key, id)
//           pairs in a small vector, answered by scanning it. An attribute
//           that holds a handful of numbers (a nested object's field, one
//           key of a wide record) then costs bytes instead of a table.
//   dict    while at most `dict_limit` (kDictLimit unless a test asks for
//           another) distinct keys are held: key -> ids, in key order (a
//           B-tree of bitmaps). Equality is one lookup, and a comparison or
//           range the union of the sets of its keys: ages, years, ratings
//           and codes stay in this form for good, at a few bytes per id.
//   sliced  for each key bit i = 0..75 a cell ones[i], the ids whose key
//           has bit i = 1, a BufferedBitmap<64> so that the bulk writer can
//           batch its insertions. The ids with bit i = 0 are present_
//           minus ones[i]: kept as a cell of their own they would double
//           the slices' memory and every insert's work, and a comparison
//           takes them with one difference where it took an intersection.
//           A comparison walks the bits from the most significant down
//           with bitmap intersections, differences and unions only, so its
//           cost does not depend on the number of distinct values.
// A bit on which every key of the sliced form agrees has no cell of its
// own: its `uniform_` flag is set, the agreed value is in `uniform_ones_`,
// and ones[i] stands for `present_` (every id with a non-NaN number filed in
// the cells) when that value is 1, for the empty set when it is 0. Small
// integers leave most low significand bits zero and floats the lowest
// eleven, so an id column files 22 cells of 76 instead of all; the bit gets
// a cell of its own when the first key that disagrees arrives, and keeps it.
// The sliced form also keeps the ordered run (ordered_run.h): every
// (key, id) pair in key order. Equality reads the ids of one key off the run,
// and a comparison or range whose matches are few reads them from its bound;
// one that spans more than a small share of the ids walks the slices
// instead, whose cost does not grow with the result. Ordered listings
// (ordered_ids) walk the run, or the dictionary, from either end as far as
// their limit needs.
// One insert at a time would add its id to some 40 cells (an id column's
// set bits, a float's significand): most of an add's cost. So the sliced
// form files single inserts in the run at once, but in the cells only in
// batches: until then they wait in `tail_`, at most kTailLimit pairs, and
// a walk of the slices scans the tail for its matches. A batch of ids that
// were handed out in turn lands in the cells a word of 64 ids at a time.
// The form moves on (few -> dict when an insert would pass kFewLimit
// pairs, dict -> sliced when it would pass dict_limit keys), never back.
//
// Invariants:
//   * exactly one form is live (form_): the other forms' members are empty
//     (slices_ null outside the sliced form); few_.size() <= kFewLimit,
//     dict_.size() <= dict_limit_;
//   * few form: an id with a non-NaN numeric value appears in exactly one
//     pair of few_; dict form: in the set of its key only, and no set is
//     empty; sliced form: in exactly one entry of run_, and either in one
//     pair of tail_ (and in no cell, nor present_) or in present_ and in
//     ones[i] exactly when bit i of its key is 1 for every bit i that is not
//     uniform; a uniform bit's cell is empty and every key in present_ has
//     its agreed value (keys in tail_ need not); tail_ is empty outside the
//     sliced form and holds fewer than kTailLimit pairs between calls. In
//     all three, it is not in nan_ids(); an id with a NaN value is in nan_ids()
//     only; an id without a numeric value is in neither;
//   * each id has at most one value per NumericalBitmap;
//   * no cell has pending ids while the owner's lock is free (only a bulk
//     writer pushes, and it flushes before releasing the lock).
//
// Thread safety: no lock of its own. The owning attribute map keeps it behind
// a reader-writer lock: insert, push, flush, remove, retain_in and union_with
// need it for writing, every const member for reading. Comparisons borrow a
// per-thread scratch bitmap (`TMP_BITMAP`), so readers on different threads
// never share state; a comparison must not start another on the same thread
// while it runs (a second borrow is an internal failure). The interpreter lock
// is not needed and should not be held.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_ORDERED_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_ORDERED_BITMAP_H_

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/buffered_bitmap.h"
#include "index/core/structures/ordered_ids.h"
#include "index/core/structures/ordered_run.h"

namespace vantrel {

inline constexpr int kNumericKeyBits = 76;

// A 76-bit order key, as four u32 words, least significant first: S low,
// S high, H in the low 12 bits, and a flag word (bits above 75 are not part
// of the order and are never sliced).
struct NumericKey {
  static constexpr uint32_t kNanFlag = 1;

  uint32_t words[4] = {0, 0, 0, 0};

  static NumericKey from_parts(uint16_t head, uint64_t significand);
  static NumericKey nan();

  uint64_t significand() const { return (uint64_t{words[1]} << 32) | words[0]; }
  uint16_t head() const { return static_cast<uint16_t>(words[2] & 0xFFF); }
  bool is_nan() const { return (words[3] & kNanFlag) != 0; }

  // Bit i (0..75) of the key.
  bool bit(int i) const { return (words[i >> 5] >> (i & 31)) & 1; }

  // Numeric order. NaN keys are unordered with every key, themselves
  // included, as NaN is in Python; two non-NaN keys are equal exactly when
  // they encode the same number.
  friend std::partial_ordering operator<=>(const NumericKey& a,
                                           const NumericKey& b);
  friend bool operator==(const NumericKey& a, const NumericKey& b) {
    return (a <=> b) == 0;
  }
};

// The key of a signed 64-bit integer and of a 64-bit float. Equal numbers get
// equal keys whatever their type. (Two overloads rather than one tagged
// argument: a plain `int` must be cast to int64_t or double explicitly.)
NumericKey encode_numeric_key(int64_t v);
NumericKey encode_numeric_key(double x);

class NumericalBitmap;

// A comparison routine: adds to `out` every id of `base` whose stored key
// compares with `key` as the routine says. `out` keeps what it held; `base`
// is not changed and may not alias `out`.
using CompareIntoFn = void (*)(const NumericalBitmap& index,
                               const NumericKey& key, Bitmap& out,
                               const Bitmap& base);

// A process-wide routine slot: selects its routine once, race-free, at first
// use; callers always call through the slot.
class CompareRoutine {
 public:
  using Selector = CompareIntoFn (*)();
  explicit constexpr CompareRoutine(Selector select) : select_(select) {}
  CompareRoutine(const CompareRoutine&) = delete;
  CompareRoutine& operator=(const CompareRoutine&) = delete;

  void operator()(const NumericalBitmap& index, const NumericKey& key,
                  Bitmap& out, const Bitmap& base) const {
    std::call_once(once_, [this] { fn_ = select_(); });
    fn_(index, key, out, base);
  }

 private:
  Selector select_;
  mutable std::once_flag once_;
  mutable CompareIntoFn fn_ = nullptr;
};

extern const CompareRoutine GET_GT_FN;
extern const CompareRoutine GET_GTE_FN;
extern const CompareRoutine GET_LT_FN;
extern const CompareRoutine GET_LTE_FN;

class NumericalBitmap {
 public:
  using Cell = BufferedBitmap<64>;

  // Largest number of (key, id) pairs the few form keeps.
  static constexpr size_t kFewLimit = 32;

  // Most distinct keys the dict form holds before slicing.
  static constexpr size_t kDictLimit = 4096;

  // Single inserts the sliced form gathers before filing them in the cells.
  static constexpr size_t kTailLimit = 64;

  NumericalBitmap() = default;
  // A table that slices once it holds more than `dict_limit` distinct keys
  // (0: straight from the few form).
  explicit NumericalBitmap(size_t dict_limit) : dict_limit_(dict_limit) {}
  // Large once sliced (76 cells); moved, never copied by accident.
  NumericalBitmap(const NumericalBitmap&) = delete;
  NumericalBitmap& operator=(const NumericalBitmap&) = delete;
  NumericalBitmap(NumericalBitmap&&) = default;
  NumericalBitmap& operator=(NumericalBitmap&&) = default;

  // Records `id` under `key`: at once in the few and dict forms and in the
  // run, in the cells with the next batch of single inserts (queries see it
  // at once either way). REQUIRES: write lock; `id` holds no value in this
  // index yet.
  void insert(const NumericKey& key, uint32_t id);

  // As insert, but through the cells' buffers (bulk writer). The ids are
  // invisible to queries until flush().
  // REQUIRES: write lock, held until flush() has run.
  void push(const NumericKey& key, uint32_t id);

  // Commits every pending id. REQUIRES: write lock.
  void flush();

  // insert() of every pair, in order; once sliced, each cell takes the
  // batch's ids in one sorted insertion instead of one add per id.
  // REQUIRES: write lock; no id of `pairs` holds a value here, and each
  // appears once.
  void insert_many(std::span<const std::pair<NumericKey, uint32_t>> pairs);

  // Forgets `id` recorded under `key`. An id that holds no value here is
  // left as it is. REQUIRES: write lock; nothing pending; `key` is the key
  // `id` was inserted with (another key would clear only some of its bits).
  void remove(const NumericKey& key, uint32_t id);

  // remove(old_key, id) then insert(new_key, id), touching only the slices
  // where the keys differ. REQUIRES: `id` recorded under `old_key`.
  void replace(const NumericKey& old_key, const NumericKey& new_key,
               uint32_t id);

  // The ids whose key equals `key`; empty for a NaN key. With `base`, only
  // ids of `base` are returned (cheaper when base is small). New bitmap,
  // owned by the caller. REQUIRES: read lock; nothing pending.
  Bitmap equals(const NumericKey& key, const Bitmap* base = nullptr) const;
  // The ids whose key equals `key`, when the table keeps them as one set
  // (the dictionary form, and NaN), for reading in place; else null, and
  // equals() computes them. Valid while the read lock is held.
  // REQUIRES: read lock; nothing pending.
  const Bitmap* equal_set(const NumericKey& key) const;

  // At least how many ids hold `key` (exact unless values were removed
  // lately), no more than `cap`; from binary searches. REQUIRES: read lock.
  uint64_t count_equal(const NumericKey& key, uint64_t cap) const;

  // Add to `out` the ids of `base` whose key is greater than (greater or
  // equal, less than, less or equal) `key`. A NaN key adds nothing; NaN-valued
  // ids and ids of `base` without a numeric value are never added. `out`
  // keeps what it held. Borrows this thread's scratch bitmap.
  // REQUIRES: read lock; nothing pending; `out` is not `base`.
  void get_gt_into_base(const NumericKey& key, Bitmap& out,
                        const Bitmap& base) const;
  void get_gte_into_base(const NumericKey& key, Bitmap& out,
                         const Bitmap& base) const;
  void get_lt_into_base(const NumericKey& key, Bitmap& out,
                        const Bitmap& base) const;
  void get_lte_into_base(const NumericKey& key, Bitmap& out,
                         const Bitmap& base) const;

  // The ids of `base` whose key lies in [lower, upper], both ends included;
  // empty when lower > upper or either bound is NaN. New bitmap.
  // REQUIRES: read lock; nothing pending.
  Bitmap bt(const NumericKey& lower, const NumericKey& upper,
            const Bitmap& base) const;

  // The ids of `among` in the order of their keys, at most `limit` of them:
  // ascending, equal keys by ascending id; with `descending`, from the
  // largest key, equal keys still by ascending id (the order of a stable
  // sort by key, reversed as Python's sorted(reverse=True) does). Status
  // kNotAllOfKind, with no ids, when some id of `among` holds no value here
  // or NaN; kTooCostly, with no ids, when the answer would take visiting
  // more than `budget` entries of the run (a small `among` scattered over a
  // large run; the caller orders it another way).
  // REQUIRES: read lock; nothing pending.
  using Ordered = OrderedIds;
  Ordered ordered_ids(const Bitmap& among, bool descending, size_t limit,
                      size_t budget) const;

  // Every id that holds a numeric value here, NaN included. New bitmap.
  // REQUIRES: read lock; nothing pending.
  Bitmap all_ids() const;

  // The ids whose value is NaN. The reference lives while the read lock is
  // held. REQUIRES: read lock.
  const Bitmap& nan_ids() const { return nan_ids_; }

  // True when no cell and no NaN entry holds any id (pending ids count).
  // REQUIRES: read lock.
  bool is_empty() const;

  // Keeps only the ids in `keep`, in every cell and in the NaN set.
  // REQUIRES: write lock; nothing pending.
  void retain_in(const Bitmap& keep);

  // Adds every id of `other` with its key. REQUIRES: write lock on this,
  // read lock on `other`; nothing pending in either; `other` is not this.
  void union_with(const NumericalBitmap& other);

  // The live form (tests use it).
  enum class Form : uint8_t { kFew, kDict, kSliced };
  Form form() const { return form_; }
  bool is_sliced() const { return form_ == Form::kSliced; }

 private:
  using Slices = std::array<Cell, kNumericKeyBits>;
  struct Pair {
    NumericKey key;
    uint32_t id;
  };
  struct RunKeyLess {
    bool operator()(const OrderedRun::Key& a, const OrderedRun::Key& b) const {
      return a.head != b.head ? a.head < b.head : a.significand < b.significand;
    }
  };
  static OrderedRun::Entry run_entry(const NumericKey& key, uint32_t id) {
    return OrderedRun::Entry{key.significand(), id, key.head()};
  }
  static OrderedRun::Key run_key(const NumericKey& key) {
    return OrderedRun::Key{key.head(), key.significand()};
  }

  // The ids of the run whose key lies between the bounds (null: open), into
  // `out`; false when more than `limit` may lie there.
  bool collect_run(const NumericKey* lower, bool lower_inclusive,
                   const NumericKey* upper, bool upper_inclusive, size_t limit,
                   Bitmap& out) const;
  // Most matches a comparison answers from the run before it turns to the
  // slices instead.
  size_t run_limit() const;

  // Adds each pair's id to the cell of every bit its key has set, and its
  // entry to the run. REQUIRES: sliced form; `pairs` sorted by id,
  // non-NaN, ids new to the table.
  void slice_in(const std::vector<std::pair<NumericKey, uint32_t>>& pairs);
  // slice_in without the run: the cells and present_ only.
  void file_cells(const std::vector<std::pair<NumericKey, uint32_t>>& pairs);

  // The cell of bit i, or null when the bit is uniform or `key` has it 0:
  // where an id of that key is filed for bit i, if anywhere.
  Cell* cell_for(const NumericKey& key, int i) {
    return key.bit(i) && !is_uniform(i) ? &(*slices_)[i] : nullptr;
  }

  // The ids whose key has bit i = 1, uniform bits included.
  // REQUIRES: sliced form; nothing pending.
  const Bitmap& ones_of(int i) const;
  bool is_uniform(int i) const { return uniform_.bit(i); }
  // Gives uniform bit i a cell of its own: present_ when the agreed value
  // is 1, empty when it is 0.
  void split_bit(int i);
  // Splits every uniform bit on which `key` disagrees.
  void split_for(const NumericKey& key);

  using Dict =
      absl::btree_map<OrderedRun::Key, Bitmap, RunKeyLess,
                      TableAllocator<std::pair<const OrderedRun::Key, Bitmap>>>;

  // Switches to the dict form, filing every pair of few_. Nothing changes
  // if an allocation fails. REQUIRES: few form.
  void to_dict();
  // Switches to the sliced form, filing every set of dict_ in the cells
  // and the run. Nothing changes if an allocation fails. REQUIRES: dict
  // form.
  void slice();
  // Files `id` under `key` in the few or dict form, moving on to the next
  // form when full. Returns false when the table is (now) sliced and the
  // caller files it there. REQUIRES: `key` is not NaN.
  bool insert_small(const NumericKey& key, uint32_t id);
  // dict_[key] |= ids (the entry made when absent, dropped again if an
  // allocation fails). False, with nothing changed, when `key` is new and
  // the dictionary is full.
  bool dict_add(const OrderedRun::Key& key, const Bitmap& ids);
  bool dict_add(const OrderedRun::Key& key, uint32_t id);
  // The shared body: add(set) on the key's entry.
  template <class Add>
  bool dict_apply(const OrderedRun::Key& key, Add add);
  // The union of the dictionary's sets from `from` to `to` (iterators).
  Bitmap dict_union(Dict::const_iterator from, Dict::const_iterator to) const;
  // Adds to `out` the ids of `pairs` (few_ or tail_; of `base`, when given)
  // that `keep` accepts for their key.
  template <class Keep>
  static void scan_pairs(const std::vector<Pair>& pairs, Bitmap& out,
                         const Bitmap* base, Keep keep);
  // Files the pairs of a tail (this table's or another's) in the cells and
  // present_, leaving the run as it is. REQUIRES: sliced form.
  void file_waiting(const std::vector<Pair>& waiting);
  // file_waiting(tail_), then empties it.
  void file_tail();
  // Where `id` is in tail_, or tail_.size().
  size_t tail_index(uint32_t id) const;

  // The ids (of `base`, when given) whose key agrees with `key` on bits
  // lowest_bit..75. NaN ids are never included.
  Bitmap matching_bits(const NumericKey& key, int lowest_bit,
                       const Bitmap* base) const;
  // matching_bits over the cells only (present_). REQUIRES: sliced form.
  Bitmap matching_cells(const NumericKey& key, int lowest_bit,
                        const Bitmap* base) const;

  // Shared walk of the four comparisons: `upward` selects ids above the key
  // (gt/gte), `or_equal` adds the ids equal to it. `try_run`: read the
  // matches off the run when they are few (a caller that already found
  // them many passes false).
  void compare_into(const NumericKey& key, Bitmap& out, const Bitmap& base,
                    bool upward, bool or_equal, bool try_run = true) const;

  size_t dict_limit_ = kDictLimit;
  Form form_ = Form::kFew;
  std::vector<Pair> few_;
  Dict dict_;
  std::unique_ptr<Slices> slices_;
  // Sliced form: the uniform bits (a set bit i: uniform) and their agreed
  // values (bit i of uniform_ones_), and every id with a non-NaN number
  // filed in the cells.
  NumericKey uniform_;
  NumericKey uniform_ones_;
  Bitmap present_;
  // Sliced form: single inserts in the run but not yet in the cells.
  std::vector<Pair> tail_;
  OrderedRun run_;
  Bitmap nan_ids_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_ORDERED_BITMAP_H_
