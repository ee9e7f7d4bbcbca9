"""pandas: boolean masks over a DataFrame of the rows.

The index is the row-to-object key (pos). Low-cardinality strings (color,
country, city) are categoricals, as pandas recommends; names stay strings.
Tags, a list per record, are exploded into a Series indexed by pos, so tag
membership is a vectorised comparison too.
"""

from __future__ import annotations

from ..data import CITIES, COLORS, COUNTRIES, TAGS
from .base import MARK_EXPLODED, PositionalSystem


class PandasSystem(PositionalSystem):
    key = "pandas"
    label = "pandas"
    marks = {"Q9": MARK_EXPLODED}

    requires = ("pandas",)
    distribution = "pandas"

    def _frames(self, rows):
        pd = self.pd
        df = pd.DataFrame({
            "id": rows.id, "age": rows.age, "score": rows.score,
            "color": pd.Categorical(rows.color, categories=COLORS),
            "country": pd.Categorical(rows.country, categories=COUNTRIES),
            "active": rows.active, "name": rows.name,
            "city": pd.Categorical(rows.city, categories=CITIES),
        }, index=pd.Index(rows.pos, name="pos"))
        tag_pos = [pos for pos, tags in zip(rows.pos, rows.tags) for _ in tags]
        tag_val = [t for tags in rows.tags for t in tags]
        tags = pd.Series(pd.Categorical(tag_val, categories=TAGS), index=pd.Index(tag_pos, name="pos"))
        return df, tags

    def build(self, objs, rows, progress):
        import pandas as pd
        self.pd = pd
        self.objs = objs
        self.df, self.tags = self._frames(rows)
        progress(len(rows))
        self.notes.append("color, country, city categorical; tags exploded to a Series")

    def query(self, kind, p):
        df = self.df
        if kind == "Q1":
            m = df["id"] == p[0]
        elif kind == "Q2":
            m = df["color"] == p[0]
        elif kind == "Q3":
            m = ((df["color"] == p[0]) & (df["country"] == p[1])
                 & (df["active"] == p[2]) & (df["age"] == p[3]))
        elif kind == "Q4":
            m = (df["age"] >= p[0]) & (df["age"] < p[1])
        elif kind == "Q4b":
            m = df["score"].between(p[0], p[1])
        elif kind == "Q5":
            m = df["country"].isin(p[0])
        elif kind == "Q6a":
            m = df["name"].str.startswith(p[0])
        elif kind == "Q6b":
            m = df["name"].str.endswith(p[0])
        elif kind == "Q6c":
            m = df["name"].str.contains(p[0], regex=False)
        elif kind == "Q7":
            m = (((df["color"] == p[0]) | df["country"].isin(p[1])) & ~df["active"])
        elif kind == "Q8":
            m = df["city"] == p[0]
        elif kind == "Q9":
            tags = self.tags
            return tags.index[tags == p[0]].to_numpy()
        else:
            raise KeyError(kind)
        return df.index[m].to_numpy()

    def update_batch(self, objs, positions, ages):
        for pos, age in zip(positions, ages):
            objs[pos].age = age
        self.df.loc[positions, "age"] = ages

    def add_batch(self, objs, rows, first_pos):
        df, tags = self._frames(rows)
        self.df = self.pd.concat([self.df, df])
        self.tags = self.pd.concat([self.tags, tags])

    def remove_batch(self, objs, positions):
        self.df = self.df.drop(index=positions)
        self.tags = self.tags[~self.tags.index.isin(positions)]
