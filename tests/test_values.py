"""Classification of attribute values, as seen through Indexable attributes.

Hashes, equality and printed forms of values are not reachable from Python
until queries exist; their scalar parts are covered by the native tests
(value_hash_test, value_format_test). Here: which Python objects come back
as what, numpy scalars, and values that cannot be made.
"""
import enum
import gc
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
