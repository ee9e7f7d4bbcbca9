"""Adding objects: re-entrant adds, adds that fail part-way, what concurrent
readers see during an add, walks over deep, cyclic and shared values, and
dotted paths through object graphs in any order of adds."""
import itertools
import os
import resource
import subprocess
import sys
import textwrap
import threading

import pytest

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from object_paths import follow, scalars_of


class Rec(Indexable):
    pass


CHILD_PRELUDE = """\
import threading as _threading

from Vantrel import Index, Indexable, PyQueryExpr as Q

class Rec(Indexable):
    pass

idx = Index()

def writing(step, errors):
    # Calls step(0), step(1), ... on a thread of its own until the function
    # returned is called (which joins it); what step raises goes to errors.
    stop = _threading.Event()
    def run():
        k = 0
        try:
            while not stop.is_set():
                step(k)
                k += 1
        except BaseException as e:
            errors.append(e)
    thread = _threading.Thread(target=run)
    thread.start()
    def finish():
        stop.set()
        thread.join()
    return finish
"""


def run_isolated(body, *, timeout=60, memory=2 << 30):
    """Runs `body` in a fresh interpreter under an address-space limit.

    A hang, a native crash or runaway memory in the engine then fails this
    one test instead of taking the whole run down with it. The body asserts
    its own expectations; reaching its end prints the final "ok". Returns
    the finished process, for checks of its output.
    """
    code = CHILD_PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n"

    def limit_memory():
        # AddressSanitizer reserves terabytes of address space up front, so
        # under it only the timeout bounds the child.
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    try:
        result = subprocess.run([sys.executable, "-c", code],
                                capture_output=True, text=True,
                                timeout=timeout, preexec_fn=limit_memory)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {timeout} s")
    assert result.returncode == 0, (
        f"exit code {result.returncode}:\n{result.stderr[-2000:]}")
    assert result.stdout.splitlines()[-1:] == ["ok"], result.stdout[-2000:]
    return result


def matching(idx, path, value):
    return idx.reduced_query(Q.eq(path, value)).collect()


@pytest.mark.timeout(60)
def test_hash_of_an_element_may_add_to_the_same_index():
    # The element's __hash__ runs while the outer add is filing, and files a
    # first value of an attribute the index has never seen; the outer add
    # must not be holding anything that this needs.
    run_isolated("""
        inner = Rec(other=1)

        class Key:
            def __hash__(self):
                idx.add_object(inner)
                return 0

        outer = Rec(tags=[Key()])
        idx.add_object(outer)
        assert {id(o) for o in idx.collect()} == {id(outer), id(inner)}
        assert idx.get_by_attribute(other=1) == [inner]
        assert idx.reduced_query(Q.eq("tags", 1)).collect() == []
    """, timeout=20)


def _unhashable_element():
    return Rec(a=1, tags=[bytearray()], z=3)


def _fix_unhashable_element(o):
    o.tags = ["ok"]


def _wide_int_one_list_deeper():
    return Rec(a=1, x=[1, [2**70]], z=3)


def _fix_wide_int(o):
    o.x = [1, [2]]


def _bad_nested_attribute():
    return Rec(a=1, child=Rec(ok=5, bad=[bytearray()]), z=3)


def _fix_nested_attribute(o):
    o.child.bad = ["fine"]


@pytest.mark.parametrize(
    "make,error,fix,filed",
    [
        (_unhashable_element, TypeError, _fix_unhashable_element,
         [("a", 1), ("z", 3), ("tags", "ok")]),
        (_wide_int_one_list_deeper, OverflowError, _fix_wide_int,
         [("a", 1), ("z", 3), ("x", 1), ("x", 2)]),
        (_bad_nested_attribute, TypeError, _fix_nested_attribute,
         [("a", 1), ("z", 3), ("child.ok", 5), ("child.bad", "fine")]),
    ],
    ids=["unhashable element", "wide int one list deeper",
         "nested object attribute"],
)
def test_a_failed_add_files_nothing(make, error, fix, filed):
    idx = Index()
    o = make()
    with pytest.raises(error):
        idx.add_object(o)
    assert idx.collect() == []
    assert idx.reduced_query(Q.ne("a", 1)).collect() == []
    for path, value in filed:
        assert idx.get_by_attribute(**{path: value}) == [], path
    if hasattr(o, "child"):
        assert matching(idx, "child", o.child) == []
    # The failed attempt leaves nothing behind that a corrected add would
    # trip over.
    fix(o)
    idx.add_object(o)
    assert idx.collect() == [o]
    for path, value in filed:
        assert idx.get_by_attribute(**{path: value}) == [o], path
    if hasattr(o, "child"):
        assert matching(idx, "child", o.child) == [o]


