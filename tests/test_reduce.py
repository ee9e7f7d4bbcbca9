"""Index.reduce: narrowing an index in place to the members that match, and
letting go of what only the others reached."""
import gc
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from object_paths import follow, scalars_of
from test_add_engine import run_isolated
from test_query_model import (FEW_SCALARS, GRAPH_PATHS, SCALARS, TREES,
                              build_graph, model, object_graphs, objects,
                              to_expr)


class Rec(Indexable):
    pass


def people():
    cities = [Rec(city=c) for c in ("London", "Paris", "Rome")]
    return [
        Rec(name="ada", age=36, score=1.5, tags=["math", "engines"],
            address=cities[0]),
        Rec(name="alan", age=41, score=2.0, tags=["math"], address=cities[1]),
        Rec(name="grace", age=85, score=2.0, tags=["cobol"],
            address=cities[0]),
        Rec(name="anna", age=41, tags=[], address=cities[2]),
        Rec(name="bob", age=1, score=1, tags=("math", 1)),
    ]


def build(objs):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx


def scalars_at(obj, path):
    return [v for t in follow(obj, path) for v in scalars_of(t)]


# After reduce(**kwargs) the members are the `kept` positions; each query,
# on the reduced index, must answer as its predicate over the kept objects.
REDUCES = [
    ({}, {0, 1, 2, 3, 4}),
    ({"age": 41}, {1, 3}),
    ({"age": 41.0}, {1, 3}),
    ({"score": 2}, {1, 2}),
    ({"age": 41, "name": "alan"}, {1}),
    ({"tags": "math"}, {0, 1, 4}),
    ({"tags": 1}, {4}),
    ({"address.city": "London"}, {0, 2}),
    ({"missing": 1}, set()),
    ({"name": "nobody"}, set()),
]
QUERIES = [
    (Q.eq("age", 41), lambda o: getattr(o, "age", None) == 41),
    (Q.bt("age", 30, 50), lambda o: 30 <= getattr(o, "age", -1) <= 50),
    (Q.gt("score", 1.5), lambda o: getattr(o, "score", 0) > 1.5),
    (Q.starts_with("name", "a"), lambda o: o.name.startswith("a")),
    (Q.eq("tags", "math"), lambda o: "math" in scalars_at(o, "tags")),
    (Q.in_("tags", ["cobol", "engines"]),
     lambda o: {"cobol", "engines"} & set(scalars_at(o, "tags"))),
    (Q.eq("address.city", "London"),
     lambda o: scalars_at(o, "address.city") == ["London"]),
    (Q.ne("address.city", "Paris"),
     lambda o: "Paris" not in scalars_at(o, "address.city")),
]


@pytest.mark.parametrize("kwargs, kept", REDUCES)
def test_reduce_keeps_the_matches_and_every_query_agrees(kwargs, kept):
    objs = people()
    idx = build(objs)
    before = idx.reduced()
    assert idx.reduce(**kwargs) is None
    want = [objs[i] for i in sorted(kept)]
    assert len(idx) == len(want)
    assert {id(o) for o in idx.collect()} == {id(o) for o in want}
    # A view made before the reduce lists what the index still holds.
    assert {id(o) for o in before.collect()} == {id(o) for o in want}
    assert len(before) == len(want)
    for query, predicate in QUERIES:
        got = {id(o) for o in idx.reduced_query(query).collect()}
        assert got == {id(o) for o in want if predicate(o)}, query
    assert idx.get_by_attribute(**kwargs) == idx.collect()


# Long results are listed in rounds that take the interpreter lock back
# between them: 9000 objects make three.
@pytest.mark.parametrize("n", [30, 9000])
def test_views_made_before_a_reduce_list_only_what_is_still_held(n):
    objs = [Rec(n=i, keep=i % 3 != 1) for i in range(n)]
    idx = Index()
    idx.add_object_many(objs)
    before = idx.reduced()
    half = idx.reduced(keep=True)
    idx.reduce(keep=True)
    # Ids may be given out of order (freed ones are reused): compare sets.
    kept = {id(o) for o in objs if o.keep}
    listed = before.collect()
    assert {id(o) for o in listed} == kept and len(listed) == len(kept)
    assert before.collect(limit=len(kept) - 5) == listed[:-5]
    # Ids let go of by the reduce go to new objects, which views made
    # before them do not list.
    idx.add_object_many([Rec(n=-1, keep=False) for _ in range(n)])
    assert before.collect() == listed and half.collect() == listed
    assert len(idx.collect()) == len(kept) + n


