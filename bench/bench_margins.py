"""Cost of varnel.delay_margin and varnel.stability_intervals relative to one pyvarnel.roots call.

    python bench/bench_margins.py            # the whole table
    python bench/bench_margins.py --quick    # three small cases, for CI
    python bench/bench_margins.py --json out.json

Each case is a random system x'(t) = A_0 x(t) + sum_k A_k x(t - tau h_k):
A_0 with its spectrum moved left by 1.5, the delayed matrices of norm about
4 in all, either one scaled term (h = 1) or a two-delay ray (h = 0.5, 1);
tau is the delay of the largest listed term, so with h_max = 1 the figures
compare with those from before delays were in units of time.
roots is called once on the system with its stored delays and r = 0, the
question a user would otherwise answer with it; stability_intervals runs up
to tau_max = 5.  Times are CPU times of this process (time.process_time),
the calls interleaved, median of several repeats: the machines are shared,
so the ratios count, not the absolute times.  BLAS runs single-threaded
(OPENBLAS_NUM_THREADS and friends default to 1 here), as roots does: on a
shared machine, BLAS threads that wait for a core inflate the CPU time many
times over.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import warnings
from typing import Dict, List, Tuple

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import pyvarnel  # noqa: E402
import varnel  # noqa: E402
from bench_varnel import _median_times  # noqa: E402  (bench/ is the script's directory)

TAU_MAX = 5.0


def _system(n: int, delays: Tuple[float, ...], seed: int) -> pyvarnel.quor:
    rng = np.random.default_rng(seed)
    a0 = rng.normal(size=(n, n)) / np.sqrt(n) - 1.5 * np.eye(n)
    delayed = [2.0 * rng.normal(size=(n, n)) / (np.sqrt(n) * len(delays)) for _ in delays]
    return pyvarnel.quor([a0] + delayed, [0.0] + list(delays))


def cases(quick: bool) -> List[Tuple[str, int, pyvarnel.quor]]:
    one = [("one term", n, _system(n, (1.0,), 100 + n)) for n in (1, 2, 3, 5, 8, 10, 15, 20)]
    two = [("ray (0.5, 1)", n, _system(n, (0.5, 1.0), 200 + n)) for n in (1, 2, 5, 10)]
    if quick:
        return [one[0], one[3], two[1]]
    return one + two


def run(quick: bool, repeats: int) -> List[Dict[str, object]]:
    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, n, system in cases(quick):
            margin = varnel.delay_margin(system)
            intervals = varnel.stability_intervals(system, TAU_MAX)
            t = _median_times(
                {
                    "roots": lambda: pyvarnel.roots(system, 0.0),
                    "delay_margin": lambda: varnel.delay_margin(system),
                    "stability_intervals": lambda: varnel.stability_intervals(system, TAU_MAX),
                },
                repeats,
            )
            rows.append(
                {
                    "case": name,
                    "n": n,
                    "margin": margin,
                    "intervals": len(intervals),
                    "roots_s": t["roots"],
                    "margin_s": t["delay_margin"],
                    "intervals_s": t["stability_intervals"],
                    "margin_ratio": t["delay_margin"] / t["roots"],
                    "intervals_ratio": t["stability_intervals"] / t["roots"],
                }
            )
    return rows


def markdown(rows: List[Dict[str, object]]) -> str:
    lines = [
        "| case | n | margin | intervals | roots (ms) | delay_margin / roots | stability_intervals / roots |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append(
            "| {case} | {n} | {margin:.4g} | {intervals} | {ms:.2f} | {mr:.1f} | {ir:.1f} |".format(
                ms=1e3 * float(row["roots_s"]),  # type: ignore[arg-type]
                mr=row["margin_ratio"],
                ir=row["intervals_ratio"],
                **row,
            )
        )
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="three small cases")
    parser.add_argument("--repeats", type=int, default=None, help="repeats per case (default 5, quick 3)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)
    rows = run(args.quick, args.repeats or (3 if args.quick else 5))
    print(markdown(rows))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
