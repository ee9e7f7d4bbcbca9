"""Assignments to objects that indexes file: every index that files the
object, as a member or as an object a member reaches, follows the write
before it returns; replaced values are withdrawn exactly as they were filed,
and objects that no member reaches any more are let go."""
import random
import re
import textwrap
import threading
import weakref

import pytest

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from object_paths import follow, scalars_of
from test_add_engine import run_isolated


class Rec(Indexable):
    pass


class Opaque:
    """Filed by identity."""


class Unhashable:
    __hash__ = None


class MyDict(dict):
    pass


def ids(*objs):
    return {id(o) for o in objs}


def found(idx, path, value):
    """The objects an equality finds, by identity; the keyword form must
    find the same ones."""
    got = idx.reduced_query(Q.eq(path, value)).collect()
    assert idx.get_by_attribute(**{path: value}) == got, (path, value)
    return ids(*got)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def probes(value, path="v"):
    """Queries that find a holder of `value` at `path`, and only its
    holders (the values of one table row share no prefix and no number)."""
    if isinstance(value, Indexable):
        return [Q.eq(path, value), Q.eq(path + ".name", value.name)]
    if isinstance(value, (list, tuple, set)):
        out = []
        for e in scalars_of(value):
            out.append(Q.eq(path, e))
            if isinstance(e, str):
                # The text maps are kept apart from the equality maps.
                out.append(Q.starts_with(path, e))
        return out
    out = [Q.eq(path, value)]
    if is_number(value):
        # So are the ordered maps, for numbers held directly.
        out.append(Q.bt(path, value, value))
    if isinstance(value, str):
        out.append(Q.ends_with(path, value))
    return out


def assert_finds(idx, queries, expected):
    for q in queries:
        assert ids(*idx.reduced_query(q).collect()) == expected, q


# --- One value replaced by another -----------------------------------------

VALUES = {
    "int": lambda: 7,
    "float": lambda: 2.5,
    "negative zero": lambda: -0.0,
    "str": lambda: "gamma",
    "bool": lambda: True,
    "None": lambda: None,
    "opaque": Opaque,
    "tuple": lambda: ("alpha", 11),
    # Duplicates and nested containers are filed more than once.
    "list": lambda: [12, 12, "beta", ["beta", (13.5, "delta")]],
    "set": lambda: {14, "epsilon"},
    "nested": lambda: Rec(name="inner"),
}

REPLACEMENTS = [
    ("int", lambda: 8), ("float", lambda: 3.5), ("str", lambda: "zeta"),
    ("bool", lambda: False), ("None", lambda: 0), ("opaque", Opaque),
    ("tuple", lambda: ("eta", 16)), ("list", lambda: [17, "theta"]),
    ("set", lambda: {18, "iota"}), ("nested", lambda: Rec(name="other")),
]
# Every class replaced by a value of another class, too.
CROSSING = list(zip(VALUES, list(VALUES)[1:] + list(VALUES)[:1]))
CASES = ([pytest.param(VALUES[k], new, id=f"{k} by {k}")
          for k, new in REPLACEMENTS] +
         [pytest.param(VALUES[a], VALUES[b], id=f"{a} by {b}")
          for a, b in CROSSING] +
         # 1 never finds True, nor True 1: both are filed, apart.
         [pytest.param(VALUES["bool"], lambda: 1, id="bool by 1"),
          pytest.param(lambda: 1, VALUES["bool"], id="1 by bool")])


@pytest.mark.parametrize("make_old,make_new", CASES)
def test_a_replaced_value_is_withdrawn_and_the_new_one_filed(make_old, make_new):
    old, new = make_old(), make_new()
    idx = Index()
    # The other holder shares the very value, container or object.
    target, other = Rec(v=old), Rec(v=old)
    idx.add_object(target)
    idx.add_object(other)
    target.v = new
    assert_finds(idx, probes(old), ids(other))
    assert_finds(idx, probes(new), ids(target))
    target.v = old
    assert_finds(idx, probes(old), ids(target, other))
    assert_finds(idx, probes(new), set())
    assert ids(*idx.collect()) == ids(target, other)


