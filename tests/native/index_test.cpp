#include "index/core/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/core/id_alloc.h"
#include "index/core/structures/string_interner.h"
#include "index/core/value_hash.h"

// Allocation failures on demand: while a test arms the countdown on its
// thread, the allocation it reaches throws std::bad_alloc (once; the
// countdown then disarms itself). Other threads are never affected.
namespace {
thread_local long t_alloc_countdown = -1;
}  // namespace

// Every unaligned form is replaced, so that whatever allocates with one of
// them frees with a matching one (sanitizers check the pairing).
namespace {
void* counted_malloc(size_t n) noexcept {
  if (t_alloc_countdown >= 0 && t_alloc_countdown-- == 0) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void* counted_or_throw(size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted_or_throw(n); }
void* operator new[](size_t n) { return counted_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace vantrel {
namespace {

using K = QueryExpr::Kind;
using Ids = std::vector<uint32_t>;

std::shared_ptr<const QueryExpr> shared(QueryExpr e) {
  return std::make_shared<const QueryExpr>(std::move(e));
}
using Indexes = std::vector<std::shared_ptr<IndexAPI>>;

Ids ids_of(const Bitmap& b) {
  Ids out(b.cardinality());
  b.toUint32Array(out.data());
  return out;
}

// One value an attribute holds: a scalar, or a reference to an object of the
// graph (ref >= 0).
struct Item {
  PyValue scalar;
  int ref = -1;
};

Item num(int64_t i) { return Item{PyValue::of_int(i), -1}; }
Item real(double f) { return Item{PyValue::of_float(f), -1}; }
Item text(std::string_view s) { return Item{PyValue::of_str(s), -1}; }
Item flag(bool b) { return Item{PyValue::of_bool(b), -1}; }
// An opaque value, compared by identity; `k` tells the objects apart.
Item opaque(uintptr_t k) {
  return Item{PyValue::of_unknown(0x10000 + 16 * k), -1};
}
Item to(size_t object) { return Item{PyValue(), static_cast<int>(object)}; }

struct Attribute {
  // A list value: its numbers and strings are filed as elements.
  bool container = false;
  std::vector<Item> items;
};

Attribute one(Item item) { return Attribute{false, {std::move(item)}}; }
Attribute many(std::vector<Item> items) {
  return Attribute{true, std::move(items)};
}

double as_double(const CastValue& c) {
  return c.kind() == CastValue::Kind::kInt ? static_cast<double>(c.as_int())
                                           : c.as_float();
}

// Equality as the maps see it: a number is found by any number of the same
// value, whatever its type.
bool same(const PyValue& a, const PyValue& b) {
  if (is_number(a.primitave()) && is_number(b.primitave())) {
    return as_double(a.primitave()) == as_double(b.primitave());
  }
  return a == b;
}

bool same_item(const Item& a, const Item& b) {
  if (a.ref >= 0 || b.ref >= 0) return a.ref == b.ref;
  return same(a.scalar, b.scalar);
}

// What a list files: each distinct element once, as the interpreter side
// flattens it.
std::vector<const Item*> distinct(const std::vector<Item>& items) {
  std::vector<const Item*> out;
  for (const Item& item : items) {
    if (std::none_of(out.begin(), out.end(), [&](const Item* seen) {
          return same_item(*seen, item);
        })) {
      out.push_back(&item);
    }
  }
  return out;
}

bool is_element(const Item& item) {
  if (item.ref >= 0) return false;
  CastValue::Kind k = item.scalar.primitave().kind();
  return k == CastValue::Kind::kInt || k == CastValue::Kind::kFloat ||
         k == CastValue::Kind::kStr;
}

struct Query {
  K kind;
  std::string path;
  PyValue value;
};

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    size_t dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    path.remove_prefix(dot + 1);
  }
}

// A little object graph standing in for the interpreter's objects. Each
// object's values live twice: in its native record, from which plans are
// made the way the interpreter side walks objects, and in a description of
// the graph, over which queries are answered by brute force.
class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  // A value referring to an object shares that object's store, so stores
  // that refer to one another would keep one another alive.
  ~Graph() {
    for (Node& n : nodes_) {
      AttributeStore dropped;
      std::swap(*n.record->lock_attributes(), dropped);
    }
  }

  size_t object() {
    Node n;
    n.record = std::make_shared<Indexable>(
        std::move(*Indexable::with_store(AttributeStore())));
    // The record's own address stands in for the Python object.
    n.handle = std::make_shared<const HostRef>(n.record.get());
    by_id_[n.record->id] = nodes_.size();
    nodes_.push_back(std::move(n));
    return nodes_.size() - 1;
  }

  // Values of objects that no index files yet.
  Graph& set(size_t o, const std::string& name, Item item) {
    write(o, name, one(std::move(item)));
    return *this;
  }
  Graph& list(size_t o, const std::string& name, std::vector<Item> items) {
    write(o, name, many(std::move(items)));
    return *this;
  }

  // Stores `value` in the record and the description, telling no index:
  // the store step of an assignment. Hands back the replaced value and the
  // record's write count.
  std::pair<PyValue, uint64_t> write(size_t o, const std::string& name,
                                     Attribute value) {
    PyValue stored = stored_value(value);
    uint64_t writes = 0;
    PyValue old = store_attribute(*nodes_[o].record, INTERNER().intern(name),
                                  std::move(stored), &writes);
    nodes_[o].attrs[name] = std::move(value);
    return {std::move(old), writes};
  }

  // Plans assigning `value` to attribute `name` of `o` in `index`.
  UpdatePlan plan_update(const IndexAPI& index, size_t o,
                         const std::string& name,
                         const Attribute& value) const {
    UpdatePlan plan;
    plan.attribute_id = INTERNER().intern(name);
    // Planned whether or not the index files the holder yet: an add may
    // file it before the update arrives. The holder is neither walked nor
    // named.
    Walk walk(*this, index, plan.reached);
    walk.seen.insert(o);
    walk.attribute(plan.entries, plan.attribute_id, value);
    walk.drain();
    return plan;
  }

  // Assigns as the interpreter side does: a plan for every index, all still
  // current, one write, then every index told of it with the replaced value.
  void assign(const Indexes& indexes, size_t o, const std::string& name,
              Attribute value) {
    std::vector<UpdatePlan> plans;
    for (const auto& index : indexes) {
      plans.push_back(plan_update(*index, o, name, value));
    }
    for (size_t i = 0; i < indexes.size(); ++i) {
      ASSERT_TRUE(indexes[i]->is_current(plans[i]));
    }
    std::vector<bool> filed;
    for (const auto& index : indexes) filed.push_back(index->is_filed(id(o)));
    auto [old, writes] = write(o, name, std::move(value));
    for (size_t i = 0; i < indexes.size(); ++i) {
      EXPECT_EQ(IndexAPI::update(indexes[i], id(o), old, plans[i], writes),
                filed[i] ? IndexAPI::UpdateOutcome::kDone
                         : IndexAPI::UpdateOutcome::kNotFiled);
    }
  }
  void assign(const std::shared_ptr<IndexAPI>& index, size_t o,
              const std::string& name, Attribute value) {
    assign(Indexes{index}, o, name, std::move(value));
  }

  size_t size() const { return nodes_.size(); }

  // What adding `members` files: them and everything they reach.
  std::set<size_t> reachable(const std::set<size_t>& members) const {
    std::set<size_t> seen = members;
    std::vector<size_t> pending(members.begin(), members.end());
    while (!pending.empty()) {
      size_t o = pending.back();
      pending.pop_back();
      for (const auto& [name, attribute] : nodes_[o].attrs) {
        for (const Item& item : attribute.items) {
          if (item.ref >= 0 && seen.insert(item.ref).second) {
            pending.push_back(item.ref);
          }
        }
      }
    }
    return seen;
  }

  // The element ids the map of `name` holds once `filed` is filed.
  uint64_t elements(const std::set<size_t>& filed,
                    const std::string& name) const {
    uint64_t n = 0;
    for (size_t o : filed) {
      auto it = nodes_[o].attrs.find(name);
      if (it == nodes_[o].attrs.end() || !it->second.container) continue;
      for (const Item* item : distinct(it->second.items)) {
        n += is_element(*item);
      }
    }
    return n;
  }

  // The (holder, held) pairs the map of `name` holds once `filed` is filed.
  uint64_t pairs(const std::set<size_t>& filed, const std::string& name) const {
    uint64_t n = 0;
    for (size_t o : filed) {
      auto it = nodes_[o].attrs.find(name);
      if (it == nodes_[o].attrs.end()) continue;
      for (const Item* item : distinct(it->second.items)) n += item->ref >= 0;
    }
    return n;
  }

  // The filed objects whose value of `name` is a number itself.
  Ids number_holders(const std::set<size_t>& filed,
                     const std::string& name) const {
    std::set<size_t> out;
    for (size_t o : filed) {
      auto it = nodes_[o].attrs.find(name);
      if (it != nodes_[o].attrs.end() && !it->second.container &&
          it->second.items[0].ref < 0 &&
          is_number(it->second.items[0].scalar.primitave())) {
        out.insert(o);
      }
    }
    return ids(out);
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const Node& n : nodes_) {
      for (const auto& [name, attribute] : n.attrs) out.insert(name);
    }
    return out;
  }
  uint32_t id(size_t o) const { return nodes_[o].record->id; }
  const Indexable& record(size_t o) const { return *nodes_[o].record; }

  Ids ids(const std::set<size_t>& objects) const {
    Ids out;
    for (size_t o : objects) out.push_back(id(o));
    std::sort(out.begin(), out.end());
    return out;
  }

  // An attribute value referring to object `o`, as the interpreter makes it.
  PyValue ind(size_t o) const {
    const Node& n = nodes_[o];
    void* address = n.record.get();
    return PyValue::make(
        HostRef(address), hash_ind_value(reinterpret_cast<uintptr_t>(address)),
        CastValue(StoredIndexable{
            n.handle, std::make_shared<Indexable>(n.record->shared_copy())}));
  }

  PyValue value_of(const Item& item) const {
    return item.ref >= 0 ? ind(item.ref) : item.scalar;
  }

  // Plans adding `roots`: walks from them through the values their records
  // hold now, names the objects `index` files already in `known` without
  // walking past them, plans every other reached object once.
  AddPlan plan(const IndexAPI& index, const std::vector<size_t>& roots) const {
    AddPlan plan;
    Walk walk(*this, index, plan);
    for (size_t r : roots) {
      plan.roots.push_back(id(r));
      walk.reach(r);
    }
    walk.drain();
    return plan;
  }

  // The members of `members` a query should answer. Ordered comparisons
  // never see the elements of containers.
  Ids expected(const std::set<size_t>& members, const Query& q) const {
    std::vector<std::string> path = split_path(q.path);
    std::function<bool(const Item&, bool)> leaf;
    if (q.kind == K::kGt) {
      double bound = as_double(q.value.primitave());
      leaf = [bound](const Item& item, bool in_container) {
        return !in_container && item.ref < 0 &&
               is_number(item.scalar.primitave()) &&
               as_double(item.scalar.primitave()) > bound;
      };
    } else {
      leaf = [&](const Item& item, bool) {
        return same(value_of(item), q.value);
      };
    }
    std::set<size_t> out;
    for (size_t m : members) {
      bool match = reaches(m, path, 0, leaf);
      if (q.kind == K::kNe) match = !match;
      if (match) out.insert(m);
    }
    return ids(out);
  }

 private:
  struct Node {
    std::shared_ptr<Indexable> record;
    SharedHostRef handle;
    std::map<std::string, Attribute> attrs;
  };

  // Walks objects for a plan, as the interpreter side's preparation does.
  struct Walk {
    const Graph& g;
    const IndexAPI& index;
    AddPlan& plan;
    std::set<size_t> seen;
    std::vector<size_t> pending;

    Walk(const Graph& graph, const IndexAPI& i, AddPlan& p)
        : g(graph), index(i), plan(p) {}

    void reach(size_t o) {
      if (seen.insert(o).second) pending.push_back(o);
    }

    void drain() {
      while (!pending.empty()) {
        size_t o = pending.back();
        pending.pop_back();
        const Node& n = g.nodes_[o];
        if (index.is_filed(g.id(o))) {
          plan.known.push_back(g.id(o));
          continue;
        }
        PlannedObject object{
            g.id(o), HostRef(n.record.get()), n.record.get(), 0, {}};
        std::vector<std::pair<uint32_t, PyValue>> values;
        {
          auto store = n.record->read_attributes();
          object.writes = n.record->writes();
          store->for_each([&](uint32_t attribute_id, const PyValue& value) {
            values.emplace_back(attribute_id, value);
          });
        }
        for (const auto& [attribute_id, value] : values) {
          stored(object.entries, attribute_id, value);
        }
        plan.objects.push_back(std::move(object));
      }
    }

    // Entries for a value as the record holds it.
    void stored(PlannedEntries& entries, uint32_t a, const PyValue& value) {
      const CastValue& c = value.primitave();
      if (c.kind() == CastValue::Kind::kIterable) {
        list(entries, a,
             *static_cast<const Attribute*>(c.as_iterable().container));
        return;
      }
      if (c.kind() == CastValue::Kind::kInd) {
        reach(g.by_id_.at(c.as_ind().owned_handle->id));
      }
      entries.push_back(
          {a, Filing::kDirect, PlannedValue::of(value, plan.keep)});
    }

    // Entries for a value about to be assigned.
    void attribute(PlannedEntries& entries, uint32_t a,
                   const Attribute& value) {
      if (value.container) {
        list(entries, a, value);
      } else {
        stored(entries, a, g.value_of(value.items[0]));
      }
    }

    void list(PlannedEntries& entries, uint32_t a, const Attribute& value) {
      for (const Item* item : distinct(value.items)) {
        if (item->ref >= 0) reach(item->ref);
        entries.push_back(
            {a, is_element(*item) ? Filing::kElement : Filing::kContained,
             PlannedValue::of(g.value_of(*item), plan.keep)});
      }
    }
  };

  // A record holds a list as a container value; its "container" is the
  // list's description, kept for as long as the graph lives.
  PyValue stored_value(const Attribute& value) {
    if (!value.container) return value_of(value.items[0]);
    void* address;
    {
      std::lock_guard<std::mutex> lock(lists_mutex_);
      lists_.push_back(std::make_unique<Attribute>(value));
      address = lists_.back().get();
    }
    auto word =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) >> 4);
    return PyValue::make(HostRef(address), hash_iterable_value(word),
                         CastValue(IterableRef{IterableKind::kList, address}));
  }

  bool reaches(size_t o, const std::vector<std::string>& path, size_t step,
               const std::function<bool(const Item&, bool)>& leaf) const {
    auto it = nodes_[o].attrs.find(path[step]);
    if (it == nodes_[o].attrs.end()) return false;
    for (const Item& item : it->second.items) {
      if (step + 1 == path.size()) {
        if (leaf(item, it->second.container)) return true;
      } else if (item.ref >= 0 && reaches(item.ref, path, step + 1, leaf)) {
        return true;
      }
    }
    return false;
  }

  std::vector<Node> nodes_;
  std::unordered_map<uint32_t, size_t> by_id_;
  std::mutex lists_mutex_;
  std::vector<std::unique_ptr<Attribute>> lists_;
};

