#include "index/core/query/query.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/check.h"
#include "index/core/id_alloc.h"
#include "index/core/indexable.h"

namespace vantrel {

NumericKey key_of(const CastValue& v) {
  return v.kind() == CastValue::Kind::kInt ? encode_numeric_key(v.as_int())
                                           : encode_numeric_key(v.as_float());
}

bool is_number(const CastValue& v) {
  return v.kind() == CastValue::Kind::kInt ||
         v.kind() == CastValue::Kind::kFloat;
}

QueryMap::~QueryMap() {
  // A poisoned table may be half-updated: its ids are left allocated rather
  // than risk giving back one that something else holds.
  if (masked_ids.is_poisoned()) return;
  auto elements = masked_ids.write_existing();
  if (!elements) return;
  for (uint32_t e : **elements) free_id(e);
}

void QueryMap::insert(const PlannedValue& value, uint32_t id) {
  using K = PlannedValue::Kind;
  switch (value.kind()) {
    case K::kInt:
    case K::kFloat:
      insert_num_ordered(value.numeric_key(), id);
      return;
    case K::kStr:
      insert_str(value.as_str(), id);
      return;
    case K::kBool:
      insert_bool(value.as_bool(), id);
      return;
    case K::kHeld:
      insert_relation(id, value.held());
      return;
    case K::kOpaque:
      insert_exact(value.opaque(), id);
      return;
  }
}

namespace {

// Appends `run` (a container's entries, in order) to `holder`'s record,
// which makes room for all of them first. A record made here keeps nothing
// unless an entry went in.
void append_contained(
    HashMap<uint32_t, FiledRecord>& records, uint32_t holder,
    std::span<const std::pair<uint32_t, const PlannedValue*>> run) {
  auto [it, fresh] = records.try_emplace(holder);
  size_t appended = 0;
  try {
    it->second.reserve_for(holder, run);
    for (const auto& [id, value] : run) {
      it->second.append(holder, id, *value);
      ++appended;
    }
  } catch (...) {
    if (fresh && appended == 0) records.erase(it);
    throw;
  }
}

}  // namespace

void MapBatch::add(const PlannedValue& value, uint32_t id) {
  using K = PlannedValue::Kind;
  switch (value.kind()) {
    case K::kInt:
    case K::kFloat:
      append(numbers, std::pair(value.numeric_key(), id));
      return;
    case K::kStr:
      append(strings, std::pair(value.as_str(), id));
      return;
    case K::kBool:
      append(value.as_bool() ? trues : falses, id);
      return;
    case K::kHeld:
      append(pairs, std::pair(id, value.held()));
      return;
    case K::kOpaque:
      append(opaque, std::pair(&value.opaque(), id));
      return;
  }
}

void QueryMap::insert_batch(const MapBatch& batch) {
  if (!batch.numbers.empty()) {
    numeric.write()->insert_many(batch.numbers);
  }
  if (!batch.strings.empty()) {
    positional.write()->insert_many(batch.strings);
  }
  if (!batch.trues.empty() || !batch.falses.empty()) {
    auto cells = bools.write();
    (*cells)[0].addMany(batch.trues.size(), batch.trues.data());
    (*cells)[1].addMany(batch.falses.size(), batch.falses.data());
  }
  if (!batch.pairs.empty()) {
    auto table = relation.write();
    for (const auto& [holder, held] : batch.pairs) table->insert(holder, held);
  }
  for (const auto& [value, id] : batch.opaque) insert_exact(*value, id);
  if (!batch.elements.empty()) insert_elements(batch.elements);
  if (!batch.contained.empty()) {
    auto records = contained.write();
    const std::vector<MapBatch::Contained>& all = batch.contained;
    // A holder's entries come together (its container's elements). Each
    // holder's place in the records is a miss of its own, asked for a few
    // holders ahead.
    std::vector<size_t> starts;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i == 0 || all[i].holder != all[i - 1].holder) starts.push_back(i);
    }
    starts.push_back(all.size());
    constexpr size_t kHoldersAhead = 4;
    std::vector<std::pair<uint32_t, const PlannedValue*>> run;
    for (size_t h = 0; h + 1 < starts.size(); ++h) {
      if (h + kHoldersAhead + 1 < starts.size()) {
        records->prefetch(all[starts[h + kHoldersAhead]].holder);
      }
      run.clear();
      for (size_t i = starts[h]; i < starts[h + 1]; ++i) {
        run.emplace_back(all[i].id, all[i].value);
      }
      append_contained(*records, all[starts[h]].holder, run);
    }
  }
}

