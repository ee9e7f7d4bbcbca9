"""littletable: Table of the records with an index per equality attribute.

`where(attr=value)` uses the attribute's index; comparators (Table.in_range,
Table.within, Table.is_in, Table.startswith, Table.endswith) and predicate
functions are documented API but run as scans over the records, so those
queries are marked as scans. There is no update method: the documented way
is remove, change, insert, and removal walks the table.
"""

from __future__ import annotations

from .base import MARK_SCAN, System

INDEXED = ["id", "age", "color", "country", "active"]


class LittletableSystem(System):
    key = "littletable"
    label = "littletable"
    marks = {k: MARK_SCAN for k in
             ["Q4", "Q4b", "Q5", "Q6a", "Q6b", "Q6c", "Q7", "Q8", "Q9"]}

    requires = ("littletable",)
    distribution = "littletable"

    def build(self, objs, rows, progress):
        import littletable
        self.T = littletable.Table
        self.table = littletable.Table("records")
        self.table.insert_many(objs)
        for attr in INDEXED:
            self.table.create_index(attr, unique=(attr == "id"))
        progress(len(objs))
        self.notes.append("indexes on " + ", ".join(INDEXED) + " (id unique)")

    def query(self, kind, p):
        t, T = self.table, self.T
        if kind == "Q1":
            return t.where(id=p[0])
        if kind == "Q2":
            return t.where(color=p[0])
        if kind == "Q3":
            return t.where(color=p[0], country=p[1], active=p[2], age=p[3])
        if kind == "Q4":
            return t.where(age=T.in_range(p[0], p[1]))
        if kind == "Q4b":
            return t.where(score=T.within(p[0], p[1]))
        if kind == "Q5":
            return t.where(country=T.is_in(p[0]))
        if kind == "Q6a":
            return t.where(name=T.startswith(p[0]))
        if kind == "Q6b":
            return t.where(name=T.endswith(p[0]))
        if kind == "Q6c":
            s = p[0]
            return t.where(lambda o: s in o.name)
        if kind == "Q7":
            c, countries = p
            return t.where(lambda o: (o.color == c or o.country in countries)
                           and not o.active)
        if kind == "Q8":
            city = p[0]
            return t.where(lambda o: o.address.city == city)
        if kind == "Q9":
            tag = p[0]
            return t.where(lambda o: tag in o.tags)
        raise KeyError(kind)

    def materialise(self, handle):
        return list(handle)

    def count(self, handle):
        return len(handle)

    def update_one(self, obj, pos, age):
        self.table.remove(obj)
        obj.age = age
        self.table.insert(obj)

    def add_one(self, obj, pos, rows, j):
        self.table.insert(obj)

    def remove_one(self, obj, pos):
        self.table.remove(obj)