Ids answer(const IndexAPI& index, const QueryExpr& e) {
  return ids_of(index.reduced_query(e).ids);
}

Ids answer(const IndexAPI& index, const Query& q) {
  return answer(index, QueryExpr::leaf(q.kind, q.path, q.value));
}

void add_or_fail(const std::shared_ptr<IndexAPI>& index, const Graph& g,
                 const std::vector<size_t>& roots) {
  ASSERT_EQ(IndexAPI::add(index, g.plan(*index, roots)),
            IndexAPI::AddOutcome::kDone);
}

size_t map_count(const IndexAPI& index) {
  return index.members().tables->attribute_maps.read()->size();
}

// How many element ids the attribute's map records: a container filed twice
// would show here, not in any answer.
uint64_t element_count(const IndexAPI& index, std::string_view name) {
  auto tables = index.members().tables;
  auto maps = tables->attribute_maps.read();
  QueryMap* map = find_map(*maps, INTERNER().intern(name));
  return map == nullptr ? 0 : map->masked_ids.read()->cardinality();
}

// Every element id the index's maps hold.
Bitmap element_ids(const IndexAPI& index) {
  auto tables = index.members().tables;
  Bitmap out;
  for (const auto& [attribute_id, map] : *tables->attribute_maps.read()) {
    out |= *map->masked_ids.read();
  }
  return out;
}

bool slot_taken(const IndexAPI& index, uint32_t id) {
  return index.members().tables->items.read()->find(id) != nullptr;
}

void expect_model(const Graph& g, const IndexAPI& index,
                  const std::set<size_t>& members,
                  const std::vector<Query>& queries) {
  EXPECT_EQ(ids_of(index.members().ids), g.ids(members));
  // Filed exactly once: everything reached, nothing else, containers once,
  // each filed object at the values it holds now.
  std::set<size_t> filed = g.reachable(members);
  auto tables = index.members().tables;
  {
    auto items = tables->items.read();
    for (size_t o = 0; o < g.size(); ++o) {
      EXPECT_EQ(index.is_filed(g.id(o)), filed.count(o) == 1) << "object " << o;
      const StoredItem* slot = items->find(g.id(o));
      EXPECT_EQ(slot != nullptr, filed.count(o) == 1) << "slot " << o;
      if (slot != nullptr) {
        EXPECT_EQ(slot->writes, g.record(o).writes()) << "object " << o;
      }
    }
  }
  Bitmap filed_ids;
  for (uint32_t id : g.ids(filed)) filed_ids.add(id);
  // A map goes with the last value it files.
  for (const auto& [attribute_id, map] : *tables->attribute_maps.read()) {
    EXPECT_FALSE(map->is_empty()) << "an empty map, attribute " << attribute_id;
  }
  for (const std::string& name : g.names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(element_count(index, name), g.elements(filed, name));
    auto maps = tables->attribute_maps.read();
    QueryMap* map = find_map(*maps, INTERNER().intern(name));
    if (map == nullptr) {
      EXPECT_EQ(g.pairs(filed, name), 0u);
      EXPECT_EQ(g.elements(filed, name), 0u);
      continue;
    }
    // Nothing withdrawn may linger where no answer looks: pairs, numbers
    // under the holder's id, element targets, container records.
    EXPECT_EQ(map->relation.read()->pair_count(), g.pairs(filed, name));
    Bitmap masked = *map->masked_ids.read();
    Bitmap numbers = map->numeric.read()->all_ids() - masked;
    EXPECT_EQ(ids_of(numbers), g.number_holders(filed, name));
    auto targets = map->mask_targets.read();
    uint64_t target_count = 0;
    targets->for_each([&](uint32_t element, uint32_t holder) {
      ++target_count;
      EXPECT_TRUE(masked.contains(element)) << element;
      EXPECT_TRUE(filed_ids.contains(holder)) << holder;
    });
    EXPECT_EQ(target_count, masked.cardinality());
    for (const auto& [holder, entries] : *map->contained.read()) {
      EXPECT_TRUE(filed_ids.contains(holder)) << holder;
    }
  }
  for (const Query& q : queries) {
    EXPECT_EQ(answer(index, q), g.expected(members, q))
        << QueryExpr::leaf(q.kind, q.path, q.value).printed();
  }
}

