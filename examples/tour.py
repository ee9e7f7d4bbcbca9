"""A tour of Vantrel: build an index over a generated data set, then run
each kind of query and show how many objects match and how long it took.

Run with `make demo` (or `python examples/tour.py --n 50000`).
"""
import argparse
import random
import string
import sys
import time
from collections.abc import Callable
from typing import TypeVar

import Vantrel
from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q


class Address(Indexable):
    # Declared for type checkers only: the values live in the object's
    # store, as for any Indexable.
    city: str
    zip: int


class Person(Indexable):
    id: int
    age: int
    score: float
    country: str
    active: bool
    name: str
    tags: list[str]
    address: Address


COUNTRIES = [f"country{i:02d}" for i in range(50)]
TAGS = [f"tag{i}" for i in range(100)]
CITIES = [f"city{i:03d}" for i in range(1000)]


def progress(label: str, done: int, total: int, width: int = 40) -> None:
    filled = width * done // total
    bar = "#" * filled + "-" * (width - filled)
    sys.stderr.write(f"\r{label:<10} [{bar}] {done:>9,}/{total:,}")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def make_people(n: int, rng: random.Random) -> list[Person]:
    people: list[Person] = []
    step = max(1, n // 20)
    for i in range(n):
        people.append(Person(
            id=i,
            age=rng.randint(18, 90),
            score=round(rng.uniform(0, 1000), 2),
            country=rng.choice(COUNTRIES),
            active=rng.random() < 0.8,
            name="".join(rng.choices(string.ascii_lowercase, k=rng.randint(6, 12))),
            tags=rng.sample(TAGS, rng.randint(0, 4)),
            address=Address(city=rng.choice(CITIES), zip=rng.randint(10000, 99999)),
        ))
        if (i + 1) % step == 0 or i + 1 == n:
            progress("creating", i + 1, n)
    return people


def build_index(people: list[Person]) -> tuple[Index, float]:
    idx = Index()
    n = len(people)
    step = max(1, n // 20)
    start = time.perf_counter()
    for i, person in enumerate(people):
        idx.add_object(person)
        if (i + 1) % step == 0 or i + 1 == n:
            progress("indexing", i + 1, n)
    return idx, time.perf_counter() - start


T = TypeVar("T")


def timed(fn: Callable[[], T], repeat: int = 5) -> tuple[T, float]:
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    print(f"Vantrel exports: {', '.join(Vantrel.__all__)}")
    people = make_people(args.n, rng)
    idx, seconds = build_index(people)
    print(f"indexed {args.n:,} people in {seconds:.2f} s "
          f"({seconds / args.n * 1e6:.1f} us per object)\n")

    sample = people[len(people) // 2]
    queries: list[tuple[str, str, Callable[[], list[Indexable]]]] = [
        ("keyword equality", "get_by_attribute(country=...)",
         lambda: idx.get_by_attribute(country=sample.country)),
        ("two keywords", "get_by_attribute(country=..., active=True)",
         lambda: idx.get_by_attribute(country=sample.country, active=True)),
        ("equality", "eq('id', ...)",
         lambda: idx.reduced_query(Q.eq("id", sample.id)).collect()),
        ("range", "bt('age', 30, 39)",
         lambda: idx.reduced_query(Q.bt("age", 30, 39)).collect()),
        ("comparison", "gt('score', 990)",
         lambda: idx.reduced_query(Q.gt("score", 990)).collect()),
        ("membership", "in_('country', 5 values)",
         lambda: idx.reduced_query(Q.in_("country", COUNTRIES[:5])).collect()),
        ("prefix", "starts_with('name', 'ab')",
         lambda: idx.reduced_query(Q.starts_with("name", "ab")).collect()),
        ("suffix", "ends_with('name', 'xyz')",
         lambda: idx.reduced_query(Q.ends_with("name", "xyz")).collect()),
        ("substring", "contains('name', 'qu')",
         lambda: idx.reduced_query(Q.contains("name", "qu")).collect()),
        ("list element", "eq('tags', 'tag7')",
         lambda: idx.reduced_query(Q.eq("tags", "tag7")).collect()),
        ("dotted path", "eq('address.city', ...)",
         lambda: idx.reduced_query(Q.eq("address.city", sample.address.city)).collect()),
        ("and/or/not", "and_(or_(eq country, in_ countries), not_(active))",
         lambda: idx.reduced_query(Q.and_(
             Q.or_(Q.eq("country", "country01"), Q.in_("country", COUNTRIES[10:13])),
             Q.not_(Q.eq("active", True)))).collect()),
        ("narrowing a view", "reduced(active=True).reduced_query(lt age 25)",
         lambda: idx.reduced(active=True).reduced_query(Q.lt("age", 25)).collect()),
    ]
    def run_queries() -> None:
        print(f"{'query':<18} {'expression':<50} {'matches':>9} {'time':>10}")
        for label, text, fn in queries:
            result, best = timed(fn)
            print(f"{label:<18} {text:<50} {len(result):>9,} {best * 1e3:>8.3f} ms")

    run_queries()

    # Assignments reach the index at once: no re-adding.
    changed = rng.sample(people, min(len(people), 20_000))
    start = time.perf_counter()
    for person in changed:
        person.country = sample.country
        person.age = 35
        person.address.city = sample.address.city
        person.tags = person.tags + ["tag7"]
    seconds = time.perf_counter() - start
    print(f"\nchanged country, age, address.city and tags of {len(changed):,} "
          f"people in {seconds:.2f} s "
          f"({seconds / (4 * len(changed)) * 1e6:.1f} us per assignment); "
          "the same queries now:")
    run_queries()

    scan, best = timed(lambda: [p for p in people if p.country == sample.country], 2)
    print(f"\nfor comparison, a list comprehension over all {args.n:,} objects "
          f"for the keyword equality: {best * 1e3:.1f} ms ({len(scan):,} matches)")
    print("query expression:", repr(Q.and_(Q.eq("age", 30), Q.starts_with("name", "ab")))[:120], "...")


if __name__ == "__main__":
    main()
