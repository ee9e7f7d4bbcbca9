"""Index.union_with and FilteredIndex.rebase: both add through the add path,
so the index they leave must answer every query as an index built by adding
the same objects would, and keep answering so as the objects change."""
import gc
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q

from test_add_engine import run_isolated
from test_query_model import TREES, WRITES, apply_write, objects, to_expr


class Rec(Indexable):
    pass


class Address(Indexable):
    pass


TOKEN = object()  # an opaque value: indexed by identity

# One query of every kind, over plain, list, nested and opaque attributes.
QUERIES = [
    Q.eq("name", "ada"),
    Q.ne("name", "ada"),
    Q.bt("age", 30, 50),
    Q.gt("age", 40),
    Q.le("score", 2.5),
    Q.in_("name", ["alan", "grace", "tim"]),
    Q.starts_with("name", "a"),
    Q.ends_with("name", "e"),
    Q.contains("name", "ra"),
    Q.eq("tags", "math"),
    Q.eq("tags", "cobol"),
    Q.eq("address.city", "London"),
    Q.eq("address.city", "Arlington"),
    Q.starts_with("address.city", "M"),
    Q.eq("address.owner.name", "grace"),
    Q.eq("token", TOKEN),
    Q.or_(Q.eq("name", "tim"), Q.not_(Q.lt("age", 80))),
    Q.and_(),
]


def people():
    """Two object lists, `left` and `right`, with one object in both; the
    nested objects of `right` are reached through it alone."""
    both = Rec(name="tim", age=25, tags=["web"], score=1.0)
    left = [
        Rec(name="ada", age=36, tags=["math", "engines"], score=2.0,
            address=Address(city="London"), token=TOKEN),
        Rec(name="alan", age=41, tags=["math"], score=3.5),
        both,
    ]
    grace = Rec(name="grace", age=85, tags=("cobol", "navy"), score=0.5)
    grace.address = Address(city="Arlington", owner=grace)
    right = [
        grace,
        Rec(name="claude", age=52, tags={"math", "bits"}, token=TOKEN,
            address=Address(city="Manchester")),
        both,
    ]
    return left, right


def index_of(objs):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx


def answers(idx):
    """Every query's answer, as object identities, plus the members."""
    out = [sorted(map(id, idx.reduced_query(q).collect())) for q in QUERIES]
    out.append(sorted(map(id, idx.collect())))
    return out


def test_union_answers_as_one_index_of_both():
    left, right = people()
    a, b = index_of(left), index_of(right)
    b_before = answers(b)
    a.union_with(b)
    assert answers(a) == answers(index_of(left + right))
    assert len(a) == 5 and len(a.collect()) == 5  # the shared object once
    assert answers(b) == b_before


@pytest.mark.parametrize("union", [
    lambda a: a.union_with(Index()),
    lambda a: a.union_with(a),
    lambda a: a.union_with(other=a),
])
def test_union_that_adds_nothing_changes_nothing(union):
    left, _ = people()
    a = index_of(left)
    before = answers(a)
    assert union(a) is None
    assert answers(a) == before


@pytest.mark.parametrize("other", [None, [Rec(n=1)], Rec(n=1), "idx"])
def test_union_with_a_non_index_raises_type_error(other):
    left, _ = people()
    a = index_of(left)
    before = answers(a)
    with pytest.raises(TypeError, match="argument 'other'.*'Index'"):
        a.union_with(other)
    with pytest.raises(TypeError):
        a.union_with(a.reduced())
    with pytest.raises(TypeError):
        a.union_with()
    assert answers(a) == before


def test_assignments_after_a_union_update_it_from_either_side():
    left, right = people()
    a, b = index_of(left), index_of(right)
    a.union_with(b)
    left[0].age = 90
    left[0].address.city = "Paris"
    right[0].tags = ["math"]
    right[0].address.city = "London"  # nested, reached only through b's grace
    right[1].address = Address(city="Arlington", owner=right[0])
    right[2].name = "ada"
    assert answers(a) == answers(index_of(left + right))
    assert answers(b) == answers(index_of(right))


def test_removing_from_other_after_a_union_leaves_self_alone():
    left, right = people()
    a, b = index_of(left), index_of(right)
    a.union_with(b)
    for o in right:
        b.remove_object(o)
    del b
    gc.collect()
    assert answers(a) == answers(index_of(left + right))
    # The element ids of the lists are a's own: membership still answers, and
    # follows assignments.
    assert a.reduced_query(Q.eq("tags", "cobol")).collect() == [right[0]]
    right[0].tags = ["web", "cobol"]
    assert {o.name for o in a.reduced(tags="web").collect()} == {"tim", "grace"}
    assert answers(a) == answers(index_of(left + right))


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(objects(), st.data(), st.lists(TREES, min_size=1, max_size=3), WRITES)
def test_union_matches_an_index_built_from_both(objs, data, trees, writes):
    # Each object goes to the left index, the right one, or both.
    sides = data.draw(st.lists(st.sampled_from("lrb"), min_size=len(objs),
                               max_size=len(objs)))
    left = [o for o, s in zip(objs, sides) if s in "lb"]
    right = [o for o, s in zip(objs, sides) if s in "rb"]
    a, b = index_of(left), index_of(right)
    a.union_with(b)
    queries = [to_expr(t) for t in trees] + [Q.and_()]

    def check():
        fresh = index_of(left + right)
        for q in queries:
            got = a.reduced_query(q).collect()
            assert len(got) == len(set(map(id, got)))
            assert set(map(id, got)) == set(
                map(id, fresh.reduced_query(q).collect()))

    check()
    for write in writes if objs else ():
        apply_write(objs, write)
    check()


