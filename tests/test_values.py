"""Attribute values: classification and read-back through Indexable
attributes, values that cannot be made, and the hash, printed form and
equality of values as query expressions and index lookups show them."""
import enum
import gc
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

import Vantrel
from Vantrel import Indexable


class Color(enum.IntEnum):
    RED = 1


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyDict(dict):
    pass


class MyList(list):
    pass


class Record(Indexable):
    pass


# (value, expected read-back type, same object comes back)
ROUND_TRIPS = [
    (5, int, None),
    (-(2**63), int, None),
    (2**63 - 1, int, None),
    (1.5, float, None),
    (-0.0, float, None),
    (float("inf"), float, None),
    ("", str, None),
    ("text", str, None),
    ("x" * 100, str, None),
    ("caf\u00e9 \U0001f600", str, None),
    (True, bool, True),
    (False, bool, True),
    (np.int64(7), int, False),
    (np.float64(2.5), float, False),
    (np.str_("numpy text"), str, False),
    (np.bool_(True), bool, False),
    (np.bool_(False), bool, False),
    # Unknown and containers come back as the very object.
    (None, type(None), True),
    ([1, 2], list, True),
    ((1, 2), tuple, True),
    ({"a": 1}, dict, True),
    ({1, 2}, set, True),
    (frozenset({1}), frozenset, True),
    (Color.RED, Color, True),
    (MyFloat(1.5), MyFloat, True),
    (MyStr("sub"), MyStr, True),
    (np.int32(3), np.int32, True),  # not one of the four numpy types
    (b"bytes", bytes, True),
    (object(), object, True),
]


@pytest.mark.parametrize("value,kind,same", ROUND_TRIPS,
                         ids=[repr(v)[:30] for v, _, _ in ROUND_TRIPS])
def test_read_back(value, kind, same):
    obj = Record(v=value)
    obj.w = value
    for got in (obj.v, obj.w):
        assert type(got) is kind
        if isinstance(value, float) and value != value:
            continue
        assert got == value
        if same:
            assert got is value


def test_numpy_scalars_come_back_as_builtins():
    obj = Indexable(a=np.int64(3))
    obj.b = np.float64(0.25)
    obj.c = np.str_("s")
    obj.d = np.bool_(True)
    assert [type(obj.a), type(obj.b), type(obj.c), type(obj.d)] == \
        [int, float, str, bool]
    assert (obj.a, obj.b, obj.c, obj.d) == (3, 0.25, "s", True)


def test_nan_round_trips():
    obj = Indexable(n=float("nan"), m=np.float64("nan"))
    assert obj.n != obj.n and obj.m != obj.m


def test_indexable_value_is_the_same_object():
    inner = Record(name="inner")
    outer = Indexable(child=inner)
    assert outer.child is inner
    assert outer.child.name == "inner"


BAD_VALUES = [
    (2**63, OverflowError),
    (-(2**63) - 1, OverflowError),
    ("\ud800", UnicodeEncodeError),
    ("ok then \udfff", UnicodeEncodeError),
    (bytearray(b"x"), TypeError),
    (MyDict(a=1), TypeError),
    (MyList([1]), TypeError),
    (type("Unhashable", (), {"__hash__": None})(), TypeError),
]


@pytest.mark.parametrize("value,error", BAD_VALUES)
def test_bad_value_on_write_changes_nothing(value, error):
    obj = Indexable(keep=1)
    obj.other = "before"
    with pytest.raises(error):
        obj.other = value
    with pytest.raises(error):
        obj.fresh_name_for_bad_value = value
    assert obj.other == "before"
    assert repr(obj) == "<Indexable with 2 attributes>"
    assert not hasattr(obj, "fresh_name_for_bad_value")


@pytest.mark.parametrize("value,error", BAD_VALUES)
def test_bad_value_on_construction_creates_nothing(value, error, collect_garbage):
    collect_garbage()
    before = sum(1 for o in gc.get_objects() if type(o) is Record)
    with pytest.raises(error):
        Record(a=1, bad=value, c=3)
    collect_garbage()
    assert sum(1 for o in gc.get_objects() if type(o) is Record) == before


def test_values_are_released_when_the_holder_dies():
    class Payload:
        pass

    kept, replaced = Payload(), Payload()
    kept_ref, replaced_ref = weakref.ref(kept), weakref.ref(replaced)
    holder = Indexable(p=kept)
    holder.q = replaced
    holder.r = [kept]
    del kept, replaced
    assert kept_ref() is not None and replaced_ref() is not None
    holder.q = None  # a replaced value is released at once
    assert replaced_ref() is None
    assert kept_ref() is not None
    del holder
    assert kept_ref() is None  # without the cycle collector


# --- Hashes, printed forms and equality, reached through query expressions
# (their repr prints the operand value) and exact-value lookups of an Index.

