#include "index/core/index.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "common/check.h"
#include "common/hash_table.h"
#include "index/core/id_alloc.h"

namespace vantrel {
namespace {

// The objects of a plan that an add files (fresh_objects): a single add's
// object and the few it holds fit without an allocation.
using FreshObjects = absl::InlinedVector<const PlannedObject*, 4>;
// What the filing steps read them through: an inlined vector's elements are
// found anew at every index, a span's once.
using FreshSpan = std::span<const PlannedObject* const>;

// Element ids for an add, taken before anything changes so that running
// out of ids fails the add cleanly. Ids left unused go back on destruction.
class ElementIds {
 public:
  explicit ElementIds(size_t n) : ids_(n) {
    if (!try_allocate_ids(IdKind::kElement, std::span<uint32_t>(ids_))) {
      throw std::bad_alloc();
    }
  }
  ElementIds(const ElementIds&) = delete;
  ElementIds& operator=(const ElementIds&) = delete;
  ~ElementIds() { free_ids(std::span<const uint32_t>(ids_).subspan(next_)); }

  uint32_t take() {
    VANTREL_CHECK(next_ < ids_.size(), "more elements than were counted");
    return ids_[next_++];
  }

 private:
  // A single add takes a few (a list's elements): no allocation of its own.
  absl::InlinedVector<uint32_t, 8> ids_;
  size_t next_ = 0;
};

size_t count_elements(const PlannedEntries& entries) {
  size_t n = 0;
  for (const PlannedEntry& entry : entries) {
    n += entry.filing == Filing::kElement;
  }
  return n;
}

size_t count_elements(const AddPlan& plan) {
  size_t n = 0;
  for (const PlannedObject& object : plan.objects) {
    n += count_elements(object.entries);
  }
  return n;
}

// Plans of fewer objects than this file entry by entry: gathering per map
// costs more than it saves for an object or two.
constexpr size_t kBatchFrom = 8;

// The map of every entry of a plan's fresh objects, in their order, for a
// plan filed entry by entry: found once, while the maps are made, rather
// than once more while filing. The maps stay where they are while the
// writer is held, which alone drops maps (a map made meanwhile moves none).
using EntryMaps = absl::InlinedVector<QueryMap*, 16>;

// Creates the maps that `fresh` and `extra` need and this index lacks. For a
// plan filed entry by entry (fewer than kBatchFrom objects), `entry_maps`
// receives the map of each entry of `fresh`.
void create_maps(IndexTables& tables, FreshSpan fresh,
                 const PlannedEntries* extra, EntryMaps& entry_maps) {
  absl::InlinedVector<uint32_t, 16> missing;
  const bool per_entry = fresh.size() < kBatchFrom;
  {
    auto maps = tables.attribute_maps.read();
    // A map met before is taken from the index's small cache; an attribute
    // found without a map is looked up once per call.
    if (tables.map_cache_at != tables.maps_dropped) {
      tables.map_cache.fill({});
      tables.map_cache_at = tables.maps_dropped;
    }
    auto lookup = [&](uint32_t attribute_id) -> QueryMap* {
      IndexTables::CachedMap& cached = tables.cached_map(attribute_id);
      if (cached.map != nullptr && cached.attribute_id == attribute_id) {
        return cached.map;
      }
      if (std::find(missing.begin(), missing.end(), attribute_id) !=
          missing.end()) {
        return nullptr;
      }
      QueryMap* map = find_map(*maps, attribute_id);
      if (map == nullptr) {
        missing.push_back(attribute_id);
      } else {
        cached = {attribute_id, map};
      }
      return map;
    };
    // Looks up each entry's map, `recorded` in entry_maps. The entries of a
    // container come together, all of one attribute.
    auto check = [&](const PlannedEntries& entries, bool recorded) {
      QueryMap* map = nullptr;
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t attribute_id = entries[i].attribute_id;
        if (i == 0 || entries[i - 1].attribute_id != attribute_id) {
          map = lookup(attribute_id);
        }
        if (recorded) entry_maps.push_back(map);
      }
    };
    for (const PlannedObject* object : fresh) check(object->entries, per_entry);
    if (extra != nullptr) check(*extra, false);
  }
  if (missing.empty()) return;
  auto maps = tables.attribute_maps.write();
  for (uint32_t attribute_id : missing) {
    std::unique_ptr<QueryMap>& slot = (*maps)[attribute_id];
    if (slot == nullptr) slot = std::make_unique<QueryMap>();
  }
  if (!per_entry) return;
  size_t k = 0;
  for (const PlannedObject* object : fresh) {
    for (const PlannedEntry& entry : object->entries) {
      QueryMap*& map = entry_maps[k++];
      if (map == nullptr) map = find_map(*maps, entry.attribute_id);
    }
  }
}

void file_values(IndexTables& tables, FreshSpan fresh,
                 const EntryMaps& entry_maps, ElementIds& elements,
                 WorkShare* share);

// Links every object of `plan` to `index`. The records may have been last
// touched on another thread: each record and its list are asked for a few
// objects ahead of their turn.
void link_objects(const AddPlan& plan, const std::shared_ptr<IndexAPI>& index) {
  const std::span<const PlannedObject> objects(plan.objects);
  constexpr size_t kRecordAhead = 8;
  constexpr size_t kListAhead = 4;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i + kRecordAhead < objects.size()) {
      __builtin_prefetch(objects[i + kRecordAhead].record);
    }
    if (i + kListAhead < objects.size()) {
      objects[i + kListAhead].record->prefetch_index_meta();
    }
    link_object_to_index(*objects[i].record, index);
  }
}