def test_first_value_of_a_name_the_index_has_never_seen():
    idx = Index()
    o = Rec(a=1)
    idx.add_object(o)
    o.name_first_written_after_the_add = [3, "x"]
    o.child = Rec(inner_name_first_written_after_the_add=4)
    assert found(idx, "name_first_written_after_the_add", 3) == ids(o)
    assert found(idx, "name_first_written_after_the_add", "x") == ids(o)
    assert found(idx, "child.inner_name_first_written_after_the_add", 4) == ids(o)
    o.child.another_inner_name_never_seen = 5
    assert found(idx, "child.another_inner_name_never_seen", 5) == ids(o)


# --- Containers changed in place --------------------------------------------

@pytest.mark.parametrize(
    "make,grow,shrink",
    [(list, list.append, list.remove), (set, set.add, set.discard)],
    ids=["list", "set"],
)
def test_a_container_changed_in_place_withdraws_what_it_filed(make, grow, shrink):
    idx = Index()
    held = make(["first", "second", 21])
    target = Rec(tags=held)
    other = Rec(tags=["first", "second", "appended", "late", 21])
    idx.add_object(target)
    idx.add_object(other)
    grow(held, "appended")
    shrink(held, "first")
    # The same container assigned again is filed as it is now.
    target.tags = held
    assert found(idx, "tags", "first") == ids(other)
    assert found(idx, "tags", "appended") == ids(target, other)
    grow(held, "late")
    shrink(held, "second")
    target.tags = ["replacement"]
    for gone in ("first", "second", "appended", "late", 21):
        assert found(idx, "tags", gone) == ids(other), gone
    assert found(idx, "tags", "replacement") == ids(target)
    assert idx.reduced_query(Q.starts_with("tags", "app")).collect() == [other]


# --- Nested objects ----------------------------------------------------------

def test_a_nested_object_moved_to_another_holder():
    idx = Index()
    child = Rec(name="moving")
    first, second = Rec(child=child), Rec(kids=[])
    idx.add_object(first)
    idx.add_object(second)
    second.kids = ["x", (child,)]
    first.child = None
    assert found(idx, "child.name", "moving") == set()
    assert found(idx, "kids.name", "moving") == ids(second)
    child.name = "renamed"
    assert found(idx, "kids.name", "renamed") == ids(second)
    assert found(idx, "kids.name", "moving") == set()
    assert found(idx, "child.name", "renamed") == set()


def test_a_shared_nested_object_loses_exactly_one_holder():
    idx = Index()
    shared = Rec(name="shared")
    first = Rec(child=shared, kids=[shared])
    second = Rec(child=shared)
    for o in (first, second, shared):
        idx.add_object(o)
    first.child = Rec(name="replacement")
    assert found(idx, "child.name", "shared") == ids(second)
    assert found(idx, "child.name", "replacement") == ids(first)
    assert found(idx, "kids.name", "shared") == ids(first)
    shared.name = "renamed"
    assert found(idx, "child.name", "renamed") == ids(second)
    assert found(idx, "kids.name", "renamed") == ids(first)
    assert found(idx, "name", "renamed") == ids(shared)
    second.child = None
    first.kids = []
    # Still a member, though no holder reaches it.
    shared.name = "alone"
    assert found(idx, "name", "alone") == ids(shared)
    assert found(idx, "child.name", "alone") == set()
    assert found(idx, "kids.name", "alone") == set()


def test_writes_to_a_nested_object_reach_every_index():
    leaf = Rec(name="leaf")
    mid = Rec(child=leaf)
    top = Rec(child=mid)
    in_list = Rec(kids=[(leaf,)])
    indexes = {}
    for path, member in (("child.child.name", top), ("child.name", mid),
                         ("name", leaf), ("kids.name", in_list)):
        indexes[path] = (Index(), member)
        indexes[path][0].add_object(member)
    leaf.name = "renamed"
    leaf.tags = [41, "t"]
    for path, (idx, member) in indexes.items():
        assert found(idx, path, "renamed") == ids(member), path
        assert found(idx, path, "leaf") == set(), path
        tags = path.rsplit(".", 1)[0] + ".tags" if "." in path else "tags"
        assert found(idx, tags, 41) == ids(member), tags