@pytest.mark.timeout(120)
def test_readers_never_see_part_of_an_object():
    names = ["flag"] + [f"field_{i}" for i in range(30)]
    whole = Q.and_(*(Q.eq(n, 1) for n in names))
    idx = Index()
    done = threading.Event()
    seen = []

    def adder():
        try:
            for _ in range(2000):
                idx.add_object(Rec(**dict.fromkeys(names, 1)))
        finally:
            done.set()

    def reader():
        while not done.is_set() and not seen:
            seen.extend(idx.reduced_query(Q.ne("flag", 1)).collect())
            seen.extend(idx.reduced_query(Q.not_(whole)).collect())

    threads = [threading.Thread(target=adder), threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=100)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert seen == []
    assert len(idx.collect()) == 2000
    assert len(idx.reduced_query(whole).collect()) == 2000


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "body,timeout,memory",
    [
        pytest.param("""
            l = []
            l.append(l)
            l.append(5)
            o = Rec(x=l)
            idx.add_object(o)
            assert idx.reduced_query(Q.eq("x", 5)).collect() == [o]
            assert idx.reduced_query(Q.eq("x", 6)).collect() == []
        """, 20, 2 << 30, id="list containing itself"),
        pytest.param("""
            chain = [Rec(v=i) for i in range(20000)]
            for a, b in zip(chain, chain[1:]):
                a.next = b
            idx.add_object(chain[0])
            assert idx.collect() == [chain[0]]
            assert idx.reduced_query(Q.eq("next.next.v", 2)).collect() == [chain[0]]
            assert idx.reduced_query(Q.eq("next.next.v", 3)).collect() == []
        """, 40, 2 << 30, id="chain of 20000 objects"),
        pytest.param("""
            chain = [Rec(v=i) for i in range(10000)]
            for a, b in zip(chain, chain[1:]):
                a.next = b
            idx.add_object(chain[0])
            assert idx.reduced_query(Q.eq("next.next.next.v", 3)).collect() == [chain[0]]
            assert idx.reduced_query(Q.eq("next.next.next.v", 4)).collect() == []
        """, 40, 1 << 30, id="chain of 10000 objects in 1 GB"),
        pytest.param("""
            v = [7]
            for _ in range(100000):
                v = [v]
            o = Rec(x=v)
            idx.add_object(o)
            assert idx.reduced_query(Q.eq("x", 7)).collect() == [o]
        """, 20, 2 << 30, id="list nested 100000 deep"),
        pytest.param("""
            # 100**4 paths to one element through four shared lists.
            v = [1]
            for _ in range(4):
                v = [v] * 100
            o = Rec(x=v)
            idx.add_object(o)
            assert idx.reduced_query(Q.eq("x", 1)).collect() == [o]
            assert idx.reduced_query(Q.eq("x", 2)).collect() == []
        """, 20, 2 << 30, id="shared sublists"),
    ],
)
def test_walks_over_deep_cyclic_and_shared_values(body, timeout, memory):
    run_isolated(body, timeout=timeout, memory=memory)


# --- Dotted paths against a model ------------------------------------------

def model_eq(objs, path, value):
    return {id(o) for o in objs
            if any(type(v) is type(value) and v == value
                   for end in follow(o, path) for v in scalars_of(end))}


