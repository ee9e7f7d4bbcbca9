// Byte-positional index of the string values of one attribute.
//
// Strings are byte sequences (UTF-8 encoded text, compared as unsigned bytes).
// Each string is laid out on an array of n positions, centred so that every
// string covers the middle position (the pivot c = n/2 - 1). For every
// position the index keeps, per byte value, the ids whose string has that
// byte there, plus the ids whose string starts there and, separately, the ids
// whose string ends there. Equality, prefix, suffix and substring queries then
// intersect the cells of consecutive positions at the few places a match can
// start or end; no stored string is ever scanned.
//
// Placement: a string of length L >= 1 occupies positions g .. g + L - 1 with
//   g(n, L) = n/2 - L/2 - 1            (integer divisions).
// n is always even and always at least positions_for(L) of every stored
// string (L + 2 for even L, L + 1 for odd L), so g is never negative; growth
// adds the same number of positions on both sides, which moves every stored
// string by exactly as much as g grows, so a string is always found at
// g(n, L) for the current n. Consequently every string starts at or before the
// pivot and ends at or after it, a longer string starts no later and ends no
// earlier than a shorter one, and the array only grows when a string longer
// than any before arrives.
//
// Few distinct strings: while at most `dict_limit` (kDictLimit unless a
// test asks for another) distinct non-empty strings are stored, the table is
// a dictionary, text -> ids (`words_`): equality is one lookup and its exact
// count, the scans test each distinct text once and take its ids whole.
// Attributes with a small vocabulary (colours, countries, tags) stay in this
// form for good, at a few bytes per id. The insert that would pass the limit
// lays every string out (below), and the table never goes back.
//
// Laid-out form: besides the cells, a sorted run of (string, id)
// (string_run.h) answers prefixes and equality by binary search in time
// proportional to the matches, and counts them without reading them; the
// cells answer what the run cannot (suffixes, substrings, and prefixes or
// equalities too broad for it).
//
// Cells that hold nothing cost nothing: a position keeps only the cells that
// hold an id, packed in a small array, and a cell is dropped when its last
// id goes. A cell key (the byte value, or one of the two marks) finds its
// cell through a table of 258 two-byte slots per position: at most 130
// positions, about 70 KiB for the longest array, in a table that holds more
// than dict_limit distinct strings by then.
//
// Long strings: a string longer than kMaxPlaced bytes is not laid out at all
// (its cells would cost far more than the string). Such strings stay in
// `words_` (text -> ids), and every query checks them directly:
// equality by lookup, the scans by comparing each distinct long string. So
// the array never grows beyond positions_for(kMaxPlaced), a stored string
// costs memory linear in its length with a small constant, and the answers
// are the same as if every string were laid out.
//
// The empty string is not laid out (it has no byte to place); its ids are kept
// in a set of their own, so that equals("") finds exactly them. Empty
// patterns of starts_with, ends_with and contains match every non-empty
// string (all_strings()), never the empty one.
//
// Cells are BufferedBitmap<32> so that the bulk writer can batch insertions;
// positions are heap blocks, so growth moves pointers, never cells.
//
// Single inserts: one string at a time would add its id to a cell per byte
// and to both marks, a dozen cells for a name, each mostly a line that has
// left the cache since the insert before. So the laid-out form files a
// single insert in the run at once, but in the cells only in batches, which
// touch each cell they share once: until then the string waits in `tail_`, at
// most kTailLimit of them, and every query that reads the cells also tests the
// waiting strings directly (a scan of a few dozen short texts).
//
// Invariants:
//   * n is even; for every laid-out string positions_for(L) <= n, and
//     n <= positions_for(kMaxPlaced);
//   * an id with the empty string is in empty_ids() only;
//   * dictionary form (laid_out_ false): positions_ and run_ are empty, an
//     id with a non-empty string s is in words_[s] only, and words_ has at
//     most dict_limit_ entries;
//   * laid-out form: an id with a string s, 1 <= |s| <= kMaxPlaced, has
//     the one run entry of s and either waits in tail_ (in no cell) or is
//     in starts at g(n, |s|), in ends at g + |s| - 1, in byte cell s[k] at
//     g + k for each k, and in no other cell; positions_for(|s|) <= n for
//     a waiting string too; an id with a longer string is in words_[s]
//     only;
//   * tail_ is empty in the dictionary form and holds fewer than
//     kTailLimit strings between calls;
//   * no position keeps a cell without ids (pending ones count), and no
//     entry of words_ has an empty id set;
//   * each id has at most one string per PositionalBitmap;
//   * no cell has pending ids while the owner's lock is free.
//
// Thread safety: no lock of its own. The owning attribute map keeps it behind
// a reader-writer lock: expand_map, insert, push, flush, remove, retain_in
// and union_with need it for writing, the const members for reading. No
// member needs or touches the interpreter lock.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/buffered_bitmap.h"
#include "index/core/structures/ordered_ids.h"
#include "index/core/structures/string_run.h"