TEST(Index, ScalarQueriesAnswerExactlyTheMembers) {
  Graph g;
  size_t a = g.object(), b = g.object(), c = g.object(), d = g.object();
  g.set(a, "name", text("apple")).set(a, "n", num(3));
  g.set(b, "name", text("apricot")).set(b, "n", num(7));
  g.set(c, "name", text("banana")).set(c, "n", {PyValue::of_float(7.5)});
  auto index = IndexAPI::create();
  for (size_t o : {a, b, c, d}) add_or_fail(index, g, {o});

  auto str = PyValue::of_str;
  auto i = PyValue::of_int;
  struct Case {
    QueryExpr expr;
    std::set<size_t> want;
  } cases[] = {
      {QueryExpr::leaf(K::kEq, "name", str("apple")), {a}},
      {QueryExpr::leaf(K::kEq, "name", str("appl")), {}},
      {QueryExpr::leaf(K::kNe, "name", str("apple")), {b, c, d}},
      {QueryExpr::leaf(K::kEq, "n", i(7)), {b}},
      {QueryExpr::leaf(K::kEq, "n", PyValue::of_float(7.0)), {b}},
      {QueryExpr::leaf(K::kEq, "n", str("7")), {}},
      {QueryExpr::leaf(K::kGt, "n", i(3)), {b, c}},
      {QueryExpr::leaf(K::kGe, "n", i(3)), {a, b, c}},
      {QueryExpr::leaf(K::kLt, "n", i(7)), {a}},
      {QueryExpr::leaf(K::kLe, "n", PyValue::of_float(7.5)), {a, b, c}},
      {QueryExpr::leaf(K::kGt, "name", str("a")), {}},
      {QueryExpr::bt("n", i(3), i(7)), {a, b}},
      {QueryExpr::in("n", {i(3), PyValue::of_float(7.5), i(99)}), {a, c}},
      {QueryExpr::leaf(K::kStartsWi, "name", str("ap")), {a, b}},
      {QueryExpr::leaf(K::kEndsWi, "name", str("na")), {c}},
      {QueryExpr::leaf(K::kContains, "name", str("ric")), {b}},
      {QueryExpr::leaf(K::kEq, "missing", i(3)), {}},
      {QueryExpr::leaf(K::kNe, "missing", i(3)), {a, b, c, d}},
      {QueryExpr::not_(shared(QueryExpr::leaf(K::kGt, "n", i(3)))), {a, d}},
      {QueryExpr::combine(
           K::kAnd, {shared(QueryExpr::leaf(K::kStartsWi, "name", str("ap"))),
                     shared(QueryExpr::leaf(K::kGt, "n", i(3)))}),
       {b}},
  };
  EXPECT_EQ(ids_of(index->members().ids), g.ids({a, b, c, d}));
  for (const Case& t : cases) {
    EXPECT_EQ(answer(*index, t.expr), g.ids(t.want)) << t.expr.printed();
  }
  // The conjunction form of the same question.
  EXPECT_EQ(
      ids_of(index
                 ->reduced({QueryExpr::leaf(K::kStartsWi, "name", str("ap")),
                            QueryExpr::leaf(K::kGt, "n", i(3))})
                 .ids),
      g.ids({b}));
}

TEST(Index, ObjectWithoutAttributesIsAMemberAndCreatesNoMap) {
  Graph g;
  size_t o = g.object();
  auto index = IndexAPI::create();
  add_or_fail(index, g, {o});
  EXPECT_EQ(ids_of(index->members().ids), g.ids({o}));
  EXPECT_TRUE(index->is_filed(g.id(o)));
  EXPECT_EQ(map_count(*index), 0u);
}

TEST(Index, MapsGoWithTheLastValueTheyFile) {
  // Each round brings names no object used before, in every class of value,
  // and lets go of them in one of the ways objects leave; an index keeps
  // maps only for the names its objects use now.
  auto index = IndexAPI::create();
  Graph g;
  const size_t keeper = g.object();
  g.set(keeper, "kept", num(1));
  add_or_fail(index, g, {keeper});
  ASSERT_EQ(map_count(*index), 1u);
  const char* ways[] = {"removed", "reduced", "reassigned", "emptied"};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(ways[round % 4]);
    const std::string p = "r" + std::to_string(round) + "_";
    const size_t o = g.object();
    const size_t nested = g.object();
    g.set(o, p + "n", num(round))
        .set(o, p + "f", real(0.5))
        .set(o, p + "s", text("word"))
        .set(o, p + "b", flag(true))
        .set(o, p + "u", opaque(round))
        .set(o, p + "c", to(nested))
        .list(o, p + "l", {num(1), text("t"), flag(false)})
        .set(nested, p + "deep", text("x"))
        .set(o, "k", num(1));
    add_or_fail(index, g, {o});
    ASSERT_EQ(map_count(*index), 10u);
    switch (round % 4) {
      case 0:
        ASSERT_TRUE(IndexAPI::remove_member(index, g.id(o)));
        break;
      case 1:
        IndexAPI::reduce(index,
                         {QueryExpr::leaf(K::kEq, "kept", PyValue::of_int(1))});
        break;
      case 2:
      case 3:
        // Every value of o replaced by one under a name o already uses, or
        // by an empty list.
        for (const char* name : {"deep", "n", "f", "s", "b", "u", "c", "l"}) {
          const size_t holder = std::string(name) == "deep" ? nested : o;
          g.assign(index, holder, p + name,
                   round % 4 == 2 ? one(num(7)) : many({}));
        }
        if (round % 4 == 2) {
          EXPECT_EQ(map_count(*index), 9u);  // o's 7 names and k
          ASSERT_TRUE(IndexAPI::remove_member(index, g.id(o)));
        } else {
          EXPECT_EQ(map_count(*index), 2u);  // kept, k
          ASSERT_TRUE(IndexAPI::remove_member(index, g.id(o)));
        }
        break;
    }
    EXPECT_EQ(map_count(*index), 1u);
  }
}

TEST(Index, AddingAMemberAgainChangesNothing) {
  Graph g;
  size_t holder = g.object(), held = g.object();
  g.set(holder, "child", to(held)).list(holder, "tags", {num(1), text("t")});
  g.set(held, "name", text("h"));
  auto index = IndexAPI::create();
  // Prepared before the first add: replaying it must not file anything twice.
  AddPlan early = g.plan(*index, {holder});
  add_or_fail(index, g, {holder});

  AddPlan again = g.plan(*index, {holder});
  EXPECT_TRUE(again.objects.empty());
  EXPECT_EQ(again.known, Ids{g.id(holder)});
  for (const AddPlan* plan : {&again, &early}) {
    ASSERT_EQ(IndexAPI::add(index, *plan), IndexAPI::AddOutcome::kDone);
    EXPECT_EQ(ids_of(index->members().ids), g.ids({holder}));
    EXPECT_EQ(map_count(*index), 3u);
    EXPECT_EQ(element_count(*index, "tags"), 2u);
    EXPECT_EQ(answer(*index, {K::kEq, "child.name", PyValue::of_str("h")}),
              g.ids({holder}));
  }
}

TEST(Index, ContainerElementsFindTheirHolderByEqualityOnly) {
  Graph g;
  size_t h = g.object(), k = g.object(), top = g.object();
  g.list(h, "tags",
         {num(1),
          {PyValue::of_float(2.5)},
          text("x"),
          text("yz"),
          {PyValue::of_bool(true)}});
  g.set(k, "tags", num(5));
  g.set(top, "child", to(h));
  auto index = IndexAPI::create();
  for (size_t o : {h, k, top}) add_or_fail(index, g, {o});

  auto str = PyValue::of_str;
  auto i = PyValue::of_int;
  struct Case {
    QueryExpr expr;
    std::set<size_t> want;
  } cases[] = {
      {QueryExpr::leaf(K::kEq, "tags", i(1)), {h}},
      {QueryExpr::leaf(K::kEq, "tags", PyValue::of_float(1.0)), {h}},
      {QueryExpr::leaf(K::kEq, "tags", PyValue::of_float(2.5)), {h}},
      {QueryExpr::leaf(K::kEq, "tags", str("x")), {h}},
      {QueryExpr::leaf(K::kEq, "tags", PyValue::of_bool(true)), {h}},
      {QueryExpr::leaf(K::kEq, "tags", i(5)), {k}},
      {QueryExpr::leaf(K::kNe, "tags", i(1)), {k, top}},
      {QueryExpr::in("tags", {i(1), i(5), str("nope")}), {h, k}},
      {QueryExpr::leaf(K::kStartsWi, "tags", str("y")), {h}},
      // Ordered comparisons see the plain value of k only.
      {QueryExpr::leaf(K::kGt, "tags", i(0)), {k}},
      {QueryExpr::leaf(K::kLe, "tags", i(5)), {k}},
      {QueryExpr::bt("tags", i(0), i(3)), {}},
      {QueryExpr::leaf(K::kEq, "child.tags", str("yz")), {top}},
      {QueryExpr::leaf(K::kEq, "child.tags", i(2)), {}},
      {QueryExpr::leaf(K::kGt, "child.tags", i(0)), {}},
  };
  Ids member_ids = g.ids({h, k, top});
  for (const Case& t : cases) {
    Ids got = answer(*index, t.expr);
    EXPECT_EQ(got, g.ids(t.want)) << t.expr.printed();
    // An element id must never leak out as an answer.
    for (uint32_t id : got) {
      EXPECT_TRUE(std::binary_search(member_ids.begin(), member_ids.end(), id))
          << id << " answered " << t.expr.printed();
    }
  }
  EXPECT_EQ(element_count(*index, "tags"), 4u);  // the bool is not an element
}

TEST(Index, DottedPathsFollowChainsAndSharedObjects) {
  Graph g;
  size_t a = g.object(), b = g.object(), c = g.object();
  g.set(a, "child", to(b)).set(a, "name", text("a"));
  g.set(b, "child", to(c)).set(b, "name", text("b"));
  g.set(c, "name", text("leaf"));
  size_t h1 = g.object(), h2 = g.object(), s = g.object();
  g.set(h1, "child", to(s));
  g.list(h2, "kids", {to(s), num(4)});
  g.set(s, "name", text("shared"));
  auto index = IndexAPI::create();
  for (size_t o : {a, h1, h2}) add_or_fail(index, g, {o});
  EXPECT_TRUE(index->is_filed(g.id(c)));
  EXPECT_TRUE(index->is_filed(g.id(s)));

  auto str = PyValue::of_str;
  std::vector<Query> queries = {
      {K::kEq, "child.child.name", str("leaf")},
      {K::kEq, "child.name", str("b")},
      {K::kEq, "child.name", str("leaf")},
      {K::kEq, "name", str("leaf")},
      {K::kEq, "child.child.child.name", str("leaf")},
      {K::kEq, "child.name", str("shared")},
      {K::kEq, "kids.name", str("shared")},
      {K::kEq, "child.nothing", str("leaf")},
      {K::kNe, "child.child.name", str("leaf")},
      {K::kEq, "child", g.ind(b)},
      {K::kEq, "child", g.ind(s)},
      {K::kEq, "kids", g.ind(s)},
      {K::kEq, "child", g.ind(a)},
      {K::kEq, "child.child", g.ind(c)},
  };
  expect_model(g, *index, {a, h1, h2}, queries);
  // Pin a few answers by hand, so that a model bug cannot hide one.
  EXPECT_EQ(answer(*index, queries[0]), g.ids({a}));
  EXPECT_EQ(answer(*index, queries[5]), g.ids({h1}));
  EXPECT_EQ(answer(*index, queries[10]), g.ids({h1}));
}