void QueryMap::insert_elements(std::span<const MapBatch::Element> elements) {
  {
    auto targets = mask_targets.write();
    for (const MapBatch::Element& e : elements) {
      VANTREL_CHECK(targets->insert(e.element, e.holder),
                    "element id %u filed twice", e.element);
    }
  }
  auto masked = masked_ids.write();
  for (const MapBatch::Element& e : elements) masked->add(e.element);
}

void QueryMap::record_contained(
    uint32_t holder,
    std::span<const std::pair<uint32_t, const PlannedValue*>> run) {
  append_contained(*contained.write(), holder, run);
}

void QueryMap::remove(const PyValue& value, uint32_t id) {
  const CastValue& v = value.primitave();
  switch (v.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      remove_num_ordered(key_of(v), id);
      return;
    case CastValue::Kind::kStr:
      remove_str(v.as_str(), id);
      return;
    case CastValue::Kind::kBool:
      remove_bool(v.as_bool(), id);
      return;
    case CastValue::Kind::kInd:
      remove_relation(id, v.as_ind().owned_handle->id);
      return;
    case CastValue::Kind::kUnknown:
      remove_exact(value, id);
      return;
    case CastValue::Kind::kIterable:
      panic("a container value reached a map whole");
  }
}

void QueryMap::remove_contained(uint32_t holder,
                                std::vector<uint32_t>* released,
                                std::vector<uint32_t>& freed) {
  // Moved out under the lock and read after it: the record may hold the
  // last reference to an opaque value.
  FiledRecord record;
  {
    auto records = contained.write_existing();
    if (!records) return;
    auto it = (*records)->find(holder);
    if (it == (*records)->end()) return;
    record = std::move(it->second);
    (*records)->erase(it);
  }
  std::vector<uint32_t> elements;
  record.for_each(holder, [&](const FiledRecord::Entry& e) {
    using K = FiledRecord::Entry::Kind;
    switch (e.kind) {
      case K::kInt:
        remove_num_ordered(encode_numeric_key(e.i), e.id);
        break;
      case K::kFloat:
        remove_num_ordered(encode_numeric_key(e.f), e.id);
        break;
      case K::kBool:
        remove_bool(e.flag, e.id);
        break;
      case K::kHeld:
        remove_relation(e.id, e.held);
        if (released != nullptr) released->push_back(e.held);
        break;
      case K::kStr:
        remove_str(e.text, e.id);
        break;
      case K::kOpaque:
        remove_exact(*e.opaque, e.id);
        break;
    }
    if (e.id != holder) elements.push_back(e.id);
  });
  if (elements.empty()) return;
  // Unmasked first: a query that still meets one of these ids then either
  // maps it (target still there) or leaves it as a non-member id.
  if (auto masked = masked_ids.write_existing()) {
    for (uint32_t e : elements) (*masked)->remove(e);
  }
  if (auto targets = mask_targets.write_existing()) {
    for (uint32_t e : elements) (*targets)->erase_all(e);
  }
  freed.insert(freed.end(), elements.begin(), elements.end());
}

void QueryMap::withdraw_all(const Bitmap& doomed, const Bitmap& kept,
                            std::vector<uint32_t>& freed) {
  // The doomed holders' container records, moved out under the lock and
  // read after it (they may hold the last references to opaque values).
  std::vector<std::pair<uint32_t, FiledRecord>> records;
  if (auto table = contained.write_existing()) {
    auto& by_holder = **table;
    auto take = [&](auto it) {
      records.emplace_back(it->first, std::move(it->second));
      by_holder.erase(it);
    };
    if (by_holder.size() < doomed.cardinality()) {
      for (auto it = by_holder.begin(); it != by_holder.end();) {
        auto here = it++;
        if (doomed.contains(here->first)) take(here);
      }
    } else {
      for (uint32_t holder : doomed) {
        auto it = by_holder.find(holder);
        if (it != by_holder.end()) take(it);
      }
    }
  }
  std::vector<uint32_t> elements;
  for (const auto& [holder, record] : records) {
    record.for_each(holder, [&](const FiledRecord::Entry& e) {
      if (e.id != holder) elements.push_back(e.id);
    });
  }
  // Sorted, the bitmap is filled container by container; unsorted, every
  // add would shift an array container.
  std::sort(elements.begin(), elements.end());
  Bitmap dropped_elements(elements.size(), elements.data());
  // Every id a table holds is an object (kept or doomed) or one of this
  // map's element ids: what stays is the kept objects and the elements
  // that do not go.
  Bitmap keep = kept | *masked_ids.read();
  keep -= dropped_elements;
  if (auto table = numeric.write_existing()) (*table)->retain_in(keep);
  if (auto table = positional.write_existing()) (*table)->retain_in(keep);
  if (auto cells = bools.write_existing()) {
    for (Bitmap& cell : **cells) cell &= keep;
  }
  // Keys whose last id goes are released after the shards' locks.
  std::vector<PyValue> emptied;
  exact.for_each_shard_mut([&](auto& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      auto here = it++;
      here->second.retain_in(keep);
      if (here->second.is_empty()) {
        emptied.push_back(here->first);
        shard.erase(here);
      }
    }
  });
  if (auto table = relation.write_existing()) (*table)->remove_parents(doomed);
  if (elements.empty()) return;
  if (auto masked = masked_ids.write_existing()) {
    **masked -= dropped_elements;
  }
  if (auto targets = mask_targets.write_existing()) {
    for (uint32_t e : elements) (*targets)->erase_all(e);
  }
  freed.insert(freed.end(), elements.begin(), elements.end());
}

