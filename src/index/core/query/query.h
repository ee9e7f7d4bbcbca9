// QueryMap: the values of one attribute for all the objects an index files.
//
// Each value is filed, by its class, in the structure that answers the
// queries suited to it:
//   exact        opaque values: value -> ids (16 shards), by identity;
//   positional   strings, byte by byte (prefix/suffix/substring/equality);
//   numeric      ints and floats on one 76-bit order (equality, ranges);
//   bools        [0]: ids whose value is true, [1]: false;
//   relation     Indexable values: (holder, held object) pairs. Equality with
//                an Indexable is the holders of that object; dotted paths
//                climb from the held objects to their holders.
// Numbers and strings found inside containers are filed under element ids
// (add_plan.h): mask_targets maps each to the object it stands for (a
// partner table: one slot per element id, and the element ids of one add
// are consecutive) and masked_ids holds them all; queries map them back
// with unmask_ids.
// `contained` records, per holder, what its container value filed (ids and
// values, packed: filed_record.h), so that the value is withdrawn exactly as it
// was filed even when the live container has changed in place since. The map
// owns its element ids: destroying the map gives them back to the allocator,
// withdrawing a container hands them to its caller to give back.
//
// The map files the values of every object its index holds, its members and
// the objects they reach alike: a dotted path is answered over all of them
// and then climbs the relations back to the members.
//
// Invariants:
//   * every element id e in masked_ids has mask_targets[e] = the object id
//     it stands for (never another element id), and appears in the
//     `contained` record of that object;
//   * no bitmap cell has pending (buffered) ids while its lock is free.
//
// Memory: a map costs a few words until values arrive; each table comes
// into being with the first value of its class (LazyRwLocked), and the
// numeric and string tables start small (their own headers), so an
// attribute that holds one value costs about as much as that value.
//
// Thread safety: every table has its own poisoning reader-writer lock; an
// operation holds at most one of them at a time. Callers hold the owning
// index's attribute_maps for reading, so a map is never destroyed under an
// operation. Nothing here touches Python.
#ifndef VANTREL_INDEX_CORE_QUERY_QUERY_H_
#define VANTREL_INDEX_CORE_QUERY_QUERY_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "common/poison_lock.h"
#include "index/core/filed_record.h"
#include "index/core/planned_value.h"
#include "index/core/small_str.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/buffered_bitmap.h"
#include "index/core/structures/holder_table.h"
#include "index/core/structures/hybrid_set.h"
#include "index/core/structures/m2m.h"
#include "index/core/structures/ordered_bitmap.h"
#include "index/core/structures/positional_bitmap.h"
#include "index/core/structures/shards/hashmap.h"
#include "index/core/value.h"

namespace vantrel {

// The entries one add files in one map, gathered so that each table is
// taken once for all of them (QueryMap::insert_batch). Values are borrowed
// from the plan that gathered them.
struct MapBatch {
  struct Element {
    uint32_t element;
    uint32_t holder;
  };
  struct Contained {
    uint32_t holder;
    uint32_t id;
    const PlannedValue* value;
  };
  std::vector<std::pair<NumericKey, uint32_t>> numbers;
  std::vector<std::pair<std::string_view, uint32_t>> strings;
  std::vector<uint32_t> trues;
  std::vector<uint32_t> falses;
  // (holder, held object)
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<std::pair<const PyValue*, uint32_t>> opaque;
  std::vector<Element> elements;
  std::vector<Contained> contained;
  // How many entries a list is expected to take (about one per object of
  // the add): each list makes that much room when it takes its first,
  // instead of growing through a dozen sizes.
  size_t expected = 0;

  // Gathers what insert(value, id) would file.
  void add(const PlannedValue& value, uint32_t id);
  // Appends `item` to `list`, making room as `expected` says first.
  template <class List, class Item>
  void append(List& list, Item&& item) {
    if (list.capacity() == 0) list.reserve(expected);
    list.push_back(std::forward<Item>(item));
  }
  // A rough measure of the work of filing the batch, to order batches by:
  // strings and numbers go to several cells and a sorted run each.
  size_t cost() const {
    return 4 * (strings.size() + numbers.size()) + trues.size() +
           falses.size() +
           2 * (pairs.size() + opaque.size() + elements.size() +
                contained.size());
  }
};

class QueryMap {
 public:
  using BoolCells = std::array<Bitmap, 2>;

