"""Query expressions: each operator on each value class, dotted paths,
cycles, the printed form and the builders' argument errors."""
import math
import re
import threading

import pytest

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q


class Rec(Indexable):
    pass


def build(*objs):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx


def names(view):
    objs = view if isinstance(view, list) else view.collect()
    return sorted(o.name for o in objs)


@pytest.fixture
def mixed():
    values = {
        "i1": 1, "f1": 1.0, "t": True, "f": False, "i0": 0, "neg": -0.0,
        "f25": 2.5, "i3": 3, "s9": "9", "sabc": "abc", "sx": "xabcx",
        "empty": "", "lst": [1, "a"], "nested_list": [[5]], "none": None,
        "nan": float("nan"), "big": 2**60 + 1, "bigf": float(2**60),
        "tup": (7, "b"), "st": {8}, "d": {"k": 1},
    }
    objs = [Rec(name=k, x=v) for k, v in values.items()]
    return build(*objs)


@pytest.mark.parametrize(
    "expr,expected",
    [
        (Q.eq("x", 1), ["f1", "i1", "lst"]),
        (Q.eq("x", 1.0), ["f1", "i1", "lst"]),
        (Q.eq("x", True), ["t"]),
        (Q.eq("x", False), ["f"]),
        (Q.eq("x", 0), ["i0", "neg"]),
        (Q.eq("x", "a"), ["lst"]),
        (Q.eq("x", 5), ["nested_list"]),
        (Q.eq("x", 7), ["tup"]),
        (Q.eq("x", "b"), ["tup"]),
        (Q.eq("x", 8), ["st"]),
        (Q.eq("x", None), ["none"]),
        (Q.eq("x", ""), ["empty"]),
        (Q.eq("x", "abc"), ["sabc"]),
        (Q.eq("x", float("nan")), []),
        (Q.eq("x", 2**60 + 1), ["big"]),
        (Q.eq("x", float(2**60)), ["bigf"]),
        (Q.eq("x", [1, "a"]), []),
        (Q.gt("x", 2), ["big", "bigf", "f25", "i3"]),
        (Q.ge("x", 2.5), ["big", "bigf", "f25", "i3"]),
        (Q.lt("x", 1), ["i0", "neg"]),
        (Q.le("x", 1), ["f1", "i0", "i1", "neg"]),
        (Q.gt("x", "a"), []),
        (Q.lt("x", float("nan")), []),
        (Q.gt("x", 2**60), ["big"]),
        (Q.bt("x", 1, 3), ["f1", "f25", "i1", "i3"]),
        (Q.bt("x", 3, 1), []),
        (Q.bt("x", "a", "z"), []),
        (Q.bt("x", 0, float("nan")), []),
        (Q.in_("x", [1, "abc"]), ["f1", "i1", "lst", "sabc"]),
        (Q.in_("x", ()), []),
        (Q.in_("x", range(2, 4)), ["i3"]),
        (Q.starts_with("x", "ab"), ["sabc"]),
        (Q.ends_with("x", "bc"), ["sabc"]),
        (Q.contains("x", "abc"), ["sabc", "sx"]),
        (Q.contains("x", "bcx"), ["sx"]),
        (Q.starts_with("x", ""), ["lst", "s9", "sabc", "sx", "tup"]),
        (Q.starts_with("x", 1), []),
        (Q.eq("y", 1), []),
        (Q.and_(), None),
        (Q.or_(), []),
        (Q.not_(Q.and_()), []),
    ],
    ids=repr,
)
def test_operators(mixed, expr, expected):
    got = names(mixed.reduced_query(expr))
    if expected is None:
        expected = names(mixed.reduced())
    assert got == sorted(expected)


def test_negation_includes_nan_and_missing(mixed):
    everything = set(names(mixed.reduced()))
    assert set(names(mixed.reduced_query(Q.ne("x", 1)))) == \
        everything - {"f1", "i1", "lst"}
    assert "nan" in names(mixed.reduced_query(Q.ne("x", float("nan"))))
    assert names(mixed.reduced_query(Q.ne("y", 1))) == sorted(everything)


def test_conjunction_order_does_not_change_results():
    objs = [Rec(name=str(i), a=i % 7, b=f"s{i % 5}", c=i) for i in range(200)]
    idx = build(*objs)
    parts = [Q.gt("c", 50), Q.eq("b", "s1"), Q.not_(Q.eq("a", 3)),
             Q.starts_with("b", "s"), Q.bt("a", 1, 5)]
    expected = names(idx.reduced_query(Q.and_(*parts)))
    assert expected == sorted(
        str(i) for i in range(200)
        if i > 50 and i % 5 == 1 and i % 7 != 3 and 1 <= i % 7 <= 5)
    for k in range(len(parts)):
        rotated = parts[k:] + parts[:k]
        assert names(idx.reduced_query(Q.and_(*rotated))) == expected


