"""Turns the per-system results into the Markdown table, the plot, the raw
JSON and the machine description."""

from __future__ import annotations

import datetime
import json
import os
import platform
import subprocess
import sys

import numpy as np

from . import queries
from .systems import MARK_LEGEND, MARK_SCAN, OURS

FLOOR = "floor"
MARK_BATCH = "b"
# Peers that build indexes (the build goal compares with the fastest of them).
INDEXING_PEERS = ["dex", "frozendex", "littletable", "sqlite"]
MEMORY_REFERENCE = "dex"
# Goals with a figure of their own.
MEMORY_GOAL = 250  # bytes per record, at the peak of the build
ADD_GOAL_US = 3.0  # one add_object into the built index
THREADS_GOAL = 1.8  # query mix, two threads over one


def fmt_time(ns: float) -> str:
    s = ns / 1e9
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} µs"


def fmt_ratio(r: float | None) -> str:
    if r is None or not np.isfinite(r):
        return "—"
    return f"**{r:.2f}**" if r <= 0.5 else f"{r:.2f}"


def stats(samples: list[int]) -> tuple[float, float]:
    a = np.asarray(samples, dtype=np.float64)
    return float(np.median(a)), float(np.percentile(a, 95))


class Report:
    def __init__(self, args, results: list[dict]):
        self.args = args
        self.by_key = {r["key"]: r for r in results}
        self.ok = [r for r in results if r["status"] == "ok" and r["key"] != FLOOR]
        self.skipped = [r for r in results if r["status"] == "skipped"]
        self.floor = self.by_key.get(FLOOR)
        self.ours = self.by_key.get(OURS)
        if self.ours is not None and self.ours["status"] != "ok":
            self.ours = None
        self.peers = [r for r in self.ok if r["key"] != OURS]

    # -- cells ------------------------------------------------------------
    def query_cell(self, r, kind, phase):
        q = r["queries"].get(kind)
        if not q or phase not in q:
            return "—", None
        med, p95 = stats(q[phase])
        mark = r.get("marks", {}).get(kind, "")
        cell = f"{fmt_time(med)} / {fmt_time(p95)}"
        if mark:
            cell += f" <sup>{mark}</sup>"
        if len(q[phase]) < self.args.draws:
            cell += f" ({len(q[phase])})"
        return cell, med

    def ratio(self, ours_value, peer_values, higher_is_better=False):
        vals = [v for v in peer_values if v is not None]
        if ours_value is None or not vals:
            return None
        if higher_is_better:
            return ours_value / max(vals)
        return ours_value / min(vals)

    # -- table ------------------------------------------------------------
    def table(self) -> str:
        cols = self.ok
        has_floor = self.floor is not None and self.floor["status"] == "ok"
        head = ["query · result"] + [r["label"] for r in cols]
        if has_floor:
            head.append("list floor")
        head.append("Vantrel ÷ best peer")
        lines = ["| " + " | ".join(head) + " |",
                 "|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|"]

        def row(label, cells, floor_cell, ratio):
            out = [label] + cells
            if has_floor:
                out.append(floor_cell)
            out.append(fmt_ratio(ratio))
            lines.append("| " + " | ".join(out) + " |")

        for kind in queries.KIND_KEYS:
            for phase, phase_label in (("ids", "ids"), ("mat", "objects")):
                cells, meds = [], {}
                for r in cols:
                    cell, med = self.query_cell(r, kind, phase)
                    cells.append(cell)
                    meds[r["key"]] = med
                floor_cell = ""
                if has_floor and phase == "mat":
                    floor_cell, _ = self.query_cell(self.floor, kind, "mat")
                ours = meds.get(OURS) if self.ours else None
                ratio = self.ratio(ours, [meds[p["key"]] for p in self.peers])
                label = queries.LABELS[kind] if phase == "ids" else ""
                row(f"{label} · {phase_label}" if label else f"· {phase_label}",
                    cells, floor_cell, ratio)

        # Build and memory.
        build = {r["key"]: r.get("build_s") for r in cols}
        row("build", [f"{build[r['key']]:.2f} s" for r in cols], "",
            self.ratio(build.get(OURS) if self.ours else None,
                       [build.get(k) for k in INDEXING_PEERS if k in build]))
        for field, label in (("peak_bytes_per_obj", "peak memory, bytes/record"),
                             ("retained_bytes_per_obj", "resident after build, bytes/record")):
            vals = {r["key"]: r.get(field) for r in cols}
            ref = vals.get(MEMORY_REFERENCE)
            row(label, [f"{vals[r['key']]:.0f}" if vals[r["key"]] is not None else "—"
                        for r in cols], "",
                (vals[OURS] / ref) if (self.ours and ref and vals.get(OURS) is not None)
                else None)

        # Changes.
        n_changes = min(self.args.changes, self.args.n)
        for op, label in (("update", f"{n_changes:,} assignments"),
                          ("add", f"{n_changes:,} adds"),
                          ("remove", f"{n_changes:,} removes")):
            cells, secs = [], {}
            for r in cols:
                cell, per_op = self.change_cell(r, op)
                cells.append(cell)
                secs[r["key"]] = per_op
            row(label, cells, "", self.ratio(secs.get(OURS) if self.ours else None,
                                             [secs[p["key"]] for p in self.peers]))
            if op == "update":
                self.after_row(row, cols, "q4_after", "Q4 again after the assignments · objects")
                cells, secs = [], {}
                for r in cols:
                    cell, per_op = self.change_cell(r, "update3")
                    cells.append(cell)
                    secs[r["key"]] = per_op
                row(f"{n_changes:,} assignments, each record in 3 indexes", cells, "",
                    None)
        self.after_row(row, cols, "q4_after_removals",
                       "Q4 again after adds and removes · objects")

        # One thread against two.
        qps1 = {r["key"]: r["mix"]["qps1"] for r in cols if "mix" in r}
        qps2 = {r["key"]: r["mix"]["qps2"] for r in cols if "mix" in r}
        row("query mix, 1 thread (queries/s)", [f"{qps1[r['key']]:,.0f}" for r in cols], "",
            self.ratio(qps1.get(OURS) if self.ours else None,
                       [qps1[p["key"]] for p in self.peers], higher_is_better=True))
        row("query mix, 2 threads (queries/s)", [f"{qps2[r['key']]:,.0f}" for r in cols], "",
            self.ratio(qps2.get(OURS) if self.ours else None,
                       [qps2[p["key"]] for p in self.peers], higher_is_better=True))
        row("2 threads ÷ 1 thread", [f"{qps2[r['key']] / qps1[r['key']]:.2f}"
                                     for r in cols], "", None)
        return "\n".join(lines)

    def change_cell(self, r, op):
        c = r.get("changes", {}).get(op)
        if not c:
            return "—", None
        if "reason" in c:
            reason = c["reason"]
            if r["key"] == OURS:
                return f"not yet available ({reason})", None
            return f"n/a: {reason}", None
        ops, secs = c["ops"], c["seconds"]
        per_op = secs / ops * 1e9
        mark = f" <sup>{MARK_BATCH}</sup>" if c["style"] == "batch" else ""
        if ops < c.get("of", self.args.changes):
            return (f"{ops:,} in {secs:.1f} s, {fmt_time(per_op)}/op{mark}", per_op)
        return f"{secs:.3g} s, {fmt_time(per_op)}/op{mark}", per_op

    def after_row(self, row, cols, field, label):
        cells, meds = [], {}
        for r in cols:
            a = r.get("changes", {}).get(field)
            if not a:
                cells.append("—")
                meds[r["key"]] = None
                continue
            med, p95 = stats(a["mat"])
            cells.append(f"{fmt_time(med)} / {fmt_time(p95)}")
            meds[r["key"]] = med
        row(label, cells, "", self.ratio(meds.get(OURS) if self.ours else None,
                                          [meds[p["key"]] for p in self.peers]))

    # -- goals ------------------------------------------------------------
    def goals(self) -> str:
        """Where Vantrel stands against its goals, with the figures."""
        if self.ours is None:
            reason = self.by_key.get(OURS, {}).get("reason", "not run")
            return f"Vantrel was not measured: {reason}."
        ours = self.ours
        has_floor = self.floor is not None and self.floor["status"] == "ok"
        lines = []
        short_query, short_listing = [], []
        for kind in queries.KIND_KEYS:
            floor = stats(self.floor["queries"][kind]["mat"])[0] if has_floor else None
            for phase in ("ids", "mat"):
                med = stats(ours["queries"][kind][phase])[0]
                best = min((stats(p["queries"][kind][phase])[0], p["label"])
                           for p in self.peers) if self.peers else None
                if not best:
                    continue
                goal, basis = 0.5 * best[0], f"half of {best[1]}"
                # Where listing the objects alone costs more than half the best
                # peer, the objects goal is 1.2x the list floor instead.
                if phase == "mat" and floor is not None and floor > goal:
                    goal, basis = 1.2 * floor, "1.2x the list floor"
                if med > goal:
                    short_query.append(f"{kind} {'objects' if phase == 'mat' else 'ids'} "
                                       f"{med / goal:.2f}x its goal ({basis})")
            if floor:
                # The listing alone: each draw's objects time less its ids time.
                q = ours["queries"][kind]
                listing = float(np.median(np.asarray(q["mat"], dtype=np.float64)
                                          - np.asarray(q["ids"], dtype=np.float64)))
                if listing > 1.2 * floor:
                    short_listing.append(f"{kind} {listing / floor:.2f}x")
        lines.append("- Median at most half the best peer's, for ids and objects (for "
                     "objects, 1.2x the list floor where the floor is above that): "
                     + ("met for every query." if not short_query else
                        "short on " + "; ".join(short_query) + "."))
        if has_floor:
            lines.append("- Listing (objects less ids) at most 1.2x the list floor: "
                         + ("met for every query." if not short_listing else
                            "short on " + "; ".join(short_listing) + "."))
        builds = [(self.by_key[k]["build_s"], self.by_key[k]["label"]) for k in INDEXING_PEERS
                  if self.by_key.get(k, {}).get("status") == "ok"]
        if builds:
            best = min(builds)
            lines.append(f"- Build no slower than the fastest indexing peer: "
                         f"{ours['build_s']:.2f} s against {best[0]:.2f} s ({best[1]}), "
                         f"{'met' if ours['build_s'] <= best[0] else 'short'}.")
        peak, kept = ours.get("peak_bytes_per_obj"), ours.get("retained_bytes_per_obj")
        if peak is not None and kept:
            lines.append(f"- Peak memory of the build at most 1.2x the resident memory "
                         f"after it: {peak:.0f} against {kept:.0f} bytes per record, "
                         f"{'met' if peak <= 1.2 * kept else 'short'}.")
        if peak is not None:
            dex = self.by_key.get(MEMORY_REFERENCE)
            than_dex = ""
            if dex and dex.get("status") == "ok" and dex.get("peak_bytes_per_obj"):
                than_dex = f" (ducks Dex: {dex['peak_bytes_per_obj']:.0f})"
            lines.append(f"- Memory per record at most {MEMORY_GOAL} bytes: {peak:.0f} "
                         f"(peak){than_dex}, {'met' if peak <= MEMORY_GOAL else 'short'}.")
        adds = ours.get("changes", {}).get("add")
        if adds and "ops" in adds and adds["ops"]:
            per_op = adds["seconds"] / adds["ops"] * 1e6
            lines.append(f"- A single add at most {ADD_GOAL_US:g} µs: {per_op:.2f} µs, "
                         f"{'met' if per_op <= ADD_GOAL_US else 'short'}.")
        mix = ours.get("mix")
        if mix and mix.get("qps1"):
            scale = mix["qps2"] / mix["qps1"]
            lines.append(f"- Two threads at least {THREADS_GOAL:g}x one thread on the "
                         f"query mix: {scale:.2f}x, "
                         f"{'met' if scale >= THREADS_GOAL else 'short'}.")
        return "\n".join(lines)

    # -- notes ------------------------------------------------------------
    def notes(self, command: str, elapsed: float) -> str:
        a = self.args
        out = []
        objects = {r.get("objects") for r in self.ok} or {a.objects}
        kind = ("subclasses of Vantrel.Indexable" if objects == {"indexable"} else
                "plain Python classes (Vantrel.Indexable is not usable yet)")
        floor_raw = self.floor.get("raw_bytes_per_obj") if self.floor else None
        out.append(f"Command: `{command}` ({elapsed / 60:.1f} min).")
        out.append("")
        out.append(
            f"{a.n:,} records (seed {a.seed}), records are {kind}; "
            f"{a.draws} parameter draws per query, the same for every system. "
            "Cells are median / 95th percentile latency. *ids* is the system's "
            "natural set of matches (Vantrel: the FilteredIndex; the databases and "
            "data frames: the matching row positions; ducks and littletable answer "
            "with the objects, so their two figures nearly coincide); *objects* adds "
            "turning it into the list of record objects. *list floor* is the cost of "
            "that list alone, made from a precomputed list of positions. A number in "
            f"parentheses is the draws measured when a system's {a.budget:g} s time "
            "budget for a query ran out first. Every answer of every draw was checked "
            "against a numpy reference, as sets of record identities.")
        out.append("")
        if floor_raw:
            out.append(f"The raw records take about {floor_raw:,.0f} bytes each "
                       "(record, nested address, tag list, values); memory rows count "
                       "what a system adds on top, from the resident set size.")
            out.append("")
        out.append("Table-based systems (sqlite3, pandas, polars, DuckDB) build from the "
                   "same rows, given as Python lists per column; row i is record i and "
                   "results map back to the records by position.")
        out.append("")
        out.append("Marks: " + "; ".join(f"<sup>{k}</sup> {v}" for k, v in MARK_LEGEND.items())
                   + f"; <sup>{MARK_BATCH}</sup> applied as one batch call "
                   "(the others change one record at a time, within a "
                   f"{a.change_budget:g} s budget).")
        out.append("")
        out.append(f"The query mix runs {a.mix_draws} draws of every query (objects) "
                   "on one thread, then the same queries on each of two threads at once.")
        for r in self.ok:
            notes = r.get("notes") or []
            if notes:
                out.append(f"- {r['label']} {r.get('version', '')}: " + "; ".join(notes))
        for r in self.skipped:
            out.append(f"- {r['label']}: skipped: {r['reason']}")
        return "\n".join(out)


