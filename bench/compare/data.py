"""The workload: N records generated from a fixed seed.

Every system is measured on the same data. The columns are generated with
numpy from the seed alone, so a child process that regenerates them gets the
same values in the same order; record i is row i for the table-based systems,
and the numpy columns double as the reference that results are checked
against.

Record fields:
  id       unique int (equal to the record's position)
  age      uniform int 18..90
  score    uniform float in [0, 1000)
  color    8 values, Zipf (weight 1/k)
  country  50 values, uniform
  active   bool, 80 % true
  name     6..12 lowercase letters, about N/2 distinct
  tags     list of 0..4 distinct tags out of 100
  address  nested record whose city takes 1,000 values, Zipf (weight 1/k)
"""

from __future__ import annotations

import dataclasses

import numpy as np

COLORS = ["red", "blue", "green", "yellow", "black", "white", "purple", "orange"]
COUNTRIES = [f"country{i:02d}" for i in range(50)]
CITIES = [f"city{i:04d}" for i in range(1000)]
TAGS = [f"tag{i:02d}" for i in range(100)]
MAX_TAGS = 4
AGE_MIN, AGE_MAX = 18, 90
SCORE_MAX = 1000.0


def zipf_weights(k: int) -> np.ndarray:
    w = 1.0 / np.arange(1, k + 1)
    return w / w.sum()


@dataclasses.dataclass
class Columns:
    """The data set as numpy columns; row i describes record i."""

    n: int
    id: np.ndarray        # int64
    age: np.ndarray       # int64
    score: np.ndarray     # float64
    color: np.ndarray     # int8 code into COLORS
    country: np.ndarray   # int8 code into COUNTRIES
    active: np.ndarray    # bool
    name_code: np.ndarray  # int64 code into names
    names: list[str]      # distinct-name pool (codes index it)
    tags: np.ndarray      # (n, MAX_TAGS) int8 codes into TAGS, -1 = none
    city: np.ndarray      # int16 code into CITIES

    def name(self, i: int) -> str:
        return self.names[self.name_code[i]]

    def tag_list(self, i: int) -> list[str]:
        return [TAGS[t] for t in self.tags[i] if t >= 0]


def _random_names(rng: np.random.Generator, count: int) -> list[str]:
    lengths = rng.integers(6, 13, count)
    letters = (rng.integers(0, 26, (count, 12)) + ord("a")).astype(np.uint8)
    raw = letters.tobytes()
    return [raw[i * 12:i * 12 + int(l)].decode("ascii")
            for i, l in enumerate(lengths.tolist())]


def _tag_codes(rng: np.random.Generator, n: int) -> np.ndarray:
    counts = rng.integers(0, MAX_TAGS + 1, n)
    out = np.empty((n, MAX_TAGS), dtype=np.int8)
    # Distinct tags per record: the positions of the MAX_TAGS smallest of
    # 100 random keys, in chunks to bound the temporary.
    chunk = 65536
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        keys = rng.random((stop - start, len(TAGS)), dtype=np.float32)
        smallest = np.argpartition(keys, MAX_TAGS - 1, axis=1)[:, :MAX_TAGS]
        out[start:stop] = np.sort(smallest, axis=1)
    out[np.arange(MAX_TAGS)[None, :] >= counts[:, None]] = -1
    return out