bool all_known(const AddPlan& plan, const Bitmap& filed) {
  for (uint32_t id : plan.known) {
    if (!filed.contains(id)) return false;
  }
  return true;
}

// The plan's objects this index does not file yet (another add may have
// filed some of them since the plan was prepared); a plan names each object
// once. Empty optional when one of them was written since its values were
// copied: a write reaches only the indexes that file the object, so that
// copy is stale. (A write that comes later finds the object filed here, at
// the count its slot records, and updates it.)
std::optional<FreshObjects> fresh_objects(const AddPlan& plan,
                                          const Bitmap& filed) {
  FreshObjects fresh;
  fresh.reserve(plan.objects.size());
  constexpr size_t kAhead = 8;
  const std::span<const PlannedObject> objects(plan.objects);
  for (size_t i = 0; i < objects.size(); ++i) {
    const PlannedObject& object = objects[i];
    if (i + kAhead < objects.size()) {
      objects[i + kAhead].record->prefetch_writes();
    }
    if (!filed.contains(object.id)) {
      if (object.record->writes() != object.writes) return std::nullopt;
      fresh.push_back(&object);
    }
  }
  return fresh;
}

// Files `fresh` in full: slots first (a reader that meets an id must find
// its object), values, then the filed set.
void file_objects(IndexTables& tables, FreshSpan fresh,
                  const EntryMaps& entry_maps, ElementIds& elements,
                  WorkShare* share = nullptr) {
  if (fresh.empty()) return;
  {
    const uint32_t serial =
        tables.filing_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    auto items = tables.items.write();
    for (const PlannedObject* object : fresh) {
      items->set(object->id, std::move(object->handle), object->writes, serial);
    }
  }
  file_values(tables, fresh, entry_maps, elements, share);
  auto filed = tables.filed.write();
  for (const PlannedObject* object : fresh) filed->add(object->id);
}

// Withdraws `value`, as filed for object `id`, from `map`; the Indexables
// it held are added to `released`, its element ids to `freed`.
void withdraw(QueryMap& map, uint32_t id, const PyValue& value,
              std::vector<uint32_t>& released, std::vector<uint32_t>& freed) {
  const CastValue& c = value.primitave();
  if (c.kind() == CastValue::Kind::kIterable) {
    map.remove_contained(id, &released, freed);
    return;
  }
  map.remove(value, id);
  if (c.kind() == CastValue::Kind::kInd) {
    released.push_back(c.as_ind().owned_handle->id);
  }
}

