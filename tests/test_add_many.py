"""Index.add_object_many: the same index as add_object on each object, all or
nothing."""
import gc
import threading
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from test_add_engine import run_isolated
from test_query_model import (TREES, build_graph, graph_writes, model,
                              object_graphs, objects, query_trees, resolve,
                              to_expr, GRAPH_PATHS, FEW_NUMBERS, FEW_SCALARS)


class Rec(Indexable):
    pass


def positions(objs, found):
    position = {id(o): i for i, o in enumerate(objs)}
    return {position[id(o)] for o in found}


@pytest.mark.parametrize(
    "objs,message",
    [
        ("abc", "argument 'objs': 'str' object cannot be converted to "
                "'Sequence[Indexable]'"),
        (3, "argument 'objs': 'int' object cannot be converted to "
            "'Sequence[Indexable]'"),
        (None, "argument 'objs': 'NoneType' object cannot be converted to "
               "'Sequence[Indexable]'"),
        ((o for o in ()), "argument 'objs': 'generator' object cannot be "
                          "converted to 'Sequence[Indexable]'"),
        ([Rec(a=1), 1], "argument 'objs': 'int' object cannot be converted "
                        "to 'Indexable'"),
        ((Rec(a=1), "x"), "argument 'objs': 'str' object cannot be "
                          "converted to 'Indexable'"),
    ],
    ids=["str", "int", "None", "generator", "int element", "str element"],
)
def test_bad_arguments_add_nothing(objs, message):
    kept = Rec(a=0)
    idx = Index()
    idx.add_object(kept)
    with pytest.raises(TypeError) as e:
        idx.add_object_many(objs)
    assert str(e.value) == message
    assert idx.collect() == [kept]
    assert idx.get_by_attribute(a=1) == []


def test_empty_batch_and_duplicates():
    idx = Index()
    assert idx.add_object_many([]) is None
    assert len(idx) == 0
    o = Rec(a=1, tags=["x", "y"])
    idx.add_object_many([o, o, o])
    assert idx.collect() == [o]
    assert idx.get_by_attribute(tags="y") == [o]
    idx.add_object_many((o,))
    assert len(idx) == 1
    # Repeated across the plans of one large batch: held once per time it
    # appears until the batch is done, then one member.
    many = [Rec(a=i) for i in range(2500)]
    idx.add_object_many([o] + many + [o] + many[:10] + [o])
    assert len(idx) == 2501
    assert idx.get_by_attribute(tags="x") == [o]
    idx.remove_object(o)
    assert len(idx) == 2500 and idx.get_by_attribute(tags="x") == []


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(objects(), st.lists(TREES, min_size=1, max_size=4), st.data())
def test_batches_match_the_model(objs, trees, data):
    idx = Index()
    # Random cuts: several batches, some objects given twice.
    cuts = sorted(data.draw(st.lists(st.integers(0, len(objs)), max_size=3)))
    start = 0
    for cut in cuts + [len(objs)]:
        idx.add_object_many(objs[start:cut] + objs[start:cut][:1])
        start = cut
    assert positions(objs, idx.collect()) == set(range(len(objs)))
    for tree in trees:
        got = positions(objs, idx.reduced_query(to_expr(tree)).collect())
        assert got == model(objs, tree), tree


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(object_graphs().flatmap(
           lambda g: st.tuples(st.just(g), graph_writes(g))),
       st.lists(query_trees(GRAPH_PATHS, FEW_SCALARS, FEW_NUMBERS),
                min_size=1, max_size=4))
def test_graph_batches_then_writes_match_the_model(graph, trees):
    (pool, order), writes = graph
    objs = build_graph(pool)
    added = [objs[i] for i in order]
    idx = Index()
    idx.add_object_many(added)
    for _, target, name, value in writes:
        setattr(objs[target], name, resolve(objs, value))
    for tree in trees:
        got = positions(added, idx.reduced_query(to_expr(tree)).collect())
        assert got == model(added, tree), tree


