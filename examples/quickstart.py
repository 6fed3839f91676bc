"""Characteristic roots of the classic delay equation x'(t) = -x(t - 1).

Every root s with Re s >= r satisfies s + exp(-s) = 0.  The list that
``roots`` returns is in the order the computation found the roots; here it is
sorted by decreasing real part for reading.
"""

import numpy as np

import pyvarnel


def main() -> None:
    system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    r = -2.0
    found = sorted(pyvarnel.roots(system, r), key=lambda s: (-s.real, s.imag))
    print("x'(t) = -x(t - 1): characteristic roots with Re s >= %g" % r)
    for s in found:
        residual = abs(s + np.exp(-s))
        print(f"  s = {s.real:+.12f} {s.imag:+.12f}i   |s + exp(-s)| = {residual:.1e}")
    abscissa = max(s.real for s in found)
    verdict = "asymptotically stable" if abscissa < 0 else "not asymptotically stable"
    print(f"rightmost real part {abscissa:+.6f}: the equation is {verdict}")


if __name__ == "__main__":
    main()
