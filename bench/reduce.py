"""Index.reduce on the comparison workload: how long narrowing an index of
N harness records in place takes, by how much it keeps.

Each case builds a fresh index of the same records (bench/compare/data.py:
nine attributes, a list of tags and a nested address each), then times one
reduce. Run from the repository root:

    python -m bench.reduce [--n 1000000] [--repeat 3]
"""
import argparse
import gc
import time

from Vantrel import Index

from bench.compare.data import (default_object_kind, generate_columns,
                                make_objects)

# Keyword conditions and the share of the records they keep (color is Zipf
# over 8 values, country uniform over 50, active 80 % true).
CASES = [
    ("keep ~9 % (color=yellow)", {"color": "yellow"}),
    ("keep ~2 % (country=country07)", {"country": "country07"}),
    ("keep ~80 % (active=True)", {"active": True}),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    kind = default_object_kind()
    assert kind == "indexable", "the module cannot index the records"
    cols = generate_columns(args.n, seed=args.seed)
    objs = make_objects(cols, kind)
    print(f"{args.n:,} records; each case: best of {args.repeat}, "
          "a fresh index each time\n")
    print("| reduce | kept | time (ms) |")
    print("|---|---:|---:|")
    for label, kwargs in CASES:
        best = float("inf")
        for _ in range(args.repeat):
            idx = Index()
            idx.add_object_many(objs)
            gc.collect()
            start = time.perf_counter()
            idx.reduce(**kwargs)
            best = min(best, time.perf_counter() - start)
            kept = len(idx)
            del idx
        print(f"| {label} | {kept:,} | {best * 1e3:.0f} |")


if __name__ == "__main__":
    main()
