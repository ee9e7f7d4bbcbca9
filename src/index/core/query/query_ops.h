// Query expressions and their evaluation.
//
// A QueryExpr is an immutable tree. Leaves compare one attribute path with a
// value (Eq, Ne, Gt, Ge, Lt, Le, StartsWi, EndsWi, Contains), a list of values
// (In) or two bounds (Bt, both included); And, Or and Not combine subtrees.
// A path is one attribute name or names joined by dots, each naming an
// attribute of the object held in the attribute before it.
//
// Evaluation turns a tree into the ids of one index's objects, over a
// universe (the ids the query is asked about): Not, Ne and And work
// relative to it, ordered comparisons draw their candidates from it; other
// leaves (In included) may return any filed id recorded for the value, so
// callers intersect the final result with the universe. Element ids are mapped
// back to the objects holding their containers. A dotted path a.b.c is answered
// exactly: its last step (c) over every object the index files, then the
// matches climb the relations of b and then a, back to their holders.
//
// Names are looked up in the interner without adding them: an attribute name
// no object ever had matches nothing.
//
// Thread safety: evaluation takes read locks only and never calls Python.
// REQUIRES: the caller holds the index's attribute_maps (and the universe's
// lock, if it is shared) for reading for the whole call.
#ifndef VANTREL_INDEX_CORE_QUERY_QUERY_OPS_H_
#define VANTREL_INDEX_CORE_QUERY_QUERY_OPS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "index/core/index_tables.h"
#include "index/core/structures/bitmap.h"
#include "index/core/value.h"

namespace vantrel {

// An attribute path (short paths stay inline in the string).
using AttrPath = std::string;

struct QueryExpr {
  // The order of the variants names them in the printed form.
  enum class Kind : uint8_t {
    kEq,
    kNe,
    kNot,
    kIn,
    kAnd,
    kOr,
    kGt,
    kGe,
    kLt,
    kLe,
    kBt,
    kStartsWi,
    kEndsWi,
    kContains,
  };

  // Evaluating, printing and releasing an expression recurse once per
  // level, so builders refuse anything deeper (RecursionError in Python).
  static constexpr uint32_t kMaxDepth = 1000;
  // Operands are shared, so an expression is a graph; evaluating and
  // printing it visit it as a tree. Builders refuse trees larger than this
  // (a few lines of and_(e, e) would otherwise stand for 2^n terms).
  static constexpr uint64_t kMaxTerms = 1'000'000;

  Kind kind;
  AttrPath path;  // leaves
  // One value; In: the list; Bt: lower, upper. Inline for leaves, which
  // then cost no allocation of their own.
  absl::InlinedVector<PyValue, 2> values;
  // And, Or; Not: exactly one. Shared, so that building on an expression
  // never copies it.
  std::vector<std::shared_ptr<const QueryExpr>> children;
  // 1 for a leaf; one more than the deepest child for a combinator.
  uint32_t depth = 1;
  // Nodes of the expression as a tree (saturating at kMaxTerms + 1).
  uint64_t terms = 1;

  static QueryExpr leaf(Kind kind, AttrPath path, PyValue value);
  static QueryExpr in(AttrPath path, std::vector<PyValue> values);
  static QueryExpr bt(AttrPath path, PyValue lower, PyValue upper);
  static QueryExpr combine(
      Kind kind, std::vector<std::shared_ptr<const QueryExpr>> children);
  static QueryExpr not_(std::shared_ptr<const QueryExpr> child);

  bool is_leaf() const {
    return kind != Kind::kAnd && kind != Kind::kOr && kind != Kind::kNot;
  }

  // One line, e.g. And([Eq("a", PyValue { ... }), Not(Gt("b", ...))]).
  std::string printed() const;
};

// Conditions that must all hold (keyword queries, reductions); inline for
// the usual one or two, so that a one-value lookup allocates no list.
using Conditions = absl::InlinedVector<QueryExpr, 2>;

// Rank ordering the children of a conjunction, cheapest first.
int EVAL_COST(QueryExpr::Kind kind);

// (first name, rest): the path split at its first dot.
std::pair<AttrPath, std::optional<AttrPath>> attr_parts(std::string_view path);

// What evaluation reads besides the universe: the index's maps, held for
// reading by the caller, and its filed objects, read by dotted paths.
struct EvalTables {
  const MapTable& maps;
  RwLocked<Bitmap>& filed;
};

// New bitmap of the ids satisfying `expr` (see the header comment).
Bitmap evaluate_query(const EvalTables& tables, const Bitmap& universe,
                      const QueryExpr& expr);

// The conjunction of `exprs`, evaluated cheapest first, each child over the
// running intersection. No expressions: a copy of the universe.
Bitmap evaluate_and_queries_vec(const EvalTables& tables,
                                const Bitmap& universe,
                                const Conditions& exprs);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_QUERY_QUERY_OPS_H_