Q = Vantrel.PyQueryExpr
PRINTED = re.compile(
    r"^<QueryExpr: Eq\(\"a\", PyValue \{ obj: Some\(Py\((0x[0-9a-f]+)\)\), "
    r"primitave: (.*), hash: (\d+) \}\)>$")


def printed(value):
    match = PRINTED.match(repr(Q.eq("a", value)))
    assert match, repr(Q.eq("a", value))
    address, primitave, hash_text = match.groups()
    assert address == hex(id(value))
    return primitave, int(hash_text)


def mix32(*words):
    s = 0
    for w in words:
        s = ((s + w) * 0x93D765DD) & 0xFFFFFFFF
    return ((s << 15) | (s >> 17)) & 0xFFFFFFFF


class HashesToMinusTwo:
    def __hash__(self):
        return -2


PRINTED_CASES = [
    (0, "Int(0)", 3001993707),
    (1, "Int(1)", 3215580),
    (5, "Int(5)", 893070493),
    (-1, "Int(-1)", 1430780700),
    (np.int64(5), "Int(5)", 893070493),
    (True, "Bool(true)", 419229343),
    (np.bool_(True), "Bool(true)", 419229343),
    (False, "Bool(false)", mix32(0, 0, 4)),
    (1.0, "Float(1.0)", 1708993935),
    (1.5, "Float(1.5)", 1708994739),
    (np.float64(1.5), "Float(1.5)", 1708994739),
    (0.0, "Float(0.0)", 1708987351),
    (-0.0, "Float(-0.0)", 1709003735),
    (1e16, "Float(1e16)", None),
    (1.5e-5, "Float(1.5e-5)", None),
    (0.0001, "Float(0.0001)", None),
    (123456.789, "Float(123456.789)", None),
    (float("nan"), "Float(NaN)", None),
    (float("-inf"), "Float(-inf)", None),
    ("", 'Str("")', 923304546),
    ("a", 'Str("a")', 338770759),
    ("abc", 'Str("abc")', 575170681),
    (np.str_("abc"), 'Str("abc")', 575170681),
    ('q"\\\t\n\r\x00', r'Str("q\"\\\t\n\r\0")', None),
    ("e\u0301\x7f\u00e9", 'Str("e\\u{301}\\u{7f}\u00e9")', None),
    (None, "Unknown", hash(None)),
    (HashesToMinusTwo(), "Unknown", 2**64 - 2),
    (frozenset({1}), "Unknown", hash(frozenset({1})) % 2**64),
]


@pytest.mark.parametrize("value,primitave,hash_value", PRINTED_CASES,
                         ids=[repr(c[0])[:24] for c in PRINTED_CASES])
def test_printed_form_and_hash(value, primitave, hash_value):
    got_primitave, got_hash = printed(value)
    assert got_primitave == primitave
    if hash_value is not None:
        assert got_hash == hash_value


@pytest.mark.parametrize("value,name", [([1], "List"), ((1,), "Tuple"),
                                        ({1: 2}, "Dict"), ({1}, "Set")])
def test_printed_containers(value, name):
    primitave, _ = printed(value)
    assert primitave == f"Iterable({name}(Py({hex(id(value))})))"


def test_printed_indexable_value_and_its_hash():
    inner = Record(z=1)
    primitave, hash_value = printed(inner)
    address = hex(id(inner))
    assert re.fullmatch(
        r"Ind\(StoredIndexable \{ python_handle: Py\(" + address + r"\), "
        r"owned_handle: IndexAPI \{ id: \d+, attributes: Mutex \{ data: "
        r"Small\(SmallKVMap \{ keys: \[_(, _){7}\], values: \[_(, _){7}\], "
        r"len: 1 \}\), poisoned: false, \.\. \} \} \}\)", primitave)
    assert hash_value == mix32(id(inner) & 0xFFFFFFFF, id(inner) >> 32, 6)


def test_printed_self_reference_ends_at_the_locked_store():
    obj = Record(**{f"k{i}": i for i in range(9)})  # the table form prints values
    obj.me = obj
    text = repr(Q.eq("a", obj))
    assert "Map({" in text
    assert "data: <locked>" in text
    assert "Int(8)" in text


@pytest.mark.timeout(60)
def test_printed_shared_records_appear_in_full_once():
    # Eight levels, each pointing nine times at the one below: printed in
    # full along every path, the form would hold 9**7 copies of the bottom.
    below = Record(leaf=1)
    for _ in range(7):
        below = Record(**{f"k{i}": below for i in range(9)})
    text = repr(Q.and_(Q.eq("x", below), Q.in_("y", [below, 2])))
    assert text.count("attributes: Mutex") == 8
    full_ids = re.findall(r"IndexAPI \{ id: (\d+), attributes", text)
    short_ids = re.findall(r"IndexAPI \{ id: (\d+), \.\. \}", text)
    assert len(set(full_ids)) == 8 and set(short_ids) == set(full_ids)
    assert len(short_ids) == 7 * 8 + 1  # every other mention, the top's too
    # A new print starts afresh.
    assert repr(Q.eq("x", below)).count("attributes: Mutex") == 8