@pytest.mark.parametrize("cut", ["top", "middle"])
def test_cutting_a_chain_lets_go_of_what_no_member_reaches(cut, collect_garbage):
    idx = Index()
    leaf = Rec(name="leaf")
    mid = Rec(name="mid", child=leaf)
    top = Rec(name="top", child=mid)
    idx.add_object(top)
    assert found(idx, "child.child.name", "leaf") == ids(top)
    if cut == "top":
        top.child = "none"
        unreached = [mid, leaf]
    else:
        mid.child = "none"
        unreached = [leaf]
        assert found(idx, "child.name", "mid") == ids(top)
    assert found(idx, "child.child.name", "leaf") == set()
    leaf.name = "written after the cut"
    assert found(idx, "child.child.name", "written after the cut") == set()
    refs = [weakref.ref(o) for o in unreached]
    del leaf, mid, unreached
    collect_garbage()
    assert [r() for r in refs] == [None] * len(refs)
    assert idx.collect() == [top]


def _self_loop(holder):
    a = Rec(name="a")
    a.me = a
    return [a]


def _pair(holder):
    a, b = Rec(name="a"), Rec(name="b")
    a.peer, b.peer = b, a
    return [a, b]


def _ring_through_lists(holder):
    ring = [Rec(name=n) for n in "abc"]
    for x, y in zip(ring, ring[1:] + ring[:1]):
        x.next = [(y,)]
    return ring


def _back_to_the_member(holder):
    a, b = Rec(name="a"), Rec(name="b")
    a.peer, b.peer, b.owner = b, a, holder
    return [a, b]


@pytest.mark.parametrize("shape", [_self_loop, _pair, _ring_through_lists,
                                   _back_to_the_member],
                         ids=["self loop", "pair", "ring through lists",
                              "back to the member"])
def test_a_cycle_no_member_reaches_is_let_go(shape, collect_garbage):
    idx = Index()
    holder = Rec(name="holder")
    idx.add_object(holder)
    cycle = shape(holder)
    holder.child = cycle[0]
    assert found(idx, "child.name", "a") == ids(holder)
    holder.child = 0
    assert found(idx, "child.name", "a") == set()
    refs = [weakref.ref(o) for o in cycle]
    del cycle
    collect_garbage()
    assert [r() for r in refs] == [None] * len(refs)
    assert idx.collect() == [holder]


# --- Several indexes and views -----------------------------------------------

def test_an_object_in_two_indexes_and_in_views():
    first, second = Index(), Index()
    o, p = Rec(color="red"), Rec(color="red")
    for idx in (first, second):
        idx.add_object(o)
        idx.add_object(p)
    view = first.reduced(color="red")
    o.color = "blue"
    for idx in (first, second):
        assert found(idx, "color", "blue") == ids(o)
        assert found(idx, "color", "red") == ids(p)
    # The view keeps the ids it was made with; narrowing reads current values.
    assert ids(*view.collect()) == ids(o, p)
    assert ids(*view.reduced().collect()) == ids(o, p)
    assert view.reduced(color="red").collect() == [p]
    assert view.reduced_query(Q.eq("color", "blue")).collect() == [o]
    narrowed = view.reduced_query(Q.ne("color", "red"))
    o.color = "green"
    assert narrowed.collect() == [o]
    assert narrowed.reduced(color="blue").collect() == []
    assert narrowed.reduced(color="green").collect() == [o]
    assert second.reduced(color="green").collect() == [o]


def test_objects_that_outlived_an_index_follow_the_ones_they_join(collect_garbage):
    # More objects than one plan of a batch takes, each added again in a
    # batch and one by one: every write reaches each live index once.
    objs = [Rec(color="red", n=i) for i in range(2500)]
    gone = Index()
    gone.add_object_many(objs)
    other = Index()
    other.add_object(objs[0])
    del gone
    collect_garbage()
    a, b = Index(), Index()
    a.add_object_many(objs)
    a.add_object_many(objs[::3])
    for o in objs[::2]:
        b.add_object(o)
        b.add_object(o)
    b.add_object_many(objs[:10])
    for o in objs:
        o.color = "blue"
    objs[0].color = "green"
    assert ids(*a.reduced(color="blue").collect()) == ids(*objs[1:])
    assert a.reduced(color="red").collect() == []
    assert ids(*b.reduced(color="blue").collect()) == ids(*(objs[1:10] + objs[10::2]))
    assert b.reduced(color="green").collect() == [objs[0]]
    assert other.reduced(color="green").collect() == [objs[0]]
    assert len(a) == 2500 and len(b) == 1255 and len(other) == 1


def test_a_view_narrows_by_current_values_after_its_index_is_gone(collect_garbage):
    idx = Index()
    o = Rec(v=1)
    idx.add_object(o)
    view = idx.reduced(v=1)
    del idx
    collect_garbage()
    o.v = 2
    assert view.collect() == [o]
    assert view.reduced(v=2).collect() == [o]
    assert view.reduced(v=1).collect() == []


