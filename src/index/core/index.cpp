#include "index/core/index.h"

#include <algorithm>

#include "binding/check.h"
#include "index/core/query/query.h"

namespace vantrel {

std::shared_ptr<IndexAPI> IndexAPI::new_(std::weak_ptr<IndexAPI> parent) {
  auto index = std::make_shared<IndexAPI>();
  index->attribute_maps = std::make_shared<LockedMaps>();
  index->items = std::make_shared<ItemTable>();
  index->object_ids = std::make_shared<RwLocked<Bitmap>>();
  index->parent_links = std::make_shared<RwLocked<M2MU32>>();
  index->parent = std::move(parent);
  return index;
}

bool IndexAPI::add_object(const std::shared_ptr<IndexAPI>& index, uint32_t id,
                          py::SharedPyHandle python_handle,
                          const AttributeValues& attributes,
                          AncestorChain& chain) {
  // The slot first: a reader that finds the id in object_ids (or in a map)
  // must find its object.
  index->items->write()->set(id, std::move(python_handle));
  bool is_new;
  {
    auto ids = index->object_ids->write();
    is_new = ids->addChecked(id);
  }
  // A second add of the same object only refreshes its slot: filing its
  // values again would give its containers a second set of element ids.
  if (!is_new) return false;
  chain.push_back(id);
  for (const auto& [attribute_id, value] : attributes) {
    add_index(index, id, attribute_id, value, chain);
  }
  chain.pop_back();
  return true;
}

void IndexAPI::add_index(const std::shared_ptr<IndexAPI>& index, uint32_t id,
                         uint32_t attribute_id, const PyValue& value,
                         AncestorChain& chain) {
  {
    auto maps = index->attribute_maps->read();
    if (attribute_id < maps->size() && (*maps)[attribute_id] != nullptr) {
      (*maps)[attribute_id]->insert(value, id, chain);
      return;
    }
  }
  // The attribute's first value in this index. The map is installed under
  // the write lock only if no other thread installed one meanwhile, and the
  // value then goes into whichever map is there, so concurrent first values
  // of one attribute all land in the same map.
  auto fresh = std::make_shared<QueryMap>(index);
  {
    auto maps = index->attribute_maps->write();
    if (attribute_id >= maps->size()) {
      maps->resize(static_cast<size_t>(attribute_id) + 1);
    }
    if ((*maps)[attribute_id] == nullptr) {
      (*maps)[attribute_id] = std::move(fresh);
    }
  }
  auto maps = index->attribute_maps->read();
  (*maps)[attribute_id]->insert(value, id, chain);
}

bool IndexAPI::register_path(uint32_t parent_id, RwLocked<M2MU32>& links,
                             uint32_t child_id) {
  auto relation = links.write();
  bool had_holder = relation->has_child(child_id);
  relation->insert(parent_id, child_id);
  return had_holder;
}

Bitmap IndexAPI::get_parent_from_ids(const IndexAPI& index,
                                     const Bitmap& child_ids) {
  auto relation = index.parent_links->read();
  return relation->parents_of(child_ids);
}

AttributeValues copy_attribute_values(const Indexable& record) {
  AttributeValues values;
  auto store = record.read_attributes();
  values.reserve(store->len());
  store->for_each([&](uint32_t attribute_id, const PyValue& value) {
    values.emplace_back(attribute_id, value);
  });
  return values;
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
  static const auto* arc =
      new std::shared_ptr<IndexAPI>(IndexAPI::new_(std::weak_ptr<IndexAPI>()));
  return *arc;
}

}  // namespace vantrel