namespace vantrel {

class PositionalBitmap {
 public:
  using Cell = BufferedBitmap<32>;

  // Most strings inserted one at a time that wait for the cells.
  static constexpr size_t kTailLimit = 64;
  // Most distinct non-empty strings kept as a dictionary before the table
  // lays them out. Scanning this many short texts costs about what one
  // intersection of large cells does.
  static constexpr size_t kDictLimit = 4096;
  // Runs of up to this many entries are always read rather than cells
  // intersected.
  static constexpr size_t kRunFloor = 2048;

  PositionalBitmap() = default;
  // A table that lays strings out once it holds more than `dict_limit`
  // distinct ones (0: from the first one), and reads runs of up to
  // max(run_floor, strings / 16) entries (tests lower it to reach the
  // cells).
  explicit PositionalBitmap(size_t dict_limit, size_t run_floor = kRunFloor)
      : dict_limit_(dict_limit), run_floor_(run_floor) {}
  PositionalBitmap(const PositionalBitmap&) = delete;
  PositionalBitmap& operator=(const PositionalBitmap&) = delete;
  PositionalBitmap(PositionalBitmap&&) = default;
  PositionalBitmap& operator=(PositionalBitmap&&) = default;

  // The smallest position count that places a string of length `len`
  // (len >= 1) at a non-negative offset: len + 2 when even, len + 1 when odd.
  static constexpr size_t positions_for(size_t len) {
    return (len / 2) * 2 + 2;
  }

  // Longest string laid out in the cells; longer ones are kept whole.
  static constexpr size_t kMaxPlaced = 128;

  // Number of positions (n); always even; 0 in the dictionary form.
  size_t size() const { return positions_.size(); }
  bool is_laid_out() const { return laid_out_; }

  // Grows (never shrinks) so that a string of length `len` can be placed:
  // to positions_for(len) positions when there are fewer. REQUIRES: write
  // lock. Pending ids in moved cells stay pending.
  void expand_map(size_t len);

  // Records `id` under `s`, growing first when `s` is longer than the array
  // can place; in the laid-out form the cells take it with the next batch
  // of single inserts (tail_), else directly. After an allocation
  // failure the caller must treat the table as broken (its lock poisons);
  // growth itself either completes or leaves the array as it was.
  // REQUIRES: write lock; `id` holds no string in this index yet.
  void insert(std::string_view s, uint32_t id);

  // As insert, but through the cells' buffers (bulk writer); invisible to
  // queries until flush(). REQUIRES: write lock, held until flush() has run.
  void push(std::string_view s, uint32_t id);

  // Commits every pending id. REQUIRES: write lock.
  void flush();

  // insert() of each pair: the cells through their buffers, the run in one
  // sorted pass. REQUIRES: write lock; nothing pending.
  void insert_many(
      std::span<const std::pair<std::string_view, uint32_t>> pairs);