@pytest.mark.timeout(60)
def test_an_object_that_holds_itself():
    run_isolated("""
        b = Rec(name="b")
        p = Rec(name="p")
        idx.add_object(b)
        idx.add_object(p)
        b.me = b
        def find(path, value):
            return {o.name for o in idx.reduced_query(Q.eq(path, value)).collect()}
        assert find("me.name", "b") == {"b"}
        assert find("me.me.me.name", "b") == {"b"}
        b.name = "renamed"
        assert find("me.me.name", "renamed") == {"renamed"}
        assert find("me.name", "b") == set()
        b.me = [b, (b, [b])]
        p.me = b
        assert find("me.me.name", "renamed") == {"renamed", "p"}
        b.me = b
        b.me = None
        assert find("me.name", "renamed") == {"p"}
        assert find("me.me.name", "renamed") == set()
        assert find("name", "renamed") == {"renamed"}
    """, timeout=30)


# --- Values that cannot be classified ----------------------------------------

@pytest.mark.parametrize(
    "make,error",
    [
        (lambda: 2**70, OverflowError),
        (lambda: -(2**63) - 1, OverflowError),
        (lambda: "\ud800", UnicodeEncodeError),
        (lambda: MyDict(a=1), TypeError),
        (lambda: [1, bytearray(b"x")], TypeError),
        (lambda: [1, [2**70]], OverflowError),
        (lambda: ("fine", Unhashable()), TypeError),
        (lambda: Rec(ok=1, bad=[bytearray(b"x")]), TypeError),
        (lambda: [Rec(ok=1, deeper=Rec(bad=[2, bytearray()]))], TypeError),
    ],
    ids=["wide int", "wide negative int", "lone surrogate", "dict subclass",
         "bytearray in a list", "wide int one list deeper",
         "unhashable in a tuple", "nested object holding a bytearray",
         "bytearray two objects deep"],
)
def test_a_value_that_cannot_be_classified_changes_nothing(make, error):
    kept = ["kept", 31]
    o = Rec(v=kept, n=0)
    holder = Rec(child=o)
    first, second = Index(), Index()
    first.add_object(o)
    second.add_object(holder)
    bad = make()
    for name in ("v", "name_only_a_failed_write_used"):
        with pytest.raises(error):
            setattr(o, name, bad)
    assert o.v is kept
    assert not hasattr(o, "name_only_a_failed_write_used")
    assert repr(o) == "<Indexable with 2 attributes>"
    for idx, prefix, member in ((first, "", o), (second, "child.", holder)):
        assert found(idx, prefix + "v", "kept") == ids(member)
        assert found(idx, prefix + "v", 31) == ids(member)
        for path in ("v", "v.ok", "name_only_a_failed_write_used"):
            assert found(idx, prefix + path, 1) == set(), path
    # Nothing half-done is left for the next write to trip over.
    o.v = "after"
    assert found(first, "v", "after") == ids(o)
    assert found(first, "v", "kept") == set()
    assert found(second, "child.v", "after") == ids(holder)


# --- Element ids go back -------------------------------------------------------

@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "churn",
    [
        pytest.param("""
            holder = Rec(tags=[])
            idx.add_object(holder)
            def churn(round_):
                holder.tags = [f"{round_}-{i}" for i in range(1000)]
        """, id="list replaced"),
        pytest.param("""
            holder = Rec(child=None)
            idx.add_object(holder)
            def churn(round_):
                holder.child = Rec(tags=[f"{round_}-{i}" for i in range(1000)])
        """, id="nested object let go"),
        pytest.param("""
            def churn(round_):
                short_lived = Index()
                short_lived.add_object(
                    Rec(tags=[f"{round_}-{i}" for i in range(1000)]))
        """, id="index dropped"),
    ],
)
def test_element_ids_are_given_back(churn):
    # Ids are process-wide and the most recently freed is reused first;
    # collect() lists by id, so an object made later that lists before `high`
    # got an id freed below it. 3000 freed ids below `high` outlast all 200
    # rounds only if every round gives its 1000 element ids back.
    run_isolated(textwrap.dedent(churn) + textwrap.dedent("""
        import gc
        gc.disable()
        pad = [Rec() for _ in range(3000)]
        high = Rec()
        del pad
        for round_ in range(200):
            churn(round_)
        fresh = [Rec() for _ in range(1000)]
        probe = Index()
        for o in fresh + [high]:
            probe.add_object(o)
        listed = probe.collect()
        assert listed[-1] is high, len(listed) - 1 - listed.index(high)
    """), timeout=100)


