"""sqlite3: an in-memory database with one index per column.

The records' rows go into `rec` (pos is the row-to-object key, the integer
primary key); tags, a list per record, into `rec_tag` (pos, tag) with an index
on tag, the relational form of a list. LIKE is made case-sensitive so that the
prefix query can use the name index. The database lives in a shared-cache
memory database so that a second thread can open its own connection to it.
"""

from __future__ import annotations

import itertools
import sqlite3

from .base import MARK_EXPLODED, System

COLUMNS = ["id", "age", "score", "color", "country", "active", "name", "city"]
_uri_counter = itertools.count()

SQL = {
    "Q1": "SELECT pos FROM rec WHERE id = ?",
    "Q2": "SELECT pos FROM rec WHERE color = ?",
    "Q3": "SELECT pos FROM rec WHERE color = ? AND country = ? AND active = ? AND age = ?",
    "Q4": "SELECT pos FROM rec WHERE age >= ? AND age < ?",
    "Q4b": "SELECT pos FROM rec WHERE score BETWEEN ? AND ?",
    "Q5": "SELECT pos FROM rec WHERE country IN (?, ?, ?, ?, ?)",
    # The LIKE pattern is bound whole: only a bound pattern (not an
    # expression) lets sqlite answer a prefix from the name index.
    "Q6a": "SELECT pos FROM rec WHERE name LIKE ?",
    "Q6b": "SELECT pos FROM rec WHERE name LIKE ?",
    "Q6c": "SELECT pos FROM rec WHERE name LIKE ?",
    "Q7": ("SELECT pos FROM rec WHERE (color = ? OR country IN (?, ?, ?, ?, ?))"
           " AND active = 0"),
    "Q8": "SELECT pos FROM rec WHERE city = ?",
    "Q9": "SELECT pos FROM rec_tag WHERE tag = ?",
}


LIKE_PATTERN = {"Q6a": "{}%", "Q6b": "%{}", "Q6c": "%{}%"}


def flat_params(kind: str, p: tuple) -> tuple:
    """The draw's parameters as a flat tuple of SQL values."""
    if kind == "Q3":
        return (p[0], p[1], int(p[2]), p[3])
    if kind == "Q5":
        return tuple(p[0])
    if kind == "Q7":
        return (p[0],) + tuple(p[1])
    return p


class SqliteSystem(System):
    key = "sqlite"
    label = "sqlite3"
    table_based = True
    marks = {"Q9": MARK_EXPLODED}

    def version(self):
        return sqlite3.sqlite_version

    def _connect(self):
        conn = sqlite3.connect(self.uri, uri=True, check_same_thread=False)
        conn.execute("PRAGMA case_sensitive_like = ON")
        return conn

    def build(self, objs, rows, progress):
        self.objs = objs
        self.uri = f"file:vantrel_bench_{next(_uri_counter)}?mode=memory&cache=shared"
        self.conn = self._connect()
        c = self.conn
        c.execute("CREATE TABLE rec (pos INTEGER PRIMARY KEY, id INTEGER, age INTEGER,"
                  " score REAL, color TEXT, country TEXT, active INTEGER, name TEXT,"
                  " city TEXT)")
        c.execute("CREATE TABLE rec_tag (pos INTEGER, tag TEXT)")
        self._insert(rows)
        progress(len(rows) // 2)
        for col in COLUMNS:
            c.execute(f"CREATE INDEX rec_{col} ON rec ({col})")
        c.execute("CREATE INDEX rec_tag_tag ON rec_tag (tag)")
        c.execute("CREATE INDEX rec_tag_pos ON rec_tag (pos)")
        c.execute("ANALYZE")  # statistics for choosing among the indexes
        c.commit()
        progress(len(rows) - len(rows) // 2)
        self.notes.append("one index per column; tags in a (pos, tag) table")

    def _insert(self, rows):
        self.conn.executemany(
            "INSERT INTO rec VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            zip(rows.pos, rows.id, rows.age, rows.score, rows.color, rows.country,
                rows.active, rows.name, rows.city))
        self.conn.executemany(
            "INSERT INTO rec_tag VALUES (?, ?)",
            ((pos, tag) for pos, tags in zip(rows.pos, rows.tags) for tag in tags))

    def thread_local(self):
        other = SqliteSystem.__new__(SqliteSystem)
        other.__dict__.update(self.__dict__)
        other.conn = self._connect()
        return other

    def query(self, kind, p):
        if kind in LIKE_PATTERN:
            p = (LIKE_PATTERN[kind].format(p[0]),)
        return self.conn.execute(SQL[kind], flat_params(kind, p)).fetchall()

    def materialise(self, handle):
        objs = self.objs
        return [objs[r[0]] for r in handle]

    def count(self, handle):
        return len(handle)

    def update_batch(self, objs, positions, ages):
        for pos, age in zip(positions, ages):
            objs[pos].age = age
        self.conn.executemany("UPDATE rec SET age = ? WHERE pos = ?",
                              zip(ages, positions))
        self.conn.commit()

    def add_batch(self, objs, rows, first_pos):
        self._insert(rows)
        self.conn.commit()

    def remove_batch(self, objs, positions):
        keys = [(p,) for p in positions]
        self.conn.executemany("DELETE FROM rec WHERE pos = ?", keys)
        self.conn.executemany("DELETE FROM rec_tag WHERE pos = ?", keys)
        self.conn.commit()