def test_rebase_of_an_empty_view_is_an_empty_index():
    left, _ = people()
    for view in (Index().reduced(), index_of(left).reduced(name="nobody")):
        rebased = view.rebase()
        assert type(rebased) is Index and len(rebased) == 0
        assert rebased.collect() == []


def test_rebase_answers_as_an_index_of_the_views_objects():
    left, right = people()
    idx = index_of(left + right)
    view = idx.reduced_query(Q.or_(Q.eq("tags", "math"), Q.gt("age", 80)))
    chosen = view.collect()
    # Changed after the view was made: indexed as it is now, though it no
    # longer satisfies the view's query.
    right[1].tags = ["art"]
    rebased = view.rebase()
    assert answers(rebased) == answers(index_of(chosen))
    assert answers(idx) == answers(index_of(left + right))


def test_rebased_index_stays_current_and_independent():
    left, right = people()
    idx = index_of(left + right)
    rebased = idx.reduced_query(Q.lt("age", 60)).rebase()
    chosen = [o for o in left + right if o.age < 60]
    chosen = list({id(o): o for o in chosen}.values())
    # Assignments reach both, members and nested objects alike.
    left[0].name = "ava"
    left[0].address.city = "Rome"
    right[1].address.city = "Leeds"
    right[2].tags = ["math", "web"]
    assert answers(rebased) == answers(index_of(chosen))
    assert answers(idx) == answers(index_of(left + right))
    # Adding to or removing from one leaves the other as it is.
    rebased.remove_object(left[0])
    idx.remove_object(left[1])
    extra = Rec(name="zed", age=1)
    rebased.add_object(extra)
    assert left[0] in idx and left[0] not in rebased
    assert left[1] in rebased and extra not in idx
    left[1].age = 20  # still updates the index that holds it
    assert rebased.get_by_attribute(age=20) == [left[1]]
    assert idx.get_by_attribute(age=20) == []


def test_rebase_of_a_view_made_before_a_removal_leaves_the_object_out():
    left, right = people()
    idx = index_of(left + right)
    view = idx.reduced_query(Q.eq("tags", "math"))
    gone = right[1]
    idx.remove_object(gone)
    rebased = view.rebase()
    assert gone not in rebased
    assert answers(rebased) == answers(index_of(view.collect()))
    assert rebased.reduced_query(Q.eq("address.city", "Manchester")).collect() == []


def test_objects_are_freed_once_every_index_and_view_goes(collect_garbage):
    left, right = people()
    a, b = index_of(left), index_of(right)
    a.union_with(b)
    rebased = b.reduced_query(Q.gt("age", 50)).rebase()
    view = rebased.reduced()
    refs = [weakref.ref(o) for o in left + right]
    refs += [weakref.ref(right[0].address), weakref.ref(right[1].address)]
    # An object that leads back to the index that holds it.
    right[0].home = rebased
    del left, right
    collect_garbage()
    assert all(r() is not None for r in refs)
    del a, b
    collect_garbage()
    # What the rebased index holds: grace and claude, with their addresses.
    assert [i for i, r in enumerate(refs) if r() is not None] == [3, 4, 6, 7]
    del rebased, view
    collect_garbage()
    assert [r for r in refs if r() is not None] == []


@pytest.mark.timeout(120)
def test_unions_in_opposite_directions_on_two_threads_finish():
    run_isolated("""
        import threading

        left = [Rec(n=i, tags=[i % 7], sub=Rec(k=i % 5)) for i in range(3000)]
        right = [Rec(n=-i, tags=[i % 3], sub=Rec(k=i % 4)) for i in range(3000)]
        shared = left[:500]
        for rounds in range(3):
            a, b = Index(), Index()
            a.add_object_many(left)
            b.add_object_many(right + shared)
            start = threading.Barrier(2)

            def union(x, y):
                start.wait()
                x.union_with(y)

            threads = [threading.Thread(target=union, args=(a, b)),
                       threading.Thread(target=union, args=(b, a))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=30)
                assert not t.is_alive(), "the unions did not finish"
            everyone = set(map(id, left + right))
            for idx in (a, b):
                assert len(idx) == len(everyone)
                assert set(map(id, idx.collect())) == everyone
                assert len(idx.reduced_query(Q.eq("sub.k", 0)).collect()) == (
                    len([o for o in left + right if o.sub.k == 0]))
        """, timeout=100)


@pytest.mark.timeout(120)
def test_union_during_queries_on_another_thread():
    run_isolated("""
        import threading

        left = [Rec(n=i, tags=["l", i % 5], sub=Rec(k=i % 3)) for i in range(20000)]
        right = [Rec(n=i, tags=["r", i % 5], sub=Rec(k=i % 3)) for i in range(20000)]
        a, b = Index(), Index()
        a.add_object_many(left)
        b.add_object_many(right)
        allowed = set(map(id, left + right))
        done = threading.Event()
        seen = []

        def query():
            try:
                while not done.is_set():
                    for q in (Q.eq("tags", 2), Q.eq("sub.k", 1),
                              Q.bt("n", 100, 5000), Q.and_()):
                        got = a.reduced_query(q).collect()
                        assert set(map(id, got)) <= allowed, q
                        seen.append(len(got))
            except BaseException as e:
                seen.append(e)
                raise

        reader = threading.Thread(target=query)
        reader.start()
        a.union_with(b)
        done.set()
        reader.join(timeout=30)
        assert not reader.is_alive(), "the reader did not finish"
        assert not [s for s in seen if isinstance(s, BaseException)], seen
        assert len(a) == 40000
        assert len(a.reduced_query(Q.eq("tags", "r")).collect()) == 20000
        assert len(a.reduced_query(Q.eq("sub.k", 1))) == len(
            [o for o in left + right if o.sub.k == 1])
        """, timeout=100)