TEST(Index, SelfReferenceAndCyclesOfAnyLength) {
  {
    Graph g;
    size_t o = g.object();
    g.set(o, "me", to(o)).set(o, "name", text("self"));
    auto index = IndexAPI::create();
    add_or_fail(index, g, {o});
    for (std::string path :
         {"name", "me.name", "me.me.name", "me.me.me.me.me.name"}) {
      EXPECT_EQ(answer(*index, {K::kEq, path, PyValue::of_str("self")}),
                g.ids({o}))
          << path;
    }
    EXPECT_EQ(answer(*index, {K::kEq, "me.me", g.ind(o)}), g.ids({o}));
  }
  for (size_t len = 2; len <= 5; ++len) {
    Graph g;
    for (size_t i = 0; i < len; ++i) g.object();
    for (size_t i = 0; i < len; ++i) {
      g.set(i, "n", to((i + 1) % len)).set(i, "name", num(i));
    }
    // Members: every other node, so that some answers lie outside them.
    std::set<size_t> members;
    auto index = IndexAPI::create();
    for (size_t i = 0; i < len; i += 2) {
      add_or_fail(index, g, {i});
      members.insert(i);
    }
    std::vector<Query> queries;
    for (size_t steps = 0; steps <= 2 * len; ++steps) {
      std::string path;
      for (size_t s = 0; s < steps; ++s) path += "n.";
      for (size_t j = 0; j < len; ++j) {
        queries.push_back({K::kEq, path + "name", PyValue::of_int(j)});
      }
      queries.push_back({K::kGt, path + "name", PyValue::of_int(0)});
    }
    SCOPED_TRACE(len);
    expect_model(g, *index, members, queries);
    // Node 0 is back at node 1 after one more step than the cycle is long.
    std::string around;
    for (size_t s = 0; s <= len; ++s) around += "n.";
    EXPECT_EQ(answer(*index, {K::kEq, around + "name", PyValue::of_int(1)}),
              g.ids({0}));
  }
}

TEST(Index, AddOrderDoesNotChangeAnswers) {
  Graph g;
  size_t p = g.object(), q = g.object(), r = g.object(), s = g.object(),
         t = g.object();
  g.set(p, "name", text("p")).set(p, "n", num(1)).set(p, "x", to(q));
  g.set(q, "name", text("q")).set(q, "n", num(2)).set(q, "x", to(r));
  g.list(q, "tags", {num(2), text("p")});
  g.set(r, "name", text("r")).set(r, "n", num(3)).set(r, "x", to(p));
  g.set(r, "y", to(s));
  g.set(s, "name", text("s")).set(s, "n", num(4)).set(s, "x", to(q));
  g.set(s, "y", to(s));
  g.set(t, "name", text("t"));

  std::vector<Query> queries;
  for (std::string path : {"name", "x.name", "x.x.name", "y.x.name", "x.tags",
                           "x.x.x.name", "y.y.y.name", "y.x.tags"}) {
    for (std::string v : {"p", "q", "r", "s", "t"}) {
      queries.push_back({K::kEq, path, PyValue::of_str(v)});
    }
  }
  for (std::string path : {"n", "x.n", "y.x.x.n", "x.tags"}) {
    queries.push_back({K::kGt, path, PyValue::of_int(1)});
    queries.push_back({K::kEq, path, PyValue::of_int(2)});
  }
  for (size_t o : {p, q, r, s}) {
    queries.push_back({K::kEq, "x", g.ind(o)});
    queries.push_back({K::kEq, "y.x", g.ind(o)});
  }

  std::vector<size_t> order = {p, r, s, t};
  do {
    auto index = IndexAPI::create();
    std::set<size_t> members;
    for (size_t o : order) {
      add_or_fail(index, g, {o});
      members.insert(o);
      expect_model(g, *index, members, queries);
    }
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failing order starts with object " << order[0];
      return;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Index, NestedObjectsAnswerOnlyOnceAdded) {
  Graph g;
  size_t a = g.object(), b = g.object();
  g.set(a, "child", to(b)).set(a, "name", text("a"));
  g.set(b, "name", text("bee")).list(b, "tags", {num(9)});
  auto index = IndexAPI::create();
  add_or_fail(index, g, {a});

  EXPECT_TRUE(index->is_filed(g.id(b)));
  EXPECT_EQ(ids_of(index->members().ids), g.ids({a}));
  auto bee = PyValue::of_str("bee");
  EXPECT_EQ(answer(*index, {K::kEq, "name", bee}), Ids{});
  EXPECT_EQ(answer(*index, {K::kEq, "tags", PyValue::of_int(9)}), Ids{});
  EXPECT_EQ(answer(*index, {K::kStartsWi, "name", PyValue::of_str("b")}),
            Ids{});
  EXPECT_EQ(answer(*index, {K::kNe, "name", PyValue::of_str("a")}), Ids{});
  EXPECT_EQ(answer(*index, {K::kEq, "child.name", bee}), g.ids({a}));
  // A view narrowed further still answers members only.
  EXPECT_EQ(ids_of(index->members()
                       .reduced_query(QueryExpr::leaf(K::kEq, "name", bee))
                       .ids),
            Ids{});

  AddPlan plan = g.plan(*index, {b});
  EXPECT_TRUE(plan.objects.empty());  // filed already: nothing to file again
  ASSERT_EQ(IndexAPI::add(index, plan), IndexAPI::AddOutcome::kDone);
  EXPECT_EQ(answer(*index, {K::kEq, "name", bee}), g.ids({b}));
  EXPECT_EQ(answer(*index, {K::kEq, "tags", PyValue::of_int(9)}), g.ids({b}));
  EXPECT_EQ(element_count(*index, "tags"), 1u);
  EXPECT_EQ(ids_of(index->members().ids), g.ids({a, b}));
}

TEST(Index, PlanNamingAnUnfiledObjectIsStale) {
  Graph g;
  size_t z = g.object(), x = g.object(), y = g.object();
  g.set(z, "name", text("z"));
  g.set(x, "name", text("x")).set(x, "child", to(y)).list(x, "tags", {num(1)});
  g.set(y, "name", text("y"));
  auto index = IndexAPI::create();
  add_or_fail(index, g, {z});
  size_t maps_before = map_count(*index);

  AddPlan plan = g.plan(*index, {x});
  // Claim y as filed although it is not.
  auto held =
      std::find_if(plan.objects.begin(), plan.objects.end(),
                   [&](const PlannedObject& o) { return o.id == g.id(y); });
  ASSERT_NE(held, plan.objects.end());
  plan.objects.erase(held);
  plan.known.push_back(g.id(y));

  EXPECT_EQ(IndexAPI::add(index, plan), IndexAPI::AddOutcome::kStale);
  EXPECT_EQ(ids_of(index->members().ids), g.ids({z}));
  EXPECT_FALSE(index->is_filed(g.id(x)));
  EXPECT_FALSE(index->is_filed(g.id(y)));
  EXPECT_EQ(map_count(*index), maps_before);
  EXPECT_EQ(element_count(*index, "tags"), 0u);
  EXPECT_EQ(answer(*index, {K::kEq, "name", PyValue::of_str("x")}), Ids{});

  add_or_fail(index, g, {x});
  EXPECT_EQ(answer(*index, {K::kEq, "child.name", PyValue::of_str("y")}),
            g.ids({x}));
  EXPECT_EQ(element_count(*index, "tags"), 1u);
}

// The header promises that a stale add changed nothing; the back-link lists
// of the plan's objects say which indexes hold them, so they count too.
TEST(Index, StalePlanLinksNoObjectToTheIndex) {
  Graph g;
  size_t x = g.object(), y = g.object();
  g.set(x, "child", to(y));
  auto index = IndexAPI::create();
  AddPlan plan = g.plan(*index, {x});
  plan.objects.erase(plan.objects.begin() + 1);  // y, planned after x
  plan.known.push_back(g.id(y));
  ASSERT_EQ(IndexAPI::add(index, plan), IndexAPI::AddOutcome::kStale);
  EXPECT_TRUE(g.record(x).lock_index_meta()->empty());
}

TEST(Index, ConcurrentAddsAndQueriesMatchSequentialModel) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kPerWriter = 300;
  Graph g;
  // Every root also holds one shared object: writers race to file it.
  size_t shared = g.object();
  g.list(shared, "tags", {num(1), num(2), num(3)});
  std::vector<std::vector<size_t>> roots(kWriters);
  std::vector<Bitmap> root_ids(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kPerWriter; ++i) {
      size_t r = g.object(), leaf = g.object();
      g.set(r, "owner", text("w" + std::to_string(t))).set(r, "n", num(i));
      g.set(r, "child", to(leaf)).set(r, "common", to(shared));
      g.set(leaf, "owner", text("leaf" + std::to_string(t)));
      roots[t].push_back(r);
      root_ids[t].add(g.id(r));
    }
  }

  auto index = IndexAPI::create();
  std::atomic<bool> go{false};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (size_t r : roots[t]) {
        // Another writer may file the shared object between planning and
        // adding; the add must still file it once.
        EXPECT_EQ(IndexAPI::add(index, g.plan(*index, {r})),
                  IndexAPI::AddOutcome::kDone);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(k);
      while (!go.load()) std::this_thread::yield();
      int rounds = 0;
      while (writers_left.load() > 0 || rounds < 10) {
        ++rounds;
        int t = static_cast<int>(rng() % kWriters);
        Bitmap before = index->members().ids;
        Bitmap via_leaf = index
                              ->reduced_query(QueryExpr::leaf(
                                  K::kEq, "child.owner",
                                  PyValue::of_str("leaf" + std::to_string(t))))
                              .ids;
        Bitmap via_shared = index
                                ->reduced_query(QueryExpr::leaf(
                                    K::kEq, "common.tags", PyValue::of_int(2)))
                                .ids;
        Bitmap after = index->members().ids;
        // A member is answerable through everything it reaches as soon as
        // it is a member; answers are never anything but members.
        EXPECT_TRUE((before & root_ids[t]).isSubset(via_leaf));
        EXPECT_TRUE(via_leaf.isSubset(after & root_ids[t]));
        EXPECT_TRUE(before.isSubset(via_shared));
        EXPECT_TRUE(via_shared.isSubset(after));
        if (testing::Test::HasFailure()) return;
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();

  std::set<size_t> members;
  for (const auto& rs : roots) members.insert(rs.begin(), rs.end());
  std::vector<Query> queries = {
      {K::kEq, "common.tags", PyValue::of_int(3)},
      {K::kGt, "n", PyValue::of_int(kPerWriter - 4)},
      {K::kEq, "owner", PyValue::of_str("leaf0")},
      {K::kEq, "common", g.ind(shared)},
  };
  for (int t = 0; t < kWriters; ++t) {
    queries.push_back(
        {K::kEq, "owner", PyValue::of_str("w" + std::to_string(t))});
    queries.push_back(
        {K::kEq, "child.owner", PyValue::of_str("leaf" + std::to_string(t))});
  }
  expect_model(g, *index, members, queries);
  EXPECT_EQ(element_count(*index, "tags"), 3u);
}

TEST(Index, RandomGraphsMatchBruteForce) {
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<std::string> words = {"x", "y", "z"};

  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    Graph g;
    size_t n = 2 + pick(6);
    for (size_t i = 0; i < n; ++i) g.object();
    // A pool of distinct values: 4 integers, the words, every object.
    auto pool_item = [&](size_t k) {
      if (k < 4) return num(static_cast<int64_t>(k));
      if (k < 4 + words.size()) return text(words[k - 4]);
      return to(k - 4 - words.size());
    };
    size_t pool = 4 + words.size() + n;
    for (size_t o = 0; o < n; ++o) {
      for (const std::string& name : names) {
        switch (pick(6)) {
          case 0:
          case 1:
            break;
          case 2:
            g.set(o, name, num(static_cast<int64_t>(pick(4))));
            break;
          case 3:
            g.set(o, name, text(words[pick(words.size())]));
            break;
          case 4:
            g.set(o, name, to(pick(n)));
            break;
          default: {
            std::vector<size_t> ks(pool);
            std::iota(ks.begin(), ks.end(), 0);
            std::shuffle(ks.begin(), ks.end(), rng);
            std::vector<Item> items;
            for (size_t j = 0, m = 1 + pick(3); j < m; ++j) {
              items.push_back(pool_item(ks[j]));
            }
            g.list(o, name, std::move(items));
          }
        }
      }
    }

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(1 + pick(n));

    auto index = IndexAPI::create();
    std::set<size_t> members;
    auto random_queries = [&] {
      std::vector<Query> qs;
      for (int j = 0; j < 8; ++j) {
        std::string path = names[pick(names.size())];
        for (size_t s = pick(3); s > 0; --s) path += "." + names[pick(3)];
        K kind = pick(4) == 0 ? K::kGt : (pick(4) == 0 ? K::kNe : K::kEq);
        PyValue v;
        if (kind == K::kGt) {
          v = PyValue::of_int(static_cast<int64_t>(pick(5)) - 1);
        } else {
          Item item = pool_item(pick(pool));
          v = item.ref >= 0 ? g.ind(item.ref) : item.scalar;
        }
        qs.push_back({kind, path, v});
      }
      return qs;
    };
    for (size_t j = 0; j < order.size(); ++j) {
      if (j + 1 < order.size() && pick(4) == 0) {
        // Two plans prepared together and filed in reverse: the second to
        // be filed meets objects the first has filed since.
        AddPlan first = g.plan(*index, {order[j]});
        AddPlan second = g.plan(*index, {order[j + 1]});
        ASSERT_EQ(IndexAPI::add(index, second), IndexAPI::AddOutcome::kDone);
        ASSERT_EQ(IndexAPI::add(index, first), IndexAPI::AddOutcome::kDone);
        members.insert(order[j]);
        members.insert(order[j + 1]);
        ++j;
      } else {
        add_or_fail(index, g, {order[j]});
        members.insert(order[j]);
      }
      expect_model(g, *index, members, random_queries());
    }
    if (testing::Test::HasFailure()) return;
  }
}

