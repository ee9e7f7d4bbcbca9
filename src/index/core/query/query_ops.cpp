#include "index/core/query/query_ops.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "common/check.h"
#include "index/core/indexable.h"
#include "index/core/query/query.h"
#include "index/core/structures/string_interner.h"
#include "index/core/value_format.h"

namespace vantrel {
namespace {

const char* kind_name(QueryExpr::Kind kind) {
  switch (kind) {
    case QueryExpr::Kind::kEq:
      return "Eq";
    case QueryExpr::Kind::kNe:
      return "Ne";
    case QueryExpr::Kind::kNot:
      return "Not";
    case QueryExpr::Kind::kIn:
      return "In";
    case QueryExpr::Kind::kAnd:
      return "And";
    case QueryExpr::Kind::kOr:
      return "Or";
    case QueryExpr::Kind::kGt:
      return "Gt";
    case QueryExpr::Kind::kGe:
      return "Ge";
    case QueryExpr::Kind::kLt:
      return "Lt";
    case QueryExpr::Kind::kLe:
      return "Le";
    case QueryExpr::Kind::kBt:
      return "Bt";
    case QueryExpr::Kind::kStartsWi:
      return "StartsWi";
    case QueryExpr::Kind::kEndsWi:
      return "EndsWi";
    case QueryExpr::Kind::kContains:
      return "Contains";
  }
  return "?";
}

void append_printed(const QueryExpr& e, std::string* out) {
  out->append(kind_name(e.kind));
  out->push_back('(');
  switch (e.kind) {
    case QueryExpr::Kind::kNot:
      append_printed(*e.children[0], out);
      break;
    case QueryExpr::Kind::kAnd:
    case QueryExpr::Kind::kOr:
      out->push_back('[');
      for (size_t i = 0; i < e.children.size(); ++i) {
        if (i > 0) out->append(", ");
        append_printed(*e.children[i], out);
      }
      out->push_back(']');
      break;
    case QueryExpr::Kind::kIn:
      append_quoted_text(out, e.path);
      out->append(", [");
      for (size_t i = 0; i < e.values.size(); ++i) {
        if (i > 0) out->append(", ");
        e.values[i].append_debug(out);
      }
      out->push_back(']');
      break;
    default:  // leaves with one value, and Bt with two
      append_quoted_text(out, e.path);
      for (const PyValue& v : e.values) {
        out->append(", ");
        v.append_debug(out);
      }
      break;
  }
  out->push_back(')');
}

bool is_number(const PyValue& v) { return is_number(v.primitave()); }

NumericKey key_of(const PyValue& v) { return key_of(v.primitave()); }

// The operands of a conjunction; inline for the usual few.
using Operands = absl::InlinedVector<const QueryExpr*, 4>;

Bitmap evaluate_conjunction(const EvalTables& tables, const Bitmap& universe,
                            Operands order);

// Leaf rules on one map. A null universe stands for every id the map
// records: leaves other than ordered comparisons then find every match.
Bitmap evaluate_leaf_on_map(QueryMap& map, const Bitmap* universe,
                            const QueryExpr& expr);

// `base`, when given, limits the result to its ids: callers pass the universe
// when the map holds no element ids (whose holders lie outside it), which
// changes no final result (every caller intersects with the universe) and
// lets a selective universe cut the work.
Bitmap equals_on_map(QueryMap& map, const PyValue& v, const Bitmap* base) {
  const CastValue& c = v.primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      return map.numeric.read()->equals(key_of(v), base);
    case CastValue::Kind::kStr:
      return map.positional.read()->equals(c.as_str(), base);
    case CastValue::Kind::kBool: {
      // The guard is named: the cell is read after this statement, and a
      // writer may grow it (moving its containers) once the lock is gone.
      auto cells = map.bools.read();
      const Bitmap& cell = (*cells)[c.as_bool() ? 0 : 1];
      return base != nullptr ? cell & *base : cell;
    }
    case CastValue::Kind::kInd:
      return map.relation.read()->parents_of(c.as_ind().owned_handle->id);
    case CastValue::Kind::kUnknown: {
      std::optional<HybridSet> ids = map.exact.get(v);
      return ids ? ids->to_bitmap() : Bitmap();
    }
    case CastValue::Kind::kIterable:
      return Bitmap();  // containers are filed by their elements only
  }
  return Bitmap();
}

// Calls f(set) with the ids a plain equality with `v` finds in `map`, when
// the map keeps them as one set (a value of a small vocabulary, a bool),
// so that a caller can read them in place instead of copying them; returns
// false, calling nothing, when equals_on_map must compute them. Maps that
// record element ids never qualify: their sets need mapping to holders.
template <class F>
bool with_equal_set(QueryMap& map, const PyValue& v, F&& f) {
  if (!map.masked_ids.read()->isEmpty()) return false;
  // Called while the table that holds `set` is still locked.
  auto use = [&f](const Bitmap* set) {
    if (set == nullptr) return false;
    f(*set);
    return true;
  };
  const CastValue& c = v.primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      return use(map.numeric.read()->equal_set(key_of(v)));
    case CastValue::Kind::kStr:
      return use(map.positional.read()->equal_set(c.as_str()));
    case CastValue::Kind::kBool:
      return use(&(*map.bools.read())[c.as_bool() ? 0 : 1]);
    default:
      return false;
  }
}

