"""ducks: Dex (mutable) and FrozenDex (immutable, numpy-backed).

Dex indexes hashable, sortable attribute values, and callables of the object
(used here for address.city). Its query is a dict of attribute -> value or
{operator: value}; several operators on one attribute combine with "and".
It has no or/not, no string operators and cannot index list values:
  - Q6a prefix: a range on the sorted name index (names are lowercase
    letters, so every name with prefix p lies in [p, p + "{") ),
  - Q6b, Q6c, Q9: predicate scans over the records,
  - Q7: two native lookups (each with active == False) joined in Python.
"""

from __future__ import annotations

import operator

from .base import MARK_COMPOSED, MARK_RANGE, MARK_SCAN, System

CITY = operator.attrgetter("address.city")
ON = ["id", "age", "score", "color", "country", "active", "name", CITY]
AFTER_Z = "{"  # the character after "z"


def union_by_identity(*parts) -> list:
    seen = {}
    for part in parts:
        for o in part:
            seen[id(o)] = o
    return list(seen.values())


class _DexBase(System):
    marks = {"Q6a": MARK_RANGE, "Q6b": MARK_SCAN, "Q6c": MARK_SCAN,
             "Q7": MARK_COMPOSED, "Q9": MARK_SCAN}

    requires = ("ducks",)
    distribution = "ducks"

    def query(self, kind, p):
        d = self.dex
        if kind == "Q1":
            return d[{"id": p[0]}]
        if kind == "Q2":
            return d[{"color": p[0]}]
        if kind == "Q3":
            return d[{"color": p[0], "country": p[1], "active": p[2], "age": p[3]}]
        if kind == "Q4":
            return d[{"age": {">=": p[0], "<": p[1]}}]
        if kind == "Q4b":
            return d[{"score": {">=": p[0], "<=": p[1]}}]
        if kind == "Q5":
            return d[{"country": {"in": list(p[0])}}]
        if kind == "Q6a":
            return d[{"name": {">=": p[0], "<": p[0] + AFTER_Z}}]
        if kind == "Q6b":
            s = p[0]
            return [o for o in self.objs if o.name.endswith(s)]
        if kind == "Q6c":
            s = p[0]
            return [o for o in self.objs if s in o.name]
        if kind == "Q7":
            return union_by_identity(
                d[{"color": p[0], "active": False}],
                d[{"country": {"in": list(p[1])}, "active": False}])
        if kind == "Q8":
            return d[{CITY: p[0]}]
        if kind == "Q9":
            t = p[0]
            return [o for o in self.objs if t in o.tags]
        raise KeyError(kind)


class DexSystem(_DexBase):
    key = "dex"
    label = "ducks Dex"

    def build(self, objs, rows, progress):
        import ducks
        self.objs = objs
        self.dex = ducks.Dex(objs, on=ON)
        progress(len(objs))

    def materialise(self, handle):
        return handle  # Dex answers with a list already

    def count(self, handle):
        return len(handle)

    def update_one(self, obj, pos, age):
        obj.age = age
        self.dex.update(obj)

    def add_one(self, obj, pos, rows, j):
        self.dex.add(obj)

    def remove_one(self, obj, pos):
        self.dex.remove(obj)


class FrozenDexSystem(_DexBase):
    key = "frozendex"
    label = "ducks FrozenDex"

    def build(self, objs, rows, progress):
        import ducks
        self.objs = objs
        self.dex = ducks.FrozenDex(objs, on=ON)
        progress(len(objs))

    def materialise(self, handle):
        # Native answers are numpy object arrays; fallbacks are lists.
        return handle if isinstance(handle, list) else handle.tolist()

    def count(self, handle):
        return len(handle)

    def change_unavailable(self, op):
        return "immutable: any change needs a rebuild"
