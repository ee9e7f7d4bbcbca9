"""DuckDB: an in-memory table of the rows, answered by its multithreaded scans.

The table is created from a pandas DataFrame of the rows (tags become a
VARCHAR[] list column, so membership is native list_contains). `pos` is the
row-to-object key; queries fetch it as a numpy array. A second thread queries
through its own cursor.
"""

from __future__ import annotations

from .base import PositionalSystem
from .sqlite import flat_params

SQL = {
    "Q1": "SELECT pos FROM rec WHERE id = ?",
    "Q2": "SELECT pos FROM rec WHERE color = ?",
    "Q3": "SELECT pos FROM rec WHERE color = ? AND country = ? AND active = ? AND age = ?",
    "Q4": "SELECT pos FROM rec WHERE age >= ? AND age < ?",
    "Q4b": "SELECT pos FROM rec WHERE score BETWEEN ? AND ?",
    "Q5": "SELECT pos FROM rec WHERE country IN (?, ?, ?, ?, ?)",
    "Q6a": "SELECT pos FROM rec WHERE starts_with(name, ?)",
    "Q6b": "SELECT pos FROM rec WHERE ends_with(name, ?)",
    "Q6c": "SELECT pos FROM rec WHERE contains(name, ?)",
    "Q7": ("SELECT pos FROM rec WHERE (color = ? OR country IN (?, ?, ?, ?, ?))"
           " AND NOT active"),
    "Q8": "SELECT pos FROM rec WHERE city = ?",
    "Q9": "SELECT pos FROM rec WHERE list_contains(tags, ?)",
}


class DuckdbSystem(PositionalSystem):
    key = "duckdb"
    label = "DuckDB"

    requires = ("duckdb", "pandas")
    distribution = "duckdb"

    def _frame(self, rows):
        return self.pd.DataFrame({
            "pos": rows.pos, "id": rows.id, "age": rows.age, "score": rows.score,
            "color": rows.color, "country": rows.country, "active": rows.active,
            "name": rows.name, "city": rows.city, "tags": rows.tags})

    def build(self, objs, rows, progress):
        import duckdb
        import pandas as pd
        self.pd = pd
        self.objs = objs
        self.con = duckdb.connect()
        frame = self._frame(rows)
        self.con.execute("CREATE TABLE rec AS SELECT * FROM frame")
        del frame
        progress(len(rows))
        threads = self.con.execute("SELECT current_setting('threads')").fetchone()[0]
        self.notes.append(f"{threads} threads; table created from a pandas DataFrame")

    def thread_local(self):
        other = DuckdbSystem.__new__(DuckdbSystem)
        other.__dict__.update(self.__dict__)
        other.con = self.con.cursor()
        return other

    def query(self, kind, p):
        params = list(flat_params(kind, p))
        if kind == "Q3":
            params[2] = bool(params[2])
        return self.con.execute(SQL[kind], params).fetchnumpy()["pos"]

    def update_batch(self, objs, positions, ages):
        for pos, age in zip(positions, ages):
            objs[pos].age = age
        upd = self.pd.DataFrame({"pos": positions, "age": ages})
        self.con.execute("UPDATE rec SET age = upd.age FROM upd WHERE rec.pos = upd.pos")

    def add_batch(self, objs, rows, first_pos):
        frame = self._frame(rows)
        self.con.execute("INSERT INTO rec SELECT * FROM frame")

    def remove_batch(self, objs, positions):
        gone = self.pd.DataFrame({"pos": positions})
        self.con.execute("DELETE FROM rec WHERE pos IN (SELECT pos FROM gone)")