// The universe as a limit for leaves of `map`, or null when the map records
// element ids (see equals_on_map) or the universe is large. Narrowing a
// set to a small universe cuts the work after it; to a large one it costs
// about as much as the set and gains nothing, since every caller
// intersects with the universe once at the end anyway.
const Bitmap* leaf_base(QueryMap& map, const Bitmap* universe) {
  constexpr uint64_t kSmallUniverse = uint64_t{1} << 16;
  if (universe == nullptr) return nullptr;
  if (universe->cardinality() > kSmallUniverse) return nullptr;
  return map.masked_ids.read()->isEmpty() ? universe : nullptr;
}

Bitmap evaluate_leaf_on_map(QueryMap& map, const Bitmap* universe,
                            const QueryExpr& expr) {
  using K = QueryExpr::Kind;
  Bitmap r;
  switch (expr.kind) {
    case K::kEq:
      r = equals_on_map(map, expr.values[0], leaf_base(map, universe));
      break;
    case K::kIn: {
      // One union of every value's ids, mapped back and left for the
      // caller to intersect with the universe once.
      const Bitmap* base = leaf_base(map, universe);
      std::vector<Bitmap> sets;
      sets.reserve(expr.values.size());
      for (const PyValue& w : expr.values) {
        sets.push_back(equals_on_map(map, w, base));
        if (sets.back().isEmpty()) sets.pop_back();
      }
      if (sets.size() == 1) {
        r = std::move(sets[0]);
      } else if (!sets.empty()) {
        std::vector<const Bitmap*> inputs;
        inputs.reserve(sets.size());
        for (const Bitmap& b : sets) inputs.push_back(&b);
        r = Bitmap::fastunion(inputs.size(), inputs.data());
      }
      break;
    }
    case K::kGt:
    case K::kGe:
    case K::kLt:
    case K::kLe: {
      VANTREL_CHECK(universe != nullptr, "a comparison without candidates");
      const PyValue& v = expr.values[0];
      if (!is_number(v)) return r;
      NumericKey k = key_of(v);
      auto numeric = map.numeric.read();
      const CompareRoutine& routine = expr.kind == K::kGt   ? GET_GT_FN
                                      : expr.kind == K::kGe ? GET_GTE_FN
                                      : expr.kind == K::kLt ? GET_LT_FN
                                                            : GET_LTE_FN;
      routine(*numeric, k, r, *universe);
      break;
    }
    case K::kBt: {
      // A bound that is not a number matches nothing, as a single-bound
      // comparison with such a value does.
      if (!is_number(expr.values[0]) || !is_number(expr.values[1])) return r;
      VANTREL_CHECK(universe != nullptr, "a range without candidates");
      r = map.numeric.read()->bt(key_of(expr.values[0]), key_of(expr.values[1]),
                                 *universe);
      break;
    }
    case K::kStartsWi:
    case K::kEndsWi:
    case K::kContains: {
      const CastValue& c = expr.values[0].primitave();
      if (c.kind() != CastValue::Kind::kStr) return r;
      auto positional = map.positional.read();
      r = expr.kind == K::kStartsWi ? positional->starts_with(c.as_str())
          : expr.kind == K::kEndsWi ? positional->ends_with(c.as_str())
                                    : positional->contains(c.as_str());
      break;
    }
    default:
      panic("not a leaf: %s", kind_name(expr.kind));
  }
  map.unmask_ids(r);
  return r;
}