@pytest.mark.timeout(120)
def test_long_listings_while_the_index_lets_go_of_their_objects():
    # Objects only the index holds are freed when a reduce lets go of them,
    # between the rounds of a listing on another thread: the listing must
    # never reference a freed object, and lists only live records.
    run_isolated("""
        import gc, threading, weakref

        keepers = [Rec(n=i, keep=True) for i in range(3000)]
        idx.add_object_many(keepers)
        stop = threading.Event()
        freed = []

        def churn():
            i = 0
            while not stop.is_set():
                batch = [Rec(n=i, keep=False) for _ in range(6000)]
                freed.extend(weakref.ref(o) for o in batch[::500])
                idx.add_object_many(batch)
                del batch
                idx.reduce(keep=True)
                i += 1

        def spin():
            # Holds the interpreter lock while the others wait for it: a
            # reduce then lets go of objects between a listing's rounds.
            # And looks at the young lists: never one half listed.
            while not stop.is_set():
                for o in gc.get_objects(generation=0):
                    if type(o) is list and o:
                        assert o[-1] is not None

        errors = []

        def run(f):
            try:
                f()
            except BaseException as exc:
                errors.append(exc)

        workers = [threading.Thread(target=run, args=(f,))
                   for f in (churn, churn, spin)]
        for t in workers:
            t.start()
        try:
            for _ in range(300):
                view = idx.reduced()
                for listing in (idx.collect(), view.collect(),
                                idx.reduced(keep=False).collect()):
                    assert len({id(o) for o in listing}) == len(listing)
                    assert all(type(o) is Rec and o.n >= 0 for o in listing)
                del listing
        finally:
            stop.set()
            for t in workers:
                t.join()
        assert errors == [], errors
        idx.reduce(keep=True)
        assert idx.collect() == keepers
        assert freed and all(r() is None for r in freed)
    """, timeout=100)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), (("age",), {"age": 41}),
                                          (({"age": 41},), {})])
def test_positional_arguments_raise_and_change_nothing(args, kwargs):
    objs = people()
    idx = build(objs)
    with pytest.raises(TypeError):
        idx.reduce(*args, **kwargs)
    assert len(idx) == len(objs)
    assert len(idx.reduced_query(Q.eq("address.city", "London"))) == 2


# Few drops are let go one by one, many in bulk: both must end the same.
@pytest.mark.parametrize("others", [1, 300])
def test_dropped_holders_and_what_only_they_reach_are_freed(
        others, collect_garbage):
    shared = Rec(city="shared")
    keep = Rec(kind="keep", home=Rec(city="kept"), near=[shared])
    keep_home = weakref.ref(keep.home)
    dropped = [Rec(kind="drop", home=Rec(city="gone"), near=[shared, Rec()])
               for _ in range(others)]
    dropped[0].home.back = dropped[0]  # a cycle through the dropped holder
    gone = [weakref.ref(o) for d in dropped for o in (d, d.home, d.near[1])]
    idx = build([keep] + dropped)
    idx.reduce(kind="keep")
    assert idx.collect() == [keep]
    assert idx.reduced_query(Q.eq("home.city", "gone")).collect() == []
    assert idx.reduced_query(Q.eq("home.city", "kept")).collect() == [keep]
    assert idx.reduced_query(Q.eq("near.city", "shared")).collect() == [keep]
    del dropped
    collect_garbage()
    assert all(ref() is None for ref in gone)
    assert keep_home() is not None


class Token:
    """Compared by identity: filed in the exact-value table."""


@pytest.mark.parametrize("others", [1, 300])
def test_values_only_dropped_members_held_are_let_go(others, collect_garbage):
    # The index keeps its own reference to every opaque value it files, as
    # the key of its entry: the entry must go with its last holder.
    kept_token, gone_token, shared_token = Token(), Token(), Token()
    keep = Rec(kind="keep", tok=kept_token, toks=[shared_token, 1])
    dropped = [Rec(kind="drop", tok=gone_token, toks=[shared_token, Token()])
               for _ in range(others)]
    refs = [weakref.ref(gone_token)] + [weakref.ref(d.toks[1]) for d in dropped]
    idx = build([keep] + dropped)
    idx.reduce(kind="keep")
    assert idx.get_by_attribute(tok=kept_token) == [keep]
    assert idx.get_by_attribute(toks=shared_token) == [keep]
    assert idx.get_by_attribute(tok=gone_token) == []
    del dropped, gone_token
    collect_garbage()
    assert all(ref() is None for ref in refs)


def test_nothing_kept_lets_go_of_everything(collect_garbage):
    objs = [Rec(n=i, sub=Rec(n=-i)) for i in range(100)]
    refs = [weakref.ref(o) for o in objs] + [weakref.ref(o.sub) for o in objs]
    idx = build(objs)
    idx.reduce(n="none")
    assert len(idx) == 0
    assert idx.reduced_query(Q.le("sub.n", 0)).collect() == []
    del objs
    collect_garbage()
    assert all(ref() is None for ref in refs)


