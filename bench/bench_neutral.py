"""Cost of the neutral count and search beside the retarded ones.

    python bench/bench_neutral.py            # every case
    python bench/bench_neutral.py --quick    # the first two

Each neutral system is timed with its retarded twin (the same A terms, the
B terms dropped), at the same line r: count_roots(system, r) and
verified_roots(system, r).  The neutral path runs in NumPy, the retarded one
in the compiled engine.  CPU time of this process, the calls interleaved,
median of several repeats: compare the ratios, not the absolute times.
"""

from __future__ import annotations

import argparse
import json
import warnings
from typing import Dict, List, Tuple

import numpy as np

import varnel
from bench_varnel import _median_times


def cases(quick: bool) -> List[Tuple[str, varnel.NeutralSystem, float]]:
    b = np.array([[0.3, 0.4], [-0.2, 0.5]])
    out = [
        ("scalar b=0.5", varnel.NeutralSystem([-1.0, -0.8], [0.0, 1.0], [-0.5], [1.0]), -0.6),
        ("scalar unstable", varnel.NeutralSystem([0.2, 1.5], [0.0, 0.7], [-0.3], [0.7]), -1.0),
        ("2x2 one B", varnel.NeutralSystem([[[-2.0, 1.0], [0.0, -3.0]], [[0.5, 0.0], [1.0, 0.4]]], [0.0, 1.5],
                                           [b], [1.5]), -0.2),
        ("lead loop T=1", varnel.feedback(([0.1, 1.0], [1.0, 0.0]), ([4.0, 2.0], [1.0, 4.0]), input_delay=1.0),
         -0.8),
    ]
    return out[:2] if quick else out  # type: ignore[return-value]


def run(quick: bool, repeats: int) -> List[Dict[str, object]]:
    rows: List[Dict[str, object]] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, system, r in cases(quick):
            twin = varnel.DelaySystem(system.matrices, system.delays)
            t = _median_times(
                {
                    "count_neutral": lambda: varnel.count_roots(system, r),
                    "count_retarded": lambda: varnel.count_roots(twin, r),
                    "verified_neutral": lambda: varnel.verified_roots(system, r),
                    "verified_retarded": lambda: varnel.verified_roots(twin, r),
                },
                repeats,
            )
            rows.append({"case": name, "r": r, "roots": varnel.count_roots(system, r),
                         **{key + "_s": value for key, value in t.items()},
                         "count_ratio": t["count_neutral"] / max(t["count_retarded"], 1e-9),
                         "verified_ratio": t["verified_neutral"] / max(t["verified_retarded"], 1e-9)})
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    rows = run(args.quick, args.repeats)
    print("| case | r | roots | count ms neutral | retarded | ratio | verified ms neutral | retarded | ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print("| %s | %g | %d | %.3f | %.3f | %.0f | %.3f | %.3f | %.1f |" % (
            row["case"], row["r"], row["roots"], 1e3 * float(row["count_neutral_s"]),  # type: ignore[arg-type]
            1e3 * float(row["count_retarded_s"]), row["count_ratio"],  # type: ignore[arg-type]
            1e3 * float(row["verified_neutral_s"]), 1e3 * float(row["verified_retarded_s"]),  # type: ignore[arg-type]
            row["verified_ratio"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