// Records the entries of object `id` from `entries[at]` on in `map`: one
// direct entry, or the run of entries one container value gave (they come
// together, all of one attribute), whose record is then written at once.
// Returns the index past what it filed.
size_t file_entries(QueryMap& map, uint32_t id, const PlannedEntries& entries,
                    size_t at, ElementIds& elements) {
  const PlannedEntry& first = entries[at];
  if (first.filing == Filing::kDirect) {
    map.insert(first.value, id);
    return at + 1;
  }
  absl::InlinedVector<std::pair<uint32_t, const PlannedValue*>, 8> run;
  absl::InlinedVector<MapBatch::Element, 8> taken;
  for (; at < entries.size() && entries[at].filing != Filing::kDirect &&
         entries[at].attribute_id == first.attribute_id;
       ++at) {
    const PlannedEntry& entry = entries[at];
    uint32_t filed_as = id;
    if (entry.filing == Filing::kElement) {
      filed_as = elements.take();
      taken.push_back({filed_as, id});
    }
    run.emplace_back(filed_as, &entry.value);
  }
  // The element ids first, so that a reader never meets one without the
  // holder it stands for.
  if (!taken.empty()) map.insert_elements(taken);
  for (const auto& [filed_as, value] : run) map.insert(*value, filed_as);
  map.record_contained(id, run);
  return at;
}

// Records every value of `fresh` in its attribute's map: a larger plan's
// entries are gathered per map first, so that each table of a map is taken
// once per plan. The maps are then filed one by one, some of them by a
// helper when `share` has one.
void file_values(IndexTables& tables, FreshSpan fresh,
                 const EntryMaps& entry_maps, ElementIds& elements,
                 WorkShare* share) {
  auto maps = tables.attribute_maps.read();
  if (fresh.size() < kBatchFrom) {
    size_t k = 0;
    for (const PlannedObject* object : fresh) {
      const PlannedEntries& entries = object->entries;
      for (size_t at = 0; at < entries.size();) {
        QueryMap* map = entry_maps[k];
        VANTREL_CHECK(map != nullptr, "no map for attribute %u",
                      entries[at].attribute_id);
        const size_t next =
            file_entries(*map, object->id, entries, at, elements);
        k += next - at;
        at = next;
      }
    }
    return;
  }
  std::vector<std::pair<QueryMap*, MapBatch>> batches;
  HashMap<uint32_t, size_t> batch_of;
  constexpr size_t kRoomyBatches = 16;
  // Each attribute's batch is found through a small direct table: a plan's
  // objects, mostly of a few classes, keep meeting the same attributes,
  // wherever a list of varying length puts them among an object's entries.
  struct Slot {
    uint32_t attribute_id = 0;
    uint32_t batch = UINT32_MAX;  // none
  };
  std::array<Slot, 64> slots{};
  // The entries were written by another thread: each object's are asked
  // for a few objects ahead of their turn.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (i + kAhead < fresh.size()) {
      const PlannedEntries& ahead = fresh[i + kAhead]->entries;
      const char* from = reinterpret_cast<const char*>(ahead.data());
      const char* to =
          reinterpret_cast<const char*>(ahead.data() + ahead.size());
      for (const char* line = from; line < to; line += 64) {
        __builtin_prefetch(line);
      }
    }
    const PlannedObject* object = fresh[i];
    for (const PlannedEntry& entry : object->entries) {
      Slot& slot = slots[entry.attribute_id % slots.size()];
      if (slot.batch == UINT32_MAX || slot.attribute_id != entry.attribute_id) {
        auto [it, fresh_batch] =
            batch_of.try_emplace(entry.attribute_id, batches.size());
        if (fresh_batch) {
          QueryMap* map = find_map(*maps, entry.attribute_id);
          VANTREL_CHECK(map != nullptr, "no map for attribute %u",
                        entry.attribute_id);
          batches.emplace_back(map, MapBatch());
          // The attributes most objects carry come first; later ones may be
          // rare, and room made for every object in each could add up to
          // far more than the plan files.
          if (batches.size() <= kRoomyBatches) {
            batches.back().second.expected = fresh.size();
          }
        }
        slot = {entry.attribute_id, static_cast<uint32_t>(it->second)};
      }
      MapBatch* last = &batches[slot.batch].second;
      uint32_t id = object->id;
      switch (entry.filing) {
        case Filing::kDirect:
          last->add(entry.value, id);
          break;
        case Filing::kContained:
          last->add(entry.value, id);
          last->append(last->contained,
                       MapBatch::Contained{id, id, &entry.value});
          break;
        case Filing::kElement: {
          uint32_t element = elements.take();
          last->append(last->elements, MapBatch::Element{element, id});
          last->add(entry.value, element);
          last->append(last->contained,
                       MapBatch::Contained{id, element, &entry.value});
          break;
        }
      }
    }
  }
  if (share == nullptr || batches.size() < 2) {
    for (auto& [map, batch] : batches) map->insert_batch(batch);
    return;
  }
  // Largest first, so that the two threads end close together.
  std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) {
    return a.second.cost() > b.second.cost();
  });
  share->share(batches.size(), [&batches](size_t i) {
    batches[i].first->insert_batch(batches[i].second);
  });
}