// The map of the attribute called `name`, or null when no filed object
// has a value of it (a name never interned included).
QueryMap* map_named(const EvalTables& tables, std::string_view name) {
  std::optional<uint32_t> id = INTERNER().lookup(name);
  return id ? find_map(tables.maps, *id) : nullptr;
}

Bitmap evaluate_leaf(const EvalTables& tables, const Bitmap& universe,
                     const QueryExpr& expr) {
  auto [first, rest] = attr_parts(expr.path);
  QueryMap* map = map_named(tables, first);
  if (map == nullptr) return Bitmap();
  if (!rest) return evaluate_leaf_on_map(*map, &universe, expr);

  // Dotted path: the maps of every step; a step no filed object has a value
  // of ends the path with nothing.
  absl::InlinedVector<QueryMap*, 4> steps{map};
  std::string_view tail = *rest;
  while (true) {
    size_t dot = tail.find('.');
    QueryMap* step = map_named(tables, tail.substr(0, dot));
    if (step == nullptr) return Bitmap();
    steps.push_back(step);
    if (dot == std::string_view::npos) break;
    tail.remove_prefix(dot + 1);
  }
  // The last step over every filed object, then up the relations: an object
  // matches when some object it reaches along the path matches, however the
  // objects were added and whatever cycles they form. Only ordered
  // comparisons need the filed set, as their candidates; other leaves find
  // every match the map records.
  size_t step = steps.size() - 1;  // the map whose holders come next
  auto climb = [&steps, &step](Bitmap matched) {
    while (step-- > 0 && !matched.isEmpty()) {
      matched = steps[step]->holders_of(matched);
    }
    return matched;
  };
  if (expr.kind == QueryExpr::Kind::kEq) {
    // Matches the last map keeps as one set are read out in place: copying
    // the set as a bitmap costs an allocation per container, under cold
    // caches most of a selective path's time.
    std::vector<uint32_t> ids;
    if (with_equal_set(*steps.back(), expr.values[0],
                       [&ids](const Bitmap& set) {
                         ids.resize(set.cardinality());
                         set.toUint32Array(ids.data());
                       })) {
      if (ids.empty()) return Bitmap();
      return climb(steps[--step]->holders_of(std::span(ids)));
    }
  }
  QueryExpr last = expr;
  last.path = AttrPath(tail);
  bool ordered =
      expr.kind == QueryExpr::Kind::kGt || expr.kind == QueryExpr::Kind::kGe ||
      expr.kind == QueryExpr::Kind::kLt || expr.kind == QueryExpr::Kind::kLe ||
      expr.kind == QueryExpr::Kind::kBt;
  Bitmap matched;
  if (ordered) {
    // Let go of before the climb takes the relations' locks.
    auto filed = tables.filed.read();
    matched = evaluate_leaf_on_map(*steps.back(), filed.get(), last);
  } else {
    matched = evaluate_leaf_on_map(*steps.back(), nullptr, last);
  }
  return climb(std::move(matched));
}

}  // namespace

QueryExpr QueryExpr::leaf(Kind kind, AttrPath path, PyValue value) {
  QueryExpr e{kind, std::move(path), {}, {}, 1};
  e.values.push_back(std::move(value));
  return e;
}

QueryExpr QueryExpr::in(AttrPath path, std::vector<PyValue> values) {
  QueryExpr e{Kind::kIn, std::move(path), {}, {}, 1};
  e.values.assign(std::make_move_iterator(values.begin()),
                  std::make_move_iterator(values.end()));
  return e;
}

