#include "index/core/index.h"

#include <new>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/check.h"
#include "index/core/id_alloc.h"

namespace vantrel {
namespace {

// Element ids for an add, taken before anything changes so that running
// out of ids fails the add cleanly. Ids left unused go back on destruction.
class ElementIds {
 public:
  explicit ElementIds(size_t n) {
    ids_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::optional<uint32_t> id = try_allocate_id();
      if (!id) throw std::bad_alloc();
      ids_.push_back(*id);
    }
  }
  ElementIds(const ElementIds&) = delete;
  ElementIds& operator=(const ElementIds&) = delete;
  ~ElementIds() {
    for (size_t i = next_; i < ids_.size(); ++i) free_id(ids_[i]);
  }

  uint32_t take() {
    VANTREL_CHECK(next_ < ids_.size(), "more elements than were counted");
    return ids_[next_++];
  }

 private:
  std::vector<uint32_t> ids_;
  size_t next_ = 0;
};

size_t count_elements(const AddPlan& plan) {
  size_t n = 0;
  for (const PlannedObject& object : plan.objects) {
    for (const PlannedEntry& entry : object.entries) n += entry.element;
  }
  return n;
}

// Creates the maps that `fresh` needs and this index lacks.
void create_maps(IndexTables& tables,
                 const std::vector<const PlannedObject*>& fresh) {
  absl::InlinedVector<uint32_t, 16> missing;
  {
    auto maps = tables.attribute_maps.read();
    for (const PlannedObject* object : fresh) {
      for (const PlannedEntry& entry : object->entries) {
        if (find_map(*maps, entry.attribute_id) == nullptr) {
          missing.push_back(entry.attribute_id);
        }
      }
    }
  }
  if (missing.empty()) return;
  auto maps = tables.attribute_maps.write();
  for (uint32_t attribute_id : missing) {
    std::unique_ptr<QueryMap>& slot = (*maps)[attribute_id];
    if (slot == nullptr) slot = std::make_unique<QueryMap>();
  }
}

// Records every value of `fresh` in its attribute's map.
void file_values(IndexTables& tables,
                 const std::vector<const PlannedObject*>& fresh,
                 ElementIds& elements) {
  auto maps = tables.attribute_maps.read();
  for (const PlannedObject* object : fresh) {
    for (const PlannedEntry& entry : object->entries) {
      QueryMap* map = find_map(*maps, entry.attribute_id);
      VANTREL_CHECK(map != nullptr, "no map for attribute %u",
                    entry.attribute_id);
      if (entry.element) {
        uint32_t element = elements.take();
        map->insert_element(element, object->id);
        map->insert(entry.value, element);
      } else {
        map->insert(entry.value, object->id);
      }
    }
  }
}

}  // namespace

IndexAPI::IndexAPI() : tables_(std::make_shared<IndexTables>()) {}

std::shared_ptr<IndexAPI> IndexAPI::create() {
  return std::make_shared<IndexAPI>();
}

IndexAPI::AddOutcome IndexAPI::add(const std::shared_ptr<IndexAPI>& index,
                                   const AddPlan& plan) {
  index->check_usable();
  IndexTables& tables = *index->tables_;
  auto all_known = [&](const Bitmap& filed) {
    for (uint32_t id : plan.known) {
      if (!filed.contains(id)) return false;
    }
    return true;
  };
  // A stale plan is turned back before it links anything. Only a removal
  // between this check and the writer's can still make it stale below.
  if (!all_known(*tables.filed.read())) return AddOutcome::kStale;
  ElementIds elements(count_elements(plan));
  // Back-link mutexes come before every lock of an index.
  for (const PlannedObject& object : plan.objects) {
    link_object_to_index(*object.record, index);
  }
  auto writer = index->writer_.lock();
  std::vector<const PlannedObject*> fresh;
  {
    auto filed = tables.filed.read();
    if (!all_known(*filed)) return AddOutcome::kStale;
    // Another add may have filed some of the plan's objects since it was
    // prepared: each object is filed once.
    absl::flat_hash_set<uint32_t> taken;
    for (const PlannedObject& object : plan.objects) {
      if (!filed->contains(object.id) && taken.insert(object.id).second) {
        fresh.push_back(&object);
      }
    }
  }
  // A write to an object since its values were copied reached every index
  // that filed the object then, and this one did not: its copy is stale.
  // (A write that comes later finds the object filed here, at the count
  // recorded below, and updates it.)
  for (const PlannedObject* object : fresh) {
    if (object->record->writes() != object->writes) return AddOutcome::kStale;
  }
  try {
    if (!fresh.empty()) {
      create_maps(tables, fresh);
      // Slots first: a reader that meets an id must find its object.
      {
        auto items = tables.items.write();
        for (const PlannedObject* object : fresh) {
          items->set(object->id, object->handle, object->writes);
        }
      }
      file_values(tables, fresh, elements);
      auto filed = tables.filed.write();
      for (const PlannedObject* object : fresh) filed->add(object->id);
    }
    auto members = index->object_ids_.write();
    for (uint32_t id : plan.roots) members->add(id);
  } catch (const InternalError&) {
    throw;
  } catch (const std::exception& e) {
    // Part of the plan is filed: the index can no longer answer exactly.
    panic("adding to an index failed part-way: %s", e.what());
  }
  return AddOutcome::kDone;
}

bool IndexAPI::is_filed(uint32_t id) const {
  check_usable();
  return tables_->filed.read()->contains(id);
}

FilteredIndex IndexAPI::members() const {
  check_usable();
  return FilteredIndex{tables_, *object_ids_.read()};
}

FilteredIndex IndexAPI::reduced(
    const std::vector<QueryExpr>& conditions) const {
  check_usable();
  auto ids = object_ids_.read();
  return FilteredIndex::narrow(tables_, *ids, conditions);
}

FilteredIndex IndexAPI::reduced_query(const QueryExpr& expr) const {
  check_usable();
  auto ids = object_ids_.read();
  return FilteredIndex::narrow(tables_, *ids, expr);
}

void IndexAPI::check_usable() const {
  if (writer_.is_poisoned()) fail_poisoned();
}

void link_object_to_index(const Indexable& record,
                          const std::shared_ptr<IndexAPI>& index) {
  auto links = record.lock_index_meta();
  for (const IndexMeta& link : *links) {
    if (link.index.lock() == index) return;  // already linked to this index
  }
  add_back_link(*links, index, DEFAULT_INDEX_ARC());
}

const std::shared_ptr<IndexAPI>& DEFAULT_INDEX_ARC() {
  static const auto* arc = new std::shared_ptr<IndexAPI>(IndexAPI::create());
  return *arc;
}

}  // namespace vantrel
