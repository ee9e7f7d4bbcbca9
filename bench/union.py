"""Union of two indexes, and rebase of a view, on the comparison harness's
records (bench/compare/data.py).

Two indexes of N records each (records [0, N) and [N, 2N) of one data set)
are built with add_object_many; then left.union_with(right) is timed, next
to what adding the same N objects to a fresh index costs, since a union goes
through the same add path. Each round rebuilds the left index. Run:

    python bench/union.py [--n 500000] [--rounds 3]
"""
import argparse
import gc
import time

from compare.data import default_object_kind, generate_columns, make_objects

from Vantrel import Index
from Vantrel import PyQueryExpr as Q


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def built(objs):
    idx = Index()
    idx.add_object_many(objs)
    return idx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=500_000,
                        help="records per index")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    n = args.n
    kind = default_object_kind()
    assert kind == "indexable", "Vantrel.Index and Indexable are needed"

    cols, t = timed(lambda: generate_columns(2 * n, seed=args.seed))
    left = make_objects(cols, kind, 0, n)
    right = make_objects(cols, kind, n, 2 * n)
    print(f"{2 * n:,} records generated and made in {t:.1f} s")
    gc.collect()
    gc.freeze()  # the records never die here: keep the collector off them

    other, t_build = timed(lambda: built(right))
    print(f"add_object_many, {n:,} records into an empty index: "
          f"{t_build:.2f} s, {t_build / n * 1e6:.2f} us per record")

    unions = []
    for _ in range(args.rounds):
        target = built(left)
        _, t = timed(lambda: target.union_with(other))
        unions.append(t)
        assert len(target) == 2 * n
        del target
        gc.collect()
    best = min(unions)
    print(f"union_with, {n:,} + {n:,} records: best {best:.2f} s of "
          f"{', '.join(f'{t:.2f}' for t in unions)} "
          f"({best / n * 1e6:.2f} us per added record, "
          f"{best / t_build:.2f}x the add_object_many build)")

    left_only = built(left)
    target = built(left)
    target.union_with(other)
    # The answers of the union are those of both indexes together.
    for expr in (Q.eq("color", "red"), Q.eq("address.city", "city0007"),
                 Q.eq("tags", "tag42"), Q.bt("age", 30, 39)):
        want = (len(left_only.reduced_query(expr))
                + len(other.reduced_query(expr)))
        assert len(target.reduced_query(expr)) == want, expr
    view = target.reduced_query(Q.lt("age", 30))
    rebased, t = timed(view.rebase)
    print(f"rebase of a view of {len(view):,} records: {t:.2f} s, "
          f"{t / max(1, len(rebased)) * 1e6:.2f} us per record")


if __name__ == "__main__":
    main()
