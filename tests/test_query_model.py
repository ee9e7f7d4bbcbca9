"""Random objects and random query trees against a pure-Python model of the
query semantics."""
import math
import operator

import pytest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from object_paths import follow, scalars_of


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
    # Ordered comparisons take a number held directly; the others also look
    # inside container values.
    targets = follow(obj, path)
    scalars = [v for t in targets for v in scalars_of(t)]
    if kind == "eq":
        return any(scalar_eq(v, arg) for v in scalars)
    if kind == "in":
        return any(scalar_eq(v, w) for v in scalars for w in arg)
    if kind in ORDERED:
        return is_number(arg) and any(
            is_number(t) and ORDERED[kind](t, arg) for t in targets)
    if kind == "bt":
        lo, hi = arg
        return is_number(lo) and is_number(hi) and any(
            is_number(t) and lo <= t <= hi for t in targets)
    if kind in STRING_OPS:
        return isinstance(arg, str) and any(
            type(v) is str and v != "" and STRING_OPS[kind](v, arg)
            for v in scalars)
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


def query_trees(paths, scalars=SCALARS, numbers=NUMBERS):
    paths = st.sampled_from(paths)
    leaves = st.one_of(
        st.tuples(st.sampled_from(["eq", "ne"]), paths, scalars),
        st.tuples(st.sampled_from(sorted(ORDERED)), paths,
                  st.one_of(numbers, TEXT)),
        st.tuples(st.just("bt"), paths, st.tuples(numbers, numbers)),
        st.tuples(st.just("in"), paths, st.lists(scalars, max_size=3)),
        st.tuples(st.sampled_from(sorted(STRING_OPS)), paths, TEXT),
    )
    return st.recursive(
        leaves,
        lambda children: st.one_of(
            st.tuples(st.sampled_from(["and", "or"]),
                      st.lists(children, max_size=3)),
            st.tuples(st.just("not"), children),
        ),
        max_leaves=6,
    )


TREES = query_trees(["a", "b", "sub.a", "sub.b", "missing"])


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


# Writes after the adds: (object, attribute, value), the object taken modulo
# the number of objects. "sub" takes a fresh nested object or a plain value;
# "sub.a" and "sub.b" write into the nested object held, if any.
WRITES = st.lists(st.tuples(
    st.integers(0, 11),
    st.sampled_from(FIELDS + ("sub", "sub.a", "sub.b")),
    st.one_of(VALUES, st.dictionaries(st.sampled_from(FIELDS), VALUES))),
    max_size=8)


def apply_write(objs, write):
    position, name, value = write
    target = objs[position % len(objs)]
    if name == "sub":
        value = Rec(**value) if isinstance(value, dict) else value
    elif isinstance(value, dict):
        return
    if "." in name:
        holder, name = name.split(".")
        target = getattr(target, holder, None)
        if not isinstance(target, Indexable):
            return
    setattr(target, name, value)


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(objects(), st.lists(TREES, min_size=1, max_size=4), WRITES)
def test_queries_match_the_model(objs, trees, writes):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    # Made before the writes: it keeps its ids, and narrows by current values.
    view = idx.reduced_query(Q.ne("a", 0))
    base = model(objs, ("ne", "a", 0))
    for write in writes if objs else ():
        apply_write(objs, write)
    position = {id(o): i for i, o in enumerate(objs)}
    assert {position[id(o)] for o in view.collect()} == base
    for tree in trees:
        got = {position[id(o)] for o in idx.reduced_query(to_expr(tree)).collect()}
        assert got == model(objs, tree), tree
        # The same tree inside a conjunction over the narrowed view.
        got = {position[id(o)] for o in view.reduced_query(to_expr(tree)).collect()}
        assert got == model(objs, tree) & base, tree


# Few distinct values, so that queries through long paths often match.
FEW_NUMBERS = st.integers(0, 3)
FEW_SCALARS = st.one_of(FEW_NUMBERS, st.sampled_from(["a", "ab"]))


class Ref(int):
    """A reference to the object at this position of the pool."""

    def __repr__(self):
        return f"Ref({int(self)})"


def references(size):
    ref = st.integers(0, size - 1).map(Ref)
    # One object, or a list of them, sometimes one list deeper or in a tuple.
    return st.one_of(ref, st.lists(
        st.one_of(ref, st.tuples(ref), st.lists(ref, max_size=2)),
        max_size=3))


@st.composite
def object_graphs(draw):
    """The attributes of each object of a pool, where references point
    anywhere in the pool (the object itself included), so cycles and shared
    objects are common; and the positions of the objects added to the index,
    in the order they are added."""
    size = draw(st.integers(2, 6))
    pool = []
    for _ in range(size):
        attrs = {f: draw(st.one_of(FEW_SCALARS, st.lists(FEW_SCALARS, max_size=2)))
                 for f in FIELDS if draw(st.booleans())}
        attrs.update((f, draw(references(size)))
                     for f in ("sub", "peer") if draw(st.integers(0, 3)))
        pool.append(attrs)
    order = draw(st.permutations(range(size)))
    return pool, order[:draw(st.integers(1, size))]


