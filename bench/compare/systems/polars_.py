"""polars: filter expressions over a DataFrame of the rows (multithreaded).

`pos` is the row-to-object key; a query selects the pos values that pass the
filter. color, country and city are Enums over their known values; tags a
list[str] column, so membership is native (list.contains).
"""

from __future__ import annotations

from ..data import CITIES, COLORS, COUNTRIES
from .base import PositionalSystem


class PolarsSystem(PositionalSystem):
    key = "polars"
    label = "polars"

    requires = ("polars",)
    distribution = "polars"

    def _frame(self, rows):
        pl = self.pl
        return pl.DataFrame({
            "pos": rows.pos, "id": rows.id, "age": rows.age, "score": rows.score,
            "color": pl.Series(rows.color, dtype=pl.Enum(COLORS)),
            "country": pl.Series(rows.country, dtype=pl.Enum(COUNTRIES)),
            "active": rows.active, "name": rows.name,
            "city": pl.Series(rows.city, dtype=pl.Enum(CITIES)),
            "tags": pl.Series(rows.tags, dtype=pl.List(pl.String)),
        }, schema_overrides={"pos": pl.Int64, "id": pl.Int64, "age": pl.Int64})

    def build(self, objs, rows, progress):
        import polars as pl
        self.pl = pl
        self.objs = objs
        self.df = self._frame(rows)
        progress(len(rows))
        self.notes.append(f"{pl.thread_pool_size()} threads; color, country, city Enum; "
                          "tags list[str]")

    def query(self, kind, p):
        pl = self.pl
        col = pl.col
        if kind == "Q1":
            e = col("id") == p[0]
        elif kind == "Q2":
            e = col("color") == p[0]
        elif kind == "Q3":
            e = ((col("color") == p[0]) & (col("country") == p[1])
                 & (col("active") == p[2]) & (col("age") == p[3]))
        elif kind == "Q4":
            e = col("age").is_between(p[0], p[1], closed="left")
        elif kind == "Q4b":
            e = col("score").is_between(p[0], p[1], closed="both")
        elif kind == "Q5":
            e = col("country").is_in(list(p[0]))
        elif kind == "Q6a":
            e = col("name").str.starts_with(p[0])
        elif kind == "Q6b":
            e = col("name").str.ends_with(p[0])
        elif kind == "Q6c":
            e = col("name").str.contains(p[0], literal=True)
        elif kind == "Q7":
            e = (((col("color") == p[0]) | col("country").is_in(list(p[1])))
                 & ~col("active"))
        elif kind == "Q8":
            e = col("city") == p[0]
        elif kind == "Q9":
            e = col("tags").list.contains(p[0])
        else:
            raise KeyError(kind)
        return self.df.select(col("pos").filter(e)).to_series().to_numpy()

    def update_batch(self, objs, positions, ages):
        # Rows are still in pos order here: updates run before any add/remove.
        for pos, age in zip(positions, ages):
            objs[pos].age = age
        age_col = self.df.get_column("age").clone()
        age_col.scatter(positions, ages)
        self.df = self.df.with_columns(age_col)

    def add_batch(self, objs, rows, first_pos):
        self.df = self.pl.concat([self.df, self._frame(rows)], rechunk=False)

    def remove_batch(self, objs, positions):
        self.df = self.df.filter(~self.pl.col("pos").is_in(positions))
