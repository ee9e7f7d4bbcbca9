"""What every compared system provides.

A system builds itself from the records (object-based systems) or from the
same rows (table-based systems; row i is record i, so positions map rows back
to the records), then answers each query kind in two phases:

  query(kind, params)  -> a handle: the system's natural "matching set"
                          (an id set, an array of row positions, a list...)
  materialise(handle)  -> the list of matching record objects

Both phases run back to back in one timed call; the first gives the
count/ids figure, both together the materialised figure.

Queries a system cannot answer with its own query machinery are answered by
its documented fallback (a predicate scan over the records, or several native
lookups combined in Python); `marks` tells the report which, so the table can
say so.
"""

from __future__ import annotations

import importlib.metadata

# Markers shown next to a figure in the table.
MARK_SCAN = "s"      # predicate scan over the records in Python
MARK_COMPOSED = "c"  # several native lookups combined in Python
MARK_RANGE = "r"     # prefix answered as a range on the sorted index
MARK_EXPLODED = "x"  # list membership through a one-row-per-element table

MARK_LEGEND = {
    MARK_SCAN: "no native way: predicate scan over the records in Python",
    MARK_COMPOSED: "no native or/not: native lookups combined in Python",
    MARK_RANGE: "prefix answered as a range query on the sorted index",
    MARK_EXPLODED: "list membership through an auxiliary one-row-per-tag table",
}


class NotAvailable(Exception):
    """An operation the system (or this version of it) does not offer."""


class System:
    key = ""          # command-line name
    label = ""        # column title
    table_based = False
    marks: dict[str, str] = {}

    def __init__(self):
        # Notes shown under the table for this system (how it was set up).
        self.notes: list[str] = []

    # Modules the system imports, and the distribution whose version it
    # reports; the defaults of unavailable_reason() and version() use them.
    requires: tuple[str, ...] = ()
    distribution: str = ""

    def unavailable_reason(self) -> str | None:
        """None when the system can run here, otherwise why not."""
        for module in self.requires:
            try:
                importlib.import_module(module)
            except ImportError as e:
                return f"cannot import {' or '.join(self.requires)} ({e})"
        return None

    def version(self) -> str:
        return self.dist_version(self.distribution) if self.distribution else ""

    @staticmethod
    def dist_version(name: str) -> str:
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return "?"

    # -- building ---------------------------------------------------------
    def build(self, objs: list, rows, progress) -> None:
        raise NotImplementedError

    # -- queries ----------------------------------------------------------
    def query(self, kind: str, p: tuple):
        raise NotImplementedError

    def materialise(self, handle) -> list:
        raise NotImplementedError

    def count(self, handle) -> int | None:
        """The size of a handle when the system can tell it without
        materialising; None otherwise."""
        return None

    def thread_local(self) -> "System":
        """The object a second thread queries through (a new connection for
        the database systems); the system itself where sharing is safe."""
        return self

    # -- changes ----------------------------------------------------------
    # Either the *_one form (timed per operation) or the *_batch form
    # (timed as one call) is provided; the default raises NotAvailable.
    def update_one(self, obj, pos: int, age: int) -> None:
        raise NotAvailable("no update")

    def update_batch(self, objs: list, positions: list[int], ages: list[int]) -> None:
        raise NotAvailable("no update")

    def add_one(self, obj, pos: int, rows, j: int) -> None:
        raise NotAvailable("no add")

    def add_batch(self, objs: list, rows, first_pos: int) -> None:
        raise NotAvailable("no add")

    def remove_one(self, obj, pos: int) -> None:
        raise NotAvailable("no removal")

    def remove_batch(self, objs: list, positions: list[int]) -> None:
        raise NotAvailable("no removal")

    def change_unavailable(self, op: str) -> str | None:
        """Why op ('update', 'add', 'remove') cannot run here, or None."""
        if self.change_style(op) == "none":
            return "not offered"
        return None

    def probe_update(self, obj, pos: int, new_age: int, old_age: int) -> None:
        """Raises NotAvailable when an update would not reach the index.
        Leaves the object and index as they were."""

    def change_style(self, op: str) -> str:
        """'one' or 'batch': how this system applies op ('update', 'add',
        'remove')."""
        for klass in type(self).__mro__:
            if klass is System:
                break
            if f"{op}_one" in klass.__dict__:
                return "one"
            if f"{op}_batch" in klass.__dict__:
                return "batch"
        return "none"


class PositionalSystem(System):
    """A table-based system whose answers are numpy arrays of row positions;
    row i is record i, so the records come from the row-to-object map."""

    table_based = True

    def materialise(self, handle) -> list:
        objs = self.objs
        return [objs[i] for i in handle.tolist()]

    def count(self, handle) -> int | None:
        return len(handle)