def git_commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True,
                              cwd=os.path.dirname(__file__)).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def machine(results: list[dict], command: str) -> str:
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f"{kb / 2**20:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    lines = [
        f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}",
        f"command: {command}",
        f"commit: {git_commit()}",
        f"cpu: {cpu}",
        f"cores: {os.cpu_count()}",
        f"memory: {mem}",
        f"os: {platform.platform()}",
        f"python: {sys.version.split()[0]} ({platform.python_implementation()})",
        "load average at the end (1, 5, 15 min): "
        + ", ".join(f"{x:.2f}" for x in os.getloadavg())
        + " (other work on the machine slows every system and the two-thread run)",
        f"numpy: {np.__version__}",
    ]
    for r in results:
        if r["key"] == FLOOR:
            continue
        if r["status"] == "ok":
            lines.append(f"{r['label']}: {r.get('version', '?')}")
        else:
            lines.append(f"{r['label']}: {r['status']} ({r.get('reason', '')})")
    return "\n".join(lines) + "\n"


def plot(rep: Report, path: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    systems = rep.ok
    kinds = queries.KIND_KEYS
    fig, axes = plt.subplots(2, 1, figsize=(14, 9), sharex=True)
    width = 0.8 / max(1, len(systems))
    x = np.arange(len(kinds))
    for ax, phase, title in ((axes[0], "ids", "matching ids"),
                             (axes[1], "mat", "materialised list of objects")):
        for i, r in enumerate(systems):
            meds = [stats(r["queries"][k][phase])[0] / 1e3 if k in r["queries"] else np.nan
                    for k in kinds]
            bars = ax.bar(x - 0.4 + width * (i + 0.5), meds, width, label=r["label"],
                          edgecolor="black" if r["key"] == OURS else None,
                          linewidth=1.2 if r["key"] == OURS else 0)
            # A bar that stands for a Python scan, not the peer's own index,
            # is hatched, so that a reader does not take it for the peer's
            # indexed speed.
            marks = r.get("marks", {})
            for bar, k in zip(bars, kinds):
                if MARK_SCAN in marks.get(k, ""):
                    bar.set_hatch("////")
                    bar.set_edgecolor("white")
                    bar.set_linewidth(0)
        if phase == "mat" and rep.floor is not None and rep.floor["status"] == "ok":
            floor = [stats(rep.floor["queries"][k]["mat"])[0] / 1e3 for k in kinds]
            ax.hlines(floor, x - 0.4, x + 0.4, colors="black", linestyles="dotted",
                      label="list floor")
        ax.set_yscale("log")
        ax.set_ylabel("median latency (µs, log)")
        ax.set_title(title)
        ax.grid(axis="y", which="major", alpha=0.3)
    axes[1].set_xticks(x, kinds)
    handles, labels = axes[1].get_legend_handles_labels()
    if any(MARK_SCAN in m for r in systems for m in r.get("marks", {}).values()):
        from matplotlib.patches import Patch
        handles.append(Patch(facecolor="lightgray", hatch="////", edgecolor="white",
                             linewidth=0))
        labels.append("hatched: predicate scan in Python")
    fig.suptitle(f"{rep.args.n:,} records, median of up to {rep.args.draws} draws per query")
    fig.legend(handles, labels, ncol=len(labels), fontsize=9, loc="upper center",
               bbox_to_anchor=(0.5, 0.955), frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def write(args, results: list[dict], elapsed: float, command: str | None = None,
          machine_text: str | None = None) -> dict[str, str]:
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)
    base = os.path.join(out_dir, f"compare-n{args.n}")
    if command is None:
        command = "python -m bench.compare " + " ".join(sys.argv[1:])
    rep = Report(args, results)
    paths = {}
    with open(base + ".md", "w") as f:
        f.write(f"# Vantrel against its peers, {args.n:,} records\n\n")
        f.write(rep.table() + "\n\n")
        f.write("Goals:\n\n" + rep.goals() + "\n\n")
        f.write(rep.notes(command.strip(), elapsed) + "\n\n")
        f.write(f"![latency per query and system](compare-n{args.n}.png)\n")
    paths["table"] = base + ".md"
    if plot(rep, base + ".png"):
        paths["plot"] = base + ".png"
    if machine_text is None:
        machine_text = machine(results, command.strip())
    with open(base + "-machine.txt", "w") as f:
        f.write(machine_text)
    paths["machine"] = base + "-machine.txt"
    with open(base + ".json", "w") as f:
        json.dump({"args": vars(args), "command": command.strip(), "elapsed": elapsed,
                   "machine": machine_text, "results": results}, f)
    paths["raw"] = base + ".json"
    return paths