def big_batch(n, *, bad_at=None):
    """Records of every kind of value; a new attribute appears two thirds of
    the way through, and `bad_at` holds a value that cannot be filed."""
    objs = []
    for i in range(n):
        attrs = dict(n=i, half=i / 2, name=f"name{i % 97}", flag=i % 3 == 0,
                     tags=[f"t{i % 7}", i % 5], sub=Rec(city=f"c{i % 11}"),
                     other=None if i % 2 else (i,))
        if i >= 2 * n // 3:
            attrs["late"] = i % 4
        if i == bad_at:
            attrs["x"] = [1, [2**70]]
        objs.append(Rec(**attrs))
    return objs


BIG_QUERIES = [
    Q.eq("n", 1234), Q.bt("half", 100, 200.5), Q.gt("n", 2900),
    Q.starts_with("name", "name9"), Q.ends_with("name", "7"),
    Q.contains("name", "e1"), Q.eq("flag", True), Q.eq("tags", "t3"),
    Q.in_("tags", [4, "t6"]), Q.eq("sub.city", "c5"), Q.eq("late", 2),
    Q.and_(Q.eq("tags", 1), Q.not_(Q.eq("flag", True))), Q.eq("other", None),
]


def test_a_batch_of_many_plans_equals_a_loop():
    # More objects than one plan takes: filed in several steps, joining the
    # members in one.
    objs = big_batch(3000)
    many, loop = Index(), Index()
    many.add_object_many(objs)
    for o in objs:
        loop.add_object(o)
    assert many.collect() == loop.collect()
    for q in BIG_QUERIES:
        assert many.reduced_query(q).collect() == loop.reduced_query(q).collect(), q
    # Both follow later writes.
    objs[5].sub.city = "moved"
    objs[6].tags = ["new"]
    for idx in (many, loop):
        assert idx.get_by_attribute(**{"sub.city": "moved"}) == [objs[5]]
        assert idx.get_by_attribute(tags="new") == [objs[6]]


def test_plans_that_share_objects_file_each_once():
    # The next plan is prepared while the one before it is being filed, so
    # both plan the objects they share: shared nested objects, and roots
    # that come again a plan later.
    shared = [Rec(city=f"c{k}", tags=[k, f"t{k}"]) for k in range(3)]
    objs = [Rec(n=i, sub=shared[i % 3], pair=[shared[(i + 1) % 3]])
            for i in range(2500)]
    batch = objs + objs[1000:2200] + shared
    many, loop = Index(), Index()
    many.add_object_many(batch)
    for o in batch:
        loop.add_object(o)
    assert len(many) == len(loop) == 2503
    assert many.collect() == loop.collect()
    for q in [Q.eq("sub.city", "c1"), Q.eq("pair.city", "c2"),
              Q.eq("sub.tags", 2), Q.eq("tags", "t0"), Q.gt("n", 2400)]:
        assert many.reduced_query(q).collect() == loop.reduced_query(q).collect(), q
    shared[1].city = "moved"
    assert (len(many.get_by_attribute(**{"sub.city": "moved"}))
            == len(loop.get_by_attribute(**{"sub.city": "moved"})) == 833)


@pytest.mark.parametrize("bad_at", [10, 2500], ids=["first plan", "last plan"])
def test_a_failed_batch_adds_nothing(bad_at):
    idx = Index()
    kept = Rec(n=-1, tags=["t1"])
    idx.add_object_many([kept])
    objs = big_batch(3000, bad_at=bad_at)
    refs = [weakref.ref(objs[0]), weakref.ref(objs[0].sub)]
    with pytest.raises(OverflowError):
        idx.add_object_many(objs)
    assert idx.collect() == [kept]
    for q in BIG_QUERIES:
        assert idx.reduced_query(q).collect() == [], q
    assert idx.get_by_attribute(tags="t1") == [kept]
    # The index let go of everything it filed on the way.
    del objs
    gc.collect()
    assert [r() for r in refs] == [None, None]
    # Nothing left behind trips a later batch.
    objs = big_batch(3000)
    idx.add_object_many(objs)
    assert len(idx) == 3001
    found = idx.get_by_attribute(**{"sub.city": "c5"})
    assert {id(o) for o in found} == {id(o) for o in objs
                                      if o.sub.city == "c5"}


