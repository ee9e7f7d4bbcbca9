// QueryMap: the values of one attribute for all objects of one index.
//
// Each value is filed, by its class, in the structure that answers the
// queries suited to it:
//   exact        Indexable and opaque values: value -> ids (16 shards);
//   positional   strings, byte by byte (prefix/suffix/substring/equality);
//   numeric      ints and floats on one 76-bit order (equality, ranges);
//   bools        [0]: ids whose value is true, [1]: false;
//   lists, tuples and sets element by element: each element gets an element
//   id of its own, recorded in mask_targets (element -> holder) and
//   masked_ids, and filed like any value; queries map element ids back to
//   their holders (unmask_ids). Dicts record nothing.
// An Indexable value is also indexed as a whole object in `nested`, the
// map's nested index, whose parent is the owner of this map.
//
// Invariants:
//   * every element id e in masked_ids has mask_targets[e] = its holder (an
//     object id, or the outer element's id for nested containers);
//   * no bitmap cell has pending (buffered) ids while its lock is free.
//
// Thread safety: every table has its own poisoning reader-writer lock; an
// operation holds at most one of them at a time. Callers hold the owning
// index's attribute_maps for reading, so a map is never destroyed under an
// operation. insert_iterable takes the interpreter lock to walk the
// container; nothing else here needs it.
#ifndef VANTREL_INDEX_CORE_QUERY_QUERY_H_
#define VANTREL_INDEX_CORE_QUERY_QUERY_H_

#include <array>
#include <cstdint>
#include <memory>

#include "absl/container/flat_hash_map.h"
#include "binding/poison_lock.h"
#include "index/core/index.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/buffered_bitmap.h"
#include "index/core/structures/hybrid_set.h"
#include "index/core/structures/ordered_bitmap.h"
#include "index/core/structures/positional_bitmap.h"
#include "index/core/structures/shards/hashmap.h"
#include "index/value.h"

namespace vantrel {

class QueryMap {
 public:
  using BoolCells = std::array<BufferedBitmap<64>, 2>;

  // A map owned by `owner`, with a nested index whose parent is `owner`.
  explicit QueryMap(const std::shared_ptr<IndexAPI>& owner);
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

  ShardedHashMap<PyValue, HybridSet> exact;
  RwLocked<PositionalBitmap> positional;
  RwLocked<NumericalBitmap> numeric;
  RwLocked<BoolCells> bools;
  // The nested index; its parent is the index that owns this map.
  std::shared_ptr<IndexAPI> nested;
  RwLocked<absl::flat_hash_map<uint32_t, uint32_t>> mask_targets;
  RwLocked<Bitmap> masked_ids;

  // Files `value` under `id` by its class. `chain` holds the objects whose
  // values are being filed by this call (the last one holds `value`).
  // Throws py::PyErrAlreadySet when an element of a container cannot be
  // classified or its iteration raises; the container then records nothing.
  void insert(const PyValue& value, uint32_t id, AncestorChain& chain);

  void insert_num_ordered(const NumericKey& key, uint32_t id);
  void insert_str(std::string_view bytes, uint32_t id);
  void insert_bool(bool flag, uint32_t id);
  void insert_exact(const PyValue& value, uint32_t id);
  // REQUIRES: interpreter lock held.
  void insert_iterable(const IterableRef& container, uint32_t id,
                       AncestorChain& chain);
  // The nesting protocol for an Indexable value held by `holder_id`.
  void insert_indexable(const StoredIndexable& held, uint32_t holder_id,
                        AncestorChain& chain);

  // Replaces element ids in `ids` by the ids they stand for, repeatedly, so
  // that elements of nested containers climb to the object that holds the
  // outermost container.
  void unmask_ids(Bitmap& ids);
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_QUERY_QUERY_H_