// Queries over every path of up to two steps through `g`'s attribute names,
// for the values `probes` and every object of `g`.
std::vector<Query> queries_over(const Graph& g,
                                const std::vector<Item>& probes) {
  std::vector<std::string> paths;
  for (const std::string& a : g.names()) {
    paths.push_back(a);
    for (const std::string& b : g.names()) paths.push_back(a + "." + b);
  }
  std::vector<PyValue> values;
  for (const Item& probe : probes) values.push_back(g.value_of(probe));
  for (size_t o = 0; o < g.size(); ++o) values.push_back(g.ind(o));
  std::vector<Query> out;
  for (const std::string& path : paths) {
    for (const PyValue& v : values) out.push_back({K::kEq, path, v});
    out.push_back({K::kNe, path, values.front()});
    out.push_back({K::kGt, path, PyValue::of_int(0)});
  }
  return out;
}

TEST(Index, AssignmentReplacesEveryClassOfValue) {
  // x is assigned; y holds the same old value throughout; p and q are there
  // to be referred to.
  constexpr size_t x = 0, y = 1, p = 2, q = 3;
  struct Case {
    const char* what;
    Attribute from, to;
  } cases[] = {
      {"number by number", one(num(3)), one(num(8))},
      {"number by the same number", one(num(3)), one(num(3))},
      {"integer by float", one(num(3)), one(real(2.5))},
      {"number by string", one(num(3)), one(text("s"))},
      {"string by string", one(text("s")), one(text("t"))},
      {"string by bool", one(text("s")), one(flag(true))},
      {"bool by bool", one(flag(true)), one(flag(false))},
      {"opaque by number", one(opaque(1)), one(num(4))},
      {"number by opaque", one(num(4)), one(opaque(1))},
      {"list by scalar",
       many({num(1), text("a"), flag(true), opaque(2), to(p)}), one(num(1))},
      {"scalar by list", one(text("a")), many({num(1), text("a"), to(q)})},
      {"list by list", many({num(1), text("a"), flag(false), to(p)}),
       many({num(2), text("a"), flag(true), to(q)})},
      {"object by another object", one(to(p)), one(to(q))},
      {"object by itself", one(to(p)), one(to(p))},
      {"object by a scalar", one(to(p)), one(num(1))},
      {"number by an object", one(num(1)), one(to(q))},
      {"number by nothing", one(num(3)), many({})},
      {"object by nothing", one(to(p)), many({})},
      {"list by nothing", many({num(1), text("a"), to(p)}), many({})},
      {"nothing by a list", many({}), many({num(5), to(q)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    for (int i = 0; i < 4; ++i) g.object();
    g.write(x, "v", c.from);
    g.write(y, "v", c.from);
    g.set(x, "w", num(7)).set(p, "name", text("p")).set(q, "name", text("q"));
    auto index = IndexAPI::create();
    add_or_fail(index, g, {x});
    add_or_fail(index, g, {y});
    g.assign(index, x, "v", c.to);

    std::vector<Item> probes = c.from.items;
    probes.insert(probes.end(), c.to.items.begin(), c.to.items.end());
    probes.push_back(num(7));
    probes.push_back(text("p"));
    expect_model(g, *index, {x, y}, queries_over(g, probes));
    // Pinned by hand, so that a model bug cannot hide a stale answer.
    auto found = [&](const Item& item) {
      return answer(*index, {K::kEq, "v", g.value_of(item)});
    };
    for (const Item& old : c.from.items) {
      bool kept = std::any_of(c.to.items.begin(), c.to.items.end(),
                              [&](const Item& n) { return same_item(n, old); });
      EXPECT_EQ(found(old), kept ? g.ids({x, y}) : g.ids({y}));
    }
    for (const Item& now : c.to.items) {
      Ids got = found(now);
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), g.id(x)));
    }
    EXPECT_EQ(answer(*index, {K::kEq, "w", PyValue::of_int(7)}), g.ids({x}));
  }
}

// Fails the n-th allocation of `op` for n = 0, 1, ... until `op` runs
// through; after each failure `check(threw_internal)` inspects the index.
// Returns how many allocations the operation makes.
template <class Op, class Check>
long fail_each_allocation(Op op, Check check) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool threw = false;
    bool internal = false;
    t_alloc_countdown = n;
    try {
      op(n);
    } catch (const InternalError&) {
      threw = internal = true;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    bool reached = t_alloc_countdown < 0;
    t_alloc_countdown = -1;
    if (threw) EXPECT_TRUE(reached) << "failed without an injected failure";
    check(threw, internal);
    if (!reached) return n;
    if (::testing::Test::HasFailure()) return n;
  }
}

