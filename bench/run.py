"""Benchmark suite of pyvarnel.roots: one command, a Markdown table and a JSON file.

    .venv/bin/python bench/run.py            full table (about eleven minutes of
                                             processor time; longer on a busy machine)
    .venv/bin/python bench/run.py --quick    five small cases (a few seconds)

(``make bench`` builds the module and the C++ stage timer first, then runs
the first line.)  Output: bench/results/results.md and results.json.

What it measures, for every case of bench/cases.py:

- the end-to-end call ``pyvarnel.roots(system, r)`` from Python (median of
  the case's repeats, after one warm-up call for the cheaper cases), in
  processor time of the process (the wall clock is kept as well);
- the stages of the call in C++ (bench/cpp/bench_stages: degree selection,
  pencil, QZ, candidate loop), when that executable has been built
  (``make bench`` builds it);
- the baseline: the same computation with NumPy/SciPy (bench/baseline.py),
  whose QZ stage is LAPACK's ``scipy.linalg.eigvals(P, Q)`` on the same
  pencil, timed in the same way;
- the peak resident set size of the call, against the 2 dim^2 doubles of the
  pencil;
- ``varnel.verified_roots(system, r)``, timed in the same way after the
  baseline (its candidates come from LAPACK's QZ on large pencils, so SciPy is
  loaded by then in both), with its own peak.

Each larger case runs in a fresh interpreter (this script with --child), so
that the peak memory of one case is not hidden by another's; the small ones
share one, with the peak reset between cases (Linux's clear_refs).  Ratios
are what to read: the machine may be shared and absolute times vary from run
to run.  BLAS and LAPACK run single-threaded (the module uses one thread),
unless --threads says otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import cases as case_table  # noqa: E402

DEFAULT_STAGES = ROOT / "build" / "bench" / "bench" / "cpp" / "bench_stages"
# Cases cheaper than this pencil order get a warm-up call before timing.
WARM_UP_BELOW = 600
# Cases below this order share one interpreter (when the peak can be reset).
SHARED_CHILD_BELOW = 300
# Pencils smaller than this (bytes) get no peak/pencil ratio in the table.
MEMORY_RATIO_FROM = 1_000_000
# Cases whose pyvarnel roots are compared with the baseline's.
CHECKED = {"n1-m1-N20", "n2-m2-N20", "n1-m4-N20", "n2-m5-N20", "n5-m1-N5", "n5-m3-N39", "n5-m6-N100",
           "n10-m2-N60", "n20-m3-N30"}


# --------------------------------------------------------------------------
# Memory: the call's peak above the resident size before it.


def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    """Reset VmHWM to the current RSS (Linux: write 5 to clear_refs)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class PeakMemory:
    """Peak RSS growth in bytes over a block of code."""

    def __enter__(self):
        self.reset = _reset_peak()
        self.before_kib = _status_kib("VmRSS")
        self.maxrss_before_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return self

    def __exit__(self, *exc):
        if self.reset and self.before_kib is not None:
            peak_kib = _status_kib("VmHWM")
            self.method = "VmHWM after clear_refs"
        else:
            # Without a reset, ru_maxrss holds the peak since the process
            # started; a growth of 0 then means "below the earlier peak".
            peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            self.before_kib = self.before_kib or self.maxrss_before_kib
            self.method = "ru_maxrss"
        self.peak_kib = peak_kib
        self.growth_bytes = max(0, peak_kib - self.before_kib) * 1024
        return False


# --------------------------------------------------------------------------
# One case, in a fresh interpreter.


def _median_times(fn, repeats: int):
    """Median processor time and median wall time of repeats calls, and the last result."""
    cpu, wall, result = [], [], None
    for _ in range(repeats):
        c, w = time.process_time(), time.perf_counter()
        result = fn()
        cpu.append(time.process_time() - c)
        wall.append(time.perf_counter() - w)
    return statistics.median(cpu), statistics.median(wall), result