def generate_columns(n: int, seed: int = 42, progress=None) -> Columns:
    """Generates the columns of n records. `progress` is called with a label
    after each column (for a progress bar)."""
    step = progress or (lambda label: None)
    rng = np.random.default_rng(seed)
    ids = np.arange(n, dtype=np.int64)
    age = rng.integers(AGE_MIN, AGE_MAX + 1, n)
    step("age")
    score = rng.random(n) * SCORE_MAX
    step("score")
    color = rng.choice(len(COLORS), n, p=zipf_weights(len(COLORS))).astype(np.int8)
    step("color")
    country = rng.integers(0, len(COUNTRIES), n).astype(np.int8)
    step("country")
    active = rng.random(n) < 0.8
    step("active")
    # About n/2 distinct names: every name of the pool is used once, the other
    # half of the records pick from the pool uniformly.
    pool_size = max(1, n // 2)
    names = _random_names(rng, pool_size)
    codes = np.concatenate([np.arange(pool_size),
                            rng.integers(0, pool_size, n - pool_size)])
    name_code = rng.permutation(codes)
    step("name")
    tags = _tag_codes(rng, n)
    step("tags")
    city = rng.choice(len(CITIES), n, p=zipf_weights(len(CITIES))).astype(np.int16)
    step("city")
    return Columns(n=n, id=ids, age=age, score=score, color=color,
                   country=country, active=active, name_code=name_code,
                   names=names, tags=tags, city=city)


COLUMN_STEPS = 8  # number of progress callbacks made by generate_columns


def record_classes(kind: str):
    """Returns (Rec, Address) classes. kind "indexable" derives them from
    Vantrel.Indexable; "plain" makes ordinary Python classes with the same
    keyword constructor."""
    if kind == "indexable":
        import Vantrel

        class Address(Vantrel.Indexable):
            pass

        class Rec(Vantrel.Indexable):
            pass

        return Rec, Address

    class Address:
        def __init__(self, **kw):
            self.__dict__.update(kw)

        def __repr__(self):
            return f"Address({self.__dict__!r})"

    class Rec:
        def __init__(self, **kw):
            self.__dict__.update(kw)

        def __repr__(self):
            return f"Rec(id={self.id})"

    return Rec, Address


def default_object_kind() -> str:
    """Records derive from Vantrel.Indexable when the module can index them;
    until then every system gets plain objects."""
    try:
        import Vantrel
    except ImportError:
        return "plain"
    if hasattr(Vantrel, "Index") and hasattr(Vantrel, "Indexable"):
        return "indexable"
    return "plain"


def make_objects(cols: Columns, kind: str, start: int = 0, stop: int | None = None,
                 id_offset: int = 0, progress=None) -> list:
    """Builds the records for rows [start, stop) of the columns."""
    Rec, Address = record_classes(kind)
    stop = cols.n if stop is None else stop
    age = cols.age[start:stop].tolist()
    score = cols.score[start:stop].tolist()
    color = [COLORS[c] for c in cols.color[start:stop].tolist()]
    country = [COUNTRIES[c] for c in cols.country[start:stop].tolist()]
    active = cols.active[start:stop].tolist()
    names = cols.names
    name = [names[c] for c in cols.name_code[start:stop].tolist()]
    city = [CITIES[c] for c in cols.city[start:stop].tolist()]
    tag_rows = cols.tags[start:stop].tolist()
    out = []
    tick = progress or (lambda k: None)
    batch = 50_000
    for j in range(stop - start):
        out.append(Rec(
            id=start + j + id_offset, age=age[j], score=score[j],
            color=color[j], country=country[j], active=active[j],
            name=name[j],
            tags=[TAGS[t] for t in tag_rows[j] if t >= 0],
            address=Address(city=city[j])))
        if (j + 1) % batch == 0:
            tick(batch)
    tick((stop - start) % batch)
    return out


@dataclasses.dataclass
class Rows:
    """The same records as rows, one Python list per column, for the
    table-based systems. `pos` is the record's position (its row-to-object
    key); `tags` holds one list per row."""

    pos: list[int]
    id: list[int]
    age: list[int]
    score: list[float]
    color: list[str]
    country: list[str]
    active: list[bool]
    name: list[str]
    city: list[str]
    tags: list[list[str]]

    FIELDS = ("pos", "id", "age", "score", "color", "country", "active",
              "name", "city")

    def __len__(self) -> int:
        return len(self.pos)


def make_rows(cols: Columns, start: int = 0, stop: int | None = None,
              pos_offset: int = 0) -> Rows:
    stop = cols.n if stop is None else stop
    names = cols.names
    return Rows(
        pos=list(range(start + pos_offset, stop + pos_offset)),
        id=(cols.id[start:stop] + pos_offset).tolist(),
        age=cols.age[start:stop].tolist(),
        score=cols.score[start:stop].tolist(),
        color=[COLORS[c] for c in cols.color[start:stop].tolist()],
        country=[COUNTRIES[c] for c in cols.country[start:stop].tolist()],
        active=cols.active[start:stop].tolist(),
        name=[names[c] for c in cols.name_code[start:stop].tolist()],
        city=[CITIES[c] for c in cols.city[start:stop].tolist()],
        tags=[[TAGS[t] for t in row if t >= 0]
              for row in cols.tags[start:stop].tolist()],
    )