// An allocation that fails anywhere in an add or an assignment leaves the
// index either as it was (an error raised before anything changed) or
// refusing every later call, views made before included, with the panic
// error; never answering from half-updated tables.
TEST(Index, AllocationFailuresLeaveIndexesIntactOrRefusingEveryCall) {
  constexpr size_t x = 0, y = 1, p = 2, q = 3;
  const std::string long_text(300, 'l');
  auto build = [&](Graph& g) {
    for (int i = 0; i < 4; ++i) g.object();
    // Enough strings and numbers that the tables x files into have left
    // their small forms.
    std::vector<Item> held = {num(1), text("b"), to(q)};
    for (int i = 0; i < 40; ++i) {
      held.push_back(num(100 + i));
      held.push_back(text("s" + std::to_string(i)));
    }
    g.list(y, "v", held).set(y, "s", text("hello"));
    g.list(x, "v",
           {num(1), text("a"), text(long_text), flag(true), opaque(2), to(p)});
    g.set(x, "w", num(7)).set(x, "s", text("hi")).set(x, "t", real(2.5));
    g.set(p, "name", text("p")).set(p, "n", real(2.5)).set(p, "o", opaque(3));
    g.set(q, "name", text("q"));
  };
  const std::vector<Item> probes = {num(1),     text("a"), text(long_text),
                                    flag(true), num(7),    text("p"),
                                    text("hi"), real(2.5), opaque(3)};
  // After a panic, the index and an earlier view of it refuse to answer.
  auto expect_refusing = [](const IndexAPI& index, const FilteredIndex& view) {
    QueryExpr any = QueryExpr::leaf(K::kEq, "w", PyValue::of_int(7));
    EXPECT_THROW(index.reduced_query(any), InternalError);
    EXPECT_THROW(view.reduced_query(any), InternalError);
    EXPECT_THROW(index.members(), InternalError);
  };

  long made = 0;
  {
    std::unique_ptr<Graph> g;
    std::shared_ptr<IndexAPI> index;
    std::optional<FilteredIndex> view;
    std::optional<AddPlan> plan;
    made = fail_each_allocation(
        [&](long) {
          // The countdown holds while the fixture is built.
          t_alloc_countdown = -1 - t_alloc_countdown;
          g = std::make_unique<Graph>();
          build(*g);
          index = IndexAPI::create();
          add_or_fail(index, *g, {y});
          view = index->members();
          plan = g->plan(*index, {x});
          t_alloc_countdown = -1 - t_alloc_countdown;
          ASSERT_EQ(IndexAPI::add(index, *plan), IndexAPI::AddOutcome::kDone);
        },
        [&](bool threw, bool internal) {
          if (internal) {
            expect_refusing(*index, *view);
          } else {
            expect_model(*g, *index,
                         threw ? std::set<size_t>{y} : std::set<size_t>{x, y},
                         queries_over(*g, probes));
          }
        });
  }
  EXPECT_GT(made, 10);

  // Assignments: the object holds its new value before the index hears of
  // it, so the index either takes it whole or refuses every call.
  for (Attribute to : {one(num(9)), one(text(long_text)), one(to(q)),
                       many({num(2), text("c"), opaque(4), to(q)})}) {
    std::unique_ptr<Graph> g;
    std::shared_ptr<IndexAPI> index;
    std::optional<FilteredIndex> view;
    fail_each_allocation(
        [&](long) {
          t_alloc_countdown = -1 - t_alloc_countdown;
          g = std::make_unique<Graph>();
          build(*g);
          index = IndexAPI::create();
          add_or_fail(index, *g, {x, y});
          view = index->members();
          UpdatePlan plan = g->plan_update(*index, x, "v", to);
          auto [old, writes] = g->write(x, "v", to);
          t_alloc_countdown = -1 - t_alloc_countdown;
          IndexAPI::update(index, g->id(x), old, plan, writes);
        },
        [&](bool threw, bool internal) {
          EXPECT_EQ(threw, internal) << "an update fails only with a panic";
          if (internal) {
            expect_refusing(*index, *view);
          } else {
            expect_model(*g, *index, {x, y}, queries_over(*g, probes));
          }
        });
  }
}