def _baseline_stages(A, h, r):
    import numpy as np  # noqa: F401
    import scipy.linalg

    import baseline

    clock = time.process_time
    t = {}
    start = clock()
    N = min(baseline.discretisation_degree(A, h, r), baseline.DEGREE_CAP)
    t["degree"] = clock() - start
    start = clock()
    P, Q = baseline.build_pencil(A, h, N)
    t["pencil"] = clock() - start
    start = clock()
    candidates = scipy.linalg.eigvals(P, Q)
    t["qz"] = clock() - start
    del P, Q
    start = clock()
    found = baseline.refine(A, h, r, candidates)
    t["candidates"] = clock() - start
    return N, t, found


def run_child(case_id: str, quick: bool, exe: Path | None) -> dict:
    """Everything about one case; the C++ stage timer runs first, right before
    the Python timings, so that both see the same load on a shared machine."""
    import baseline
    import pyvarnel

    table = case_table.quick() if quick else case_table.full()
    case = next(c for c in table if c.id == case_id)
    out: dict[str, Any] = {"id": case.id}
    if exe is not None:
        out["cpp"] = run_stages(exe, case)
    matrices, delays, r = case.matrices(), case.delays(), case_table.R
    system = pyvarnel.quor(matrices, delays)
    A, h = baseline.as_arrays(matrices, delays)

    def call():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the degree cap's warning
            return pyvarnel.roots(system, r)

    if case.dim < WARM_UP_BELOW:
        call()
    with PeakMemory() as mem:
        cpu, wall, ours = _median_times(call, case.repeats)
    out.update(py_s=cpu, py_wall_s=wall, roots_count=len(ours),
               rss_before_bytes=mem.before_kib * 1024, peak_growth_bytes=mem.growth_bytes,
               memory_method=mem.method)

    if case.dim < WARM_UP_BELOW:
        _baseline_stages(A, h, r)
    stage_times: list[dict[str, float]] = []
    N, theirs = 0, []
    with PeakMemory() as bmem:
        for _ in range(case.repeats):
            N, t, theirs = _baseline_stages(A, h, r)
            t["total"] = sum(t.values())
            stage_times.append(t)
    out["baseline_degree"] = N
    out["baseline_peak_growth_bytes"] = bmem.growth_bytes
    for key in ("degree", "pencil", "qz", "candidates", "total"):
        out[f"baseline_{key}_s"] = statistics.median(t[key] for t in stage_times)
    out["baseline_roots_count"] = len(theirs)

    import varnel

    def certified():
        with warnings.catch_warnings():
            # An incomplete list is reported in the row, not as a warning.
            warnings.simplefilter("ignore", UserWarning)
            return varnel.verified_roots(system, r)

    if case.dim < WARM_UP_BELOW:
        certified()
    with PeakMemory() as vmem:
        vcpu, vwall, verified = _median_times(certified, case.repeats)
    out.update(verified_s=vcpu, verified_wall_s=vwall, verified_peak_growth_bytes=vmem.growth_bytes,
               verified_count=len(verified), verified_complete=verified.complete)

    if case.id in CHECKED:
        out["check"] = compare_root_sets(ours, theirs)
    return out


def distinct(values, tol: float) -> list[complex]:
    kept: list[complex] = []
    for z in sorted(values, key=lambda z: (z.real, z.imag)):
        if not any(abs(z - k) <= tol * (1 + abs(z)) for k in kept):
            kept.append(z)
    return kept


def compare_root_sets(ours, theirs, tol: float = 1e-7) -> dict:
    """Do both lists hold the same distinct roots (each within tol of one of the other)?"""
    a, b = distinct(ours, tol), distinct(theirs, tol)

    def unmatched(xs, ys):
        return [x for x in xs if not any(abs(x - y) <= tol * (1 + abs(x)) for y in ys)]

    only_ours, only_theirs = unmatched(a, b), unmatched(b, a)
    worst = max((min(abs(x - y) for y in b) for x in a if b), default=0.0)
    return {
        "distinct_ours": len(a),
        "distinct_baseline": len(b),
        "only_ours": [[z.real, z.imag] for z in only_ours],
        "only_baseline": [[z.real, z.imag] for z in only_theirs],
        "largest_distance": worst,
        "same": not only_ours and not only_theirs,
    }


# --------------------------------------------------------------------------
# The whole suite.