@pytest.mark.timeout(60)
def test_path_equalities_climb_from_one_few_and_many_holders():
    # The nested object at the end of a path is held by its record alone,
    # by a few records, or by hundreds (each a different form of its
    # holders); paths of one and two steps, values of each scalar kind.
    few = Rec(v="few", n=2, f=0.5, b=True)
    many = Rec(v="many", n=3, f=1.5, b=False)
    recs = []
    for i in range(400):
        sub = Rec(v=f"own{i % 7}", n=i % 5, f=i % 3 + 0.25, b=i % 2 == 0)
        if i % 3 == 1:
            sub = few if i < 30 else many
        recs.append(Rec(v=f"rec{i % 4}", sub=sub, top=Rec(sub=sub)))
    idx = Index()
    idx.add_object_many(recs)
    values = ["few", "many", "own3", "rec1", "absent", 2, 3, 4, 0.5, 1.25,
              True, False]
    names = {str: "v", int: "n", float: "f", bool: "b"}

    def check():
        for value in values:
            name = names[type(value)]
            for path in (f"sub.{name}", f"top.sub.{name}"):
                expected = model_eq(recs, path, value)
                got = {id(o) for o in idx.reduced(**{path: value}).collect()}
                assert got == expected, (path, value)
                assert {id(o) for o in matching(idx, path, value)} == expected

    check()
    many.v, few.n, recs[0].sub.v = "own3", 4, "few"
    recs[1].top.sub = recs[2].sub
    check()


def back_reference():
    a, c, d = Rec(name="A"), Rec(name="C"), Rec(name="D")
    a.child = c
    c.back = a
    d.child = c
    objs = {"a": a, "c": c, "d": d}
    orders = [("a", "d"), ("d", "a"), ("a", "d", "c"), ("c", "a", "d"),
              ("d", "c", "a"), ("c", "d", "a")]
    queries = [("child.back.name", "A", "ad"), ("child.name", "C", "ad"),
               ("back.child.name", "C", "c"), ("back.name", "A", "c"),
               ("child.back.child.back.name", "A", "ad"),
               ("child.back.name", "D", "")]
    return objs, orders, queries


def tree():
    root, k1, k2 = Rec(name="root"), Rec(name="k1"), Rec(name="k2")
    root.kids = [k1, k2]
    k1.parent = root
    k2.parent = root
    objs = {"r": root, "1": k1, "2": k2}
    queries = [("parent.kids.name", "k1", "12"), ("parent.name", "root", "12"),
               ("kids.parent.name", "root", "r"),
               ("kids.parent.kids.name", "k2", "r"), ("kids.name", "k1", "r")]
    return objs, list(itertools.permutations(objs)), queries


def self_reference():
    o, p = Rec(name="x"), Rec(name="p")
    o.me = o
    p.me = o
    objs = {"o": o, "p": p}
    queries = [("me.name", "x", "op"), ("me.me.name", "x", "op"),
               ("me.me.me.name", "x", "op"), ("me.name", "p", "")]
    return objs, [("o",), ("o", "p"), ("p", "o")], queries


def ring_of_four():
    ring = {k: Rec(name=k) for k in "abcd"}
    for k, nxt in zip("abcd", "bcda"):
        ring[k].n = ring[nxt]
    queries = [("n.n.n.n.name", "a", "a"), ("n.name", "b", "a"),
               ("n.n.n.name", "a", "b"), ("n.n.n.n.n.name", "b", "a"),
               ("n.n.name", "a", "c")]
    return ring, [("a",), ("a", "b", "c", "d"), ("d", "c", "b", "a"),
                  ("c", "a")], queries


def containers():
    h, x1, x2 = Rec(name="h"), Rec(v=1), Rec(v=2)
    h.items = [x1, (x2,)]
    x1.owner = h
    x2.owner = [[h]]
    objs = {"h": h, "1": x1, "2": x2}
    queries = [("items.v", 1, "h"), ("items.v", 2, "h"),
               ("items.owner.items.v", 2, "h"), ("owner.items.v", 2, "12"),
               ("owner.name", "h", "12")]
    return objs, [("h",), ("1", "h"), ("h", "2", "1"), ("2",)], queries