QueryExpr QueryExpr::bt(AttrPath path, PyValue lower, PyValue upper) {
  QueryExpr e{Kind::kBt, std::move(path), {}, {}, 1};
  e.values.push_back(std::move(lower));
  e.values.push_back(std::move(upper));
  return e;
}

QueryExpr QueryExpr::combine(
    Kind kind, std::vector<std::shared_ptr<const QueryExpr>> children) {
  uint32_t deepest = 0;
  uint64_t terms = 1;
  for (const auto& child : children) {
    deepest = std::max(deepest, child->depth);
    terms = std::min(terms + child->terms, kMaxTerms + 1);
  }
  return QueryExpr{kind, {}, {}, std::move(children), deepest + 1, terms};
}

QueryExpr QueryExpr::not_(std::shared_ptr<const QueryExpr> child) {
  uint32_t depth = child->depth + 1;
  uint64_t terms = std::min(child->terms + 1, kMaxTerms + 1);
  QueryExpr e{Kind::kNot, {}, {}, {}, depth, terms};
  e.children.push_back(std::move(child));
  return e;
}

std::string QueryExpr::printed() const {
  std::string out;
  Indexable::PrintScope scope;  // each shared record in full only once
  append_printed(*this, &out);
  return out;
}

int EVAL_COST(QueryExpr::Kind kind) {
  switch (kind) {
    case QueryExpr::Kind::kEq:
      return 0;
    case QueryExpr::Kind::kNe:
      return 1;
    case QueryExpr::Kind::kNot:
      return 2;
    case QueryExpr::Kind::kIn:
      return 3;
    case QueryExpr::Kind::kStartsWi:
      return 4;
    case QueryExpr::Kind::kEndsWi:
      return 5;
    case QueryExpr::Kind::kContains:
      return 6;
    case QueryExpr::Kind::kAnd:
      return 7;
    case QueryExpr::Kind::kOr:
      return 8;
    case QueryExpr::Kind::kLt:
      return 9;
    case QueryExpr::Kind::kLe:
      return 10;
    case QueryExpr::Kind::kGt:
      return 11;
    case QueryExpr::Kind::kGe:
      return 12;
    case QueryExpr::Kind::kBt:
      return 13;
  }
  return 14;
}

std::pair<AttrPath, std::optional<AttrPath>> attr_parts(std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {AttrPath(path), std::nullopt};
  return {AttrPath(path.substr(0, dot)), AttrPath(path.substr(dot + 1))};
}

Bitmap evaluate_query(const EvalTables& tables, const Bitmap& universe,
                      const QueryExpr& expr) {
  using K = QueryExpr::Kind;
  switch (expr.kind) {
    case K::kAnd: {
      Operands children;
      children.reserve(expr.children.size());
      for (const auto& child : expr.children) children.push_back(child.get());
      return evaluate_conjunction(tables, universe, std::move(children));
    }
    case K::kOr: {
      Bitmap r;
      for (const auto& child : expr.children) {
        Bitmap part = evaluate_query(tables, universe, *child);
        // The first part is taken over rather than copied into an empty set.
        if (r.isEmpty()) {
          r = std::move(part);
        } else {
          r |= part;
        }
      }
      return r;
    }
    case K::kNot: {
      Bitmap r = universe;
      r -= evaluate_query(tables, universe, *expr.children[0]);
      return r;
    }
    case K::kNe: {
      QueryExpr eq = expr;
      eq.kind = K::kEq;
      Bitmap r = universe;
      r -= evaluate_leaf(tables, universe, eq);
      return r;
    }
    default:
      return evaluate_leaf(tables, universe, expr);
  }
}

Bitmap evaluate_and_queries_vec(const EvalTables& tables,
                                const Bitmap& universe,
                                const Conditions& exprs) {
  Operands order;
  order.reserve(exprs.size());
  for (const QueryExpr& e : exprs) order.push_back(&e);
  return evaluate_conjunction(tables, universe, std::move(order));
}

