"""Random objects and random query trees against a pure-Python model of the
query semantics."""
import math
import operator

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q


class Rec(Indexable):
    pass


NUMBERS = st.one_of(
    st.integers(-4, 4),
    st.sampled_from([0.0, -0.0, 1.0, 2.5, -1.5, float("nan"), 1e300,
                     5e-324, float("inf"), 2**53 + 1, float(2**53)]),
)
TEXT = st.text(alphabet="ab", max_size=3)
SCALARS = st.one_of(NUMBERS, TEXT, st.booleans(), st.none())
VALUES = st.one_of(SCALARS, st.lists(st.one_of(NUMBERS, TEXT), max_size=3),
                   st.tuples(TEXT, NUMBERS))
FIELDS = ("a", "b")


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def scalars_of(v):
    if isinstance(v, (list, tuple)):
        for e in v:
            yield from scalars_of(e)
    else:
        yield v


def scalar_eq(v, t):
    if v is None or t is None:
        return v is t
    if isinstance(v, bool) or isinstance(t, bool):
        return type(v) is bool and type(t) is bool and v == t
    if is_number(v) and is_number(t):
        return v == t
    return type(v) is str and type(t) is str and v == t


ORDERED = {"gt": operator.gt, "ge": operator.ge, "lt": operator.lt,
           "le": operator.le}
STRING_OPS = {
    "starts_with": lambda v, p: v.startswith(p),
    "ends_with": lambda v, p: v.endswith(p),
    "contains": lambda v, p: p in v,
}


def leaf_matches(obj, leaf):
    kind, path, arg = leaf
    target = obj
    for part in path.split("."):
        if not isinstance(target, Rec):
            return False
        try:
            target = getattr(target, part)
        except AttributeError:
            return False
    if kind == "eq":
        return any(scalar_eq(v, arg) for v in scalars_of(target))
    if kind == "in":
        return any(scalar_eq(v, w) for v in scalars_of(target) for w in arg)
    if kind in ORDERED:
        return is_number(target) and is_number(arg) and ORDERED[kind](target, arg)
    if kind == "bt":
        lo, hi = arg
        return (is_number(target) and is_number(lo) and is_number(hi)
                and lo <= target <= hi)
    if kind in STRING_OPS:
        return isinstance(arg, str) and any(
            type(v) is str and v != "" and STRING_OPS[kind](v, arg)
            for v in scalars_of(target))
    raise AssertionError(kind)


def model(objs, tree):
    kind = tree[0]
    if kind == "and":
        out = set(range(len(objs)))
        for child in tree[1]:
            out &= model(objs, child)
        return out
    if kind == "or":
        out = set()
        for child in tree[1]:
            out |= model(objs, child)
        return out
    if kind == "not":
        return set(range(len(objs))) - model(objs, tree[1])
    if kind == "ne":
        return set(range(len(objs))) - model(objs, ("eq",) + tree[1:])
    return {i for i, o in enumerate(objs) if leaf_matches(o, tree)}


def to_expr(tree):
    kind = tree[0]
    if kind in ("and", "or"):
        return getattr(Q, kind + "_")(*map(to_expr, tree[1]))
    if kind == "not":
        return Q.not_(to_expr(tree[1]))
    _, path, arg = tree
    if kind == "in":
        return Q.in_(path, arg)
    if kind == "bt":
        return Q.bt(path, *arg)
    return getattr(Q, kind)(path, arg)


PATHS = st.sampled_from(["a", "b", "sub.a", "sub.b", "missing"])
LEAVES = st.one_of(
    st.tuples(st.sampled_from(["eq", "ne"]), PATHS, SCALARS),
    st.tuples(st.sampled_from(sorted(ORDERED)), PATHS, st.one_of(NUMBERS, TEXT)),
    st.tuples(st.just("bt"), PATHS, st.tuples(NUMBERS, NUMBERS)),
    st.tuples(st.just("in"), PATHS, st.lists(SCALARS, max_size=3)),
    st.tuples(st.sampled_from(sorted(STRING_OPS)), PATHS, TEXT),
)
TREES = st.recursive(
    LEAVES,
    lambda children: st.one_of(
        st.tuples(st.sampled_from(["and", "or"]), st.lists(children, max_size=3)),
        st.tuples(st.just("not"), children),
    ),
    max_leaves=6,
)


@st.composite
def objects(draw):
    out = []
    for _ in range(draw(st.integers(0, 12))):
        attrs = {f: draw(VALUES) for f in FIELDS if draw(st.booleans())}
        if draw(st.booleans()):
            attrs["sub"] = Rec(**{f: draw(VALUES) for f in FIELDS
                                  if draw(st.booleans())})
        out.append(Rec(**attrs))
    return out


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(objects(), st.lists(TREES, min_size=1, max_size=4))
def test_queries_match_the_model(objs, trees):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    position = {id(o): i for i, o in enumerate(objs)}
    for tree in trees:
        got = {position[id(o)] for o in idx.reduced_query(to_expr(tree)).collect()}
        assert got == model(objs, tree), tree
        # The same tree inside a conjunction over a narrowed view.
        view = idx.reduced_query(Q.ne("a", 0))
        base = model(objs, ("ne", "a", 0))
        got = {position[id(o)] for o in view.reduced_query(to_expr(tree)).collect()}
        assert got == model(objs, tree) & base, tree