def test_keyword_queries_match_expressions():
    objs = [Rec(name=str(i), a=i % 3, b=i % 2 == 0) for i in range(30)]
    idx = build(*objs)
    assert names(idx.reduced(a=1, b=True)) == \
        names(idx.reduced_query(Q.and_(Q.eq("a", 1), Q.eq("b", True))))


class TestDottedPaths:
    def test_one_and_two_levels(self):
        city = Rec(name="c", zip=5)
        a = Rec(name="a", addr=Rec(city="x", geo=Rec(lat=1)))
        b = Rec(name="b", addr=Rec(city="y", geo=Rec(lat=2)), other=city)
        c = Rec(name="c", addr=5)
        idx = build(a, b, c)
        assert names(idx.reduced_query(Q.eq("addr.city", "x"))) == ["a"]
        assert names(idx.reduced_query(Q.eq("addr.geo.lat", 2))) == ["b"]
        assert names(idx.reduced_query(Q.gt("addr.geo.lat", 0))) == ["a", "b"]
        assert names(idx.reduced_query(Q.ne("addr.city", "x"))) == ["b", "c"]
        assert names(idx.reduced_query(Q.in_("addr.city", ["x", "y"]))) == \
            ["a", "b"]
        assert names(idx.get_by_attribute(**{"addr.city": "y"})) == ["b"]
        assert names(idx.reduced_query(Q.eq("other.zip", 5))) == ["b"]

    def test_shared_nested_object(self):
        shared = Rec(v=1)
        a, b = Rec(name="a", p=shared), Rec(name="b", p=shared)
        idx = build(a, b)
        assert names(idx.reduced_query(Q.eq("p.v", 1))) == ["a", "b"]
        assert names(idx.reduced_query(Q.eq("p", shared))) == ["a", "b"]

    def test_indexable_inside_containers_returns_holders(self):
        a = Rec(name="a", kids=[Rec(age=3), Rec(age=9)])
        b = Rec(name="b", kids=(Rec(age=4),), pairs=[(1, "a")])
        c = Rec(name="c", kids=[[Rec(age=9)]])
        idx = build(a, b, c)
        assert names(idx.reduced_query(Q.eq("kids.age", 9))) == ["a", "c"]
        assert names(idx.reduced_query(Q.gt("kids.age", 3))) == ["a", "b", "c"]
        assert names(idx.reduced_query(Q.eq("pairs", 1))) == ["b"]
        assert names(idx.get_by_attribute(pairs=1)) == ["b"]

    @pytest.mark.timeout(60)
    def test_self_reference(self):
        a = Rec(name="a", v=1)
        a.x = a
        a.items = [a]
        idx = build(a)
        assert names(idx.reduced_query(Q.eq("x.v", 1))) == ["a"]
        assert names(idx.reduced_query(Q.eq("items.v", 1))) == ["a"]
        assert names(idx.reduced_query(Q.eq("x.x.v", 1))) == ["a"]
        assert names(idx.reduced_query(Q.eq("items.items.x.v", 1))) == ["a"]

    @pytest.mark.timeout(60)
    def test_tree_with_back_pointers(self):
        p = Rec(name="p", v=0)
        kids = [Rec(name=f"k{i}", v=i + 1, parent=p) for i in range(3)]
        p.children = kids
        idx = build(p, *kids)
        assert names(idx.reduced_query(Q.eq("children.v", 2))) == ["p"]
        assert names(idx.reduced_query(Q.eq("parent.v", 0))) == \
            ["k0", "k1", "k2"]

    @pytest.mark.timeout(60)
    @pytest.mark.parametrize("length", [1, 2, 4, 7])
    def test_cycles_terminate(self, length):
        ring = [Rec(name=f"n{i}", v=i) for i in range(length)]
        for i, o in enumerate(ring):
            o.nxt = ring[(i + 1) % length]
        idx = build(*ring)
        got = names(idx.reduced_query(Q.eq("nxt.v", 0)))
        assert got == [f"n{length - 1}"]