# --- Threads -------------------------------------------------------------------

def run_threads(targets, timeout):
    errors = []

    def guarded(fn, *args):
        try:
            fn(*args)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []


def scan(objs, path, value):
    return {id(o) for o in objs
            if any(v == value for end in follow(o, path)
                   for v in scalars_of(end))}


def assert_agrees_with_a_scan(idx, objs, paths, values):
    for path in paths:
        for value in values:
            assert found(idx, path, value) == scan(objs, path, value), (path, value)


WRITERS, OWNED, ROUNDS = 3, 30, 400


@pytest.mark.timeout(180)
def test_writers_readers_and_queries_on_the_same_objects():
    # Each writer owns a disjoint group and writes only values of its own
    # range, so no query may ever return another writer's object for them.
    def value(w, x):
        return w * 1000 + x

    groups = [[Rec(owner=w, n=value(w, 0), tags=[], child=Rec(v=value(w, 0)))
               for _ in range(OWNED)] for w in range(WRITERS)]
    everything = [o for g in groups for o in g]
    idx, odd = Index(), Index()
    for i, o in enumerate(everything):
        idx.add_object(o)
        if i % 2:
            odd.add_object(Rec(held=o))
    done = threading.Event()

    def final(w, k):
        return value(w, k % 7)

    def writer(w):
        rng = random.Random(w)
        for i in range(ROUNDS):
            o = groups[w][rng.randrange(OWNED)]
            o.n = value(w, rng.randrange(50))
            o.tags = [value(w, rng.randrange(50)), f"w{w}"]
            if i % 3:
                o.child.v = value(w, rng.randrange(50))
            else:
                o.child = Rec(v=value(w, rng.randrange(50)))
        for k, o in enumerate(groups[w]):
            o.n = final(w, k)
            o.tags = [final(w, k + 1), f"w{w}"]
            o.child = Rec(v=final(w, k + 2))

    def reader():
        while not done.is_set():
            for o in everything:
                assert o.n // 1000 == o.owner
                assert o.child.v // 1000 == o.owner
                o.tags

    def querier(seed):
        rng = random.Random(seed)
        while not done.is_set():
            w = rng.randrange(WRITERS)
            x = value(w, rng.randrange(50))
            for path in ("n", "tags", "child.v"):
                got = idx.reduced_query(Q.eq(path, x)).collect()
                assert all(o.owner == w for o in got), path
                got = odd.reduced_query(Q.eq("held." + path, x)).collect()
                assert all(o.held.owner == w for o in got), path
            got = idx.reduced_query(Q.bt("n", value(w, 0), value(w, 999))).collect()
            assert all(o.owner == w for o in got)

    def writers_then_stop():
        try:
            run_threads([(writer, w) for w in range(WRITERS)], timeout=150)
        finally:
            done.set()

    run_threads([(writers_then_stop,), (reader,), (querier, 1), (querier, 2)],
                timeout=160)
    for w, group in enumerate(groups):
        for k, o in enumerate(group):
            assert (o.n, o.tags[0], o.child.v) == (
                final(w, k), final(w, k + 1), final(w, k + 2))
    values = [value(w, x) for w in range(WRITERS) for x in range(50)]
    assert_agrees_with_a_scan(idx, everything, ["n", "tags", "child.v"], values)
    holders = odd.collect()
    assert_agrees_with_a_scan(odd, holders, ["held.n", "held.child.v"], values)