def test_objects_are_freed_with_the_index():
    objs = big_batch(50)
    refs = [weakref.ref(o) for o in objs] + [weakref.ref(objs[0].sub)]
    idx = Index()
    idx.add_object_many(objs)
    del objs, idx
    gc.collect()
    assert all(r() is None for r in refs)


def test_concurrent_batches_and_queries():
    idx = Index()
    batches = [big_batch(1500) for _ in range(2)]
    errors = []
    done = threading.Event()

    def add(batch):
        try:
            idx.add_object_many(batch)
        except BaseException as e:  # reported below
            errors.append(e)

    def query():
        try:
            while not done.is_set():
                # A batch joins the members in one step.
                assert len(idx.reduced(late=1)) in (0, 125, 250)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=add, args=(b,)) for b in batches]
    reader = threading.Thread(target=query)
    reader.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    done.set()
    reader.join(timeout=60)
    assert not any(t.is_alive() for t in threads + [reader])
    assert errors == []
    assert len(idx) == 3000
    assert len(idx.reduced(late=1)) == 250


@pytest.mark.timeout(120)
def test_failed_batch_lets_go_in_order_with_assignments_on_another_thread():
    # The batch fails after its first plan is filed; letting go of that
    # plan's objects must not race the assignments to them.
    run_isolated("""
        errors = []
        for trial in range(5):
            idx = Index()
            objs = [Rec(a=i, sub=Rec(b=i)) for i in range(3000)]
            bad = [1]
            late = Rec(a=bad)
            bad.append(10**40)  # changed after it was stored: fails late

            def step(k):
                o = objs[k % 1100]
                o.a = k
                o.sub.b = k

            finish = writing(step, errors)
            try:
                idx.add_object_many(objs + [late])
            except OverflowError:
                pass
            finally:
                finish()
            assert errors == [], errors
            assert len(idx) == 0
            idx.add_object(objs[0])
            assert idx.get_by_attribute(a=objs[0].a) == [objs[0]]
    """, timeout=100)


def test_texts_past_the_inline_size_file_and_query_as_short_ones():
    # An add copies a text of up to 23 bytes into its plan and keeps a
    # longer one beside it: texts either side of that size, direct and in
    # lists, added singly, in a batch of several plans and by assignment,
    # answer every text query as a scan of the objects does.
    words = ["k" * 22 + "z", "k" * 23 + "z", "k" * 24 + "z", "q" * 60 + "kz",
             "é" * 12 + "kz", "kz"]
    objs = [Rec(s=words[i % len(words)],
                l=[words[(i + 1) % len(words)], words[(i + 3) % len(words)]],
                o=object() if i % 3 == 0 else i)
            for i in range(2100)]
    single, batch = Index(), Index()
    for o in objs[:7]:
        single.add_object(o)
    single.add_object_many(objs[7:])
    batch.add_object_many(objs)
    for i, o in enumerate(objs[:40]):
        o.s = words[(i + 2) % len(words)]
        o.l = [words[(i + 4) % len(words)], "y" * 30]

    checks = [
        (Q.eq("s", words[2]), lambda o: o.s == words[2]),
        (Q.eq("l", "y" * 30), lambda o: "y" * 30 in o.l),
        (Q.starts_with("s", "k" * 23), lambda o: o.s.startswith("k" * 23)),
        (Q.ends_with("l", "kz"), lambda o: any(t.endswith("kz") for t in o.l)),
        (Q.contains("s", "kkz"), lambda o: "kkz" in o.s),
        (Q.contains("l", "é" * 11), lambda o: any("é" * 11 in t for t in o.l)),
        (Q.in_("s", [words[3], words[4]]), lambda o: o.s in words[3:5]),
    ]
    for idx in (single, batch):
        for q, match in checks:
            found = idx.reduced_query(q).collect()
            assert len(found) == len(positions(objs, found)), q
            assert positions(objs, found) == {
                i for i, o in enumerate(objs) if match(o)}, q
    opaque = objs[0].o
    assert batch.get_by_attribute(o=opaque) == [objs[0]]
    for o in objs[:5]:
        single.remove_object(o)
    found = single.reduced_query(Q.ends_with("s", "kz")).collect()
    assert positions(objs, found) == {
        i for i, o in enumerate(objs) if i >= 5 and o.s.endswith("kz")}