def run_stages(exe: Path, case) -> dict:
    """The C++ stage timer on one case."""
    with tempfile.TemporaryDirectory() as tmp:
        case_file = Path(tmp) / "case.txt"
        case_table.write_case_file([case], str(case_file))
        proc = subprocess.run([str(exe), str(case_file)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{exe} failed on {case.id}: {proc.stderr.strip()}")
    return json.loads(proc.stdout)


def child_env(threads: int | None) -> dict:
    env = dict(os.environ)
    if threads is not None:
        for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(threads)
    return env


def groups(table, quick: bool) -> list[list]:
    """Cases per interpreter: one each, except that the small ones share one
    when the peak can be reset between cases (then each case's peak is its own)."""
    if not _reset_peak():
        return [[c] for c in table]
    small = [c for c in table if quick or c.dim < SHARED_CHILD_BELOW]
    rest = [[c] for c in table if c not in small]
    return ([small] if small else []) + rest


def run_children(group, quick: bool, threads: int | None, exe: Path | None) -> dict[str, dict]:
    """One group of cases in a fresh interpreter."""
    results = {}
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", *(c.id for c in group)]
    cmd += ["--quick"] if quick else []
    cmd += ["--stages", str(exe)] if exe is not None else ["--no-stages"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=child_env(threads))
    assert proc.stdout is not None
    start = time.perf_counter()
    for line in proc.stdout:
        rec = json.loads(line)
        results[rec["id"]] = rec
        print(f"  {rec['id']:16s} pyvarnel {fmt_time(rec['py_s']):>9s}  baseline {fmt_time(rec['baseline_total_s']):>9s}"
              f"  verified {fmt_time(rec['verified_s']):>9s}  ({time.perf_counter() - start:.1f} s)",
              file=sys.stderr, flush=True)
        start = time.perf_counter()
    if proc.wait() != 0:
        raise SystemExit(f"the interpreter for {', '.join(c.id for c in group)} failed")
    return results


STAGES = ("degree", "pencil", "qz", "candidates")


def merge(table, children) -> list[dict]:
    """One row per case.  Shares come from the C++ stage medians of one
    process (their sum is the computation); times and ratios between pyvarnel,
    the baseline and LAPACK from one interpreter."""
    rows = []
    for c in table:
        row = {"id": c.id, "n": c.n, "mA": c.mA, "target_degree": c.target, "repeats": c.repeats}
        row.update(children[c.id])
        s = row.get("cpp")
        if s:
            row["degree"] = s["degree"]
            row["dim"] = s["dim"]
        else:
            row["degree"] = row["baseline_degree"]
            row["dim"] = (row["degree"] + 1) * c.n
        dim = row["dim"]
        row["pencil_bytes"] = 2 * dim * dim * 8
        row["peak_over_pencil"] = row["peak_growth_bytes"] / row["pencil_bytes"] if dim else None
        row["baseline_over_pyvarnel"] = row["baseline_total_s"] / row["py_s"]
        row["pyvarnel_over_lapack"] = row["py_s"] / row["baseline_qz_s"]
        row["verified_over_baseline"] = row["verified_s"] / row["baseline_total_s"]
        row["verified_peak_over_pencil"] = row["verified_peak_growth_bytes"] / row["pencil_bytes"] if dim else None
        if s:
            total = sum(s[f"{k}_s"] for k in STAGES)
            row["share"] = {k: s[f"{k}_s"] / total for k in STAGES}
            for k in ("char_matrix", "svd", "newton"):
                row["share"][k] = s[f"{k}_s"] / total
            row["non_qz_share"] = 1.0 - row["share"]["qz"]
            # The QZ's part of the call, against LAPACK timed in the same interpreter.
            row["qz_over_lapack"] = row["share"]["qz"] * row["py_s"] / row["baseline_qz_s"]
            if s.get("roots_s") is not None:
                row["call_minus_cpp_roots_s"] = row["py_s"] - s["roots_s"]
        rows.append(row)
    return rows


def largest_against_goal(rows, key: str, goal: float) -> dict:
    """The largest value of row[key] over the rows, its case, the median and the cases above goal."""
    worst = max(rows, key=lambda r: r[key])
    return {"cases": len(rows), "worst": worst[key], "worst_case": worst["id"],
            "median": statistics.median(r[key] for r in rows),
            "over_goal": [r["id"] for r in rows if r[key] > goal], "goal": goal}


def summary(rows) -> dict:
    out = {}
    big = [r for r in rows if r["dim"] >= 300 and r["mA"] <= 3 and "non_qz_share" in r]
    if big:
        out["non_qz_share_order_ge_300_mA_le_3"] = largest_against_goal(big, "non_qz_share", 0.15)
        out["non_qz_share_order_ge_300_mA_le_3"]["svd_share"] = {
            r["id"]: r["share"]["svd"] for r in big if r["non_qz_share"] > 0.15}
    small = [r for r in rows if r["n"] <= 5 and r["dim"] <= 200]
    if small:
        worst = min(small, key=lambda r: r["baseline_over_pyvarnel"])
        out["speedup_n_le_5_order_le_200"] = {
            "cases": len(small), "smallest": worst["baseline_over_pyvarnel"], "smallest_case": worst["id"],
            "median": statistics.median(r["baseline_over_pyvarnel"] for r in small),
            "under_goal": [r["id"] for r in small if r["baseline_over_pyvarnel"] < 10.0], "goal": 10.0,
            # The speedup if everything but the QZ solve cost nothing: what
            # Eigen's QZ alone allows against the baseline.
            "qz_bound": {r["id"]: r["baseline_over_pyvarnel"] / r["share"]["qz"]
                         for r in small if r["baseline_over_pyvarnel"] < 10.0 and "share" in r}}
    largest = max(rows, key=lambda r: r["dim"])
    out["peak_memory_largest"] = {
        "case": largest["id"], "dim": largest["dim"], "peak_growth_bytes": largest["peak_growth_bytes"],
        "pencil_bytes": largest["pencil_bytes"], "ratio": largest["peak_over_pencil"], "goal": 2.5}
    out["verified_peak_memory_largest"] = {
        "case": largest["id"], "dim": largest["dim"], "peak_growth_bytes": largest["verified_peak_growth_bytes"],
        "pencil_bytes": largest["pencil_bytes"], "ratio": largest["verified_peak_over_pencil"], "goal": 2.5}
    big = [r for r in rows if r["dim"] >= 300]
    if big:
        out["verified_over_baseline_order_ge_300"] = largest_against_goal(big, "verified_over_baseline", 1.1)
        out["verified_over_baseline_order_ge_300"]["incomplete"] = [r["id"] for r in big if not r["verified_complete"]]
    with_cpp = [r for r in rows if "qz_over_lapack" in r and r["dim"] >= 300]
    if with_cpp:
        out["eigen_qz_over_lapack_order_ge_300"] = {
            "median": statistics.median(r["qz_over_lapack"] for r in with_cpp),
            "range": [min(r["qz_over_lapack"] for r in with_cpp), max(r["qz_over_lapack"] for r in with_cpp)]}
    checks = [r for r in rows if "check" in r]
    out["root_set_checks"] = {r["id"]: r["check"]["same"] for r in checks}
    return out


def fmt_time(t: float) -> str:
    if t < 1e-3:
        return f"{t * 1e6:.0f} µs"
    if t < 1.0:
        return f"{t * 1e3:.3g} ms"
    return f"{t:.3g} s"


def markdown(rows, summ, meta) -> str:
    lines = ["# pyvarnel benchmark", ""]
    lines.append(f"{meta['when']}, {meta['machine']}, Python {meta['python']}, NumPy {meta['numpy']}, "
                 f"SciPy {meta['scipy']}; BLAS threads: {meta['threads']}; mode: {meta['mode']}.")
    lines.append("")
    lines.append("Times are medians over the repeats (column *rep*) of the processor time of the process "
                 "(everything runs on one thread), which a shared machine disturbs less than the wall clock. "
                 "*call*: `pyvarnel.roots(system, r)` from Python. *deg*, *pen*, *QZ*, *cand*: shares of the "
                 "degree selection, the pencil, the QZ eigenvalue solve and the candidate loop in the C++ "
                 "stage timer (of their sum); *svd*: the SVDs' part of the loop, as a share of the same sum. "
                 "*QZ/LAPACK*: the QZ's part of the call over `scipy.linalg.eigvals(P, Q)` on the same pencil. "
                 "*baseline*: the NumPy/SciPy version; *base/call*: its time over the call (the speedup). "
                 "*peak*: the call's peak RSS growth; *pencil*: the 2·dim² doubles of P and Q (their ratio "
                 "is left out below 1 MB of pencil, where pages and the allocator's reserves decide it). "
                 "*verified*: `varnel.verified_roots(system, r)`; *ver/base*: its time over the baseline's; "
                 "*ver peak/pencil*: its peak RSS growth over the pencil.")
    lines.append("")
    head = ["case", "n", "mA", "N", "order", "rep", "call", "deg", "pen", "QZ", "cand", "svd",
            "QZ/LAPACK", "baseline", "base/call", "peak MB", "pencil MB", "peak/pencil",
            "verified", "ver/base", "ver peak/pencil"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] * len(head)) + "|")
    for r in rows:
        sh = r.get("share")
        pct = (lambda k: f"{100 * sh[k]:.1f}%") if sh else (lambda k: "–")
        cells = [r["id"], r["n"], r["mA"], r["degree"], r["dim"], r["repeats"], fmt_time(r["py_s"]),
                 pct("degree"), pct("pencil"), pct("qz"), pct("candidates"), pct("svd"),
                 f"{r['qz_over_lapack']:.2f}" if "qz_over_lapack" in r else "–",
                 fmt_time(r["baseline_total_s"]), f"{r['baseline_over_pyvarnel']:.1f}",
                 f"{r['peak_growth_bytes'] / 1e6:.1f}", f"{r['pencil_bytes'] / 1e6:.2f}",
                 f"{r['peak_over_pencil']:.2f}" if r["pencil_bytes"] >= MEMORY_RATIO_FROM else "–",
                 fmt_time(r["verified_s"]) + ("" if r["verified_complete"] else " (incomplete)"),
                 f"{r['verified_over_baseline']:.2f}",
                 f"{r['verified_peak_over_pencil']:.2f}" if r["pencil_bytes"] >= MEMORY_RATIO_FROM else "–"]
        lines.append("| " + " | ".join(str(x) for x in cells) + " |")
    lines += ["", "## Figures", ""]
    s = summ.get("non_qz_share_order_ge_300_mA_le_3")
    if s:
        lines.append(f"- Everything but the QZ solve, pencil order ≥ 300 and at most three terms "
                     f"({s['cases']} cases): at most {100 * s['worst']:.1f} % of the call "
                     f"({s['worst_case']}), median {100 * s['median']:.1f} % (goal ≤ 15 %"
                     + (f"; above it: {', '.join(s['over_goal'])}" if s["over_goal"] else "") + ")"
                     + ("; of which the SVDs: " + ", ".join(f"{100 * v:.1f} % ({k})" for k, v in s["svd_share"].items())
                        if s["svd_share"] else "") + ".")
    s = summ.get("speedup_n_le_5_order_le_200")
    if s:
        lines.append(f"- Speedup over the NumPy/SciPy baseline, n ≤ 5 and order ≤ 200 ({s['cases']} cases): "
                     f"at least {s['smallest']:.1f}× ({s['smallest_case']}), median {s['median']:.1f}× "
                     f"(goal ≥ 10×" + (f"; below it: {', '.join(s['under_goal'])}" if s["under_goal"] else "")
                     + ")" + ("; with every stage but the QZ free these would reach "
                              + ", ".join(f"{v:.1f}× ({k})" for k, v in s["qz_bound"].items())
                              if s["qz_bound"] else "") + ".")
    s = summ["peak_memory_largest"]
    lines.append(f"- Peak memory of the largest case ({s['case']}, order {s['dim']}): "
                 f"{s['peak_growth_bytes'] / 1e6:.1f} MB over {s['pencil_bytes'] / 1e6:.1f} MB of pencil, "
                 f"{s['ratio']:.2f}× (goal ≤ 2.5×).")
    s = summ["verified_peak_memory_largest"]
    lines.append(f"- Peak memory of verified_roots on the largest case ({s['case']}): "
                 f"{s['peak_growth_bytes'] / 1e6:.1f} MB, {s['ratio']:.2f}× the pencil (goal ≤ 2.5×).")
    s = summ.get("verified_over_baseline_order_ge_300")
    if s:
        lines.append(f"- verified_roots over the baseline, order ≥ 300 ({s['cases']} cases): at most "
                     f"{s['worst']:.2f}× ({s['worst_case']}), median {s['median']:.2f}× (goal ≤ 1.1×"
                     + (f"; above it: {', '.join(s['over_goal'])}" if s["over_goal"] else "") + ")"
                     + (f"; incomplete: {', '.join(s['incomplete'])}" if s["incomplete"] else "") + ".")
    s = summ.get("eigen_qz_over_lapack_order_ge_300")
    if s:
        lines.append(f"- Eigen's QZ over LAPACK's on the same pencil, order ≥ 300: median {s['median']:.2f}×, "
                     f"from {s['range'][0]:.2f}× to {s['range'][1]:.2f}×.")
    checks = summ["root_set_checks"]
    if checks:
        same = [k for k, v in checks.items() if v]
        differ = [k for k, v in checks.items() if not v]
        lines.append(f"- Root sets equal to the baseline's (distinct roots, relative tolerance 1e-7): "
                     f"{len(same)} of {len(checks)} checked cases" + (f"; differ: {', '.join(differ)}" if differ else "")
                     + ".")
    lines.append("")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description="Benchmark suite of pyvarnel.roots.")
    parser.add_argument("--quick", action="store_true", help="five small cases, a few seconds")
    parser.add_argument("--out", type=Path, default=HERE / "results", help="output folder (bench/results)")
    parser.add_argument("--stages", type=Path, default=DEFAULT_STAGES, help="the bench_stages executable")
    parser.add_argument("--no-stages", action="store_true", help="leave out the C++ stage timer")
    parser.add_argument("--threads", type=int, default=1, help="BLAS threads of the baseline (default 1)")
    parser.add_argument("--only", nargs="*", help="run only these case ids")
    parser.add_argument("--strict", action="store_true",
                        help="fail when a checked case's roots differ from the baseline's")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        exe = None if args.no_stages else args.stages
        for case_id in args.child:
            print(json.dumps(run_child(case_id, args.quick, exe)), flush=True)
        return

    import numpy
    import scipy

    table = case_table.quick() if args.quick else case_table.full()
    if args.only:
        table = [c for c in table if c.id in args.only]
    args.out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    exe = args.stages if args.stages.exists() and not args.no_stages else None
    if exe is None:
        print(f"no {args.stages}: stage columns left empty (`make bench` builds it)", file=sys.stderr)
    children = {}
    for group in groups(table, args.quick):
        children.update(run_children(group, args.quick, args.threads, exe))
    rows = merge(table, children)
    summ = summary(rows)
    meta = {
        "when": time.strftime("%Y-%m-%d %H:%M"),
        "machine": f"{platform.machine()} {platform.processor() or ''} {os.cpu_count()} CPUs".replace("  ", " "),
        "python": platform.python_version(), "numpy": numpy.__version__, "scipy": scipy.__version__,
        "threads": args.threads, "mode": "quick" if args.quick else "full",
        "load_average": os.getloadavg(), "wall_s": time.perf_counter() - start,
    }
    (args.out / "results.json").write_text(json.dumps({"meta": meta, "summary": summ, "cases": rows}, indent=1))
    (args.out / "results.md").write_text(markdown(rows, summ, meta))
    print(markdown(rows, summ, meta))
    print(f"wrote {args.out / 'results.md'} and results.json in {meta['wall_s']:.0f} s", file=sys.stderr)
    differ = [k for k, same in summ["root_set_checks"].items() if not same]
    if args.strict and differ:
        raise SystemExit(f"roots differ from the baseline's: {', '.join(differ)}")


if __name__ == "__main__":
    main()