class TestPrintedForm:
    def test_leaf_and_combinators(self):
        r = repr(Q.eq("a", 5))
        assert r.startswith("<QueryExpr: Eq(\"a\", PyValue { obj: Some(Py(0x")
        assert r.endswith("primitave: Int(5), hash: 893070493 })>")
        assert repr(Q.and_()) == "<QueryExpr: And([])>"
        assert repr(Q.or_()) == "<QueryExpr: Or([])>"
        assert re.fullmatch(r"<QueryExpr: Not\(Eq\(.*\)\)>", repr(Q.not_(Q.eq("a", 1))))
        assert repr(Q.ne("a", 1)).startswith("<QueryExpr: Ne(")
        assert repr(Q.starts_with("a", "x")).startswith("<QueryExpr: StartsWi(")
        assert repr(Q.ends_with("a", "x")).startswith("<QueryExpr: EndsWi(")
        b = repr(Q.bt("a", 1, 2.5))
        assert b.startswith('<QueryExpr: Bt("a", PyValue') and "Float(2.5)" in b
        i = repr(Q.in_("a", [1, "x"]))
        assert i.startswith('<QueryExpr: In("a", [PyValue') and 'Str("x")' in i
        assert repr(Q.eq('q"\\', 1)).startswith('<QueryExpr: Eq("q\\"\\\\", ')

    def test_keyword_and_positional_builders_agree(self):
        strip = lambda s: re.sub(r"0x[0-9a-f]+", "0x", s)  # noqa: E731
        assert strip(repr(Q.eq("a", 5))) == strip(repr(Q.eq(attr="a", value=5)))


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: Q.eq(1, 2),
         "argument 'attr': 'int' object cannot be converted to 'PyString'"),
        (lambda: Q.eq("a"),
         "PyQueryExpr.eq() missing 1 required positional argument: 'value'"),
        (lambda: Q.eq("a", 1, 2),
         "PyQueryExpr.eq() takes 2 positional arguments but 3 were given"),
        (lambda: Q.gt("a", 1, extra=2),
         "PyQueryExpr.gt() got an unexpected keyword argument 'extra'"),
        (lambda: Q.bt("a", 1),
         "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
        (lambda: Q.in_("a", {1}),
         "argument 'values': 'set' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("a", {1: 2}),
         "argument 'values': 'dict' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("a", "xy"),
         "argument 'values': a str is not taken as a sequence of values"),
        (lambda: Q.and_(Q.eq("a", 1), 5),
         "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.or_(x=Q.eq("a", 1)),
         "PyQueryExpr.or_() got an unexpected keyword argument 'x'"),
        (lambda: Q.not_(5),
         "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.not_(),
         "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
    ],
)
def test_builder_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("bad,exc", [(2**64, OverflowError),
                                     ("\udc80", UnicodeEncodeError),
                                     (bytearray(), TypeError)])
def test_builders_refuse_unclassifiable_values(bad, exc):
    with pytest.raises(exc):
        Q.eq("a", bad)
    with pytest.raises(exc):
        Q.in_("a", [1, bad])


def test_unclassifiable_container_element_raises_its_error():
    idx = Index()
    with pytest.raises(OverflowError):
        idx.add_object(Rec(s={2**70}))
    with pytest.raises(OverflowError):
        idx.add_object(Rec(s=[1, 2**70]))


@pytest.mark.timeout(120)
@pytest.mark.parametrize("combine", ["not_", "and_", "or_"])
def test_deep_expressions_are_refused_when_built_and_building_shares(combine):
    # Evaluating, printing and releasing recurse once per level: nesting
    # deeper than that is refused with RecursionError when built. Building
    # shares its operands, so a long chain costs linear time.
    from test_add_engine import run_isolated
    run_isolated(f"""
        import time
        idx.add_object(Rec(a=1))
        build = getattr(Q, {combine!r})
        e = Q.eq("a", 1)
        start = time.perf_counter()
        depth = 1
        try:
            while True:
                e = build(e)
                depth += 1
        except RecursionError as err:
            assert "nested more than 1000 levels" in str(err), err
        assert depth == 1000, depth
        assert time.perf_counter() - start < 5
        assert len(repr(e)) > 1000
        idx.reduced_query(e).collect()
        del e
    """, timeout=60)


def test_shared_operands_cannot_stand_for_an_exponential_tree():
    e = Q.eq("a", 1)
    with pytest.raises(ValueError, match="more than 1000000 terms"):
        for _ in range(25):
            e = Q.and_(e, e)
    with pytest.raises(ValueError, match="more than 1000000 terms"):
        Q.or_(e, e)


def test_in_does_not_trust_a_reported_length():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return i

    idx = Index()
    idx.add_object(Rec(name="a", v=2))
    assert names(idx.reduced_query(Q.in_("v", Liar()))) == ["a"]
