"""Vantrel: Index over the Indexable records themselves.

The count/ids figure is the FilteredIndex (the matching id set) that
`reduced` / `reduced_query` returns; the materialised figure adds its
`collect()`. Equality-only queries use the keyword form, the others
PyQueryExpr trees.
"""

from __future__ import annotations

from .base import NotAvailable, System


class VantrelSystem(System):
    key = "vantrel"
    label = "Vantrel"

    def unavailable_reason(self):
        try:
            import Vantrel
        except ImportError as e:
            return f"cannot import Vantrel ({e})"
        if not hasattr(Vantrel, "Index"):
            return "the Vantrel module has no Index yet"
        if not hasattr(Vantrel, "Indexable"):
            return "the Vantrel module has no Indexable yet"
        return None

    def version(self):
        v = self.dist_version("vantrel")
        # A module put on the path by hand (a local build) has no metadata.
        return v if v != "?" else "local build"

    def build(self, objs, rows, progress):
        import Vantrel
        self.E = Vantrel.PyQueryExpr
        self.idx = Vantrel.Index()
        self.objs_for_copies = objs
        if hasattr(self.idx, "add_object_many"):
            self.idx.add_object_many(objs)
            progress(len(objs))
        else:
            self.notes.append("built with an add_object loop: "
                              "add_object_many is not available yet")
            add = self.idx.add_object
            step = 10_000
            for start in range(0, len(objs), step):
                for o in objs[start:start + step]:
                    add(o)
                progress(min(step, len(objs) - start))
        probe = self.idx.reduced()
        if hasattr(probe, "__len__"):
            self.notes.append("count/ids: FilteredIndex from reduced/reduced_query")
        else:
            self.notes.append("count/ids: FilteredIndex from reduced/reduced_query "
                              "(no len() yet: the figure is the id set's creation)")

    def query(self, kind, p):
        E, idx = self.E, self.idx
        if kind == "Q1":
            return idx.reduced(id=p[0])
        if kind == "Q2":
            return idx.reduced(color=p[0])
        if kind == "Q3":
            return idx.reduced(color=p[0], country=p[1], active=p[2], age=p[3])
        if kind == "Q4":
            # Ages are integers: lo <= age < hi is the inclusive range lo..hi-1.
            return idx.reduced_query(E.bt("age", p[0], p[1] - 1))
        if kind == "Q4b":
            return idx.reduced_query(E.bt("score", p[0], p[1]))
        if kind == "Q5":
            return idx.reduced_query(E.in_("country", list(p[0])))
        if kind == "Q6a":
            return idx.reduced_query(E.starts_with("name", p[0]))
        if kind == "Q6b":
            return idx.reduced_query(E.ends_with("name", p[0]))
        if kind == "Q6c":
            return idx.reduced_query(E.contains("name", p[0]))
        if kind == "Q7":
            return idx.reduced_query(E.and_(
                E.or_(E.eq("color", p[0]), E.in_("country", list(p[1]))),
                E.not_(E.eq("active", True))))
        if kind == "Q8":
            return idx.reduced(**{"address.city": p[0]})
        if kind == "Q9":
            return idx.reduced(tags=p[0])
        raise KeyError(kind)

    def materialise(self, handle):
        return handle.collect()

    def count(self, handle):
        try:
            return len(handle)
        except TypeError:
            return None

    # -- changes ----------------------------------------------------------
    def probe_update(self, obj, pos, new_age, old_age):
        try:
            obj.age = new_age
            seen_new = self.idx.get_by_attribute(id=obj.id, age=new_age)
            obj.age = old_age
            seen_old = self.idx.get_by_attribute(id=obj.id, age=old_age)
        except (AttributeError, TypeError, NotImplementedError) as e:
            raise NotAvailable(f"attribute assignment failed ({e})") from e
        if not (len(seen_new) == 1 and seen_new[0] is obj
                and len(seen_old) == 1 and seen_old[0] is obj):
            raise NotAvailable("attribute assignment does not update the index yet")

    def update_one(self, obj, pos, age):
        obj.age = age

    def add_copies(self, k):
        """k more indexes over the same records: each assignment then
        updates k + 1 indexes."""
        import Vantrel
        self.copies = []
        for _ in range(k):
            copy = Vantrel.Index()
            for o in self.objs_for_copies:
                copy.add_object(o)
            self.copies.append(copy)

    def drop_copies(self):
        self.copies = []

    def add_one(self, obj, pos, rows, j):
        self.idx.add_object(obj)

    def change_unavailable(self, op):
        if op == "remove" and not hasattr(self.idx, "remove_object"):
            return "Index has no removal method yet"
        return None

    def remove_one(self, obj, pos):
        self.idx.remove_object(obj)
