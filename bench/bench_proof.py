"""Cost of the proved count: varnel.proof.prove_count beside count_roots.

    python bench/bench_proof.py            # the small cases of bench_varnel.py (n <= 4, up to 4 delays)
    python bench/bench_proof.py --quick    # three of them
    python bench/bench_proof.py --json out.json

For every case the count at Re s = 0 and at the case's r is proved and
timed beside the floating-point count_roots at the same line: proof time,
the segments of the certificate, the precision it needed, the ratio of the
two times, and the time of the certificate's check().  CPU time of this
process, median of several repeats.  Needs python-flint (pyvarnel[proof]).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
import warnings
from typing import Dict, List

import varnel
from bench_varnel import _median_times, cases
from varnel.proof import prove_count

MAX_N = 4
MAX_DELAYS = 4  # delay terms besides the one with h = 0


def run(quick: bool, repeats: int) -> List[Dict[str, object]]:
    rows: List[Dict[str, object]] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, n, terms, system, r0 in cases(quick):
            if n > MAX_N or terms > MAX_DELAYS + 1:
                continue
            for r in (0.0, r0):
                try:
                    certificate = prove_count(system, r)
                except varnel.LimitError as exc:
                    rows.append({"case": name, "r": r, "failed": str(exc.reason)})
                    continue
                t = _median_times(
                    {
                        "count_roots": lambda: varnel.count_roots(system, r),
                        "proof": lambda: prove_count(system, r),
                        "check": certificate.check,
                    },
                    repeats,
                )
                rows.append(
                    {
                        "case": name,
                        "n": n,
                        "terms": terms,
                        "r": r,
                        "count": certificate.count,
                        "float_count": varnel.count_roots(system, r),
                        "segments": certificate.segments,
                        "bits": certificate.precision,
                        **{key + "_s": value for key, value in t.items()},
                        "ratio": t["proof"] / max(t["count_roots"], 1e-9),
                    }
                )
    return rows


def table(rows: List[Dict[str, object]]) -> str:
    lines = [
        "| case | r | count | segments | bits | count_roots (ms) | proof (ms) | check (ms) | ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        if "failed" in row:
            lines.append("| %s | %g | failed: %s | | | | | | |" % (row["case"], row["r"], row["failed"]))
            continue
        lines.append(
            "| %s | %g | %d | %d | %d | %.2f | %.1f | %.1f | %.0f |"
            % (
                row["case"], row["r"], row["count"], row["segments"], row["bits"],
                1e3 * float(row["count_roots_s"]),  # type: ignore[arg-type]
                1e3 * float(row["proof_s"]),  # type: ignore[arg-type]
                1e3 * float(row["check_s"]),  # type: ignore[arg-type]
                row["ratio"],
            )
        )
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    start = time.time()
    rows = run(args.quick, args.repeats)
    print(table(rows))
    print("(%.1f s)" % (time.time() - start))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