TEST(Index, WithdrawnListsGiveBackExactlyTheirElementIds) {
  // x and y are members with lists sharing values; n is reached through x
  // only and has a list of its own.
  constexpr size_t x = 0, y = 1, n = 2;
  struct Case {
    const char* what;
    std::function<void(Graph&, std::shared_ptr<IndexAPI>&)> act;
    // The lists withdrawn, by holder and attribute.
    std::vector<std::pair<size_t, std::string>> withdrawn;
    // Element ids the new values take.
    uint64_t taken;
  } cases[] = {
      {"list by scalar",
       [](Graph& g, auto& index) { g.assign(index, x, "tags", one(num(1))); },
       {{x, "tags"}},
       0},
      {"list by list",
       [](Graph& g, auto& index) {
         g.assign(index, x, "tags",
                  many({num(2), text("c"), num(9), num(9), flag(true)}));
       },
       {{x, "tags"}},
       3},
      {"list by nothing",
       [](Graph& g, auto& index) { g.assign(index, x, "tags", many({})); },
       {{x, "tags"}},
       0},
      {"holder let go",
       [](Graph& g, auto& index) { g.assign(index, x, "c", one(num(0))); },
       {{n, "tags"}, {n, "more"}},
       0},
      {"index destroyed",
       [](Graph&, auto& index) { index.reset(); },
       {{x, "tags"}, {y, "tags"}, {n, "tags"}, {n, "more"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    for (int i = 0; i < 3; ++i) g.object();
    g.list(x, "tags", {num(1), num(2), text("a"), flag(true), opaque(1)});
    g.set(x, "c", to(n));
    g.list(y, "tags", {num(1), text("a")});
    g.list(n, "tags", {num(1), text("b"), to(n)});
    g.list(n, "more", {real(0.5)});
    auto index = IndexAPI::create();
    add_or_fail(index, g, {x});
    add_or_fail(index, g, {y});

    Bitmap before = element_ids(*index);
    Bitmap want;
    {
      auto tables = index->members().tables;
      auto maps = tables->attribute_maps.read();
      for (const auto& [holder, name] : c.withdrawn) {
        QueryMap* map = find_map(*maps, INTERNER().intern(name));
        const uint32_t id = g.id(holder);
        map->contained.read()->at(id).for_each(
            id, [&](const FiledRecord::Entry& entry) {
              if (entry.id != id) want.add(entry.id);
            });
      }
    }
    ASSERT_FALSE(want.isEmpty());
    c.act(g, index);
    Bitmap after = index ? element_ids(*index) : Bitmap();
    EXPECT_EQ(ids_of(before - after), ids_of(want));
    EXPECT_EQ((after - before).cardinality(), c.taken);
    // The ids freed last come out of the allocator first.
    Bitmap reused;
    for (uint64_t i = 0; i < want.cardinality(); ++i) {
      std::optional<uint32_t> id = try_allocate_id(IdKind::kElement);
      ASSERT_TRUE(id.has_value());
      reused.add(*id);
    }
    EXPECT_EQ(ids_of(reused), ids_of(want));
    for (uint32_t id : reused) free_id(id);
    if (index) expect_model(g, *index, {x, y}, {});
  }
}

TEST(Index, AssignmentsLetGoOfWhatNoMemberReaches) {
  struct Step {
    size_t object;
    std::string name;
    Attribute value;
  };
  struct Scenario {
    const char* what;
    size_t objects;
    std::vector<Step> graph;
    std::set<size_t> members;
    std::vector<Step> steps;
    // Not filed after the last step.
    std::set<size_t> gone;
  } scenarios[] = {
      {"last holder drops a nested object",
       2,
       {{0, "c", one(to(1))},
        {1, "name", one(text("n"))},
        {1, "tags", many({num(1), num(2), text("x")})}},
       {0},
       {{0, "c", one(num(0))}},
       {1}},
      {"shared object stays while one holder remains",
       3,
       {{0, "c", one(to(2))},
        {1, "c", one(to(2))},
        {2, "tags", many({num(5)})}},
       {0, 1},
       {{0, "c", one(num(0))}, {1, "c", many({})}},
       {2}},
      {"two levels deep",
       3,
       {{0, "c", one(to(1))},
        {1, "c", one(to(2))},
        {2, "name", one(text("b"))}},
       {0},
       {{0, "c", one(text("none"))}},
       {1, 2}},
      {"the lower level held by another member",
       4,
       {{0, "c", one(to(1))}, {1, "c", one(to(2))}, {3, "d", one(to(2))}},
       {0, 3},
       {{0, "c", one(num(0))}},
       {1}},
      {"unreachable cycle",
       3,
       {{0, "c", one(to(1))},
        {1, "c", one(to(2))},
        {2, "c", one(to(1))},
        {2, "tags", many({num(1), to(1)})}},
       {0},
       {{0, "c", one(num(0))}},
       {1, 2}},
      {"self reference",
       2,
       {{0, "c", one(to(1))}, {1, "me", one(to(1))}},
       {0},
       {{0, "c", one(num(0))}},
       {1}},
      {"cycle still reached through a member",
       4,
       {{0, "c", one(to(1))},
        {1, "c", one(to(2))},
        {2, "c", one(to(1))},
        {3, "d", one(to(2))}},
       {0, 3},
       {{0, "c", one(num(0))}},
       {}},
      {"cycle through a member",
       3,
       {{0, "c", one(to(1))}, {1, "c", one(to(0))}, {2, "d", one(to(1))}},
       {0, 2},
       {{2, "d", one(num(0))}, {0, "c", one(num(0))}},
       {1}},
      {"member nobody holds",
       2,
       {{0, "c", one(to(1))}, {1, "c", one(to(0))}},
       {0, 1},
       {{0, "c", one(num(0))}, {1, "c", one(num(0))}},
       {}},
      {"list drops one of its objects",
       3,
       {{0, "kids", many({to(1), to(2), num(3)})}},
       {0},
       {{0, "kids", many({to(2), text("k")})}},
       {1}},
      {"nested object drops what it holds",
       3,
       {{0, "c", one(to(1))}, {1, "c", one(to(2))}},
       {0},
       {{1, "c", one(num(0))}},
       {2}},
      {"object moved deeper",
       3,
       {{0, "c", one(to(1))}, {2, "c", one(to(1))}},
       {0},
       {{0, "c", one(to(2))}},
       {}},
      {"let go, written while unfiled, reached again",
       2,
       {{0, "c", one(to(1))}, {1, "name", one(text("old"))}},
       {0},
       {{0, "c", one(num(0))},
        {1, "name", one(text("new"))},
        {0, "c", many({to(1)})}},
       {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    Graph g;
    for (size_t i = 0; i < s.objects; ++i) g.object();
    for (const Step& step : s.graph)
      g.write(step.object, step.name, step.value);
    auto index = IndexAPI::create();
    for (size_t m : s.members) add_or_fail(index, g, {m});
    std::vector<Item> probes = {num(0), text("n"), text("new"), text("old")};
    for (const Step& step : s.steps) {
      g.assign(index, step.object, step.name, step.value);
      expect_model(g, *index, s.members, queries_over(g, probes));
    }
    for (size_t o = 0; o < s.objects; ++o) {
      bool gone = s.gone.count(o) == 1;
      EXPECT_EQ(index->is_filed(g.id(o)), !gone) << o;
      EXPECT_EQ(slot_taken(*index, g.id(o)), !gone) << o;
    }
  }
}

TEST(Index, RandomAssignmentsMatchBruteForce) {
  std::mt19937 rng(7243);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"a", "b", "c"};
  for (int trial = 0; trial < 250; ++trial) {
    SCOPED_TRACE(trial);
    Graph g;
    size_t n = 2 + pick(6);
    for (size_t i = 0; i < n; ++i) g.object();
    // Duplicates and 1 beside 1.0 included: a list files each value once.
    auto pool_item = [&]() -> Item {
      switch (pick(9)) {
        case 0:
          return num(static_cast<int64_t>(pick(4)));
        case 1:
          return real(pick(2) == 0 ? 1.0 : 2.5);
        case 2:
          return text(std::string(1, static_cast<char>('x' + pick(3))));
        case 3:
          return flag(pick(2) == 0);
        case 4:
          return opaque(pick(2));
        default:
          return to(pick(n));
      }
    };
    auto random_value = [&](size_t holder) {
      switch (pick(6)) {
        case 0:
          return one(to(holder));
        case 1:
          return many({});
        case 2:
        case 3: {
          std::vector<Item> items;
          for (size_t j = 1 + pick(4); j > 0; --j) items.push_back(pool_item());
          return many(std::move(items));
        }
        default:
          return one(pool_item());
      }
    };
    for (size_t o = 0; o < n; ++o) {
      for (const std::string& name : names) {
        if (pick(3) != 0) g.write(o, name, random_value(o));
      }
    }
    // Two indexes: a write reaches every index that files the object.
    Indexes indexes = {IndexAPI::create(), IndexAPI::create()};
    std::vector<std::set<size_t>> members(indexes.size());
    auto random_queries = [&] {
      std::vector<Query> qs;
      for (int j = 0; j < 10; ++j) {
        std::string path = names[pick(names.size())];
        for (size_t s = pick(3); s > 0; --s) path += "." + names[pick(3)];
        K kind = pick(4) == 0 ? K::kGt : (pick(4) == 0 ? K::kNe : K::kEq);
        PyValue v = kind == K::kGt
                        ? PyValue::of_int(static_cast<int64_t>(pick(4)) - 1)
                        : g.value_of(pool_item());
        qs.push_back({kind, path, v});
      }
      return qs;
    };
    for (int step = 0; step < 16; ++step) {
      SCOPED_TRACE(step);
      if (pick(4) == 0) {
        size_t i = pick(indexes.size()), o = pick(n);
        add_or_fail(indexes[i], g, {o});
        members[i].insert(o);
      } else {
        size_t o = pick(n);
        g.assign(indexes, o, names[pick(names.size())], random_value(o));
      }
      for (size_t i = 0; i < indexes.size(); ++i) {
        expect_model(g, *indexes[i], members[i], random_queries());
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Index, AssignmentsRacingAddsAndQueriesMatchTheModel) {
  constexpr int kAdders = 2;
  constexpr int kReaders = 2;
  constexpr int kPerAdder = 400;
  constexpr size_t kPool = 16;
  Graph g;
  // Pool objects change under the assigner; roots and their leaves keep
  // "owner" and "child" for good, so answers about them must never waver.
  std::vector<size_t> pool;
  for (size_t i = 0; i < kPool; ++i) pool.push_back(g.object());
  for (size_t i = 0; i < kPool; ++i) {
    g.set(pool[i], "n", num(static_cast<int64_t>(i)));
    g.list(pool[i], "tags", {num(static_cast<int64_t>(i % 4)), text("t")});
    g.set(pool[i], "next", to(pool[(i + 1) % kPool]));
  }
  std::vector<std::vector<size_t>> roots(kAdders);
  std::vector<Bitmap> root_ids(kAdders);
  std::vector<size_t> all_roots, leaves;
  for (int t = 0; t < kAdders; ++t) {
    for (int i = 0; i < kPerAdder; ++i) {
      size_t r = g.object(), leaf = g.object();
      g.set(r, "owner", text("w" + std::to_string(t)));
      g.set(r, "child", to(leaf)).set(r, "link", to(pool[i % kPool]));
      g.set(leaf, "owner", text("leaf" + std::to_string(t)));
      roots[t].push_back(r);
      root_ids[t].add(g.id(r));
      all_roots.push_back(r);
      leaves.push_back(leaf);
    }
  }

  auto index = IndexAPI::create();
  std::atomic<bool> go{false};
  std::atomic<int> adders_left{kAdders};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (size_t r : roots[t]) {
        // The assigner may let go of an object the plan names as filed, or
        // write one it copied: prepare again.
        int tries = 0;
        while (IndexAPI::add(index, g.plan(*index, {r})) !=
               IndexAPI::AddOutcome::kDone) {
          if (++tries == 1000) {
            ADD_FAILURE() << "add never current";
            break;
          }
        }
      }
      adders_left.fetch_sub(1);
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(100 + k);
      while (!go.load()) std::this_thread::yield();
      int rounds = 0;
      while (adders_left.load() > 0 || rounds < 50) {
        ++rounds;
        int t = static_cast<int>(rng() % kAdders);
        try {
          Bitmap before = index->members().ids;
          Bitmap owner = index
                             ->reduced_query(QueryExpr::leaf(
                                 K::kEq, "owner",
                                 PyValue::of_str("w" + std::to_string(t))))
                             .ids;
          Bitmap via_leaf =
              index
                  ->reduced_query(QueryExpr::leaf(
                      K::kEq, "child.owner",
                      PyValue::of_str("leaf" + std::to_string(t))))
                  .ids;
          // List elements: QueriesRacingListWithdrawalsNeverFail.
          Bitmap moving =
              index
                  ->reduced_query(QueryExpr::leaf(K::kEq, "link.next",
                                                  g.ind(pool[rng() % kPool])))
                  .ids;
          moving |= index
                        ->reduced_query(QueryExpr::leaf(
                            K::kGt, "link.next.n",
                            PyValue::of_int(static_cast<int64_t>(rng() % 8))))
                        .ids;
          Bitmap after = index->members().ids;
          EXPECT_TRUE((before & root_ids[t]).isSubset(owner));
          EXPECT_TRUE(owner.isSubset(after & root_ids[t]));
          EXPECT_TRUE((before & root_ids[t]).isSubset(via_leaf));
          EXPECT_TRUE(via_leaf.isSubset(after & root_ids[t]));
          EXPECT_TRUE(moving.isSubset(after));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "query failed: " << e.what();
        }
        if (testing::Test::HasFailure()) return;
      }
    });
  }
  // The assigner: serialised writes, as the interpreter side's write order
  // makes them.
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto target = [&]() -> Item {
      switch (pick(4)) {
        case 0:
          return to(leaves[pick(leaves.size())]);
        case 1:
          return to(all_roots[pick(all_roots.size())]);
        default:
          return to(pool[pick(kPool)]);
      }
    };
    while (!go.load()) std::this_thread::yield();
    int writes = 0;
    while (adders_left.load() > 0 || writes < 200) {
      size_t o;
      std::string name;
      Attribute value;
      if (pick(4) == 0) {
        o = all_roots[pick(all_roots.size())];
        name = "link";
        value = pick(3) == 0 ? one(num(-1)) : one(target());
      } else {
        o = pool[pick(kPool)];
        switch (pick(3)) {
          case 0:
            name = "n";
            value = pick(4) == 0 ? one(text("none"))
                                 : one(num(static_cast<int64_t>(pick(8))));
            break;
          case 1:
            name = "tags";
            value =
                many({num(static_cast<int64_t>(pick(4))),
                      num(static_cast<int64_t>(pick(4))), text("t"), target()});
            break;
          default:
            name = "next";
            value = pick(5) == 0 ? one(to(o)) : one(target());
        }
      }
      UpdatePlan plan = g.plan_update(*index, o, name, value);
      ++writes;
      EXPECT_TRUE(index->is_current(plan));
      auto [old, count] = g.write(o, name, std::move(value));
      // An add may file the object at any point up to the update.
      IndexAPI::update(index, g.id(o), old, plan, count);
      if (testing::Test::HasFailure()) return;
    }
  });
  go.store(true);
  for (std::thread& th : threads) th.join();

  std::set<size_t> members(all_roots.begin(), all_roots.end());
  std::vector<Query> queries;
  for (std::string path : {"link", "link.next", "link.next.next", "next"}) {
    for (size_t o : pool) queries.push_back({K::kEq, path, g.ind(o)});
  }
  for (std::string path : {"link.n", "link.tags", "link.next.n",
                           "link.next.tags", "link.child.owner"}) {
    for (int v = -1; v < 8; ++v) {
      queries.push_back({K::kEq, path, PyValue::of_int(v)});
    }
    queries.push_back({K::kGt, path, PyValue::of_int(3)});
  }
  for (int t = 0; t < kAdders; ++t) {
    queries.push_back(
        {K::kEq, "child.owner", PyValue::of_str("leaf" + std::to_string(t))});
  }
  expect_model(g, *index, members, queries);
}

// An add that files the holder after its update plan was made, but before
// the write, still gets the write: the plan was made whether or not the
// index filed the holder, and the update applies to what it files when it
// arrives.
TEST(Index, AnAddBetweenAnUpdatePlanAndItsWriteGetsTheWrite) {
  Graph g;
  size_t o = g.object();
  g.set(o, "n", num(1));
  auto index = IndexAPI::create();
  UpdatePlan plan = g.plan_update(*index, o, "n", one(num(2)));
  add_or_fail(index, g, {o});
  ASSERT_TRUE(index->is_current(plan));
  auto [old, writes] = g.write(o, "n", one(num(2)));
  IndexAPI::update(index, g.id(o), old, plan, writes);

  EXPECT_EQ(answer(*index, {K::kEq, "n", PyValue::of_int(2)}), g.ids({o}));
  EXPECT_EQ(answer(*index, {K::kEq, "n", PyValue::of_int(1)}), Ids{});
  // The copy is current, so the next assignment applies too.
  EXPECT_NO_THROW(g.assign(index, o, "n", one(num(3))));
}

// Queries that meet a list's element ids while assignments withdraw the
// list, and hand the ids out again, never fail: an update withdraws with
// the maps held exclusively and gives the ids back only after.
TEST(Index, QueriesRacingListWithdrawalsNeverFail) {
  Graph g;
  size_t x = g.object();
  g.list(x, "tags", {num(0), num(1), num(2)});
  auto index = IndexAPI::create();
  add_or_fail(index, g, {x});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&] {
      while (!done.load()) {
        try {
          answer(*index, {K::kEq, "tags", PyValue::of_int(1)});
        } catch (const std::exception& e) {
          if (failures.fetch_add(1) == 0) first_failure = e.what();
        }
      }
    });
  }
  for (int i = 0; i < 20000 && failures.load() == 0; ++i) {
    g.assign(index, x, "tags", many({num(i % 7 + 2), num(1), num(0)}));
  }
  done.store(true);
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST(Index, CollectorSeesTheFiledObjectsWithoutWaiting) {
  auto record = std::make_shared<Indexable>(
      std::move(*Indexable::with_store(AttributeStore())));
  auto index = IndexAPI::create();
  {
    AddPlan plan;
    plan.roots.push_back(record->id);
    plan.objects.push_back(
        // The record's own address stands in for the Python object.
        PlannedObject{record->id,
                      HostRef(record.get()),
                      record.get(),
                      record->writes(),
                      {}});
    ASSERT_EQ(IndexAPI::add(index, plan), IndexAPI::AddOutcome::kDone);
  }
  using Seen = std::pair<bool, std::vector<void*>>;
  auto seen = [&] {
    Seen out;
    out.first = index->try_for_each_item([&](void* object) {
      out.second.push_back(object);
      return true;
    });
    return out;
  };
  EXPECT_EQ(seen(), Seen(true, {record.get()}));

  std::shared_ptr<IndexTables> tables = index->members().tables;
  {
    auto reading = tables->items.read();
    EXPECT_EQ(seen(), Seen(true, {record.get()}));
  }
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    auto writing = tables->items.write();
    held.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  EXPECT_EQ(seen(), Seen(false, {}));  // a writer is never waited for
  release.store(true);
  writer.join();
  EXPECT_EQ(seen(), Seen(true, {record.get()}));
}

