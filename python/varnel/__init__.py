"""Characteristic roots and stability of linear delay systems x'(t) = sum_k A_k x(t - h_k).

The front door to :mod:`pyvarnel`, whose ``quor`` and ``roots`` are the
low-level layer (the raw discretisation):

DelaySystem(matrices, delays)
    A system built from nested lists or arrays, checked when it is built; a
    pyvarnel.quor, so it works everywhere a quor does.
is_stable(system), spectral_abscissa(system), rightmost(system, k=1)
    The stability verdict, the largest real part of the roots and the k
    rightmost roots, certified by the count, with no bound to choose.
count_roots(system, r)
    The number of characteristic roots with Re s >= r, counted with
    multiplicity by the argument principle, independently of pyvarnel.roots.
verified_roots(system, r)
    The roots of pyvarnel.roots, merged, checked against that count and
    completed where the discretisation missed some; a VerifiedRoots result.
critical_delays, stability_intervals, delay_margin
    Stability along a delay: the delays at which roots cross the imaginary
    axis, the intervals of stable delays and the delay margin (margins).
plots.plot_roots, plots.lambert_w_roots, plots.distinct_roots
    Roots in the complex plane: a matplotlib panel, exact reference roots of
    x' = a x(t - h), de-duplication (module varnel.plots).
charts.stability_chart(system_of, x, y, r)
    The stability chart of a two-parameter family of systems (module
    varnel.charts; command line: python -m varnel chart).
rightmost_roots(matrices, delays, k)
    The k rightmost roots of large, sparse systems (SciPy sparse or dense
    matrices) by shift-and-invert Arnoldi; a RightmostRoots result.
"""

from __future__ import annotations

import pyvarnel

from ._characteristic import LimitError, characteristic_of
from ._contour import Budget, count_right_of
from ._stability import is_stable, rightmost, spectral_abscissa
from ._system import DelaySystem
from ._verify import VerifiedRoots, verified_roots
from .margins import CriticalDelay, critical_delays, delay_margin, stability_intervals
from .large import RightmostRoots, rightmost_roots
from . import charts

# LimitError (a RuntimeError) is what count_roots raises when it cannot
# reach a trustworthy count.
__all__ = ["count_roots", "verified_roots", "VerifiedRoots", "LimitError"]
__all__ += ["DelaySystem", "is_stable", "spectral_abscissa", "rightmost"]
__all__ += ["critical_delays", "stability_intervals", "delay_margin", "CriticalDelay"]
__all__ += ["rightmost_roots", "RightmostRoots"]


def _distribution_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("pyvarnel")
    except metadata.PackageNotFoundError:  # the sources, not installed
        return "0+unknown"


# varnel ships in the pyvarnel distribution and has its version.
__version__ = _distribution_version()


def count_roots(system: "pyvarnel.quor", r: float) -> int:
    """The number of characteristic roots s with Re s >= r, counted with multiplicity.

    Every such root satisfies |s| <= R = sum_k ||A_k||_2 exp(max(0, -r) h_k),
    so the rectangle [r, rho] x [-rho, rho] with rho > R holds all of them,
    and the change of arg det M(s) around it, divided by 2 pi, is their
    number.  The boundary is sampled adaptively until neighbouring samples
    differ by well below pi in phase.  The count does not use
    pyvarnel.roots.

    Parameters
    ----------
    system : pyvarnel.quor or DelaySystem
        The delay system x'(t) = sum_k A_k x(t - h_k).
    r : float
        The real-part bound.

    Returns
    -------
    int
        The number of roots with Re s >= r, with multiplicity.
        ``count_roots(system, 0.0) == 0`` is the stability test (see
        is_stable).

    Raises
    ------
    TypeError, ValueError, IndexError
        For bad input, exactly what ``pyvarnel.roots(system, r)`` raises,
        before any numerical work.
    LimitError
        A RuntimeError, when no trustworthy count can be reached: the
        contour stays on a root, or needs more evaluations than allowed.

    Warns
    -----
    UserWarning
        When a root lies on the line Re s = r to working accuracy: the left
        edge is moved slightly left, the warning says where to, and the
        count includes the roots between the two lines.

    Examples
    --------
    >>> import varnel
    >>> system = varnel.DelaySystem(-1, 1)     # x'(t) = -x(t - 1)
    >>> varnel.count_roots(system, 0.0), varnel.count_roots(system, -2.0)
    (0, 2)
    """
    ch, bound = characteristic_of(system, r)
    return count_right_of(ch, bound, Budget(), warn_stacklevel=3).count

