"""Python protocols: views and indexes as containers, ordered collect(),
the query operators, and pickling and copying of objects and indexes."""
import copy
import math
import pickle
import random
import threading

import numpy as np
import pytest

from Vantrel import FilteredIndex, Index, Indexable
from Vantrel import PyQueryExpr as Q

from test_add_engine import run_isolated


class Rec(Indexable):
    pass


class Other(Indexable):
    pass


# ---------------------------------------------------------------------------
# Container protocol.

def numbered(n=20):
    idx = Index()
    objs = [Rec(n=i, even=i % 2 == 0) for i in range(n)]
    for o in objs:
        idx.add_object(o)
    return idx, objs


VIEWS = {
    "index": lambda idx: idx,
    "all": lambda idx: idx.reduced(),
    "query": lambda idx: idx.reduced_query(Q.ge("n", 5)),
    "narrowed view": lambda idx: idx.reduced(even=True).reduced_query(
        Q.lt("n", 11)),
    "empty": lambda idx: idx.reduced(n=-1),
}


@pytest.mark.parametrize("make", VIEWS.values(), ids=VIEWS.keys())
def test_views_are_containers(make):
    idx, objs = numbered()
    stranger = Rec(n=3)
    another = Index()
    another.add_object(stranger)
    nested = Rec(n=4)
    objs[0].child = nested  # reached by a member, not one itself
    view = make(idx)
    listed = view.collect()
    assert len(view) == view.count() == len(listed)
    assert list(view) == listed and list(iter(view)) == listed
    for o in objs:
        assert (o in view) == any(o is x for x in listed)
    for outsider in (stranger, nested, Rec(), Other(n=5), 5, None, "n",
                     object(), [objs[0]]):
        assert outsider not in view


@pytest.mark.parametrize("make", VIEWS.values(), ids=VIEWS.keys())
def test_removed_members_leave_counts_and_membership(make):
    idx, objs = numbered()
    view = make(idx)
    before = view.collect()
    gone = objs[6]
    idx.remove_object(gone)
    assert gone not in view
    assert len(view) == view.count() == len(view.collect()) == (
        len(before) - any(gone is o for o in before))


# ---------------------------------------------------------------------------
# collect(order_by=, descending=, limit=) against sorted().

NAN = float("nan")
VALUES = {
    "ints with ties": lambda r: r.randint(-3, 3),
    "ints and floats": lambda r: r.choice([1, 1.0, 0, 0.0, -0.0, 2.5, -1, 3]),
    "large ints": lambda r: r.choice([2**53, 2**53 + 1, float(2**53),
                                      2**63 - 1, -2**63, 2**62 + 1,
                                      float(2**62), -(2**53) - 1]),
    "floats with nan": lambda r: r.choice([0.5, NAN, -1.0, math.inf, 2]),
    "numpy numbers": lambda r: r.choice([np.int64(2), np.float64(2.0),
                                         np.float64(-0.5), np.int64(-4)]),
    "bools": lambda r: r.choice([True, False]),
    "bools and ints": lambda r: r.choice([True, False, 0, 1, 2]),
    "strings": lambda r: r.choice(["b", "a", "ab", "", "é", "B"]),
    "texts": lambda r: "".join(r.choice("ab\x00é€😀") for _ in
                               range(r.randint(0, 14))),
    "lists": lambda r: [r.randint(0, 2) for _ in range(r.randint(0, 2))],
    "ints and strings": lambda r: r.choice([1, 2, "1"]),
    "some missing": lambda r: r.choice([1, 2.5, None]),
}
NARROWINGS = {
    "whole": lambda idx: idx,
    "third": lambda idx: idx.reduced(grp=0),
    "sparse": lambda idx: idx.reduced_query(Q.lt("seq", 12)),
}


def reference(objs, order_by, descending, limit):
    try:
        ordered = sorted(objs, key=lambda o: getattr(o, order_by),
                         reverse=descending)
    except Exception as e:  # the type is what is compared
        return type(e)
    return ordered[:limit]


def answer(view, **kwargs):
    try:
        return view.collect(**kwargs)
    except Exception as e:
        return type(e)


def test_order_by_strings_past_the_dictionary():
    # More distinct strings than a dictionary keeps: the index lays them out
    # and orders them by its sorted run (long ones shared by two objects,
    # and texts of 200 characters, fall back to sorted()).
    rng = random.Random(5)
    idx = Index()
    for i in range(6000):
        text = "".join(rng.choice("abé€") for _ in range(rng.randint(0, 15)))
        idx.add_object(Rec(seq=i, v="x" * 200 if i % 1000 == 0 else text))
    for view in (idx, idx.reduced_query(Q.lt("seq", 3000)),
                 idx.reduced_query(Q.starts_with("v", "ab"))):
        listed = view.collect()
        for descending in (False, True):
            for limit in (None, 1, 50):
                assert view.collect(order_by="v", descending=descending,
                                    limit=limit) == \
                    reference(listed, "v", descending, limit)


