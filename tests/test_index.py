"""Index: adding objects, listing them, keyword queries, views."""
import gc
import inspect
import threading
import weakref

import pytest

import Vantrel
from Vantrel import FilteredIndex, Index, Indexable
from Vantrel import PyQueryExpr as Q


class Car(Indexable):
    pass


def test_first_use_end_to_end():
    idx = Index()
    red = Car(color="red", year=2001)
    blue = Car(color="blue", year=1999)
    red2 = Car(color="red", year=2020)
    for car in (red, blue, red2):
        idx.add_object(car)
    # Ids are reused, so creation order is not id order.
    got = idx.get_by_attribute(color="red")
    assert sorted(map(id, got)) == sorted(map(id, [red, red2]))
    view = idx.reduced(color="red")
    assert isinstance(view, FilteredIndex)
    assert view.reduced(year=2020).collect() == [red2]
    assert idx.reduced_query(Q.lt("year", 2000)).collect() == [blue]


def test_all_lists_the_five_names_in_order():
    assert Vantrel.__all__ == ["sum_as_string", "Index", "Indexable",
                               "FilteredIndex", "PyQueryExpr"]


def test_collect_orders_by_id_and_lists_each_object_once():
    idx = Index()
    assert idx.collect() == []
    objs = [Car(n=i) for i in range(5)]
    for o in (objs[3], objs[1], objs[4], objs[1]):
        idx.add_object(o)
    got = idx.collect()
    assert sorted(map(id, got)) == sorted(map(id, [objs[1], objs[3], objs[4]]))
    assert len(got) == 3
    assert idx.get_by_attribute() == got
    assert idx.reduced().collect() == got


def test_adding_twice_changes_no_result():
    idx = Index()
    o = Car(tags=["a", "b"], n=1)
    idx.add_object(o)
    idx.add_object(o)
    assert idx.collect() == [o]
    assert idx.get_by_attribute(tags="a") == [o]
    assert idx.get_by_attribute(n=1) == [o]


def test_object_without_attributes():
    idx = Index()
    o = Car()
    idx.add_object(o)
    assert idx.collect() == [o]
    assert idx.get_by_attribute(x=1) == []


def test_signatures_and_docstrings():
    assert str(inspect.signature(Index)) == "()"
    assert Index.collect.__text_signature__ == (
        "($self, /, *, order_by=None, descending=False, limit=None)")
    assert str(inspect.signature(Index.add_object)) == "(self, /, py_ref)"
    assert Index.reduced.__text_signature__ == "($self, **kwargs)"
    assert FilteredIndex.reduced_query.__text_signature__ == "($self, query)"
    assert Q.bt.__text_signature__ == "(attr, lower, upper)"
    # No constructor, so no signature line: the docstring is all text.
    assert FilteredIndex.__doc__.startswith("A view of the members")
    assert Q.__doc__.startswith("A query over attribute values")