// Whether a reduce that drops `removed` of `members` members lets go of
// them by marking from the rest and filtering every table whole (cost: the
// index's size) rather than by climbing from each dropped one (cost: what
// each reached, with the tables' locks taken per object, about a hundred
// times a member's share of the bulk pass on records of a dozen values).
bool drop_in_bulk(uint64_t removed, uint64_t members) {
  constexpr uint64_t kFewest = 64;
  constexpr uint64_t kShare = 128;  // at least 1/kShare of the members
  return removed >= kFewest && removed * kShare >= members;
}

std::vector<uint32_t> ids_of(const Bitmap& ids) {
  std::vector<uint32_t> out(ids.cardinality());
  ids.toUint32Array(out.data());
  return out;
}

}  // namespace

IndexAPI::IndexAPI() : tables_(std::make_shared<IndexTables>()) {}

std::shared_ptr<IndexAPI> IndexAPI::create() {
  auto index = std::make_shared<IndexAPI>();
  index->self_ = index;
  return index;
}

void IndexAPI::link_plan(const std::shared_ptr<IndexAPI>& index,
                         AddPlan& plan) {
  link_objects(plan, index);
  plan.linked = true;
}

IndexAPI::AddOutcome IndexAPI::add(const std::shared_ptr<IndexAPI>& index,
                                   const AddPlan& plan) {
  return add_plan(index, plan, false, nullptr);
}

IndexAPI::AddOutcome IndexAPI::add_held(const std::shared_ptr<IndexAPI>& index,
                                        const AddPlan& plan, WorkShare* share) {
  return add_plan(index, plan, true, share);
}

void IndexAPI::commit_held(const std::shared_ptr<IndexAPI>& index,
                           const std::vector<uint32_t>& roots) {
  index->check_usable();
  auto writer = index->writer_.lock();
  try {
    Bitmap committed(roots.size(), roots.data());
    auto members = index->object_ids_.write();
    *members |= committed;
    // A batch alone, each root once (the usual case): its roots are the one
    // layer's to let go of at once.
    if (index->held_.size() == 1 && committed.cardinality() == roots.size() &&
        committed.isSubset(index->held_[0])) {
      index->held_[0] -= committed;
      if (index->held_[0].isEmpty()) index->held_.clear();
      return;
    }
    for (uint32_t id : roots) index->unhold(id);
  } catch (const std::exception&) {
    index->fail_broken("adding to an index");
  }
}

void IndexAPI::hold(uint32_t id) {
  for (Bitmap& layer : held_) {
    if (layer.addChecked(id)) return;
  }
  held_.emplace_back().add(id);
}

void IndexAPI::unhold(uint32_t id) {
  for (size_t k = held_.size(); k-- > 0;) {
    if (!held_[k].removeChecked(id)) continue;
    if (held_[k].isEmpty()) held_.erase(held_.begin() + k);
    return;
  }
  panic("root %u is not held", id);
}

void IndexAPI::abandon_held(const std::shared_ptr<IndexAPI>& index,
                            const std::vector<uint32_t>& roots) {
  index->check_usable();
  if (!ensure_memory_reserve()) throw std::bad_alloc();
  auto writer = index->writer_.lock();
  try {
    for (uint32_t id : roots) index->unhold(id);
    std::vector<uint32_t> freed;
    index->release_unreachable(roots, freed);
    free_ids(freed);
  } catch (const std::exception&) {
    index->fail_broken("abandoning an add");
  }
}