  // Forgets `id` recorded under `s` (the string it was inserted with). A
  // string that was never recorded under `id` is a no-op.
  // REQUIRES: write lock; nothing pending.
  void remove(std::string_view s, uint32_t id);

  // Queries. Each returns a new bitmap owned by the caller.
  // REQUIRES: read lock; nothing pending.
  //
  // The ids whose string is exactly `s` (the empty string included).
  // With `base`, only ids of `base` are returned.
  Bitmap equals(std::string_view s, const Bitmap* base = nullptr) const;
  // The ids whose string begins with / ends with / contains `p`. An empty
  // pattern gives all_strings().
  Bitmap starts_with(std::string_view p) const;
  Bitmap ends_with(std::string_view p) const;
  Bitmap contains(std::string_view p) const;
  // Every id with a non-empty string.
  Bitmap all_strings() const;

  // At least as many as the ids whose string is exactly `s`: exact in the
  // dictionary form and for empty and long strings, else the run's count
  // of the strings that share its length and first bytes. Cheap: two
  // binary searches at most.
  uint64_t estimate_equal(std::string_view s) const;

  // The ids whose string is exactly `s`, when the table keeps them as one
  // set (the dictionary form, long strings, the empty string), for reading
  // in place; else null, and equals() computes them. A string the table
  // never saw gives an empty set. Valid while the read lock is held.
  // REQUIRES: read lock; nothing pending.
  const Bitmap* equal_set(std::string_view s) const;

  // The ids of `among` in the order of their strings (byte order, which is
  // Python's order of str), at most `limit` of them, equal strings by
  // ascending id, in either direction (as a stable sort, reversed as
  // sorted(reverse=True) does). kNotAllOfKind when some id of `among` holds
  // no string here; kTooCostly when the answer would take more than
  // `budget` steps (dictionary entries or run entries), or when two ids of
  // `among` hold strings the run cannot tell apart (longer than its key,
  // same first bytes) or long strings kept whole.
  // REQUIRES: read lock; nothing pending.
  OrderedIds ordered_ids(const Bitmap& among, bool descending, size_t limit,
                         size_t budget) const;

  // The ids whose string is empty. The reference lives while the read lock
  // is held. REQUIRES: read lock.
  const Bitmap& empty_ids() const { return empty_ids_; }

  // True when no cell and no empty-string entry holds any id (pending ids
  // count). REQUIRES: read lock.
  bool is_empty() const;

  // Keeps only the ids in `keep`, in every cell and in the empty-string set.
  // REQUIRES: write lock; nothing pending.
  void retain_in(const Bitmap& keep);

  // Adds every string of `other` with its id, growing this array to
  // other's size first when it is smaller; both arrays are centred alike.
  // REQUIRES: write lock on this, read lock on `other`; nothing pending in
  // either; `other` is not this.
  void union_with(const PositionalBitmap& other);

 private:
  // Cell keys: a byte value, or one of the two marks.
  static constexpr uint16_t kStarts = 256;
  static constexpr uint16_t kEnds = 257;

  // The cells of one position that hold ids. Filing asks for a cell once
  // per byte of every text, and the scans once per byte of the pattern at
  // every place it may start: a key finds its cell through a direct table,
  // without a search. The cells themselves are packed, in no order.
  class BytePosition {
   public:
    BytePosition() { slot_.fill(kNoCell); }

    // The committed ids of cell `key`, or null when it holds none.
    const Bitmap* find(uint16_t key) const {
      const uint16_t at = slot_[key];
      return at == kNoCell ? nullptr : &cells_[at].cell.bitmap();
    }
    // The cell `key`, made (empty) when absent.
    Cell& make(uint16_t key);
    // Drops `id` from cell `key`; the cell goes when it is left empty.
    void remove(uint16_t key, uint32_t id);
    bool is_empty() const { return cells_.empty(); }
    void flush();
    void retain_in(const Bitmap& keep);
    void union_with(const BytePosition& other);