def test_classes_that_cannot_be_subclassed_or_constructed():
    with pytest.raises(TypeError):
        class Sub(Index):  # noqa: F841
            pass
    with pytest.raises(TypeError, match="^No constructor defined for FilteredIndex$"):
        FilteredIndex()
    with pytest.raises(TypeError, match="^No constructor defined for PyQueryExpr$"):
        Q()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: Index(1),
         "Index.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Index(x=1),
         "Index.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Index().add_object(5),
         "argument 'py_ref': 'int' object cannot be converted to 'Indexable'"),
        (lambda: Index().add_object(),
         "Index.add_object() missing 1 required positional argument: 'py_ref'"),
        (lambda: Index().add_object(Car(), Car()),
         "Index.add_object() takes 1 positional arguments but 2 were given"),
        (lambda: Index().reduced_query(5),
         "argument 'query': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Index().reduced(1),
         "Index.reduced() takes 0 positional arguments but 1 was given"),
        (lambda: Index().get_by_attribute(1),
         "Index.get_by_attribute() takes 0 positional arguments but 1 was given"),
        (lambda: Index().reduced().reduced_query("x"),
         "argument 'query': 'str' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Index().reduced_query(query=Q.eq("a", 1), other=2),
         "Index.reduced_query() got an unexpected keyword argument 'other'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("bad", [2**70, "\ud800", bytearray(b"x")])
def test_unclassifiable_keyword_value_raises_before_querying(bad):
    idx = Index()
    idx.add_object(Car(a=1))
    with pytest.raises((OverflowError, UnicodeEncodeError, TypeError)):
        idx.get_by_attribute(a=bad)


def test_add_object_by_keyword():
    idx = Index()
    o = Car(a=1)
    idx.add_object(py_ref=o)
    assert idx.collect() == [o]


def test_objects_are_released_with_the_index(collect_garbage):
    idx = Index()
    o = Car(a=1, tags=["x"])
    ref = weakref.ref(o)
    idx.add_object(o)
    view = idx.reduced(a=1)
    del o, idx
    collect_garbage()
    assert ref() is not None  # the view shares the stored objects
    assert view.collect()[0] is ref()
    del view
    collect_garbage()
    assert ref() is None


def test_view_outlives_its_index_and_ignores_later_objects():
    idx = Index()
    a = Car(k=1)
    idx.add_object(a)
    view = idx.reduced(k=1)
    idx.add_object(Car(k=1))
    assert view.collect() == [a]
    assert view.reduced(k=1).collect() == [a]
    del idx
    gc.collect()
    assert view.reduced_query(Q.eq("k", 1)).collect() == [a]


def test_views_never_escape_their_ids():
    idx = Index()
    objs = [Car(k=i % 3) for i in range(9)]
    for o in objs:
        idx.add_object(o)
    view = idx.reduced(k=1)
    assert set(map(id, view.reduced_query(Q.not_(Q.eq("k", 1))).collect())) == set()
    assert view.reduced_query(Q.ne("k", 0)).collect() == view.collect()
    assert view.reduced_query(Q.or_(Q.eq("k", 0), Q.eq("k", 1))).collect() == \
        view.collect()


def test_threads_add_and_query_one_index():
    idx = Index()
    errors = []

    def adder(base):
        try:
            for i in range(300):
                idx.add_object(Car(n=base + i, group=base, tags=[i, str(i)],
                                   sub=Car(v=i)))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def querier():
        try:
            for i in range(300):
                idx.get_by_attribute(group=0)
                idx.reduced_query(Q.and_(Q.gt("n", i), Q.eq("sub.v", i))).collect()
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=adder, args=(b,)) for b in (0, 1000, 2000)]
    threads += [threading.Thread(target=querier) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert not errors
    assert len(idx.collect()) == 900
    assert len(idx.get_by_attribute(group=1000)) == 300
    assert len(idx.reduced_query(Q.eq("sub.v", 5)).collect()) == 3


@pytest.mark.timeout(120)
def test_membership_tests_while_another_thread_adds_and_removes_neighbours():
    # Membership is answered without the interpreter lock while another
    # thread adds and removes objects whose ids are next to the ones asked
    # about: their slots move and their memory goes meanwhile.
    idx = Index()
    objs = [Car(n=i) for i in range(4096)]
    asked = objs[::64]
    churned = [o for o in objs if o not in asked]
    for o in asked:
        idx.add_object(o)
    view = idx.reduced_query(Q.ge("n", 0))
    stop = threading.Event()
    errors = []
    rounds = []

    def churn():
        try:
            while not stop.is_set():
                idx.add_object_many(churned)
                for o in churned:
                    idx.remove_object(o)
                rounds.append(1)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        while len(rounds) < 5 and not errors:
            assert all(o in idx for o in asked)
            assert all(o in view for o in asked)
            assert not any(o in view for o in churned)
    finally:
        stop.set()
        thread.join(timeout=60)
    assert not thread.is_alive(), "deadlock"
    assert not errors
    assert sorted(o.n for o in idx.collect()) == [o.n for o in asked]


def test_threads_add_first_values_of_one_new_attribute():
    for round_ in range(20):
        idx = Index()
        name = f"fresh_attr_{round_}"
        barrier = threading.Barrier(2)
        objs = [[Car(**{name: t * 100 + i}) for i in range(50)] for t in range(2)]

        def add(batch):
            barrier.wait()
            for o in batch:
                idx.add_object(o)

        threads = [threading.Thread(target=add, args=(b,)) for b in objs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert len(idx.reduced_query(Q.ge(name, 0)).collect()) == 100


@pytest.mark.timeout(120)
def test_threads_creating_attributes_while_others_file_lists_and_list():
    # One thread keeps creating maps (write lock on the attribute maps) while
    # others file list values (which take the interpreter lock under the
    # read lock) and list the index (which holds the interpreter lock).
    idx = Index()
    errors = []

    def creator():
        try:
            for i in range(300):
                idx.add_object(Car(**{f"fresh_{i}": i}))
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    def filer(base):
        try:
            for i in range(300):
                idx.add_object(Car(n=base + i, items=[i, str(i), (i, [i])],
                                   sub=Car(items={i})))
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    def lister():
        try:
            for _ in range(200):
                idx.collect()
                idx.reduced_query(Q.eq("items", 3)).collect()
        except BaseException as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=creator),
               threading.Thread(target=filer, args=(0,)),
               threading.Thread(target=filer, args=(1000,)),
               threading.Thread(target=lister)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=100)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert not errors
    assert len(idx.collect()) == 900
    assert len(idx.reduced_query(Q.eq("items", 3)).collect()) == 2
    assert len(idx.reduced_query(Q.eq("sub.items", 7)).collect()) == 2


@pytest.mark.parametrize("drop", ["remove_object", "reduce"])
def test_a_view_never_lists_an_object_that_took_a_dropped_objects_id(drop):
    # Ids are reused, most recently freed first: the new object takes the
    # dropped one's id, in the same index.
    idx = Index()
    keep = Indexable(a=2)
    idx.add_object(keep)
    x = Indexable(a=1)
    idx.add_object(x)
    view = idx.reduced(a=1)
    everything = idx.reduced()
    if drop == "remove_object":
        idx.remove_object(x)
    else:
        idx.reduce(a=2)
    del x
    gc.collect()
    y = Indexable(a=1)
    idx.add_object(y)
    assert idx.get_by_attribute(a=1) == [y]
    for v in (view, everything.reduced(a=1)):
        assert v.collect() == []
        assert len(v) == 0 and v.count() == 0
        assert y not in v
        assert v.reduced(a=1).collect() == []
        assert v.rebase().collect() == []
    assert everything.collect() == [keep]
    # A view made now lists it.
    assert idx.reduced(a=1).collect() == [y]