IndexAPI::AddOutcome IndexAPI::add_plan(const std::shared_ptr<IndexAPI>& index,
                                        const AddPlan& plan, bool hold,
                                        WorkShare* share) {
  index->check_usable();
  if (!ensure_memory_reserve()) throw std::bad_alloc();
  IndexTables& tables = *index->tables_;
  // A stale plan is turned back before it links anything. Only a removal
  // between this check and the writer's can still make it stale below.
  if (!all_known(plan, *tables.filed.read())) return AddOutcome::kStale;
  ElementIds elements(count_elements(plan));
  // Back-link mutexes come before every lock of an index.
  if (!plan.linked) link_objects(plan, index);
  auto writer = index->writer_.lock();
  std::optional<FreshObjects> fresh;
  {
    auto filed = tables.filed.read();
    if (!all_known(plan, *filed)) return AddOutcome::kStale;
    fresh = fresh_objects(plan, *filed);
    if (!fresh) return AddOutcome::kStale;
  }
  try {
    EntryMaps entry_maps;
    create_maps(tables, *fresh, nullptr, entry_maps);
    file_objects(tables, *fresh, entry_maps, elements, share);
    if (hold) {
      for (uint32_t id : plan.roots) index->hold(id);
    } else {
      index->object_ids_.write()->addMany(plan.roots.size(), plan.roots.data());
    }
  } catch (const std::exception&) {
    // Part of the plan is filed: the index can no longer answer exactly.
    index->fail_broken("adding to an index");
  }
  return AddOutcome::kDone;
}

bool IndexAPI::is_current(const UpdatePlan& plan) const {
  check_usable();
  // A value that reaches no object (the common write) cannot go stale.
  if (plan.reached.objects.empty() && plan.reached.known.empty()) return true;
  auto filed = tables_->filed.read();
  return all_known(plan.reached, *filed) &&
         fresh_objects(plan.reached, *filed).has_value();
}

IndexAPI::UpdateOutcome IndexAPI::update(const std::shared_ptr<IndexAPI>& index,
                                         uint32_t id, const PyValue& old,
                                         const UpdatePlan& plan,
                                         uint64_t writes) {
  index->check_usable();
  // The object holds its new value already, so an index that fails to
  // take it, however early, no longer answers exactly.
  try {
    return apply_update(index, id, old, plan, writes);
  } catch (const std::exception&) {
    index->fail_broken("updating an index");
  }
}

