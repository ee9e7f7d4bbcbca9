"""Query kinds, their parameter draws and the reference answers.

The draws come from their own seeded stream, so every system (each in its own
process) sees the same parameters in the same order. The reference answer of a
draw is computed with numpy over the generated columns; every system's result
is checked against it as a set of record positions.
"""

from __future__ import annotations

import dataclasses
import re

import numpy as np

from .data import (AGE_MAX, AGE_MIN, CITIES, COLORS, COUNTRIES, SCORE_MAX,
                   TAGS, Columns)


@dataclasses.dataclass(frozen=True)
class Kind:
    key: str
    label: str


KINDS = [
    Kind("Q1", "Q1 id =="),
    Kind("Q2", "Q2 color =="),
    Kind("Q3", "Q3 color, country, active, age =="),
    Kind("Q4", "Q4 lo <= age < lo+10"),
    Kind("Q4b", "Q4b score band (0.1 %)"),
    Kind("Q5", "Q5 country in 5"),
    Kind("Q6a", "Q6a name prefix"),
    Kind("Q6b", "Q6b name suffix"),
    Kind("Q6c", "Q6c name substring"),
    Kind("Q7", "Q7 (color or country in 5) and not active"),
    Kind("Q8", "Q8 address.city =="),
    Kind("Q9", "Q9 tag membership"),
]
KIND_KEYS = [k.key for k in KINDS]
LABELS = {k.key: k.label for k in KINDS}

AGE_SPAN = 10          # Q4 width in years (about 14 % of 18..90)
SCORE_BAND = 1.0       # Q4b width (0.1 % of 0..1000)
IN_SIZE = 5            # countries in Q5 and Q7
AFFIX = 3              # letters in Q6 prefixes, suffixes and substrings


def draw_params(cols: Columns, draws: int, seed: int) -> dict[str, list[tuple]]:
    """`draws` parameter tuples for every kind; values are drawn uniformly
    over each attribute's domain, name fragments from random records."""
    rng = np.random.default_rng([seed, 1])
    n = cols.n
    out: dict[str, list[tuple]] = {k: [] for k in KIND_KEYS}

    def pick(seq):
        return seq[int(rng.integers(0, len(seq)))]

    def some_countries():
        return tuple(COUNTRIES[i] for i in
                     sorted(rng.choice(len(COUNTRIES), IN_SIZE, replace=False).tolist()))

    def name_of_random_record():
        return cols.names[int(cols.name_code[int(rng.integers(0, n))])]

    for _ in range(draws):
        out["Q1"].append((int(rng.integers(0, n)),))
        out["Q2"].append((pick(COLORS),))
        out["Q3"].append((pick(COLORS), pick(COUNTRIES), bool(rng.random() < 0.8),
                          int(rng.integers(AGE_MIN, AGE_MAX + 1))))
        lo = int(rng.integers(AGE_MIN, AGE_MAX - AGE_SPAN + 2))
        out["Q4"].append((lo, lo + AGE_SPAN))
        lo_s = round(float(rng.random() * (SCORE_MAX - SCORE_BAND)), 3)
        out["Q4b"].append((lo_s, lo_s + SCORE_BAND))
        out["Q5"].append((some_countries(),))
        out["Q6a"].append((name_of_random_record()[:AFFIX],))
        out["Q6b"].append((name_of_random_record()[-AFFIX:],))
        name = name_of_random_record()
        at = int(rng.integers(0, len(name) - AFFIX + 1))
        out["Q6c"].append((name[at:at + AFFIX],))
        out["Q7"].append((pick(COLORS), some_countries()))
        out["Q8"].append((pick(CITIES),))
        out["Q9"].append((pick(TAGS),))
    return out


class Reference:
    """Answers every query kind with numpy masks over the columns."""

    def __init__(self, cols: Columns):
        self.cols = cols
        self.age = cols.age  # replaced by a copy once ages are updated
        self._joined = "\n".join(cols.names)
        starts = np.zeros(len(cols.names), dtype=np.int64)
        lengths = np.fromiter((len(s) + 1 for s in cols.names), dtype=np.int64,
                              count=len(cols.names))
        starts[1:] = np.cumsum(lengths)[:-1]
        self._name_starts = starts
        self._color = {c: i for i, c in enumerate(COLORS)}
        self._country = {c: i for i, c in enumerate(COUNTRIES)}
        self._city = {c: i for i, c in enumerate(CITIES)}
        self._tag = {t: i for i, t in enumerate(TAGS)}

    def set_ages(self, age: np.ndarray) -> None:
        self.age = age

    def _names_matching(self, pattern: str) -> np.ndarray:
        offsets = np.fromiter((m.start() for m in re.finditer(pattern, self._joined,
                                                               re.MULTILINE)),
                              dtype=np.int64)
        hit = np.zeros(len(self.cols.names), dtype=bool)
        if len(offsets):
            hit[np.searchsorted(self._name_starts, offsets, side="right") - 1] = True
        return hit[self.cols.name_code]

    def _countries(self, names) -> np.ndarray:
        return np.isin(self.cols.country, [self._country[k] for k in names])

    def mask(self, kind: str, p: tuple) -> np.ndarray:
        c = self.cols
        if kind == "Q1":
            return c.id == p[0]
        if kind == "Q2":
            return c.color == self._color[p[0]]
        if kind == "Q3":
            return ((c.color == self._color[p[0]]) & (c.country == self._country[p[1]])
                    & (c.active == p[2]) & (self.age == p[3]))
        if kind == "Q4":
            return (self.age >= p[0]) & (self.age < p[1])
        if kind == "Q4b":
            return (c.score >= p[0]) & (c.score <= p[1])
        if kind == "Q5":
            return self._countries(p[0])
        if kind == "Q6a":
            return self._names_matching("^" + re.escape(p[0]))
        if kind == "Q6b":
            return self._names_matching(re.escape(p[0]) + "$")
        if kind == "Q6c":
            return self._names_matching(re.escape(p[0]))
        if kind == "Q7":
            return (((c.color == self._color[p[0]]) | self._countries(p[1]))
                    & ~c.active)
        if kind == "Q8":
            return c.city == self._city[p[0]]
        if kind == "Q9":
            return (c.tags == self._tag[p[0]]).any(axis=1)
        raise KeyError(kind)

    def positions(self, kind: str, p: tuple) -> np.ndarray:
        return np.flatnonzero(self.mask(kind, p))
