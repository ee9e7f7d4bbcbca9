#include "index/core/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "index/core/structures/string_interner.h"
#include "index/core/value_hash.h"

namespace vantrel {
namespace {

using K = QueryExpr::Kind;
using Ids = std::vector<uint32_t>;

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
Item text(std::string_view s) { return Item{PyValue::of_str(s), -1}; }
Item to(size_t object) { return Item{PyValue(), static_cast<int>(object)}; }

struct Attribute {
  // A list value: its numbers and strings are filed as elements.
  bool container = false;
  std::vector<Item> items;
};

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

// A little object graph standing in for the interpreter's objects: it plans
// adds the way the interpreter side walks objects, and answers queries by
// brute force over its own description.
class Graph {
 public:
  size_t object() {
    Node n;
    n.record = std::make_shared<Indexable>(
        std::move(*Indexable::with_store(AttributeStore())));
    // The record's own address stands in for the Python object.
    n.handle = std::make_shared<const HostRef>(n.record.get());
    nodes_.push_back(std::move(n));
    return nodes_.size() - 1;
  }

  Graph& set(size_t o, const std::string& name, Item item) {
    nodes_[o].attrs[name] = Attribute{false, {std::move(item)}};
    return *this;
  }
  Graph& list(size_t o, const std::string& name, std::vector<Item> items) {
    nodes_[o].attrs[name] = Attribute{true, std::move(items)};
    return *this;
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
      for (const Item& item : it->second.items) {
        n += item.ref < 0 &&
             item.scalar.primitave().kind() != CastValue::Kind::kBool;
      }
    }
    return n;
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

  // Plans adding `roots`: walks from them, names the objects `index` files
  // already in `known` without walking past them, plans every other reached
  // object once.
  AddPlan plan(const IndexAPI& index, const std::vector<size_t>& roots) const {
    AddPlan plan;
    std::set<size_t> seen;
    std::vector<size_t> pending;
    auto reach = [&](size_t o) {
      if (seen.insert(o).second) pending.push_back(o);
    };
    for (size_t r : roots) {
      plan.roots.push_back(id(r));
      reach(r);
    }
    while (!pending.empty()) {
      size_t o = pending.back();
      pending.pop_back();
      const Node& n = nodes_[o];
      if (index.is_filed(id(o))) {
        plan.known.push_back(id(o));
        continue;
      }
      PlannedObject planned{
          id(o), n.handle, n.record.get(), n.record->writes(), {}};
      for (const auto& [name, attribute] : n.attrs) {
        uint32_t a = INTERNER().intern(name);
        for (const Item& item : attribute.items) {
          if (item.ref >= 0) {
            reach(item.ref);
            planned.entries.push_back(
                {a, attribute.container ? Filing::kContained : Filing::kDirect,
                 ind(item.ref)});
            continue;
          }
          CastValue::Kind k = item.scalar.primitave().kind();
          bool element = attribute.container && (k == CastValue::Kind::kInt ||
                                                 k == CastValue::Kind::kFloat ||
                                                 k == CastValue::Kind::kStr);
          Filing filing = element               ? Filing::kElement
                          : attribute.container ? Filing::kContained
                                                : Filing::kDirect;
          planned.entries.push_back({a, filing, item.scalar});
        }
      }
      plan.objects.push_back(std::move(planned));
    }
    return plan;
  }

  // The members of `members` a query should answer. Ordered comparisons take
  // integers only and never see the elements of containers.
  Ids expected(const std::set<size_t>& members, const Query& q) const {
    std::vector<std::string> path = split_path(q.path);
    std::function<bool(const Item&, bool)> leaf;
    if (q.kind == K::kGt) {
      int64_t bound = q.value.primitave().as_int();
      leaf = [bound](const Item& item, bool in_container) {
        return !in_container && item.ref < 0 &&
               item.scalar.primitave().kind() == CastValue::Kind::kInt &&
               item.scalar.primitave().as_int() > bound;
      };
    } else {
      leaf = [&](const Item& item, bool) {
        return (item.ref >= 0 ? ind(item.ref) : item.scalar) == q.value;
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

void expect_model(const Graph& g, const IndexAPI& index,
                  const std::set<size_t>& members,
                  const std::vector<Query>& queries) {
  EXPECT_EQ(ids_of(index.members().ids), g.ids(members));
  // Filed exactly once: everything reached, nothing else, containers once.
  std::set<size_t> filed = g.reachable(members);
  for (size_t o = 0; o < g.size(); ++o) {
    EXPECT_EQ(index.is_filed(g.id(o)), filed.count(o) == 1) << "object " << o;
  }
  for (const std::string& name : g.names()) {
    EXPECT_EQ(element_count(index, name), g.elements(filed, name)) << name;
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
      {QueryExpr::not_(QueryExpr::leaf(K::kGt, "n", i(3))), {a, d}},
      {QueryExpr::combine(K::kAnd,
                          {QueryExpr::leaf(K::kStartsWi, "name", str("ap")),
                           QueryExpr::leaf(K::kGt, "n", i(3))}),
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

}  // namespace
}  // namespace vantrel
