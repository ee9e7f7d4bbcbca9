"""One system's run, in a process of its own.

Each system is measured in a fresh interpreter that regenerates the same data
from the seed: its build memory is then its own, and no other system's
structures lengthen its garbage-collector passes. The run writes a JSON
result file; a wrong answer ends it with status "mismatch" at the first
differing draw.
"""

from __future__ import annotations

import gc
import json
import sys
import threading
import time
import traceback

import numpy as np

from . import data, measure, queries
from .measure import Identities, Mismatch
from .systems import BY_KEY, NotAvailable

try:
    from tqdm import tqdm
except ImportError:  # progress bars are a convenience only
    tqdm = None

FLOOR = "floor"
MIN_DRAWS = 5        # draws measured even when the time budget is spent
CHECK_SAMPLE = 50    # added/removed records probed after adds and removes


class Bar:
    def __init__(self, total, desc):
        self._bar = (tqdm(total=total, desc=desc, unit_scale=True, leave=False,
                          mininterval=0.5, file=sys.stderr, dynamic_ncols=True)
                     if tqdm else None)

    def update(self, k=1):
        if self._bar:
            self._bar.update(k)

    def close(self):
        if self._bar:
            self._bar.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def now() -> int:
    return time.perf_counter_ns()


class Run:
    def __init__(self, args):
        self.args = args
        self.key = args.child
        self.out: dict = {"key": self.key, "status": "ok"}

    # -- data -------------------------------------------------------------
    def make_data(self, table_based: bool):
        a = self.args
        tag = self.key
        mem0 = measure.rss()
        with Bar(data.COLUMN_STEPS, f"{tag}: columns") as bar:
            self.cols = data.generate_columns(a.n, a.seed, lambda _: bar.update())
        with Bar(a.n, f"{tag}: records") as bar:
            self.objs = data.make_objects(self.cols, self.object_kind, progress=bar.update)
        self.rows = data.make_rows(self.cols) if table_based else None
        gc.collect()
        self.out["raw_bytes_per_obj"] = (measure.rss() - mem0) / a.n
        self.ref = queries.Reference(self.cols)
        self.params = queries.draw_params(self.cols, a.draws, a.seed)
        self.ids = Identities(self.objs)

    # -- checking ---------------------------------------------------------
    def check(self, system, kind, draw, p, handle, objs_out, expected):
        try:
            got = self.ids.positions(objs_out)
            problem = measure.compare(expected, got)
            if problem is None and system is not None:
                c = system.count(handle)
                if c is not None and c != len(expected):
                    problem = f"count says {c}, expected {len(expected)}"
        except Mismatch as e:
            problem = str(e)
        if problem:
            raise Mismatch(f"{queries.LABELS.get(kind, kind)} draw {draw} {p!r}: {problem}")

    # -- queries ----------------------------------------------------------
    def time_queries(self, system):
        a = self.args
        budget_ns = a.budget * 1e9
        results = {}
        for kind in queries.KIND_KEYS:
            params = self.params[kind]
            h = system.query(kind, params[0])  # warm-up, untimed
            system.materialise(h)
            del h
            t_ids, t_mat = [], []
            spent = 0
            with Bar(len(params), f"{self.key}: {kind}") as bar:
                for i, p in enumerate(params):
                    expected = self.ref.positions(kind, p)
                    t0 = now()
                    h = system.query(kind, p)
                    t1 = now()
                    lst = system.materialise(h)
                    t2 = now()
                    t_ids.append(t1 - t0)
                    t_mat.append(t2 - t0)
                    spent += t2 - t0
                    self.check(system, kind, i, p, h, lst, expected)
                    del h, lst
                    bar.update()
                    if spent > budget_ns and i + 1 >= MIN_DRAWS:
                        break
            results[kind] = {"ids": t_ids, "mat": t_mat}
        return results

    def time_floor(self):
        """The cost of the result list itself: the same objects gathered from
        a precomputed list of positions."""
        results = {}
        objs = self.objs
        for kind in queries.KIND_KEYS:
            t_mat = []
            with Bar(len(self.params[kind]), f"floor: {kind}") as bar:
                for p in self.params[kind]:
                    positions = self.ref.positions(kind, p).tolist()
                    t0 = now()
                    lst = [objs[i] for i in positions]
                    t1 = now()
                    t_mat.append(t1 - t0)
                    del lst
                    bar.update()
            results[kind] = {"mat": t_mat}
        return results

    # -- two threads ------------------------------------------------------
    def time_mix(self, system):
        a = self.args
        mix = [(kind, self.params[kind][d]) for d in range(min(a.mix_draws, a.draws))
               for kind in queries.KIND_KEYS]
        budget = a.mix_budget
        done = 0
        with Bar(len(mix), f"{self.key}: mix, 1 thread") as bar:
            t0 = time.perf_counter()
            for kind, p in mix:
                system.materialise(system.query(kind, p))
                done += 1
                bar.update()
                if time.perf_counter() - t0 > budget:
                    break
            t1 = time.perf_counter() - t0
        ops = mix[:done]
        locals_ = [system, system.thread_local()]
        start = threading.Barrier(len(locals_) + 1)
        errors = []

        def worker(s):
            start.wait()
            try:
                for kind, p in ops:
                    s.materialise(s.query(kind, p))
            except BaseException as e:  # reported, not swallowed
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(s,)) for s in locals_]
        for t in threads:
            t.start()
        print(f"{self.key}: mix, 2 threads ({2 * done} queries)", file=sys.stderr)
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        t2 = time.perf_counter() - t0
        if errors:
            raise errors[0]
        return {"ops": done, "of": len(mix), "t1": t1, "t2": t2,
                "qps1": done / t1, "qps2": 2 * done / t2}

    # -- changes ----------------------------------------------------------
    def _apply(self, system, op, one_args, batch_call, ops_total):
        """Runs op either per object (one_args: the argument tuples, prepared
        before timing; timed in total, stopping at the change budget) or as
        the system's batch call. Returns (result, ops done)."""
        style = system.change_style(op)
        res = {"style": style, "of": ops_total}
        reason = system.change_unavailable(op)
        if reason:
            res["reason"] = reason
            return res, 0
        try:
            if style == "one":
                fn = getattr(system, f"{op}_one")
                spent, done = 0.0, 0
                with Bar(ops_total, f"{self.key}: {op}") as bar:
                    t0 = time.perf_counter()
                    for args in one_args:
                        fn(*args)
                        done += 1
                        if done % 100 == 0:
                            bar.update(100)
                            spent = time.perf_counter() - t0
                            if spent > self.args.change_budget:
                                break
                    spent = time.perf_counter() - t0
            elif style == "batch":
                t0 = time.perf_counter()
                batch_call()
                spent, done = time.perf_counter() - t0, ops_total
            else:
                raise NotAvailable("not offered")
        except NotAvailable as e:  # found out only on trying
            res["reason"] = str(e)
            return res, 0
        res.update(ops=done, seconds=spent)
        return res, done

    def time_changes(self, system):
        a = self.args
        n, k = a.n, min(a.changes, a.n)
        rng = np.random.default_rng([a.seed, 2])
        positions = rng.choice(n, k, replace=False).tolist()
        ages = rng.integers(data.AGE_MIN, data.AGE_MAX + 1, k).tolist()
        out = {}
        objs = self.objs

        # Assignments, then Q4 again.
        probe_reason = system.change_unavailable("update")
        if probe_reason is None and system.change_style("update") == "one":
            o = objs[positions[0]]
            old = o.age
            try:
                system.probe_update(o, positions[0], old + 1 if old < data.AGE_MAX else old - 1,
                                    old)
            except NotAvailable as e:
                probe_reason = str(e)
        if probe_reason:
            out["update"], done = {"style": system.change_style("update"),
                                   "reason": probe_reason}, 0
        else:
            out["update"], done = self._apply(
                system, "update", [(objs[p], p, g) for p, g in zip(positions, ages)],
                lambda: system.update_batch(objs, positions, ages), k)
        if done:
            age = self.cols.age.copy()
            age[positions[:done]] = ages[:done]
            self.ref.set_ages(age)
            out["q4_after"] = self._q4_again(system, "after updates")
            # The same number of assignments with every record in three
            # indexes, where a system can hold one object in several.
            if hasattr(system, "add_copies"):
                system.add_copies(2)
                ages3 = rng.integers(data.AGE_MIN, data.AGE_MAX + 1, k).tolist()
                out["update3"], done3 = self._apply(
                    system, "update",
                    [(objs[p], p, g) for p, g in zip(positions, ages3)],
                    lambda: system.update_batch(objs, positions, ages3), k)
                system.drop_copies()
                age[positions[:done3]] = ages3[:done3]
                self.ref.set_ages(age)

        # Adds of new records, then removal of the same records.
        new_cols = data.generate_columns(k, a.seed + 1)
        new_objs = data.make_objects(new_cols, self.object_kind, id_offset=n)
        new_rows = data.make_rows(new_cols, pos_offset=n) if system.table_based else None

        # The live list holds the new records from the start (the row-to-object
        # map of the table-based systems needs them); it is cut back to those
        # whose add has run.
        objs.extend(new_objs)
        out["add"], added = self._apply(
            system, "add", [(o, n + j, new_rows, j) for j, o in enumerate(new_objs)],
            lambda: system.add_batch(objs, new_rows, n), k)
        del objs[n + added:]
        if added:
            self.ids.extend(new_objs[:added], n)
            self._probe_ids(system, range(n, n + added), present=True, what="after adds")

        if added:
            out["remove"], removed = self._apply(
                system, "remove", [(new_objs[j], n + j) for j in range(added - 1, -1, -1)],
                lambda: system.remove_batch(objs, list(range(n, n + added))), added)
            # Removal runs from the last added record backwards.
            del objs[n + added - removed:]
            if removed:
                gone = range(n + added - removed, n + added)
                self._probe_ids(system, gone, present=False, what="after removals")
                if removed == added and done:
                    out["q4_after_removals"] = self._q4_again(system, "after removals")
        else:
            out["remove"] = {"style": system.change_style("remove"),
                             "reason": (system.change_unavailable("remove")
                                        or "nothing was added")}
        return out

    def _probe_ids(self, system, ids, present, what):
        ids = list(ids)
        step = max(1, len(ids) // CHECK_SAMPLE)
        for rid in ids[::step]:
            lst = system.materialise(system.query("Q1", (rid,)))
            expected = np.array([rid] if present else [], dtype=np.int64)
            try:
                got = self.ids.positions(lst)
                problem = measure.compare(expected, got)
            except Mismatch as e:
                problem = str(e)
            if problem:
                raise Mismatch(f"Q1 id == {rid} {what}: {problem}")

    def _q4_again(self, system, what):
        t_ids, t_mat = [], []
        for i, p in enumerate(self.params["Q4"][:self.args.after_draws]):
            expected = self.ref.positions("Q4", p)
            t0 = now()
            h = system.query("Q4", p)
            t1 = now()
            lst = system.materialise(h)
            t2 = now()
            t_ids.append(t1 - t0)
            t_mat.append(t2 - t0)
            try:
                self.check(system, "Q4", i, p, h, lst, expected)
            except Mismatch as e:
                raise Mismatch(f"{what}: {e}") from None
        return {"ids": t_ids, "mat": t_mat}

    # -- the whole run ----------------------------------------------------
    def run(self):
        a = self.args
        self.object_kind = (data.default_object_kind() if a.objects == "auto"
                            else a.objects)
        self.out["objects"] = self.object_kind
        if self.key == FLOOR:
            self.out["label"] = "list floor"
            self.make_data(table_based=False)
            self.out["queries"] = self.time_floor()
            return self.out

        system = BY_KEY[self.key]()
        self.out["label"] = system.label
        reason = system.unavailable_reason()
        if reason is None and self.key == "vantrel" and self.object_kind != "indexable":
            reason = "records are not Indexable objects (--objects plain)"
        if reason:
            self.out.update(status="skipped", reason=reason)
            return self.out
        self.out["version"] = system.version()
        self.out["marks"] = system.marks
        self.make_data(system.table_based)

        gc.collect()
        base = measure.rss()
        peak_ok = measure.reset_peak()
        with Bar(a.n, f"{self.key}: build") as bar:
            t0 = time.perf_counter()
            system.build(self.objs, self.rows, bar.update)
            self.out["build_s"] = time.perf_counter() - t0
        peak = measure.peak_rss() - base if peak_ok else None
        gc.collect()
        self.out["retained_bytes_per_obj"] = (measure.rss() - base) / a.n
        self.out["peak_bytes_per_obj"] = peak / a.n if peak is not None else None
        # Everything built so far lives to the end: keep the collector from
        # walking it again on every full pass, for every system alike.
        gc.freeze()

        self.out["queries"] = self.time_queries(system)
        self.out["mix"] = self.time_mix(system)
        self.out["changes"] = self.time_changes(system)
        self.out["notes"] = system.notes
        return self.out


def main(args) -> int:
    run = Run(args)
    code = 0
    try:
        out = run.run()
    except Mismatch as e:
        out = dict(run.out, status="mismatch", reason=str(e))
        code = 3
    except Exception as e:  # reported to the parent with the traceback
        out = dict(run.out, status="error", reason=f"{type(e).__name__}: {e}",
                   traceback=traceback.format_exc())
        code = 4
    with open(args.result, "w") as f:
        json.dump(out, f)
    return code