   private:
    static constexpr uint16_t kNoCell = UINT16_MAX;
    struct Keyed {
      Cell cell;
      uint16_t key;
    };
    // Drops cells_[at]: the last cell takes its place.
    void drop(size_t at);
    void erase_empty();
    // cells_[slot_[key]] is the cell of `key`, which has no cell when
    // slot_[key] is kNoCell; each cell knows its key.
    std::vector<Keyed> cells_;
    std::array<uint16_t, kEnds + 1> slot_;
  };

  // Offset of a string of length `len` for the current size.
  // REQUIRES: 1 <= len and positions_for(len) <= size().
  size_t placement(size_t len) const {
    return positions_.size() / 2 - len / 2 - 1;
  }
  // Whether a string of length `len` (>= 1) could be recorded at all.
  bool can_place(size_t len) const {
    return positions_for(len) <= positions_.size();
  }

  void grow_to(size_t n);
  template <bool kBuffered>
  // `run_batch`: where the run's entries go instead of the run (the caller
  // adds them in one pass), or null.
  void record(std::string_view s, uint32_t id,
              std::vector<StringRun::Entry>* run_batch = nullptr);
  // Files `id` under `s` in the cells alone (1 <= |s| <= kMaxPlaced).
  // REQUIRES: the array places |s|.
  template <bool kBuffered>
  void place_cells(std::string_view s, uint32_t id);
  // Files every waiting string in the cells, then empties tail_.
  void file_tail();
  // Adds to `out` the ids of the waiting strings that `match` accepts and,
  // with `limit`, that it holds.
  template <class Match>
  void scan_tail(Bitmap& out, Match match, const Bitmap* limit = nullptr) const;

  // The ids that have p[i] at position `at` + i for every i, intersected
  // with `mark` and `limit` when given; added to `out`.
  void match_run_into(size_t at, std::string_view p, const Bitmap* mark,
                      Bitmap& out, const Bitmap* limit = nullptr) const;
  // The laid-out strings that begin with `p`, from the cells; with
  // `limit`, only ids of it.
  void starts_in_cells(std::string_view p, Bitmap& out,
                       const Bitmap* limit) const;
  // The laid-out strings equal to `s` (1 <= |s| <= kMaxPlaced), from the
  // cells and `base`.
  Bitmap equals_in_cells(std::string_view s, const Bitmap* base) const;

  // Whether `s` is kept whole rather than laid out.
  static bool is_long(std::string_view s) { return s.size() > kMaxPlaced; }
  // Adds to `out` the ids of every text of words_ that `match` accepts.
  template <class Match>
  void scan_words(Bitmap& out, Match match) const;
  // words_[s] |= ids, the entry made when absent. Either completes or, when
  // an allocation fails, leaves words_ as it was.
  void add_word(std::string_view s, const Bitmap& ids);
  void add_word(std::string_view s, uint32_t id);
  // The shared body: add(set) on the entry of `s`.
  template <class Add>
  void word_apply(std::string_view s, Add add);
  // Files every id of `ids` under `s` in the laid-out form.
  void place_all(std::string_view s, const Bitmap& ids);
  // Whether `id` is recorded in the cells under `s`.
  bool placed_under(std::string_view s, uint32_t id) const;
  // Largest run range read rather than intersecting cells.
  size_t run_limit() const;

  // Switches to the laid-out form, filing every string of words_ that is
  // not long. Either completes or, when an allocation fails, leaves the
  // table as it was.
  void lay_out();

  size_t dict_limit_ = kDictLimit;
  size_t run_floor_ = kRunFloor;
  bool laid_out_ = false;
  struct Waiting {
    std::string text;
    uint32_t id;
  };
  // Single inserts not yet in the cells (laid-out form).
  std::vector<Waiting> tail_;
  std::vector<std::unique_ptr<BytePosition>> positions_;
  StringRun run_;
  Bitmap empty_ids_;
  HashMap<std::string, Bitmap> words_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_
