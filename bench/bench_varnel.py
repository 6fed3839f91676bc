"""Cost of varnel.count_roots and varnel.verified_roots relative to pyvarnel.roots.

    python bench/bench_varnel.py            # the whole table
    python bench/bench_varnel.py --quick    # three small cases, for CI
    python bench/bench_varnel.py --json out.json
    python bench/bench_varnel.py --shortfall 500   # how often roots alone is short

Each case is timed with the CPU time of this process (time.process_time), the
three calls interleaved, median of several repeats: the machines are shared,
so the ratios count, not the absolute times.  The table also shows how many
roots roots returned (distinct, to 1e-6), how many the argument principle
counts, and whether verified_roots reached that count; below it, the
geometric means and largest values of both ratios (verified_roots only on
the cases where roots is complete).

The cases span the same axes as the benchmark of roots itself: n from 1 to
20, one to six delay terms (both degree-selection paths), and degrees from
the floor of 5 to past the cap of 100.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
import warnings
from typing import Callable, Dict, List, Tuple

import numpy as np

import pyvarnel
import varnel


def _random_system(n: int, terms: int, size: float, hmax: float, seed: int) -> pyvarnel.quor:
    rng = np.random.default_rng(seed)
    matrices = [rng.uniform(-size, size, (n, n)) / np.sqrt(n) for _ in range(terms)]
    delays = list(rng.uniform(0.1 * hmax, hmax, terms))
    return pyvarnel.quor(matrices, delays)


def _scalar(a: float, h: float) -> pyvarnel.quor:
    return pyvarnel.quor([np.array([[a]])], [h])


# (name, n, terms, system, r)
def cases(quick: bool) -> List[Tuple[str, int, int, pyvarnel.quor, float]]:
    table = [
        ("x' = -x(t-1)", 1, 1, _scalar(-1.0, 1.0), -2.0),
        ("x' = 1.5 x(t-4), at the cap", 1, 1, _scalar(1.5, 4.0), -1.0),
        ("random 2x2, 5 terms", 2, 5, _random_system(2, 5, 3.0 * np.sqrt(2), 1.0, 3), -2.0),
        ("random 2x2, 6 terms", 2, 6, _random_system(2, 6, 3.0 * np.sqrt(2), 1.0, 4), -2.0),
        ("random 1x1, 3 terms", 1, 3, _random_system(1, 3, 2.0, 2.0, 5), -1.0),
        ("random 2x2, 2 terms", 2, 2, _random_system(2, 2, 2.0, 1.5, 6), -1.5),
        ("random 2x2, 3 terms, delays to 3", 2, 3, _random_system(2, 3, 2.0, 3.0, 13), -1.5),
        ("random 2x2, 4 terms, delays to 2", 2, 4, _random_system(2, 4, 3.0, 2.0, 15), -1.0),
        ("random 5x5, 1 term", 5, 1, _random_system(5, 1, 2.0, 1.0, 7), -1.0),
        ("random 5x5, 3 terms", 5, 3, _random_system(5, 3, 2.0, 1.0, 8), -3.0),
        ("random 5x5, 6 terms", 5, 6, _random_system(5, 6, 1.5, 1.0, 9), -1.5),
        ("random 5x5, 2 terms, delays to 2.5", 5, 2, _random_system(5, 2, 2.0, 2.5, 14), -1.0),
        ("random 5x5, 4 terms, delays to 2", 5, 4, _random_system(5, 4, 2.0, 2.0, 16), -1.0),
        ("random 10x10, 2 terms", 10, 2, _random_system(10, 2, 2.0, 1.0, 10), -1.0),
        ("random 10x10, 4 terms", 10, 4, _random_system(10, 4, 2.0, 1.0, 11), -1.0),
        ("random 20x20, 1 term", 20, 1, _random_system(20, 1, 1.0, 0.5, 12), -1.0),
    ]
    if quick:
        return [table[0], table[2], table[6]]
    return table


def _median_times(calls: Dict[str, Callable[[], object]], repeats: int) -> Dict[str, float]:
    times: Dict[str, List[float]] = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            start = time.process_time()
            call()
            times[name].append(time.process_time() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def _distinct(values: List[complex]) -> int:
    return len({(round(z.real, 6), round(z.imag, 6)) for z in values})


def run(quick: bool, repeats: int) -> List[Dict[str, object]]:
    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, n, terms, system, r in cases(quick):
            found = pyvarnel.roots(system, r)
            count = varnel.count_roots(system, r)
            verified = varnel.verified_roots(system, r)
            t = _median_times(
                {
                    "roots": lambda: pyvarnel.roots(system, r),
                    "count_roots": lambda: varnel.count_roots(system, r),
                    "verified_roots": lambda: varnel.verified_roots(system, r),
                },
                repeats,
            )
            rows.append(
                {
                    "case": name,
                    "n": n,
                    "terms": terms,
                    "r": r,
                    "roots_distinct": _distinct(found),
                    "count": count,
                    "complete": verified.complete,
                    "roots_s": t["roots"],
                    "count_roots_s": t["count_roots"],
                    "verified_roots_s": t["verified_roots"],
                    "count_ratio": t["count_roots"] / t["roots"],
                    "verified_ratio": t["verified_roots"] / t["roots"],
                }
            )
    return rows


def shortfall(count: int, seed: int) -> Dict[str, object]:
    """How often roots alone is short on random 2 x 2 systems with five or six delay terms.

    Entries uniform in [-3, 3], delays uniform in [0, 1], r = -2, as in the
    tests.  For each system: the roots that roots returned (distinct), the
    argument-principle count, and whether verified_roots reached it.
    """
    rng = np.random.default_rng(seed)
    short, complete, worst = [], 0, (1.0, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(count):
            terms = int(rng.integers(5, 7))
            system = pyvarnel.quor([rng.uniform(-3.0, 3.0, (2, 2)) for _ in range(terms)], list(rng.uniform(0.0, 1.0, terms)))
            result = varnel.verified_roots(system, -2.0)
            complete += result.complete
            returned = int(result.multiplicities[~result.missed].sum())
            if returned < result.count:
                short.append((returned, result.count))
                if returned / result.count < worst[0]:
                    worst = (returned / result.count, (returned, result.count))
    missing = [c - f for f, c in short]
    return {
        "systems": count,
        "short": len(short),
        "complete": complete,
        "missing_mean": float(np.mean(missing)) if missing else 0.0,
        "missing_max": max(missing) if missing else 0,
        "fraction_found_mean": float(np.mean([f / c for f, c in short])) if short else 1.0,
        "worst": "%d of %d" % worst[1] if worst[1] else None,
        "examples": ["%d of %d" % pair for pair in short[:8]],
    }


def summary(rows: List[Dict[str, object]]) -> Dict[str, object]:
    """Geometric means and largest ratios: count_roots over every case, verified_roots where roots is complete.

    roots is complete on a case when the distinct roots it returned are as
    many as the count; elsewhere verified_roots has a search to do that roots
    never did, so its cost is not compared.
    """
    count = [float(row["count_ratio"]) for row in rows]  # type: ignore[arg-type]
    complete = [float(row["verified_ratio"]) for row in rows if row["roots_distinct"] == row["count"]]  # type: ignore[arg-type]

    def gmean(values: List[float]) -> float:
        return float(np.exp(np.mean(np.log(values)))) if values else float("nan")

    return {
        "count_ratio_gmean": gmean(count),
        "count_ratio_max": max(count) if count else float("nan"),
        "verified_ratio_gmean_complete": gmean(complete),
        "verified_ratio_max_complete": max(complete) if complete else float("nan"),
        "complete_cases": len(complete),
        "cases": len(rows),
    }


def markdown(rows: List[Dict[str, object]]) -> str:
    lines = [
        "| case | n | terms | r | roots found | count | complete | roots (ms) | count_roots / roots | verified_roots / roots |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append(
            "| {case} | {n} | {terms} | {r:g} | {roots_distinct} | {count} | {complete} | {ms:.2f} | {cr:.2f} | {vr:.2f} |".format(
                ms=1e3 * float(row["roots_s"]),  # type: ignore[arg-type]
                cr=row["count_ratio"],
                vr=row["verified_ratio"],
                **row,
            )
        )
    figures = summary(rows)
    lines += [
        "",
        "count_roots / roots: geometric mean {count_ratio_gmean:.2f}, largest {count_ratio_max:.2f} ({cases} cases)".format(
            **figures
        ),
        "verified_roots / roots where roots is complete: geometric mean {verified_ratio_gmean_complete:.2f}, "
        "largest {verified_ratio_max_complete:.2f} ({complete_cases} cases)".format(**figures),
    ]
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="three small cases")
    parser.add_argument("--repeats", type=int, default=None, help="repeats per case (default 7, quick 3)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--shortfall", type=int, metavar="N", help="instead: how often roots is short on N random systems")
    parser.add_argument("--seed", type=int, default=2024, help="seed of --shortfall")
    args = parser.parse_args(argv)
    if args.shortfall:
        print(json.dumps(shortfall(args.shortfall, args.seed), indent=2))
        return 0
    repeats = args.repeats or (3 if args.quick else 7)
    rows = run(args.quick, repeats)
    print(markdown(rows))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"rows": rows, "summary": summary(rows)}, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