void QueryMap::remove_num_ordered(const NumericKey& key, uint32_t id) {
  if (auto table = numeric.write_existing()) (*table)->remove(key, id);
}

void QueryMap::replace_num_ordered(const NumericKey& old_key,
                                   const NumericKey& new_key, uint32_t id) {
  if (auto table = numeric.write_existing()) {
    (*table)->replace(old_key, new_key, id);
  }
}

void QueryMap::remove_str(std::string_view bytes, uint32_t id) {
  if (auto table = positional.write_existing()) (*table)->remove(bytes, id);
}

void QueryMap::remove_bool(bool flag, uint32_t id) {
  if (auto cells = bools.write_existing()) {
    (**cells)[flag ? 0 : 1].remove(id);
  }
}

void QueryMap::remove_exact(const PyValue& value, uint32_t id) {
  // The entry's key may hold the last reference to its object: it is
  // released after the shard's lock.
  std::optional<PyValue> dropped;
  {
    auto shard = exact.get_shard(value);
    auto it = shard->find(value);
    if (it == shard->end()) return;
    it->second.remove(id);
    if (it->second.is_empty()) {
      dropped = it->first;
      shard->erase(it);
    }
  }
}

void QueryMap::remove_relation(uint32_t holder, uint32_t held) {
  if (auto table = relation.write_existing()) (*table)->remove(holder, held);
}

void QueryMap::insert_num_ordered(const NumericKey& key, uint32_t id) {
  numeric.write()->insert(key, id);
}

void QueryMap::insert_str(std::string_view bytes, uint32_t id) {
  positional.write()->insert(bytes, id);
}

void QueryMap::insert_bool(bool flag, uint32_t id) {
  (*bools.write())[flag ? 0 : 1].add(id);
}

void QueryMap::insert_exact(const PyValue& value, uint32_t id) {
  auto shard = exact.get_shard(value);
  auto it = shard->find(value);
  if (it != shard->end()) {
    it->second.add(id);
  } else {
    shard->emplace(value, HybridSet(id));
  }
}

void QueryMap::insert_relation(uint32_t holder, uint32_t held) {
  relation.write()->insert(holder, held);
}

void QueryMap::unmask_ids(Bitmap& ids) {
  Bitmap masked;
  {
    auto all_masked = masked_ids.read();
    if (all_masked->isEmpty()) return;
    masked = *all_masked & ids;
  }
  if (masked.isEmpty()) return;
  ids -= masked;
  // An element withdrawn since `masked` was read has no target any more:
  // its value is gone too.
  std::vector<uint32_t> targets;
  {
    auto map = mask_targets.read();
    map->collect(masked, targets, ids);
  }
  // In element order, which is mostly the holders' order: element ids are
  // handed out to an add's objects in turn.
  ids.addMany(targets.size(), targets.data());
}

Bitmap QueryMap::holders_of(const Bitmap& held) {
  return relation.read()->parents_of(held);
}

Bitmap QueryMap::holders_of(std::span<const uint32_t> held) {
  return relation.read()->parents_of(held);
}

Bitmap QueryMap::holders_of_one(uint32_t held) {
  return relation.read()->parents_of(held);
}

M2MU32::Children QueryMap::held_by() { return relation.read()->children(); }

bool QueryMap::has_relations() { return !relation.read()->is_empty(); }

bool QueryMap::is_empty() {
  if (!exact.is_empty() || !positional.read()->is_empty() ||
      !numeric.read()->is_empty() || !relation.read()->is_empty() ||
      !mask_targets.read()->empty() || !masked_ids.read()->isEmpty() ||
      !contained.read()->empty()) {
    return false;
  }
  auto flags = bools.read();
  return (*flags)[0].isEmpty() && (*flags)[1].isEmpty();
}

}  // namespace vantrel
