"""Cost of the answers without a bound: varnel.is_stable, spectral_abscissa and rightmost.

    python bench/bench_stability.py            # the cases of bench_varnel.py
    python bench/bench_stability.py --quick    # three of them
    python bench/bench_stability.py --json out.json

is_stable is one count at Re s = 0, so it is compared with
count_roots(system, 0.0); spectral_abscissa and rightmost(system, 4) count
leftwards from 0 until roots appear, bisect, and then run verified_roots at
the line found, so they are compared with one verified_roots(system, r) at
the case's r.  CPU time of this process, the calls interleaved, median of
several repeats: compare the ratios, not the absolute times.
"""

from __future__ import annotations

import argparse
import json
import sys
import warnings
from typing import Dict, List

import varnel
from bench_varnel import _median_times, cases


def run(quick: bool, repeats: int) -> List[Dict[str, object]]:
    rows: List[Dict[str, object]] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, n, terms, system, r in cases(quick):
            t = _median_times(
                {
                    "count_roots_0": lambda: varnel.count_roots(system, 0.0),
                    "is_stable": lambda: varnel.is_stable(system),
                    "verified_roots": lambda: varnel.verified_roots(system, r),
                    "spectral_abscissa": lambda: varnel.spectral_abscissa(system),
                    "rightmost_4": lambda: varnel.rightmost(system, k=4),
                },
                repeats,
            )
            rows.append(
                {
                    "case": name,
                    "n": n,
                    "terms": terms,
                    "stable": varnel.is_stable(system),
                    "abscissa": varnel.spectral_abscissa(system),
                    **{key + "_s": value for key, value in t.items()},
                    "stable_ratio": t["is_stable"] / t["count_roots_0"],
                    "abscissa_ratio": t["spectral_abscissa"] / t["verified_roots"],
                    "rightmost_ratio": t["rightmost_4"] / t["verified_roots"],
                }
            )
    return rows


def markdown(rows: List[Dict[str, object]]) -> str:
    lines = [
        "| case | n | terms | stable | abscissa | is_stable ms | /count(0) | spectral_abscissa ms "
        "| /verified(r) | rightmost(4) ms | /verified(r) |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append(
            "| {case} | {n} | {terms} | {stable} | {abscissa:.4f} | {a:.2f} | {stable_ratio:.2f} | {b:.2f} "
            "| {abscissa_ratio:.2f} | {c:.2f} | {rightmost_ratio:.2f} |".format(
                a=1e3 * float(row["is_stable_s"]),  # type: ignore[arg-type]
                b=1e3 * float(row["spectral_abscissa_s"]),  # type: ignore[arg-type]
                c=1e3 * float(row["rightmost_4_s"]),  # type: ignore[arg-type]
                **row,
            )
        )
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="three small cases")
    parser.add_argument("--repeats", type=int, default=5, help="repeats per call (median)")
    parser.add_argument("--json", metavar="PATH", help="also write every figure as JSON")
    args = parser.parse_args(argv)
    rows = run(args.quick, args.repeats)
    print(markdown(rows))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