IndexAPI::UpdateOutcome IndexAPI::apply_update(
    const std::shared_ptr<IndexAPI>& index, uint32_t id, const PyValue& old,
    const UpdatePlan& plan, uint64_t writes) {
  IndexTables& tables = *index->tables_;
  ElementIds elements(count_elements(plan.entries) +
                      count_elements(plan.reached));
  for (const PlannedObject& object : plan.reached.objects) {
    link_object_to_index(*object.record, index);
  }
  auto writer = index->writer_.lock();
  std::optional<FreshObjects> fresh;
  {
    auto filed = tables.filed.read();
    if (!filed->contains(id)) return UpdateOutcome::kNotFiled;
    VANTREL_CHECK(all_known(plan.reached, *filed),
                  "an update plan names an object no longer filed");
    fresh = fresh_objects(plan.reached, *filed);
    VANTREL_CHECK(fresh.has_value(),
                  "an object reached by an update was written meanwhile");
  }
  {
    auto items = tables.items.read();
    const StoredItem* slot = items->find(id);
    VANTREL_CHECK(slot != nullptr, "filed object %u has no slot", id);
    // An add that copied the object after this write filed the new value.
    const auto low = static_cast<uint32_t>(writes);
    if (!serial_after(low, slot->writes)) return UpdateOutcome::kDone;
    VANTREL_CHECK(slot->writes + 1 == low,
                  "object %u is filed at write %u, the update is write %llu",
                  id, slot->writes, static_cast<unsigned long long>(writes));
  }
  // Broken before the writer is let go: no other writer may start on
  // half-updated tables.
  try {
    EntryMaps entry_maps;
    create_maps(tables, *fresh, &plan.entries, entry_maps);
    // The new value's objects first, so that the pairs that reach them
    // never point at an object without values.
    file_objects(tables, *fresh, entry_maps, elements);
    // Objects the old value held may be reachable no more.
    std::vector<uint32_t> released;
    std::vector<uint32_t> freed;
    {
      // Exclusive: a query sees the object with its old value or its new
      // one, never with neither; and no query is still holding an element
      // id withdrawn here when the id is given back.
      auto maps = tables.attribute_maps.write();
      ++tables.maps_dropped;  // the old value's map may go
      QueryMap* map = find_map(*maps, plan.attribute_id);
      if (!old.empty() && plan.entries.size() == 1 &&
          plan.entries[0].filing == Filing::kDirect &&
          is_number(old.primitave()) && plan.entries[0].value.is_number()) {
        // The common write: one number for another.
        map->replace_num_ordered(key_of(old.primitave()),
                                 plan.entries[0].value.numeric_key(), id);
      } else {
        if (!old.empty() && map != nullptr) {
          withdraw(*map, id, old, released, freed);
        }
        for (size_t at = 0; at < plan.entries.size();) {
          at = file_entries(*map, id, plan.entries, at, elements);
        }
        if (map != nullptr) drop_if_empty(*maps, plan.attribute_id);
      }
    }
    tables.items.write()->find(id)->writes = static_cast<uint32_t>(writes);
    index->release_unreachable(std::move(released), freed);
    free_ids(freed);
  } catch (const std::exception&) {
    index->fail_broken("updating an index");
  }
  return UpdateOutcome::kDone;
}

bool IndexAPI::remove_member(const std::shared_ptr<IndexAPI>& index,
                             uint32_t id) {
  index->check_usable();
  if (!ensure_memory_reserve()) throw std::bad_alloc();
  auto writer = index->writer_.lock();
  {
    auto members = index->object_ids_.write();
    if (!members->contains(id)) return false;
    members->remove(id);
  }
  try {
    std::vector<uint32_t> freed;
    index->release_unreachable({id}, freed);
    free_ids(freed);
  } catch (const std::exception&) {
    index->fail_broken("removing from an index");
  }
  return true;
}

void IndexAPI::reduce(const std::shared_ptr<IndexAPI>& index,
                      const Conditions& conditions) {
  index->check_usable();
  if (!ensure_memory_reserve()) throw std::bad_alloc();
  auto writer = index->writer_.lock();
  // Everything that may fail before the index changes is done first: the
  // matching, the members that stay, the suspects of the one-by-one path.
  Bitmap remaining;
  std::vector<uint32_t> suspects;
  bool bulk = false;
  {
    auto members = index->object_ids_.read();
    Bitmap kept = FilteredIndex::narrow(index->tables_, *members, conditions,
                                        nullptr, FilteredIndex::Stamp{})
                      .ids;
    Bitmap removed = *members - kept;
    if (removed.isEmpty()) return;
    remaining = *members - removed;
    bulk = drop_in_bulk(removed.cardinality(), members->cardinality());
    if (!bulk) suspects = ids_of(removed);
  }
  try {
    // A move: nothing to fail. From here on the filed set is larger than
    // what the members reach until the release below completes.
    *index->object_ids_.write() = std::move(remaining);
    std::vector<uint32_t> freed;
    if (bulk) {
      index->release_unmarked(freed);
    } else {
      index->release_unreachable(std::move(suspects), freed);
    }
    free_ids(freed);
  } catch (const std::exception&) {
    index->fail_broken("reducing an index");
  }
}