@pytest.mark.timeout(120)
def test_a_reader_and_writers_of_one_object_never_deadlock():
    o = Rec(v=0, child=Rec(v=0), tags=[])
    idx, holders = Index(), Index()
    idx.add_object(o)
    holders.add_object(Rec(peer=[o]))
    done = threading.Event()

    def writer(base):
        for i in range(3000):
            o.v = base + i % 50
            o.child.v = base + i % 50
            o.tags = [base + i % 50, o]
            if i % 100 == 0:
                o.child = Rec(v=base)

    def reader():
        while not done.is_set():
            o.v, o.child.v, o.tags
            repr(o)
            Indexable.__dir__(o)
            idx.get_by_attribute(v=o.v)
            holders.reduced_query(Q.eq("peer.child.v", o.child.v)).collect()

    def writers_then_stop():
        try:
            run_threads([(writer, 0), (writer, 1000)], timeout=100)
        finally:
            done.set()

    run_threads([(writers_then_stop,), (reader,)], timeout=110)
    values = [b + x for b in (0, 1000) for x in range(50)]
    assert_agrees_with_a_scan(idx, [o], ["v", "child.v", "tags"], values)
    assert_agrees_with_a_scan(holders, holders.collect(),
                              ["peer.v", "peer.child.v", "peer.tags"], values)


@pytest.mark.timeout(180)
def test_adds_racing_writes_to_the_same_objects():
    for round_ in range(20):
        idx = Index()
        objs = [Rec(n=0, tags=[0], child=Rec(v=0)) for _ in range(300)]
        added = [0]
        barrier = threading.Barrier(2)

        def adder():
            barrier.wait()
            for i, o in enumerate(objs):
                idx.add_object(o)
                added[0] = i

        def writer(seed):
            # Writes land around the object being added right now.
            rng = random.Random(seed)
            barrier.wait()
            for _ in range(3000):
                i = min(len(objs) - 1, max(0, added[0] + rng.randrange(-2, 4)))
                o = objs[i]
                what = rng.randrange(4)
                if what == 0:
                    o.n = rng.randrange(10)
                elif what == 1:
                    o.tags = [rng.randrange(10), rng.randrange(10)]
                elif what == 2:
                    o.child.v = rng.randrange(10)
                else:
                    o.child = Rec(v=rng.randrange(10))

        run_threads([(adder,), (writer, round_)], timeout=150)
        assert ids(*idx.collect()) == ids(*objs)
        assert_agrees_with_a_scan(idx, objs, ["n", "tags", "child.v"], range(10))


def test_removing_a_member_lets_go_of_what_only_it_reached(collect_garbage):
    shared = Rec(v=5)
    alone = Rec(v=6)
    a = Rec(n=1, tags=["x", "y"], child=shared, other=alone)
    b = Rec(n=2, child=shared)
    idx = Index()
    idx.add_object(a)
    idx.add_object(b)
    view = idx.reduced(n=1)
    gone = weakref.ref(alone)

    idx.remove_object(a)
    idx.remove_object(a)  # not a member any more: nothing to do
    assert ids(*idx.collect()) == ids(b)
    assert found(idx, "child.v", 5) == ids(b)
    assert found(idx, "tags", "x") == set()
    assert found(idx, "other.v", 6) == set()
    # A view no longer lists or answers an object the index let go of.
    assert view.collect() == []
    assert view.reduced().collect() == []
    assert view.reduced_query(Q.ne("n", 3)).collect() == []
    del view, a, alone
    collect_garbage()
    assert gone() is None

    # A member another member reaches stays reachable through it.
    b.peer = shared
    idx.add_object(shared)
    idx.remove_object(shared)
    assert found(idx, "peer.v", 5) == ids(b)
    assert ids(*idx.collect()) == ids(b)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda idx: idx.remove_object(3),
         "argument 'py_ref': 'int' object cannot be converted to 'Indexable'"),
        (lambda idx: idx.remove_object(),
         "Index.remove_object() missing 1 required positional argument: "
         "'py_ref'"),
    ],
)
def test_remove_object_argument_errors(call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(Index())


@pytest.mark.timeout(120)
def test_assigning_a_new_object_while_another_thread_writes_to_it():
    # The new object is in no index until the assignment files it, so a
    # write to it takes the short way: it must land before the assignment's
    # check (which then prepares again) or wait for the assignment.
    run_isolated("""
        o = Rec(a=1)
        idx.add_object(o)
        latest = [Rec(y=0)]
        errors = []
        finish = writing(lambda k: setattr(latest[0], "y", k), errors)
        try:
            for _ in range(100_000):
                p = Rec(y=-1)
                latest[0] = p
                o.x = p
                if errors:
                    break
        finally:
            finish()
        assert errors == [], errors
        assert idx.get_by_attribute(**{"x.y": o.x.y}) == [o]
        assert idx.get_by_attribute(**{"x.y": -1}) == ([o] if o.x.y == -1
                                                     else [])
    """, timeout=100)