namespace {

// About how many ids an equality on a plain attribute matches (never
// fewer), for ordering a conjunction; UINT64_MAX when there is no cheap
// figure (other kinds, dotted paths, values without a counting table).
uint64_t estimate_equal(const EvalTables& tables, const QueryExpr& e) {
  constexpr uint64_t kUnknown = UINT64_MAX;
  if (e.kind != QueryExpr::Kind::kEq) return kUnknown;
  auto [first, rest] = attr_parts(e.path);
  if (rest) return kUnknown;
  QueryMap* map = map_named(tables, first);
  if (map == nullptr) return 0;  // matches nothing: the conjunction is empty
  // Element ids stand for holders: counting them still bounds the holders.
  const CastValue& c = e.values[0].primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      // Counting stops early: past this, the order hardly matters.
      return map->numeric.read()->count_equal(key_of(c), 1024);
    case CastValue::Kind::kStr:
      return map->positional.read()->estimate_equal(c.as_str());
    case CastValue::Kind::kBool:
      return (*map->bools.read())[c.as_bool() ? 0 : 1].cardinality();
    default:
      return kUnknown;
  }
}

// For a plain equality whose matches the map keeps as one set: narrows
// `acc` to them in place (no copy of the set, no second intersection) and
// returns true; else false, with `acc` unchanged.
bool narrow_by_equal_set(const EvalTables& tables, const QueryExpr& e,
                         Bitmap& acc) {
  if (e.kind != QueryExpr::Kind::kEq) return false;
  auto [first, rest] = attr_parts(e.path);
  if (rest) return false;
  QueryMap* map = map_named(tables, first);
  if (map == nullptr) {
    acc = Bitmap();  // no filed object has the attribute
    return true;
  }
  return with_equal_set(*map, e.values[0],
                        [&acc](const Bitmap& set) { acc &= set; });
}

Bitmap evaluate_conjunction(const EvalTables& tables, const Bitmap& universe,
                            Operands order) {
  // The most selective operand first: each later one is evaluated within
  // the matches so far, which is cheapest when they are few. Equalities on
  // plain attributes are ordered by their (estimated) number of matches,
  // everything else by the cost of its kind.
  absl::InlinedVector<std::pair<std::pair<int, uint64_t>, const QueryExpr*>, 4>
      ranked;
  ranked.reserve(order.size());
  // A lone operand needs no estimate (under cold caches, one costs a
  // binary search's worth of misses).
  const bool rank = order.size() > 1;
  for (const QueryExpr* e : order) {
    ranked.push_back(
        {{EVAL_COST(e->kind), rank ? estimate_equal(tables, *e) : 0}, e});
  }
  auto cheaper = [](const auto& a, const auto& b) { return a.first < b.first; };
  // std::stable_sort takes a buffer from the heap even for one operand;
  // the usual few are sorted in place (insertion sort is stable too).
  constexpr size_t kFewOperands = 16;
  if (ranked.size() <= kFewOperands) {
    for (size_t i = 1; i < ranked.size(); ++i) {
      for (size_t j = i; j > 0 && cheaper(ranked[j], ranked[j - 1]); --j) {
        std::swap(ranked[j], ranked[j - 1]);
      }
    }
  } else {
    std::stable_sort(ranked.begin(), ranked.end(), cheaper);
  }
  // The first operand runs within the universe itself: copying a large
  // universe would cost more than a selective operand. Its matches may lie
  // outside the universe (nested objects, element holders). A universe
  // smaller than them narrows them at once; a larger one (the members of a
  // whole index) is applied at the end, to the fewest ids, when the later
  // operands have dropped most of them.
  std::optional<Bitmap> acc;
  bool within = false;  // acc holds ids of the universe only
  for (const auto& [rank, e] : ranked) {
    if (acc && acc->isEmpty()) break;
    if (acc && narrow_by_equal_set(tables, *e, *acc)) continue;
    Bitmap r = evaluate_query(tables, acc ? *acc : universe, *e);
    if (acc) {
      *acc &= r;
    } else {
      within = universe.cardinality() < r.cardinality();
      if (within) r &= universe;
      acc = std::move(r);
    }
  }
  if (!acc) return universe;
  if (!within) *acc &= universe;
  return std::move(*acc);
}

}  // namespace

}  // namespace vantrel
