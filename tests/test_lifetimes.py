"""Cycles through indexes, views and queries: the cycle collector frees them,
keeps whatever a reachable object still uses, and is safe while other threads
file into the indexes it traverses."""
import textwrap
import weakref

import pytest

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from test_add_engine import run_isolated


class Rec(Indexable):
    pass


def _member():
    a = Rec(n=1)
    idx = Index()
    idx.add_object(a)
    return a, idx


def _index():
    a, idx = _member()
    a.idx = idx
    return a


def _view():
    a, idx = _member()
    a.view = idx.reduced(n=1)
    return a


def _view_of_a_view():
    a, idx = _member()
    a.view = idx.reduced(n=1).reduced_query(Q.eq("n", 1))
    return a


def _index_through_a_nested_object():
    # `a` is filed only as what a member holds, with the member's handle.
    a = Rec(n=1)
    holder = Rec(child=a)
    idx = Index()
    idx.add_object(holder)
    a.idx = idx
    return a


def _query():
    a = Rec(n=1)
    a.q = Q.eq("x", a)
    return a


def _combined_query():
    a = Rec(n=1)
    a.q = Q.and_(Q.eq("x", a), Q.not_(Q.in_("y", [a, 2])), Q.gt("n", 0))
    return a


def _index_through_a_query():
    a, idx = _member()
    a.q = Q.or_(Q.eq("x", idx))
    return a


@pytest.mark.parametrize("make", [
    _index, _view, _view_of_a_view, _index_through_a_nested_object, _query,
    _combined_query, _index_through_a_query,
], ids=["index", "view", "view of a view", "index through a nested object",
        "query", "combined query", "index through a query"])
def test_cycle_is_collected(make, collect_garbage):
    ref = weakref.ref(make())
    collect_garbage()
    assert ref() is None


def _kept_by_a_view():
    a, idx = _member()
    a.idx = idx
    return idx.reduced(n=1), a, "n"


def _kept_by_a_combination():
    a = Rec(n=1)
    leaf = Q.eq("x", a)
    a.q = leaf
    return Q.not_(Q.and_(leaf, leaf)), a, None


def _kept_by_its_index():
    # `a` shares its handle with the member's value that holds it.
    a = Rec(n=1)
    holder = Rec(child=a)
    idx = Index()
    idx.add_object(holder)
    a.idx = idx
    return idx, a, "child.n"


def _kept_by_a_name():
    # Only the name holds `a`; everything else in the cycle is garbage but
    # for it.
    _, a, _ = _kept_by_its_index()
    return a, a, None


@pytest.mark.parametrize("make", [
    _kept_by_a_view, _kept_by_a_combination, _kept_by_its_index,
    _kept_by_a_name,
], ids=["view", "combination", "index", "name"])
def test_a_reachable_holder_keeps_the_cycle_intact(make, collect_garbage):
    keeper, a, path = make()
    ref = weakref.ref(a)
    del a
    collect_garbage()
    assert ref() is not None and ref().n == 1  # not cleared
    if path is not None:  # and the keeper still finds it
        assert len(keeper.reduced_query(Q.eq(path, 1)).collect()) == 1


@pytest.mark.timeout(60)
def test_cleared_index_and_view_raise_cleanly():
    # What the collector does to an index or a view in a cycle, done to live
    # ones: later calls raise, and what they held is unharmed.
    run_isolated("""
        import ctypes
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype = ctypes.c_void_p
        get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
        TP_CLEAR = 51

        def clear(obj):
            slot = get_slot(type(obj), TP_CLEAR)
            ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj)

        a = Rec(n=1)
        idx.add_object(a)
        view = idx.reduced(n=1)
        clear(view)
        for call in (view.collect, lambda: view.reduced(n=1),
                     lambda: view.reduced_query(Q.eq("n", 1))):
            try:
                call()
            except ReferenceError:
                pass
            else:
                raise AssertionError("a cleared view answered")
        assert idx.reduced(n=1).collect() == [a]
        keep = idx.reduced(n=1)
        clear(idx)
        for call in (idx.collect, lambda: idx.reduced(n=1),
                     lambda: idx.get_by_attribute(n=1),
                     lambda: idx.add_object(Rec()),
                     lambda: idx.remove_object(a),
                     lambda: idx.reduced_query(Q.eq("n", 1))):
            try:
                call()
            except ReferenceError:
                pass
            else:
                raise AssertionError("a cleared index answered")
        assert keep.collect() == [a]  # the view keeps the record
        a.n = 2
        assert a.n == 2 and keep.reduced(n=2).collect() == [a]
        del idx, keep, view
    """)