void IndexAPI::release_unmarked(std::vector<uint32_t>& freed) {
  IndexTables& tables = *tables_;
  // The roots of batches being added are kept as members are.
  Bitmap reached = *object_ids_.read();
  if (!held_.empty()) reached |= held_[0];
  {
    auto maps = tables.attribute_maps.read();
    // Relations are kept child to parents; the walk goes down, so each is
    // turned around once (the writer keeps it as it is meanwhile).
    std::vector<M2MU32::Children> holding;
    for (const auto& [attribute_id, map] : *maps) {
      if (map->has_relations()) holding.push_back(map->held_by());
    }
    // Breadth first, one level of bitmaps at a time: each object is
    // looked up once per attribute, however many paths lead to it.
    Bitmap frontier = holding.empty() ? Bitmap() : reached;
    while (!frontier.isEmpty()) {
      Bitmap next;
      for (const M2MU32::Children& down : holding) next |= down.of(frontier);
      next -= reached;
      reached |= next;
      frontier = std::move(next);
    }
  }
  Bitmap doomed = *tables.filed.read() - reached;
  if (!doomed.isEmpty()) unfile_all(doomed, reached, freed);
}

void IndexAPI::unfile_all(const Bitmap& doomed, const Bitmap& kept,
                          std::vector<uint32_t>& freed) {
  IndexTables& tables = *tables_;
  // Dropped after the tables' locks, as unfile's. Reserved before anything
  // is withdrawn.
  std::vector<HostRef> dropped;
  dropped.reserve(doomed.cardinality());
  {
    // One exclusive section for the whole batch: no query runs on half of
    // it, and none still holds an element id withdrawn here when the ids
    // are given back. Every holder of a doomed object is doomed too (the
    // filed set is closed under holding), so the maps hold nothing but
    // `doomed`, `kept` and their elements, and each map is filtered whole
    // (the stored values are not read: the maps' records say what each
    // container filed).
    auto maps = tables.attribute_maps.write();
    ++tables.maps_dropped;
    for (const auto& [attribute_id, map] : *maps) {
      map->withdraw_all(doomed, kept, freed);
    }
    absl::erase_if(*maps,
                   [](const auto& entry) { return entry.second->is_empty(); });
  }
  *tables.filed.write() -= doomed;
  // Counted before the slots empty: a view that finds one refilled also
  // finds the count changed.
  tables.unfilings.fetch_add(doomed.cardinality(), std::memory_order_release);
  auto items = tables.items.write();
  for (uint32_t id : doomed) dropped.push_back(items->clear(id));
}

void IndexAPI::release_unreachable(std::vector<uint32_t> suspects,
                                   std::vector<uint32_t>& freed) {
  if (suspects.empty()) return;
  IndexTables& tables = *tables_;
  auto members = object_ids_.read();
  // Dropped after the tables' locks; without the interpreter lock their
  // release is deferred anyway.
  std::vector<HostRef> dropped;
  while (!suspects.empty()) {
    uint32_t suspect = suspects.back();
    suspects.pop_back();
    if (is_anchor(*members, suspect)) continue;
    if (!tables.filed.read()->contains(suspect)) continue;
    // Climb from the suspect through its holders. Reaching a member means
    // it is still reachable; otherwise every object met on the way is
    // reachable from no member either (they are all the suspect's
    // ancestors), cycles among them included, and they all go.
    std::vector<uint32_t> ancestors{suspect};
    HashSet<uint32_t> met{suspect};
    bool reachable = false;
    {
      auto maps = tables.attribute_maps.read();
      for (size_t i = 0; i < ancestors.size() && !reachable; ++i) {
        for (const auto& [attribute_id, map] : *maps) {
          for (uint32_t holder : map->holders_of_one(ancestors[i])) {
            if (is_anchor(*members, holder)) {
              reachable = true;
              break;
            }
            if (met.insert(holder).second) ancestors.push_back(holder);
          }
          if (reachable) break;
        }
      }
    }
    if (reachable) continue;
    for (uint32_t id : ancestors) unfile(id, suspects, dropped, freed);
  }
}