@pytest.mark.parametrize("n", [7, 300, 3000])
@pytest.mark.parametrize("narrow", NARROWINGS.values(), ids=NARROWINGS.keys())
@pytest.mark.parametrize("kind", VALUES.keys())
def test_order_by_matches_sorted(kind, narrow, n):
    rng = random.Random(f"{kind}-{n}")
    make = VALUES[kind]
    idx = Index()
    objs = []
    for i in range(n):
        v = make(rng)
        o = Rec(seq=i, grp=i % 3) if v is None else Rec(seq=i, grp=i % 3, v=v)
        objs.append(o)
        idx.add_object(o)
    # Assignments after the index was built: changed values take other
    # places in the order.
    for o in rng.sample(objs, n // 10):
        v = make(rng)
        if v is not None:
            o.v = v
    view = narrow(idx)
    listed = view.collect()
    # "seq": distinct ints throughout; "nowhere": held by no object.
    for order_by in ("v", "seq", "nowhere"):
        for descending in (False, True):
            for limit in (None, 0, 1, 5, n // 2, n + 10):
                want = reference(listed, order_by, descending, limit)
                got = answer(view, order_by=order_by, descending=descending,
                             limit=limit)
                case = (order_by, descending, limit)
                if isinstance(want, type):
                    assert got is want, case
                else:
                    assert isinstance(got, list), (got, case)
                    assert [id(o) for o in got] == [id(o) for o in want], case


ARGUMENT_ERRORS = [
    ({"limit": -1}, ValueError, "limit"),
    ({"limit": 1.5}, TypeError, "limit"),
    ({"limit": "3"}, TypeError, "limit"),
    ({"limit": True}, TypeError, "limit"),
    ({"order_by": 3}, TypeError, "order_by"),
    ({"descending": "yes"}, TypeError, "descending"),
    ({"descending": True}, ValueError, "order_by"),
    ({"sort": "n"}, TypeError, "sort"),
]


@pytest.mark.parametrize("make", [VIEWS["index"], VIEWS["query"]])
@pytest.mark.parametrize("kwargs,error,names", ARGUMENT_ERRORS)
def test_collect_arguments(make, kwargs, error, names):
    view = make(numbered()[0])
    with pytest.raises(error, match=names):
        view.collect(**kwargs)
    with pytest.raises(TypeError, match="positional"):
        view.collect("n")
    listed = view.collect()
    assert view.collect(limit=3) == listed[:3]
    assert view.collect(limit=None, order_by=None) == listed


def test_ordering_errors_say_what_failed():
    idx = Index()
    for v in (1, "a"):
        idx.add_object(Rec(v=v))
    with pytest.raises(TypeError, match=r"order_by='v'.*'<' not supported"):
        idx.collect(order_by="v")
    with pytest.raises(AttributeError, match=r"no attribute 'w'") as info:
        idx.collect(order_by="w")
    assert isinstance(info.value.__cause__, AttributeError)


def test_ordering_while_values_change():
    idx = Index()
    objs = [Rec(v=i) for i in range(2000)]
    for o in objs:
        idx.add_object(o)
    view = idx.reduced_query(Q.ge("v", -10**9))
    members = {id(o) for o in view.collect()}
    stop = threading.Event()

    def assign():
        r = random.Random(1)
        while not stop.is_set():
            r.choice(objs).v = r.choice([r.randint(0, 50), r.random()])

    writer = threading.Thread(target=assign)
    writer.start()
    try:
        for _ in range(200):
            got = view.collect(order_by="v", descending=True)
            assert {id(o) for o in got} == members
            assert len(view.collect(order_by="v", limit=7)) == 7
    finally:
        stop.set()
        writer.join()


def test_ordering_by_computed_attributes_never_shows_a_half_made_list():
    # The keys are read by running Python code, which can reach every young
    # list through the collector: the list of keys under way among them.
    run_isolated("""
        import gc

        class Computed(Indexable):
            @property
            def key(self):
                for o in gc.get_objects(generation=0):
                    if type(o) is list and o:
                        o[-1]
                return -self.n

        idx.add_object_many([Computed(n=i) for i in range(5)])
        assert [o.n for o in idx.collect(order_by="key")] == [4, 3, 2, 1, 0]
    """)


# ---------------------------------------------------------------------------
# Operators build what the builders build.

A, B, C = Q.eq("even", True), Q.lt("n", 8), Q.starts_with("name", "1")
OPERATORS = [
    (lambda: A & B, lambda: Q.and_(A, B)),
    (lambda: A | B, lambda: Q.or_(A, B)),
    (lambda: ~A, lambda: Q.not_(A)),
    (lambda: (A & ~B) | C, lambda: Q.or_(Q.and_(A, Q.not_(B)), C)),
    (lambda: ~(A | B) & ~~C, lambda: Q.and_(Q.not_(Q.or_(A, B)),
                                              Q.not_(Q.not_(C)))),
]


@pytest.mark.parametrize("op,built", OPERATORS)
def test_operators_match_builders(op, built):
    idx, objs = numbered()
    for o in objs:
        o.name = str(o.n)
    assert repr(op()) == repr(built())
    assert idx.reduced_query(op()).collect() == (
        idx.reduced_query(built()).collect())


@pytest.mark.parametrize("other", [1, None, "x", True, Rec()])
def test_operators_refuse_other_operands(other):
    for method in ("__and__", "__or__", "__rand__", "__ror__"):
        assert getattr(A, method)(other) is NotImplemented
    with pytest.raises(TypeError):
        A & other
    with pytest.raises(TypeError):
        other | A


# ---------------------------------------------------------------------------
# Pickle and copy.

ROUND_TRIPS = {
    **{f"pickle {p}": (lambda x, p=p: pickle.loads(pickle.dumps(x, p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}
DEEP = {k: v for k, v in ROUND_TRIPS.items() if k != "copy"}


def sample():
    o = Rec(i=7, f=-0.0, s="é", b=True, big=2**63 - 1, lst=[1, "a"],
            tup=(1, 2), st={3}, d={"k": 1}, none=None, child=Other(x=1))
    o.me = o  # holds itself
    return o


@pytest.mark.parametrize("trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_objects_round_trip(trip):
    o = sample()
    idx = Index()
    idx.add_object(o)
    c = trip(o)
    assert type(c) is Rec and c is not o
    # A shallow copy shares the values, itself included, as copy.copy does.
    assert c.me is (o if trip is copy.copy else c)
    assert c.__getstate__().keys() == o.__getstate__().keys()
    for name in ("i", "f", "s", "b", "big", "lst", "tup", "st", "d", "none"):
        assert getattr(c, name) == getattr(o, name)
    assert math.copysign(1, c.f) == -1
    assert type(c.child) is Other and c.child.x == 1
    # The copy is in no index: changing it changes no answer.
    assert c not in idx
    c.i = 8
    assert idx.get_by_attribute(i=8) == []
    assert idx.get_by_attribute(i=7) == [o]


@pytest.mark.parametrize("trip", DEEP.values(), ids=DEEP.keys())
def test_index_round_trip(trip):
    rng = random.Random(3)
    idx = Index()
    for i in range(10_000):
        idx.add_object(Rec(k=i, age=rng.randint(0, 99), tag=rng.choice("abc"),
                           tags=[rng.choice("xyz")]))
    twin = trip(idx)
    assert type(twin) is Index and len(twin) == len(idx) == 10_000
    queries = [Q.bt("age", 20, 30), Q.eq("tag", "b") & ~Q.eq("tags", "x"),
               Q.in_("age", [1, 2, 3]) | Q.starts_with("tag", "c")]
    # Ids, and with them collect() order, are the new objects' own.
    for q in queries:
        assert sorted(o.k for o in twin.reduced_query(q).collect()) == sorted(
            o.k for o in idx.reduced_query(q).collect())
    first = twin.collect(order_by="age", limit=10)
    assert [o.age for o in first] == [
        o.age for o in idx.collect(order_by="age", limit=10)]
    # The loaded objects are the new index's; the old one does not see them.
    first[0].age = 1000
    assert idx.reduced_query(Q.eq("age", 1000)).count() == 0
    assert twin.reduced_query(Q.eq("age", 1000)).collect() == [first[0]]


# The state an index loads from is its members, added all or nothing.
@pytest.mark.parametrize("bad, error", [
    (5, r"'int' object cannot be converted to 'Indexable'"),
    (Rec(t=[bytearray()]), r"unhashable type: 'bytearray'"),
])
@pytest.mark.parametrize("size", [3, 3000])
def test_index_state_with_a_bad_member_loads_nothing(bad, error, size):
    idx = Index()
    kept = Rec(a=0)
    idx.add_object(kept)
    state = [Rec(a=1) for _ in range(size)]
    state.insert(size // 2, bad)
    with pytest.raises(TypeError, match=error):
        idx.__setstate__(state)
    assert idx.collect() == [kept]
    assert len(idx.reduced_query(Q.eq("a", 1))) == 0


@pytest.mark.parametrize("trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_index_in_a_cycle_round_trips(trip):
    idx = Index()
    o = Rec(n=1)
    o.idx = idx
    o.me = o
    idx.add_object(o)
    twin = trip(idx)
    (c,) = twin.collect()
    assert twin.get_by_attribute(n=1) == [c]
    if trip is copy.copy:  # the same members in a second index
        assert c is o
    else:
        assert c is not o and c.idx is twin and c.me is c


def test_views_refuse_pickling():
    view = numbered()[0].reduced(even=True)
    assert isinstance(view, FilteredIndex)
    assert copy.copy(view) is view
    for trip in DEEP.values():
        with pytest.raises(TypeError, match="FilteredIndex"):
            trip(view)