  QueryMap() = default;
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;
  // Gives the map's element ids back to the allocator.
  ~QueryMap();

  ShardedHashMap<PyValue, HybridSet> exact;
  LazyRwLocked<PositionalBitmap> positional;
  LazyRwLocked<NumericalBitmap> numeric;
  LazyRwLocked<BoolCells> bools;
  LazyRwLocked<M2MU32> relation;
  LazyRwLocked<HolderTable> mask_targets;
  LazyRwLocked<Bitmap> masked_ids;
  LazyRwLocked<HashMap<uint32_t, FiledRecord>> contained;

  // Files `value` under `id`; a held Indexable records the pair (id, held
  // object).
  void insert(const PlannedValue& value, uint32_t id);
  // Files everything `batch` gathered, as insert, insert_elements and
  // record_contained on each entry would, taking each table once.
  void insert_batch(const MapBatch& batch);
  // Records that each element id stands for its holder, taking the two
  // tables once for all of them (a container's elements come together).
  void insert_elements(std::span<const MapBatch::Element> elements);
  // Records that `holder`'s container value filed each (id, value) of
  // `run`, in order (one container's entries: its record grows once).
  void record_contained(
      uint32_t holder,
      std::span<const std::pair<uint32_t, const PlannedValue*>> run);

  // Withdraws `value` filed under `id`: the inverse of insert. An opaque
  // value's entry goes when its last id does.
  void remove(const PyValue& value, uint32_t id);
  // Withdraws everything `holder`'s container value filed. The Indexables
  // it held are added to `released` (may be null), its element ids to
  // `freed`: the caller gives those back to the allocator once no query can
  // still be holding them.
  void remove_contained(uint32_t holder, std::vector<uint32_t>* released,
                        std::vector<uint32_t>& freed);

  // Withdraws everything filed for the objects `doomed` at once: their own
  // values, their containers' elements, the pairs they hold. REQUIRES:
  // every id filed in this map is an object of `doomed` or of `kept`, or an
  // element id standing for one (so `kept` and the elements of kept holders
  // are what stays); the owner excludes readers. Each table is filtered in
  // one pass, whose cost follows its size rather than how much goes: for
  // withdrawing a large share of what the map holds. The element ids
  // withdrawn are added to `freed`, as remove_contained's.
  void withdraw_all(const Bitmap& doomed, const Bitmap& kept,
                    std::vector<uint32_t>& freed);

  void insert_num_ordered(const NumericKey& key, uint32_t id);
  void insert_str(std::string_view bytes, uint32_t id);
  void insert_bool(bool flag, uint32_t id);
  void insert_exact(const PyValue& value, uint32_t id);
  void insert_relation(uint32_t holder, uint32_t held);

  void remove_num_ordered(const NumericKey& key, uint32_t id);
  // Moves `id` from one number to another in the numeric table.
  void replace_num_ordered(const NumericKey& old_key, const NumericKey& new_key,
                           uint32_t id);
  void remove_str(std::string_view bytes, uint32_t id);
  void remove_bool(bool flag, uint32_t id);
  void remove_exact(const PyValue& value, uint32_t id);
  void remove_relation(uint32_t holder, uint32_t held);

  // Replaces the element ids in `ids` by the objects they stand for.
  void unmask_ids(Bitmap& ids);

  // The holders (in this attribute) of any object of `held`.
  Bitmap holders_of(const Bitmap& held);
  // The same for ascending ids.
  Bitmap holders_of(std::span<const uint32_t> held);
  Bitmap holders_of_one(uint32_t held);
  // The relation read downwards, holders to what they hold in this
  // attribute, as it is now: what marking the reachable objects follows.
  // One pass over the pairs to build.
  M2MU32::Children held_by();
  // True when some object holds another in this attribute.
  bool has_relations();
  // True when the map files nothing: no value, element or record is left.
  bool is_empty();
};

// The numeric key of an Int or Float value.
NumericKey key_of(const CastValue& v);
bool is_number(const CastValue& v);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_QUERY_QUERY_H_