@pytest.mark.timeout(120)
def test_collecting_while_threads_file_and_assign():
    # Traversal meets tables and stores that other threads are writing
    # without the interpreter lock; it must skip them, never wait or crash.
    run_isolated("""
        import gc, threading, weakref
        stop = threading.Event()
        errors = []
        freed = []

        def churn(seed):
            try:
                i = 0
                while not stop.is_set():
                    o = Rec(n=i, tags=[i, str(i)], seed=seed)
                    idx.add_object(o)
                    o.n = i + 1
                    o.child = Rec(v=i)
                    # Cycles for the collector, through every kind.
                    a, local = Rec(n=1), Index()
                    local.add_object(a)
                    a.idx, a.view = local, local.reduced(n=1)
                    a.q = Q.and_(Q.eq("x", a), Q.eq("y", local))
                    freed.append(weakref.ref(a))
                    del a, local
                    i += 1
            except BaseException as exc:
                errors.append(exc)

        threads = [threading.Thread(target=churn, args=(s,)) for s in range(2)]
        for t in threads:
            t.start()
        for _ in range(200):
            gc.collect()
        stop.set()
        for t in threads:
            t.join()
        assert errors == [], errors
        gc.collect()
        assert all(r() is None for r in freed), "a cycle was kept"
        assert len(idx.collect()) == len(idx.reduced_query(Q.ge("n", 1)).collect())
        for o in idx.collect():
            assert o.child.v == o.n - 1 and o.tags == [o.n - 1, str(o.n - 1)]
    """)


# User code that runs in the middle of a call (a property, __hash__) and
# empties the containers the call reads its objects from, found through the
# collector: the call must hold what it still needs.
EMPTIED_MIDWAY = {
    "order_by": """
        fired = []
        class Prop(Indexable):
            @property
            def key(self):
                if not fired:
                    fired.append(1)
                    for r in gc.get_referrers(self):
                        if type(r) is list:
                            r.clear()
                return 0
        idx.add_object_many([Prop(n=i) for i in range(8)])
        assert len(idx.collect(order_by="key")) == 8
    """,
    "union_with": """
        armed = []
        class Key:
            def __hash__(self):
                if armed:
                    armed.clear()
                    victims = other.collect()
                    for v in victims:
                        other.remove_object(v)
                    for r in gc.get_referrers(victims[-1]):
                        if type(r) is list and r is not victims:
                            r.clear()
                    victims.clear()
                return 1
        def filled():
            index = Index()
            index.add_object_many([Rec(tags=[Key()], n=i) for i in range(50)])
            return index
        other = filled()
        armed.append(1)
        idx.union_with(other)
        other = filled()
        view = other.reduced()
        armed.append(1)
        rebased = view.rebase()
        assert len(idx) == 50 and len(rebased) == 50
    """,
    "containers being walked": """
        # The first container walked has an element whose hash replaces
        # the object's values, the other container among them, before the
        # walk reaches it; the add plans again from the values then.
        class Key:
            armed = True
            def __hash__(self):
                if Key.armed:
                    Key.armed = False
                    for r in filled:
                        r.c1[:] = []
                        r.c2[:] = []
                        r.c1 = r.c2 = ["later"]
                    gc.collect()
                return 1
        filled = []
        def fill(r):
            r.c1 = [Key(), "x" * 40]
            r.c2 = [Key(), "y" * 40, ["z" * 40]]
            filled.append(r)
        holders = [Rec(n=i) for i in range(3)]
        fill(holders[0])
        idx.add_object(holders[0])
        assert idx.reduced(c2="later").collect() == [holders[0]]
        Key.armed = True
        for r in holders[1:]:
            fill(r)
        idx.add_object_many(holders[1:])
        assert len(idx.reduced(c1="later")) == len(idx.reduced(c2="later")) == 3
        assert idx.reduced(c2="y" * 40).collect() == []
    """,
    "values": """
        class Key:
            armed = True
            def __hash__(self):
                if Key.armed:
                    Key.armed = False
                    holders = [r for r in gc.get_referrers(self)
                               if type(r) in (dict, list)
                               and r is not globals()]
                    for r in holders:
                        r.clear()
                return 1
        for call in (lambda: Rec(**{"k": Key()}),
                     lambda: Rec(**{"name_a": 1, "z": Key()}),
                     lambda: idx.reduced(**{"k": Key()}),
                     lambda: Rec().__setstate__({"k": Key()})):
            Key.armed = True
            call()
            gc.collect()
    """,
}


@pytest.mark.parametrize("body", EMPTIED_MIDWAY.values(), ids=EMPTIED_MIDWAY)
def test_user_code_that_empties_what_a_call_reads_from(body):
    run_isolated("import gc\n" + textwrap.dedent(body))


# A chain of indexes, each holding an object that holds the next index (or
# a view of it), is freed without native recursion as deep as the chain.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("link", ["Rec(ix=ix)", "Rec(v=ix.reduced())"])
def test_long_chains_of_indexes_are_freed(link):
    run_isolated(f"""
        import gc, weakref
        h = Rec(x=0)
        first = weakref.ref(h)
        for _ in range(100_000):
            ix = Index()
            ix.add_object(h)
            h = {link}
        ix = None
        del h
        gc.collect()
        assert first() is None
    """, timeout=100)