def test_assignments_after_reduce_reach_only_kept_members():
    objs = people()
    idx = build(objs)
    idx.reduce(age=41)
    kept, dropped = objs[1], objs[0]
    dropped.age = 41
    dropped.address.city = "Oslo"  # London: held by dropped members only
    kept.name = "turing"
    kept.address.city = "Oslo"
    assert idx.get_by_attribute(age=41) == idx.collect()
    assert dropped not in idx
    assert idx.get_by_attribute(name="turing") == [kept]
    assert idx.reduced_query(Q.eq("address.city", "Oslo")).collect() == [kept]
    # A dropped object added again is filed with its values of now.
    idx.add_object(dropped)
    assert idx.get_by_attribute(age=41, name="ada") == [dropped]
    # It can be reduced away again, leaving the kept ones.
    idx.reduce(address=kept.address)
    assert idx.collect() == [kept]


def padded(objs, pad):
    """With `pad`, enough objects without attributes that a reduce drops
    many members at once (the bulk path) rather than a few."""
    return objs + [Rec() for _ in range(100 if pad else 0)]


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(objects(), st.dictionaries(st.sampled_from(["a", "b", "sub.a"]),
                                  SCALARS, max_size=2),
       st.lists(TREES, min_size=1, max_size=3), st.booleans())
def test_queries_after_reduce_match_the_model(objs, kwargs, trees, pad):
    objs = padded(objs, pad)
    idx = build(objs)
    view = idx.reduced()
    idx.reduce(**kwargs)
    kept = model(objs, ("and", [("eq", k, v) for k, v in kwargs.items()]))
    position = {id(o): i for i, o in enumerate(objs)}
    assert {position[id(o)] for o in idx.collect()} == kept
    assert {position[id(o)] for o in view.collect()} == kept
    for tree in trees:
        got = {position[id(o)]
               for o in idx.reduced_query(to_expr(tree)).collect()}
        assert got == model(objs, tree) & kept, tree


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(object_graphs(), st.sampled_from(GRAPH_PATHS), FEW_SCALARS,
       st.booleans())
def test_reduce_over_cyclic_and_shared_graphs_matches_the_model(
        graph, path, value, pad):
    pool, order = graph
    objs = build_graph(pool)
    added = padded([objs[i] for i in order], pad)
    idx = build(added)
    idx.reduce(**{path: value})
    kept = model(added, ("eq", path, value))
    position = {id(o): i for i, o in enumerate(added)}
    assert {position[id(o)] for o in idx.collect()} == kept
    for p in GRAPH_PATHS:
        for v in (0, 1, "a"):
            got = {position[id(o)]
                   for o in idx.reduced_query(Q.eq(p, v)).collect()}
            assert got == model(added, ("eq", p, v)) & kept, (p, v)


@pytest.mark.timeout(120)
def test_reduce_racing_adds_and_queries_keeps_every_matching_add():
    # Every added object matches, so whichever side of a reduce its add
    # lands on, it stays; the first members that do not match go.
    run_isolated("""
        import threading

        first = [Rec(color="blue" if i % 2 else "red", n=i, tags=[i, "t"],
                     sub=Rec(n=i))
                 for i in range(2000)]
        idx.add_object_many(first)
        added = [[Rec(color="red", n=i, tags=[i], sub=Rec(n=i))
                  for i in range(t * 1000, t * 1000 + 1000)]
                 for t in range(2)]
        stop = threading.Event()

        def adder(objs):
            for o in objs:
                idx.add_object(o)

        def reducer():
            while not stop.is_set():
                idx.reduce(color="red")

        def reader():
            while not stop.is_set():
                for o in idx.reduced_query(Q.eq("color", "blue")).collect():
                    assert o.color == "blue"

        workers = [threading.Thread(target=adder, args=(objs,))
                   for objs in added]
        others = [threading.Thread(target=reducer),
                  threading.Thread(target=reader)]
        for t in workers + others:
            t.start()
        for t in workers:
            t.join()
        stop.set()
        for t in others:
            t.join()
        idx.reduce(color="red")
        want = {id(o) for o in first if o.color == "red"}
        want |= {id(o) for objs in added for o in objs}
        assert {id(o) for o in idx.collect()} == want
        assert len(idx.reduced_query(Q.ge("sub.n", 0))) == len(want)
        assert idx.reduced_query(Q.eq("color", "blue")).collect() == []
    """, timeout=100)