def resolve(objs, v):
    if isinstance(v, Ref):
        return objs[v]
    if isinstance(v, (list, tuple)):
        return type(v)(resolve(objs, e) for e in v)
    return v


def build_graph(pool):
    objs = [Rec() for _ in pool]
    for o, attrs in zip(objs, pool):
        for name, value in attrs.items():
            setattr(o, name, resolve(objs, value))
    return objs


@st.composite
def graph_writes(draw, graph):
    """Writes of scalars, lists and references to objects of the pool, each
    made after the first `after` adds, so that adds and writes interleave."""
    pool, order = graph
    size = len(pool)
    values = st.one_of(FEW_SCALARS, st.lists(FEW_SCALARS, max_size=2),
                       references(size))
    return sorted(draw(st.lists(st.tuples(
        st.integers(1, len(order)), st.integers(0, size - 1),
        st.sampled_from(FIELDS + ("sub", "peer")), values), max_size=8)),
        key=lambda w: w[0])


GRAPH_PATHS = ["a", "b", "sub.a", "peer.b", "sub.peer.b", "peer.sub.sub.a",
               "sub.sub.sub.sub.b", "sub", "a.sub"]


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(object_graphs().flatmap(
           lambda g: st.tuples(st.just(g), graph_writes(g))),
       st.lists(query_trees(GRAPH_PATHS, FEW_SCALARS, FEW_NUMBERS),
                min_size=1, max_size=4))
def test_queries_over_cyclic_and_shared_graphs_match_the_model(graph, trees):
    (pool, order), writes = graph
    objs = build_graph(pool)
    added = [objs[i] for i in order]
    idx = Index()
    pending = list(writes)
    for count, o in enumerate(added, start=1):
        idx.add_object(o)
        while pending and pending[0][0] == count:
            _, target, name, value = pending.pop(0)
            setattr(objs[target], name, resolve(objs, value))
    # Every path with every value, besides the random trees: a path that
    # misses one holder shows whatever value it is asked for.
    trees = trees + [("eq", path, value) for path in GRAPH_PATHS
                     for value in (0, 1, 2, 3, "a", "ab")]
    position = {id(o): i for i, o in enumerate(added)}
    for tree in trees:
        got = {position[id(o)] for o in idx.reduced_query(to_expr(tree)).collect()}
        assert got == model(added, tree), tree


@pytest.mark.parametrize("gap", [0, 3000])
def test_conjunctions_of_equalities_over_many_objects_match_the_model(gap):
    # Enough objects that numbers leave their smallest form and values keep
    # whole sets per value, with nested objects sharing the records'
    # attribute names (filed ids the members do not include) and a list
    # attribute (filed by element): a conjunction narrows through all of
    # them and still answers members only. With a gap, objects kept alive
    # between the records spread their ids over many blocks of 65,536, so
    # that small results (the holders found through dotted paths) take the
    # compact form such results have, and are narrowed from it.
    import random
    rng = random.Random(7)
    spacers = []
    few = [0, 1, 2, 2.0, float("nan"), "a", "ab", "", True, False, None]

    def attrs():
        out = {f: rng.choice(few) for f in FIELDS if rng.random() < 0.9}
        if rng.random() < 0.3:
            out["t"] = [rng.choice(few) for _ in range(rng.randint(0, 2))]
        return out

    objs = []
    for _ in range(150):
        spacers.extend(Rec() for _ in range(gap))
        a = attrs()
        if rng.random() < 0.6:
            a["sub"] = Rec(**attrs())
        objs.append(Rec(**a))
    idx = Index()
    idx.add_object_many(objs[:100])
    for o in objs[100:]:
        idx.add_object(o)
    view = idx.reduced_query(Q.ne("a", 1))
    paths = ["a", "b", "t", "sub.a", "sub.b", "sub", "missing"]
    leaves = [("eq", p, v) for p in paths for v in few]
    position = {id(o): i for i, o in enumerate(objs)}
    for _ in range(400):
        tree = ("and", rng.sample(leaves, rng.randint(2, 4)))
        want = model(objs, tree)
        got = {position[id(o)] for o in idx.reduced_query(to_expr(tree)).collect()}
        assert got == want, tree
        got = {position[id(o)] for o in view.reduced_query(to_expr(tree)).collect()}
        assert got == want & model(objs, ("ne", "a", 1)), tree
        plain = [(p, v) for _, p, v in tree[1]]
        if len({p for p, _ in plain}) == len(plain):
            got = {position[id(o)] for o in idx.get_by_attribute(**dict(plain))}
            assert got == want, tree
