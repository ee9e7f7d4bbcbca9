// IndexAPI: the native record behind every index.
//
// A top-level index belongs to one Python `Index`; every attribute map
// (QueryMap) owns one nested index for the Indexable values of its
// attribute, so the indexes form a tree, one level per step of a dotted path.
// The first four fields are each a shared pointer to a value behind its own
// reader-writer lock, so a FilteredIndex or a QueryMap can hold one of them
// without holding the whole index:
//   attribute_maps  position k: the map of the attribute whose interned name
//                   id is k, or null when this index never saw a value of it
//                   (every map that exists was made with this index as its
//                   owner);
//   items           slot i: the object whose id is i (stored_item.h; ids
//                   never stored cost no slot); never shrinks;
//   object_ids      the ids of the objects in the index (membership);
//   parent_links    in a nested index: (holder id in the index above,
//                   object id here) pairs;
//   parent          weak link to the index whose map owns this one.
//
// Adding objects. add_object files every attribute value of an object by its
// class in the attribute's map. An Indexable value is indexed one level down
// in the map's nested index (the nesting protocol in query.h), and the pair
// (holder, held) is recorded so dotted-path queries can climb back.
//
// Invariants:
//   * every id in object_ids has a slot in items holding its object;
//   * attribute_maps only grows; a non-null position holds its map for the
//     life of the index;
//   * an object is added to an index at most once: adding it again only
//     refreshes its StoredItem (no second set of values, element ids or
//     back-links).
//
// Locks, outermost first: an object's back-link mutex -> the object's store
// mutex -> attribute_maps (read; write only to create a map) -> one table
// lock of a QueryMap -> the locks of the nested index below (outer before
// nested, never the reverse). object_ids is taken before items where both are
// held. The store mutex of an object is held only while its values are
// copied, never while they are filed, so the nesting of objects that hold one
// another (cycles, back-pointers) never takes a lock its own call chain holds.
//
// Thread safety: all operations are safe from several threads at once and
// run without the interpreter lock, except that filing a list, tuple or set
// value takes it to walk the container (see query.h).
#ifndef VANTREL_INDEX_CORE_INDEX_H_
#define VANTREL_INDEX_CORE_INDEX_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "binding/poison_lock.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/m2m.h"
#include "index/value.h"

namespace vantrel {

class QueryMap;

using MapTable = std::vector<std::shared_ptr<QueryMap>>;
using LockedMaps = RwLocked<MapTable>;

// The attribute values of one object, copied under its store's lock.
using AttributeValues = absl::InlinedVector<std::pair<uint32_t, PyValue>, 8>;

// The objects whose values are being filed by the current call, outermost
// first. The cycle guard refuses to nest an object inside its own ancestors.
using AncestorChain = absl::InlinedVector<uint32_t, 8>;

struct IndexAPI {
  std::shared_ptr<LockedMaps> attribute_maps;
  std::shared_ptr<ItemTable> items;
  std::shared_ptr<RwLocked<Bitmap>> object_ids;
  std::shared_ptr<RwLocked<M2MU32>> parent_links;
  std::weak_ptr<IndexAPI> parent;

  static std::shared_ptr<IndexAPI> new_(std::weak_ptr<IndexAPI> parent);

  // Adds object `id` (held by `python_handle`) with its attribute values. When
  // the index already holds `id`, only the StoredItem is refreshed. Returns
  // true when the object was new to the index. REQUIRES: no lock of this index
  // held by the caller; the interpreter lock need not be held (it is taken to
  // walk containers).
  static bool add_object(const std::shared_ptr<IndexAPI>& index, uint32_t id,
                         py::SharedPyHandle python_handle,
                         const AttributeValues& attributes,
                         AncestorChain& chain);

  // Files one attribute value of object `id` (or element id) in the map of
  // `attribute_id`, creating the map when it is the attribute's first value.
  static void add_index(const std::shared_ptr<IndexAPI>& index, uint32_t id,
                        uint32_t attribute_id, const PyValue& value,
                        AncestorChain& chain);

  // Records (parent_id, child_id) in `links`. Returns true when child_id
  // already had a holder there (checked and recorded under one lock).
  static bool register_path(uint32_t parent_id, RwLocked<M2MU32>& links,
                            uint32_t child_id);

  // The holders recorded in index.parent_links for any id of `child_ids`.
  static Bitmap get_parent_from_ids(const IndexAPI& index,
                                    const Bitmap& child_ids);
};

// Copies the attribute values of `record` under its store's lock.
// A poisoned store fails with the panic "cannot read from indexable".
AttributeValues copy_attribute_values(const Indexable& record);

// The back-link step of putting an object into an index: with the object's
// back-link mutex held, append a link to `index` unless one is there already,
// drop dead links and links to the placeholder, sort.
void link_object_to_index(const Indexable& record,
                          const std::shared_ptr<IndexAPI>& index);

// The process-wide placeholder index: it never holds objects, and trimming
// drops back-links to it. Created on first use, never destroyed.
const std::shared_ptr<IndexAPI>& DEFAULT_INDEX_ARC();

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_INDEX_H_