GRAPHS = [back_reference, tree, self_reference, ring_of_four, containers]


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "graph,order",
    [pytest.param(g, order, id=f"{g.__name__}-{''.join(order)}")
     for g in GRAPHS for order in g()[1]],
)
def test_dotted_paths_are_exact_in_any_order_of_adds(graph, order):
    objs, _, queries = graph()
    idx = Index()
    for key in order:
        idx.add_object(objs[key])
    added = [objs[k] for k in order]
    for path, value, holders in queries:
        expected = {id(objs[k]) for k in holders if k in order}
        assert model_eq(added, path, value) == expected, (path, value)
        got = {id(o) for o in matching(idx, path, value)}
        assert got == expected, (path, value)


def test_numbers_added_one_at_a_time_answer_at_once():
    # Past a few thousand distinct numbers an attribute is kept bit by bit,
    # and single adds reach the bits in batches. Every comparison, range and
    # ordered listing must see each added, moved and removed object at once.
    import random

    rng = random.Random(11)

    def number():
        return rng.random() * 1000 if rng.random() < 0.8 else rng.randint(-3, 3)

    idx = Index()
    live = [Rec(x=number()) for _ in range(5000)]
    idx.add_object_many(live)

    def check():
        probes = [rng.choice(live).x for _ in range(4)] + [number(), 500, -1]
        for p in probes:
            q = rng.choice(probes)
            lo, hi = min(p, q), max(p, q)
            for expr, keep in [
                (Q.gt("x", p), lambda v: v > p),
                (Q.ge("x", p), lambda v: v >= p),
                (Q.lt("x", p), lambda v: v < p),
                (Q.le("x", p), lambda v: v <= p),
                (Q.eq("x", p), lambda v: v == p),
                (Q.bt("x", lo, hi), lambda v: lo <= v <= hi),
            ]:
                got = {id(o) for o in idx.reduced_query(expr).collect()}
                assert got == {id(o) for o in live if keep(o.x)}, (expr, p)
        first = idx.reduced().collect(order_by="x", limit=5)
        assert [o.x for o in first] == sorted(o.x for o in live)[:5]

    for step in range(400):
        roll = rng.random()
        if roll < 0.5:
            obj = Rec(x=number())
            idx.add_object(obj)
            live.append(obj)
        elif roll < 0.8:
            # Often one of the latest adds: those may still wait for the bits.
            rng.choice(live[-8:] if rng.random() < 0.5 else live).x = number()
        else:
            idx.remove_object(live.pop(rng.randrange(len(live))))
        if step % 23 == 0:
            check()
    check()


@pytest.mark.parametrize("drop", ["remove", "assign", "reduce"])
def test_adds_after_an_attribute_map_went_file_into_a_new_one(drop):
    # A single add looks up its attributes' maps by the order the last add
    # listed them in. Removing, reassigning or reducing away every value of
    # an attribute drops its map; an add of the same class of object next
    # must file into a new one, and every query must still answer.
    idx = Index()
    # Enough that a reduce drops them all in one pass.
    first = [Rec(a=i, b=f"t{i}", c=[i, "x"]) for i in range(70)]
    for o in first:
        idx.add_object(o)
    if drop == "remove":
        for o in first:
            idx.remove_object(o)
        live = []
    elif drop == "assign":
        # A dict files nothing: the last one assigned empties the map.
        for o in first:
            o.c = {}
            o.b = {}
        live = first
    else:
        idx.reduce(a=-1)
        live = []
    later = [Rec(a=10 + i, b=f"t{i}", c=[i, "y"]) for i in range(3)]
    for o in later:
        idx.add_object(o)
    live = live + later
    for key, value in [("a", 11), ("b", "t1"), ("c", "y"), ("c", 2)]:
        want = [o for o in live
                if getattr(o, key) == value
                or (isinstance(getattr(o, key), list) and value in getattr(o, key))]
        assert sorted(map(id, idx.get_by_attribute(**{key: value}))) == sorted(
            map(id, want)), (key, value)
    assert idx.reduced_query(Q.starts_with("b", "t")).collect() == sorted(
        later, key=lambda o: idx.collect().index(o))
