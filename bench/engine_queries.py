"""Index build and query latency against a pure-Python scan of the same
objects.

Each query returns the list of matching objects, both for the index and for
the scan (a list comprehension over all objects). Run:

    python bench/engine_queries.py [--n 1000000]
"""
import argparse
import random
import string
import time

from Vantrel import Index, Indexable
from Vantrel import PyQueryExpr as Q


class Item(Indexable):
    pass


class Maker(Indexable):
    pass


def best_of(fn, repeat):
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    n = args.n

    categories = [f"cat{i:02d}" for i in range(100)]
    makers = [Maker(country=f"c{i % 20}", rank=i) for i in range(1000)]
    start = time.perf_counter()
    objs = [
        Item(id=i, price=rng.uniform(0, 1000), category=rng.choice(categories),
             active=rng.random() < 0.5,
             name="".join(rng.choices(string.ascii_lowercase, k=8)) + str(i),
             maker=rng.choice(makers))
        for i in range(n)
    ]
    print(f"created {n:,} objects in {time.perf_counter() - start:.2f} s")

    idx = Index()
    start = time.perf_counter()
    for o in objs:
        idx.add_object(o)
    build = time.perf_counter() - start
    print(f"add_object: {build:.2f} s total, {build / n * 1e6:.2f} us per object\n")

    queries = [
        ("equality, 1%", Q.eq("category", "cat07"),
         lambda o: o.category == "cat07"),
        ("range, 10%", Q.bt("price", 100.0, 200.0),
         lambda o: 100.0 <= o.price <= 200.0),
        ("range, 1%", Q.bt("price", 100.0, 110.0),
         lambda o: 100.0 <= o.price <= 110.0),
        ("conjunction", Q.and_(Q.eq("category", "cat07"), Q.eq("active", True),
                               Q.gt("price", 500.0)),
         lambda o: o.category == "cat07" and o.active is True and o.price > 500.0),
        ("prefix", Q.starts_with("name", "ab"),
         lambda o: o.name.startswith("ab")),
        ("substring", Q.contains("name", "xyz"),
         lambda o: "xyz" in o.name),
        ("in_, 5 values", Q.in_("category", categories[:5]),
         lambda o: o.category in categories[:5]),
        ("dotted path", Q.eq("maker.rank", 7),
         lambda o: o.maker.rank == 7),
        ("equality, 1 row", Q.eq("id", n // 2),
         lambda o: o.id == n // 2),
    ]
    print(f"| query | matches | index (ms) | scan (ms) | speed-up |")
    print(f"|---|---:|---:|---:|---:|")
    for label, expr, pred in queries:
        got, t_index = best_of(lambda: idx.reduced_query(expr).collect(), 7)
        want, t_scan = best_of(lambda: [o for o in objs if pred(o)], 2)
        assert len(got) == len(want), (label, len(got), len(want))
        print(f"| {label} | {len(got):,} | {t_index * 1e3:.3f} | "
              f"{t_scan * 1e3:.1f} | {t_scan / t_index:,.0f}x |")


if __name__ == "__main__":
    main()