TEST(Index, RandomReducesMatchBruteForce) {
  // Graphs large enough that a reduce drops either a few members (let go
  // one by one) or most of them (marked and unfiled in bulk), with shared
  // objects, cycles and lists among what goes and what stays.
  std::mt19937 rng(90210);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"a", "b"};
  const std::vector<std::string> words = {"x", "y"};
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    Graph g;
    const size_t n = 20 + pick(200);
    for (size_t i = 0; i < n; ++i) g.object();
    // "k" is 0 for most objects and 1 for a few, or the other way round,
    // so that reducing by either value drops few or many.
    const bool mostly_zero = pick(2) == 0;
    for (size_t o = 0; o < n; ++o) {
      if (pick(10) != 0) {
        bool rare = pick(8) == 0;
        g.set(o, "k", num(rare == mostly_zero ? 1 : 0));
      }
      for (const std::string& name : names) {
        switch (pick(5)) {
          case 0:
            break;
          case 1:
            g.set(o, name, text(words[pick(words.size())]));
            break;
          case 2:
            g.set(o, name, to(pick(n)));
            break;
          default: {
            std::vector<Item> items = {num(static_cast<int64_t>(pick(4)))};
            if (pick(2) == 0) items.push_back(text(words[pick(2)]));
            if (pick(2) == 0) items.push_back(to(pick(n)));
            g.list(o, name, std::move(items));
          }
        }
      }
    }
    auto index = IndexAPI::create();
    std::set<size_t> members;
    for (size_t o = 0; o < n; ++o) {
      if (pick(4) != 0) members.insert(o);
    }
    std::vector<size_t> roots(members.begin(), members.end());
    add_or_fail(index, g, roots);

    // No condition, one on "k", one through a path, or one no member has.
    Conditions conditions;
    std::set<size_t> kept = members;
    switch (pick(6)) {
      case 0:
        break;
      case 1:
        conditions.push_back(
            QueryExpr::leaf(K::kEq, "missing", PyValue::of_int(0)));
        kept.clear();
        break;
      default: {
        Query q{K::kEq, pick(4) == 0 ? "a.k" : "k",
                PyValue::of_int(static_cast<int64_t>(pick(2)))};
        conditions.push_back(QueryExpr::leaf(q.kind, q.path, q.value));
        Ids match = g.expected(members, q);
        std::erase_if(kept, [&](size_t o) {
          return !std::binary_search(match.begin(), match.end(), g.id(o));
        });
      }
    }
    FilteredIndex before_view = index->members();
    Bitmap before = element_ids(*index);
    IndexAPI::reduce(index, conditions);
    std::vector<Query> queries;
    for (const std::string& path : {"k", "a", "b.k", "a.a", "b.b.k"}) {
      for (int64_t v = 0; v < 2; ++v) {
        queries.push_back({K::kEq, path, PyValue::of_int(v)});
      }
      queries.push_back({K::kEq, path, PyValue::of_str("x")});
      queries.push_back({K::kGt, path, PyValue::of_int(0)});
    }
    expect_model(g, *index, kept, queries);
    // A view made before lists what the index still files of its ids: the
    // kept members and the dropped ones a kept member reaches.
    std::set<size_t> still_listed;
    for (size_t o : g.reachable(kept)) {
      if (members.count(o) == 1) still_listed.insert(o);
    }
    EXPECT_EQ(ids_of(before_view.held_ids()), g.ids(still_listed));
    // The element ids of the lists let go of, and only those, are free:
    // the ids freed last come out of the allocator first.
    Bitmap freed = before - element_ids(*index);
    Bitmap reused;
    for (uint64_t i = 0; i < freed.cardinality(); ++i) {
      std::optional<uint32_t> id = try_allocate_id(IdKind::kElement);
      ASSERT_TRUE(id.has_value());
      reused.add(*id);
    }
    EXPECT_EQ(ids_of(reused), ids_of(freed));
    for (uint32_t id : reused) free_id(id);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(Index, ReduceRacingAddsKeepsEveryMatchingAdd) {
  // Adds of matching objects race reduces; every add lands before or after
  // a reduce, so every added object stays, and the first non-matching
  // members go.
  Graph g;
  constexpr size_t kBefore = 200, kAdded = 400;
  for (size_t o = 0; o < kBefore + kAdded; ++o) {
    g.object();
    g.set(o, "k", num(o < kBefore && o % 2 == 1 ? 1 : 0));
    g.list(o, "tags", {num(static_cast<int64_t>(o)), text("t")});
  }
  auto index = IndexAPI::create();
  std::vector<size_t> first(kBefore);
  std::iota(first.begin(), first.end(), 0);
  add_or_fail(index, g, first);
  Conditions keep_zero = {QueryExpr::leaf(K::kEq, "k", PyValue::of_int(0))};
  std::atomic<bool> done{false};
  std::thread reducer([&] {
    while (!done.load()) IndexAPI::reduce(index, keep_zero);
  });
  for (size_t o = kBefore; o < kBefore + kAdded; ++o) {
    while (IndexAPI::add(index, g.plan(*index, {o})) !=
           IndexAPI::AddOutcome::kDone) {
    }
  }
  done = true;
  reducer.join();
  IndexAPI::reduce(index, keep_zero);
  std::set<size_t> kept;
  for (size_t o = 0; o < kBefore + kAdded; ++o) {
    if (o >= kBefore || o % 2 == 0) kept.insert(o);
  }
  expect_model(g, *index, kept,
               {{K::kEq, "k", PyValue::of_int(1)},
                {K::kEq, "tags", PyValue::of_str("t")},
                {K::kEq, "tags", PyValue::of_int(kBefore + 7)}});
}

// A batch filed in several plans is held, not yet made of members, while
// a reduce drops every member at once (the marking path): what the held
// roots reach stays filed, and they join the members when committed.
TEST(Index, HeldBatchSurvivesAReduce) {
  Graph g;
  constexpr size_t kMembers = 300, kBatch = 20;
  for (size_t o = 0; o < kMembers + kBatch; ++o) {
    g.object();
    g.set(o, "k", num(o < kMembers ? 1 : 0));
    g.list(o, "tags", {num(static_cast<int64_t>(o)), text("t")});
  }
  auto index = IndexAPI::create();
  std::vector<size_t> members(kMembers);
  std::iota(members.begin(), members.end(), 0);
  add_or_fail(index, g, members);
  std::vector<size_t> batch(kBatch);
  std::iota(batch.begin(), batch.end(), kMembers);
  AddPlan plan = g.plan(*index, batch);
  ASSERT_EQ(IndexAPI::add_held(index, plan), IndexAPI::AddOutcome::kDone);
  IndexAPI::reduce(index, {QueryExpr::leaf(K::kEq, "k", PyValue::of_int(0))});
  EXPECT_EQ(index->member_count(), 0u);
  IndexAPI::commit_held(
      index, std::vector<uint32_t>(plan.roots.begin(), plan.roots.end()));
  expect_model(g, *index, std::set<size_t>(batch.begin(), batch.end()),
               {{K::kEq, "k", PyValue::of_int(0)},
                {K::kEq, "tags", PyValue::of_str("t")},
                {K::kEq, "tags", PyValue::of_int(kMembers + 3)}});
}

// Held batches whose maps are filed in part by a helper thread file what
// the same batches file alone, map for map.
TEST(Index, HeldBatchesFiledWithAHelperMatchTheModel) {
  Graph g;
  constexpr size_t kObjects = 600, kPerPlan = 100;
  for (size_t o = 0; o < kObjects; ++o) {
    g.object();
    g.set(o, "k", num(static_cast<int64_t>(o % 7)));
    g.set(o, "name", text("n" + std::to_string(o % 13)));
    g.set(o, "flag", flag(o % 2 == 0));
    g.list(o, "tags", {num(static_cast<int64_t>(o)), text("t")});
    g.set(o, "x", real(o / 4.0));
  }
  for (size_t o = 0; o + 1 < kObjects; o += 3) g.set(o, "next", to(o + 1));
  auto index = IndexAPI::create();
  WorkShare share;
  std::vector<uint32_t> roots;
  for (size_t start = 0; start < kObjects; start += kPerPlan) {
    std::vector<size_t> batch(kPerPlan);
    std::iota(batch.begin(), batch.end(), start);
    AddPlan plan = g.plan(*index, batch);
    share.open();
    IndexAPI::AddOutcome outcome = IndexAPI::AddOutcome::kStale;
    std::thread filer([&] {
      outcome = IndexAPI::add_held(index, plan, &share);
      share.close();
    });
    share.help();
    filer.join();
    ASSERT_EQ(outcome, IndexAPI::AddOutcome::kDone);
    roots.insert(roots.end(), plan.roots.begin(), plan.roots.end());
  }
  IndexAPI::commit_held(index, roots);
  std::set<size_t> all;
  for (size_t o = 0; o < kObjects; ++o) all.insert(o);
  expect_model(g, *index, all,
               {{K::kEq, "k", PyValue::of_int(3)},
                {K::kEq, "name", PyValue::of_str("n5")},
                {K::kEq, "flag", PyValue::of_bool(true)},
                {K::kEq, "tags", PyValue::of_int(77)},
                {K::kEq, "tags", PyValue::of_str("t")},
                {K::kGt, "x", PyValue::of_float(100.0)},
                {K::kEq, "next.k", PyValue::of_int(2)}});
}

}  // namespace
}  // namespace vantrel