void IndexAPI::unfile(uint32_t id, std::vector<uint32_t>& released,
                      std::vector<HostRef>& dropped,
                      std::vector<uint32_t>& freed) {
  IndexTables& tables = *tables_;
  const Indexable* record;
  uint32_t writes;
  {
    auto items = tables.items.read();
    const StoredItem* slot = items->find(id);
    VANTREL_CHECK(slot != nullptr, "filed object %u has no slot", id);
    record = &slot->record();
    writes = slot->writes;
  }
  // Every write to a filed object reaches this index before the next one
  // starts, so the store holds exactly the values filed here; containers
  // are withdrawn from their records, not from the live containers.
  absl::InlinedVector<std::pair<uint32_t, PyValue>, 8> values;
  {
    auto store = record->read_attributes();
    VANTREL_CHECK(static_cast<uint32_t>(record->writes()) == writes,
                  "object %u is filed at write %u but has taken %llu", id,
                  writes, static_cast<unsigned long long>(record->writes()));
    store->for_each([&](uint32_t attribute_id, const PyValue& value) {
      values.emplace_back(attribute_id, value);
    });
  }
  {
    // Exclusive, so that no query still holds an element id withdrawn here
    // when it is given back.
    auto maps = tables.attribute_maps.write();
    ++tables.maps_dropped;
    for (const auto& [attribute_id, value] : values) {
      if (QueryMap* map = find_map(*maps, attribute_id)) {
        withdraw(*map, id, value, released, freed);
        drop_if_empty(*maps, attribute_id);
      }
    }
  }
  tables.filed.write()->remove(id);
  tables.unfilings.fetch_add(1, std::memory_order_release);
  dropped.push_back(tables.items.write()->clear(id));
}

bool IndexAPI::is_filed(uint32_t id) const {
  check_usable();
  return tables_->filed.read()->contains(id);
}

void IndexAPI::are_filed(std::span<const uint32_t> ids,
                         std::vector<bool>& filed) const {
  check_usable();
  filed.assign(ids.size(), false);
  auto held = tables_->filed.read();
  if (held->isEmpty()) return;
  for (size_t i = 0; i < ids.size(); ++i) filed[i] = held->contains(ids[i]);
}

FilteredIndex IndexAPI::members() const {
  check_usable();
  auto members = object_ids_.read();
  // Stamped with the members held: none can be let go of meanwhile.
  return FilteredIndex{tables_, *members, self_.lock(),
                       FilteredIndex::stamp_of(*tables_)};
}

uint64_t IndexAPI::member_count() const {
  check_usable();
  return object_ids_.read()->cardinality();
}

bool IndexAPI::has_member(uint32_t id, const void* object) const {
  check_usable();
  if (!object_ids_.read()->contains(id)) return false;
  // The slot, not the id alone: an id outlives its object and may be
  // handed to another.
  // Read under the table's lock: a slot may move or go once it is free.
  auto items = tables_->items.read();
  const StoredItem* item = items->find(id);
  return item != nullptr && item->object() == object;
}

FilteredIndex IndexAPI::reduced(const Conditions& conditions) const {
  check_usable();
  auto members = object_ids_.read();
  return FilteredIndex::narrow(tables_, *members, conditions, self_.lock(),
                               FilteredIndex::stamp_of(*tables_));
}

FilteredIndex IndexAPI::reduced_query(const QueryExpr& expr) const {
  check_usable();
  auto members = object_ids_.read();
  return FilteredIndex::narrow(tables_, *members, expr, self_.lock(),
                               FilteredIndex::stamp_of(*tables_));
}

void IndexAPI::check_usable() const {
  if (writer_.is_poisoned()) fail_poisoned();
}

void IndexAPI::fail_broken(const char* doing) {
  mark_broken();
  try {
    throw;
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception& e) {
    panic("%s failed part-way: %s", doing, e.what());
  }
}

void IndexAPI::mark_broken() {
  writer_.poison();
  // Views share the tables: their reads fail from now on too.
  tables_->attribute_maps.poison();
  tables_->items.poison();
}

void link_object_to_index(const Indexable& record,
                          const std::shared_ptr<IndexAPI>& index) {
  auto links = record.lock_index_meta();
  for (const IndexMeta& link : *links) {
    if (names(link.index, index)) return;  // already linked to this index
  }
  add_back_link(*links, index, DEFAULT_INDEX_ARC());
}

const std::shared_ptr<IndexAPI>& DEFAULT_INDEX_ARC() {
  static const auto* arc = new std::shared_ptr<IndexAPI>(IndexAPI::create());
  return *arc;
}

}  // namespace vantrel
