"""Vantrel against the tools users would pick instead, side by side.

    python -m bench.compare [--n 1000000] [--draws 200] [--seed 42]
                            [--systems vantrel,dex,...]

Each system runs in its own process on the same generated data and the same
query draws; every answer is checked against a numpy reference, and the run
stops at the first wrong one. Results go to bench/results/: a Markdown table,
a PNG plot, the raw figures (JSON) and the machine and versions used.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from . import child
from .systems import ALL

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SYSTEM_KEYS = [cls.key for cls in ALL]


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="python -m bench.compare",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=1_000_000, help="records (default 1,000,000)")
    p.add_argument("--draws", type=int, default=200,
                   help="parameter draws per query kind (default 200)")
    p.add_argument("--seed", type=int, default=42, help="data and draw seed (default 42)")
    p.add_argument("--systems", default=",".join(SYSTEM_KEYS),
                   help="comma-separated subset of: " + ", ".join(SYSTEM_KEYS))
    p.add_argument("--budget", type=float, default=10.0,
                   help="seconds of measured time per system and query kind after "
                        "which the remaining draws are left out (at least 5 draws "
                        "run; default 10)")
    p.add_argument("--mix-draws", type=int, default=10,
                   help="draws of each kind in the one- and two-thread mix (default 10)")
    p.add_argument("--mix-budget", type=float, default=20.0,
                   help="seconds after which the one-thread mix stops; the two-thread "
                        "run repeats the queries it reached (default 20)")
    p.add_argument("--changes", type=int, default=10_000,
                   help="assignments, adds and removes (default 10,000 each)")
    p.add_argument("--change-budget", type=float, default=20.0,
                   help="seconds after which per-object changes stop (default 20)")
    p.add_argument("--after-draws", type=int, default=20,
                   help="Q4 draws re-run after the changes (default 20)")
    p.add_argument("--objects", choices=["auto", "indexable", "plain"], default="auto",
                   help="record classes: Vantrel.Indexable subclasses (every system "
                        "gets the same objects) or plain classes; auto picks "
                        "indexable when the module has Index (default)")
    p.add_argument("--out", default=os.path.join(HERE, "..", "results"),
                   help="output directory (default bench/results)")
    p.add_argument("--no-floor", action="store_true",
                   help="skip the list-building floor measurement")
    p.add_argument("--from-json", metavar="PATH",
                   help="rewrite the table, plot and machine file from the raw results "
                        "of an earlier run instead of measuring")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def child_argv(args, key: str, result: str) -> list[str]:
    return [sys.executable, "-m", "bench.compare", "--child", key, "--result", result,
            "--n", str(args.n), "--draws", str(args.draws), "--seed", str(args.seed),
            "--budget", str(args.budget), "--mix-draws", str(args.mix_draws),
            "--mix-budget", str(args.mix_budget), "--changes", str(args.changes),
            "--change-budget", str(args.change_budget),
            "--after-draws", str(args.after_draws), "--objects", args.objects]


def run_all(args) -> int:
    keys = [k.strip() for k in args.systems.split(",") if k.strip()]
    unknown = [k for k in keys if k not in SYSTEM_KEYS]
    if unknown:
        print(f"unknown systems: {', '.join(unknown)} (known: {', '.join(SYSTEM_KEYS)})",
              file=sys.stderr)
        return 2
    if not args.no_floor:
        keys = [child.FLOOR] + keys
    results = []
    started = time.time()
    with tempfile.TemporaryDirectory(prefix="vantrel-bench-") as tmp:
        for key in keys:
            path = os.path.join(tmp, f"{key}.json")
            t0 = time.time()
            proc = subprocess.run(child_argv(args, key, path), cwd=REPO)
            if not os.path.exists(path):
                print(f"{key}: the run died (exit code {proc.returncode}) before "
                      "writing a result", file=sys.stderr)
                return 1
            with open(path) as f:
                res = json.load(f)
            status = res["status"]
            if status == "skipped":
                print(f"{key}: skipped: {res['reason']}", flush=True)
            elif status == "mismatch":
                print(f"{key}: WRONG ANSWER, run stopped: {res['reason']}", flush=True)
                return 1
            elif status == "error":
                print(res.get("traceback", ""), file=sys.stderr)
                print(f"{key}: failed: {res['reason']}", flush=True)
                return 1
            else:
                print(f"{key}: done in {time.time() - t0:.0f} s", flush=True)
            results.append(res)
    from . import report
    paths = report.write(args, results, time.time() - started)
    print(open(paths["table"]).read())
    for what, path in paths.items():
        print(f"{what}: {os.path.relpath(path, REPO)}")
    return 0


def rewrite(args) -> int:
    from . import report
    with open(args.from_json) as f:
        saved = json.load(f)
    run_args = argparse.Namespace(**saved["args"])
    run_args.out = args.out
    machine_text = saved.get("machine")
    if machine_text is None:
        machine_text = (report.machine(saved["results"], saved.get("command", "?"))
                        + "note: taken when the table was rewritten, not during the run\n")
    paths = report.write(run_args, saved["results"], saved.get("elapsed", 0.0),
                         saved.get("command"), machine_text)
    for what, path in paths.items():
        print(f"{what}: {os.path.relpath(path, REPO)}")
    return 0


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.child:
        return child.main(args)
    if args.from_json:
        return rewrite(args)
    return run_all(args)


if __name__ == "__main__":
    sys.exit(main())