def test_exact_lookups_compare_unknown_and_indexable_by_identity():
    first, twin = frozenset({1, 2}), frozenset({1, 2})
    nested = Record(n=1)
    holders = [Record(a=first), Record(a=twin), Record(a=nested),
               Record(a=Record(n=1))]
    index = Vantrel.Index()
    for h in holders:
        index.add_object(h)
    assert index.get_by_attribute(a=first) == [holders[0]]
    assert index.get_by_attribute(a=twin) == [holders[1]]
    assert index.get_by_attribute(a=frozenset({1, 2})) == []
    assert index.get_by_attribute(a=nested) == [holders[2]]


def test_nan_is_never_found_and_kinds_do_not_mix():
    index = Vantrel.Index()
    nan_holder, one, true = Record(a=float("nan")), Record(a=1), Record(a=True)
    for h in (nan_holder, one, true):
        index.add_object(h)
    assert index.get_by_attribute(a=float("nan")) == []
    assert index.get_by_attribute(a=1) == [one]
    assert index.get_by_attribute(a=True) == [true]
    assert index.get_by_attribute(a=np.float64(1.0)) == [one]


FIRST_CLASSIFICATION_RACE = """
import threading, sys
import Vantrel
assert "numpy" not in sys.modules  # numpy is looked up on first use only
barrier = threading.Barrier(6)
got = []
def classify():
    barrier.wait()
    got.append(Vantrel.Indexable(a=1.5, b="x").a)
threads = [threading.Thread(target=classify) for _ in range(6)]
for t in threads: t.start()
for t in threads: t.join(timeout=60)
assert not any(t.is_alive() for t in threads), "deadlock"
assert got == [1.5] * 6
import numpy
assert type(Vantrel.Indexable(n=numpy.int64(3)).n) is int
print("ok")
"""


def test_first_classification_from_many_threads_at_once():
    result = subprocess.run([sys.executable, "-c", FIRST_CLASSIFICATION_RACE],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# Elements of a list are classified apart from whole values (numbers, texts
# and flags without making a value of them), so each must be found exactly
# where the same value held whole is found.
ELEMENTS = [
    5, 1, 0, -(2**63), 1.0, 1.5, -0.0, float("nan"), "", "tag", "x" * 100,
    "caf\u00e9", True, False, np.int64(7), np.float64(1.5), np.str_("tag"),
    np.bool_(True), MyStr("tag"), MyFloat(1.5), Color.RED, None,
]


@pytest.mark.parametrize("how", ["add_object", "add_object_many", "assign"])
def test_list_elements_are_found_where_whole_values_are(how):
    holders = [Record(tags=[v, "filler"]) for v in ELEMENTS]
    wholes = [Record(tag=v) for v in ELEMENTS]
    lists, whole = Vantrel.Index(), Vantrel.Index()
    whole.add_object_many(wholes)
    if how == "add_object":
        for o in holders:
            lists.add_object(o)
    elif how == "add_object_many":
        lists.add_object_many(holders)
    else:
        for o in holders:
            o.tags = []
        lists.add_object_many(holders)
        for o, v in zip(holders, ELEMENTS):
            o.tags = [v, "filler"]
    for q in ELEMENTS:
        found = {holders.index(o) for o in lists.get_by_attribute(tags=q)}
        expected = {wholes.index(o) for o in whole.get_by_attribute(tag=q)}
        assert found == expected, repr(q)


# A list's repeated elements are filed once: compared one by one while the
# list has met few distinct ones, by key past that. Either way an element
# equal to an earlier one only as Python compares 1 and True, or "1" and 1,
# is not a repeat, and 1 and 1.0 (one number) are.
@pytest.mark.parametrize("lead", [0, 14, 40])
def test_repeated_list_elements_keep_every_distinct_one(lead):
    fillers = [f"f{i}" for i in range(lead)]
    tricky = [1, True, 1.0, "1", 0, False, -0.0, "", None, 2.5, 2.5, "1", 1]
    holder = Record(tags=fillers + tricky + fillers[:5] + ["last"])
    idx = Vantrel.Index()
    idx.add_object(holder)
    for v in [*fillers, 1, True, "1", 0, False, "", None, 2.5, "last", 0.0]:
        assert idx.get_by_attribute(tags=v) == [holder], repr(v)
    for v in [2, "2", "f-1"]:
        assert idx.get_by_attribute(tags=v) == [], repr(v)
    holder.tags = []
    assert idx.get_by_attribute(tags=1) == []

