"""The benchmark's case table.

A case is a system of dimension n with mA delay terms,

    A_k = scale * B_k,   B_k = standard normal entries / sqrt(n)
    (numpy.random.RandomState(seed), whose stream is fixed for all time),

delays h_0 = 0, h_k = k / (mA - 1) (a single term has h_0 = 1), and r = -1.
The scale is chosen so that the degree selection picks the case's target
degree; the scales below were found with ``python bench/cases.py --calibrate``
(bisection on the scale with the NumPy version of the degree selection in
bench/baseline.py, then the middle of the interval that gives the target) and
are stored so that a run does not repeat that search.  The degree that
pyvarnel really selects is reported by the C++ stage timer for every case.

Repeats: every case is timed `repeats` times and the median is reported;
the count falls with the cost of a case so that a full run stays within
about ten minutes on two shared cores.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import sys

import numpy as np

R = -1.0
SEED = 20240605
# Largest order for which the stage timer also times quor::roots whole.
TIME_ROOTS_UP_TO = 600


@dataclasses.dataclass(frozen=True)
class Case:
    n: int
    mA: int
    target: int  # the degree the scale was calibrated for
    scale: float
    repeats: int = 5
    variant: int = 0  # another draw of the B_k, for targets the first draw cannot reach

    @property
    def id(self) -> str:
        return f"n{self.n}-m{self.mA}-N{self.target}"

    @property
    def dim(self) -> int:
        return (min(self.target, 100) + 1) * self.n

    def delays(self) -> list[float]:
        if self.mA == 1:
            return [1.0]
        return [k / (self.mA - 1) for k in range(self.mA)]

    def unit_matrices(self) -> list[np.ndarray]:
        rng = np.random.RandomState(SEED + 1000 * self.n + self.mA + 100000 * self.variant)
        return [rng.standard_normal((self.n, self.n)) / math.sqrt(self.n) for _ in range(self.mA)]

    def matrices(self, scale: float | None = None) -> list[np.ndarray]:
        s = self.scale if scale is None else scale
        return [s * b for b in self.unit_matrices()]


# (n, mA, target degree, scale, repeats[, variant]).  Orders (N+1) n run from
# 6 to 2020; one to four terms use the phase grid, five and six the frequency
# sweep.  The QZ solve costs about 1e-8 dim^3 s here, 80 s at order 2020, so
# the largest cases get fewer repeats.
FULL = [Case(*row) for row in [  # type: ignore[arg-type]
    (1, 1, 5, 0.132282, 15),
    (1, 1, 20, 28.9299, 15),
    (1, 1, 100, 157.191, 9),
    (1, 2, 10, 39.6684, 15),
    (1, 2, 60, 285.669, 9),
    (1, 3, 30, 11.4451, 9),
    (1, 4, 20, 14.9131, 9),
    (1, 5, 40, 26.1108, 9, 1),
    (1, 6, 100, 207.532, 9),
    (2, 1, 10, 13.8403, 15),
    (2, 1, 50, 77.772, 9),
    (2, 2, 20, 16.3617, 9),
    (2, 2, 99, 88.1244, 7),
    (2, 3, 60, 24.1439, 7),
    (2, 4, 40, 9.58243, 7),
    (2, 5, 20, 13.3644, 9),
    (2, 6, 80, 111.927, 7, 3),
    (5, 1, 5, 0.0615748, 15),
    (5, 1, 39, 15.7094, 7),
    (5, 2, 20, 7.93522, 9),
    (5, 2, 39, 16.4827, 7),
    (5, 3, 39, 14.5488, 7),
    (5, 4, 25, 6.52122, 7),
    (5, 5, 60, 52.0043, 5),
    (5, 6, 100, 29.4594, 5),
    (10, 1, 30, 10.863, 5),
    (10, 2, 60, 26.5596, 3),
    (10, 2, 100, 44.8359, 3),
    (10, 3, 40, 11.5507, 3),
    (10, 4, 15, 3.77407, 3),
    (10, 5, 50, 35.7741, 3),
    (10, 6, 40, 13.655, 3),
    (20, 1, 15, 5.24801, 3),
    (20, 2, 50, 24.3243, 3),
    (20, 3, 30, 9.53388, 3),
    (20, 4, 10, 2.48153, 3),
    (20, 6, 30, 8.95609, 3),
    (20, 2, 100, 49.6468, 1),
]]

# A few seconds in all: small orders, both degree-selection paths.
QUICK_IDS = ["n1-m1-N20", "n2-m2-N20", "n1-m4-N20", "n2-m5-N20", "n5-m1-N5"]


def full() -> list[Case]:
    return list(FULL)


def quick() -> list[Case]:
    by_id = {c.id: c for c in FULL}
    return [dataclasses.replace(by_id[i], repeats=3) for i in QUICK_IDS]


def write_case_file(cases: list[Case], path: str) -> None:
    """One line per case: id n mA r repeats time_roots delays... entries (column-major)...

    time_roots asks the stage timer to time quor::roots as a whole as well,
    which repeats the QZ solve; only the cheaper cases do.
    """
    with open(path, "w") as out:
        for c in cases:
            fields = [c.id, str(c.n), str(c.mA), repr(R), str(c.repeats), "1" if c.dim <= TIME_ROOTS_UP_TO else "0"]
            fields += ["%.17g" % h for h in c.delays()]
            for a in c.matrices():
                fields += ["%.17g" % v for v in a.ravel(order="F")]
            out.write(" ".join(fields) + "\n")


def calibrate(case: Case) -> tuple[float, int]:
    """A scale in the middle of the interval whose degree is the target."""
    from baseline import discretisation_degree

    unit = np.asarray(case.unit_matrices())
    h = np.asarray(case.delays())

    def degree(log_scale: float) -> int:
        return discretisation_degree(math.exp(log_scale) * unit, h, R)

    def boundary(want_at_least: int) -> float:
        # Smallest log scale whose degree is >= want_at_least.
        lo, hi = -6.0, 10.0
        for _ in range(25):
            mid = 0.5 * (lo + hi)
            if degree(mid) >= want_at_least:
                hi = mid
            else:
                lo = mid
        return hi

    lo = boundary(case.target)
    hi = boundary(case.target + 1)
    s = math.exp(0.5 * (lo + hi))
    return s, degree(math.log(s))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calibrate", action="store_true", help="recompute the scales and print the table")
    parser.add_argument("ids", nargs="*", help="calibrate only these cases")
    args = parser.parse_args()
    if not args.calibrate:
        for c in FULL:
            print(f"{c.id:16s} order {c.dim:5d}  scale {c.scale:.6g}  repeats {c.repeats}")
        return
    for c in FULL:
        if args.ids and c.id not in args.ids:
            continue
        for variant in range(c.variant, c.variant + 10):
            c = dataclasses.replace(c, variant=variant)
            s, d = calibrate(c)
            if d == c.target:
                break
        tail = f", {c.variant}" if c.variant else ""
        print(f"    ({c.n}, {c.mA}, {c.target}, {s:.6g}, {c.repeats}{tail}),  # degree {d}", flush=True)


if __name__ == "__main__":
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    main()
