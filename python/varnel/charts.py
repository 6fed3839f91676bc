"""Stability charts: which points of a two-parameter plane give an asymptotically stable system.

A chart evaluates the system ``system_of(x, y)`` on the lattice of the axes
``x`` and ``y`` and records, per lattice point,

* ``unstable``: the number of characteristic roots with Re s >= 0, with
  multiplicity; the system is asymptotically stable exactly where it is 0;
* ``abscissa``: the largest real part among the roots with Re s >= r (the
  spectral abscissa when it is at least r), NaN where there is none.

Certified (the default), the count is count_roots(system, 0) and the abscissa
comes from verified_roots(system, r); otherwise both come from pyvarnel.roots,
whose list is complete only where its discretisation degree suffices.

Adaptive (the default), the chart

1. evaluates the coarse sub-lattice of every ``coarse``-th index along each
   axis (and the last index), which cuts the lattice into cells;
2. splits every cell whose four corners disagree in their unstable count at
   its middle indices, evaluates the new corners, and repeats until the cells
   that disagree are single lattice steps;
3. gives every point that was not evaluated the count shared by the corners
   of its smallest enclosing cell, and an abscissa interpolated bilinearly
   between those corners, a corner without a root right of r taken as r
   (NaN only where all four corners have none).  ``evaluated`` says which
   points were computed: only there are the abscissa and the flag
   ``uncertified`` computed values, elsewhere the abscissa is an estimate
   for the picture.

This assumes that no region of one unstable count fits inside a coarse cell
without touching its corners: a region smaller than a coarse cell (an island,
or a thin tongue that passes between the corners) can be missed altogether.
Choose ``coarse`` below the smallest feature the chart must show;
``adaptive=False`` evaluates every point.

Engines: serially in this process (default, and ``workers=1``); a local Dask
cluster of ``workers`` single-threaded processes; an existing cluster through
``scheduler`` (its address) or ``client`` (an open ``distributed.Client``),
whose workers need ``varnel`` and ``pyvarnel`` and must be able to import the
builder's module (a builder defined in the running script travels by value).
Every engine gives identical arrays.
"""

from __future__ import annotations

import math
import os
import tempfile
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._chart_engine import BuilderError, Engine, machine_workers

__all__ = ["Chart", "BuilderError", "stability_chart", "hayes_stable", "hayes_boundary",
           "machine_workers"]

#: Default coarse step of the adaptive chart, in lattice steps.
COARSE = 8

FloatArray = npt.NDArray[np.float64]
PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True, eq=False)
class Chart:
    """A stability chart; arrays have one row per ``y`` and one column per ``x``.

    x, y         the axes (float64, strictly increasing)
    r            the bound of the abscissa
    unstable     int64, the number of roots with Re s >= 0, with multiplicity
                 (uncertified: of distinct roots)
    abscissa     float64, the largest real part among the roots with Re s >= r,
                 NaN where there is none; interpolated where not evaluated
    evaluated    bool, the points that were computed (the rest are inferred
                 from the corners of their smallest enclosing cell)
    uncertified  bool, at evaluated points of certified charts: where
                 count_roots or verified_roots gave no certified result (the
                 values come from what they reached), which includes a root
                 on Re s = 0 to working accuracy; of uncertified charts: where
                 pyvarnel.roots warned that roots far from the origin may be
                 missing.  False where not evaluated.
    certified    whether the counts come from the argument principle
    coarse       the coarse step of the adaptive chart (1: every point)

    ``stable`` (unstable == 0) is asymptotic stability at every point.
    """

    x: FloatArray
    y: FloatArray
    r: float
    unstable: npt.NDArray[np.int64]
    abscissa: FloatArray
    evaluated: npt.NDArray[np.bool_]
    uncertified: npt.NDArray[np.bool_]
    certified: bool = True
    coarse: int = 1

    def __post_init__(self) -> None:
        # Frozen all through: the arrays of a chart are read-only, too.
        for array in (self.x, self.y, self.unstable, self.abscissa, self.evaluated, self.uncertified):
            array.setflags(write=False)

    @property
    def stable(self) -> npt.NDArray[np.bool_]:
        """Asymptotic stability of every lattice point: no root with Re s >= 0."""
        stable: npt.NDArray[np.bool_] = self.unstable == 0
        return stable

    def __repr__(self) -> str:
        ny, nx = self.unstable.shape
        return (f"Chart({nx} x {ny} points, r={self.r:g}, {int(self.stable.sum())} stable, "
                f"{int(self.evaluated.sum())} evaluated, {int(self.uncertified.sum())} uncertified, "
                f"{'certified' if self.certified else 'uncertified'})")

    def save(self, path: PathLike) -> None:
        """Write the chart to ``path`` as an .npz file (atomically: all of it, or nothing).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; the name is used as it stands (NumPy would
            append ``.npz`` to a name without it, this does not).

        Examples
        --------
        >>> import tempfile, pathlib
        >>> import numpy as np, pyvarnel
        >>> from varnel.charts import Chart, stability_chart
        >>> def system_of(a, b):
        ...     return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])
        >>> chart = stability_chart(system_of, [-1.0, 0.5], [-0.5, 0.5], progress=False)
        >>> with tempfile.TemporaryDirectory() as tmp:
        ...     chart.save(pathlib.Path(tmp) / "chart.npz")
        ...     Chart.load(pathlib.Path(tmp) / "chart.npz").unstable.tolist()
        [[0, 1], [0, 1]]
        """
        with _atomic(path) as stream:
            np.savez(stream, x=self.x, y=self.y, r=np.float64(self.r), unstable=self.unstable,
                     abscissa=self.abscissa, evaluated=self.evaluated, uncertified=self.uncertified,
                     stable=self.stable, certified=np.bool_(self.certified),
                     coarse=np.int64(self.coarse))

    @classmethod
    def load(cls, path: PathLike) -> "Chart":
        """The chart saved in ``path`` by :meth:`save`.

        Parameters
        ----------
        path : str or os.PathLike
            An .npz file written by :meth:`save`.

        Returns
        -------
        Chart

        Raises
        ------
        ValueError
            When the file lacks an array of a chart or its shapes disagree.

        Examples
        --------
        See :meth:`save`.
        """
        with np.load(path, allow_pickle=False) as data:
            missing = {"x", "y", "r", "unstable", "abscissa", "evaluated", "uncertified",
                       "certified", "coarse"} - set(data.files)
            if missing:
                raise ValueError(f"{os.fspath(path)} is not a saved chart: no {', '.join(sorted(missing))}")
            chart = cls(x=data["x"].astype(float), y=data["y"].astype(float), r=float(data["r"]),
                        unstable=data["unstable"].astype(np.int64),
                        abscissa=data["abscissa"].astype(float),
                        evaluated=data["evaluated"].astype(bool),
                        uncertified=data["uncertified"].astype(bool),
                        certified=bool(data["certified"]), coarse=int(data["coarse"]))
        shape = (len(chart.y), len(chart.x))
        if chart.x.ndim != 1 or chart.y.ndim != 1 or any(
                a.shape != shape for a in (chart.unstable, chart.abscissa, chart.evaluated,
                                           chart.uncertified)):
            raise ValueError(f"{os.fspath(path)}: the arrays of the chart do not have the shape "
                             f"(len(y), len(x)) = {shape}")
        return chart

    def plot(self, path_or_axes: Any, *, boundary: Optional[Sequence[FloatArray]] = None,
             labels: Tuple[str, str] = ("x", "y"), title: Optional[str] = None) -> Any:
        """Draw the chart into a matplotlib Axes, or write it as a picture file.

        The abscissa is shown in blue (stable, < 0) and red (unstable, >= 0),
        points without a root with Re s >= r in the deepest blue; dotted lines
        separate regions of different unstable counts, whose counts are
        written in them; grey crosses mark uncertified points; the exact
        boundary, when given, is drawn in black.

        Parameters
        ----------
        path_or_axes : matplotlib.axes.Axes, str or os.PathLike
            An Axes to draw into, or a file to write (the format follows its
            suffix, e.g. .png, .pdf, .svg); a file is written atomically.
        boundary : sequence of (k, 2) arrays, optional
            Curves of (x, y) rows, e.g. a known exact stability boundary.
        labels : (str, str)
            The names of the axes.
        title : str, optional

        Returns
        -------
        matplotlib.axes.Axes
            The Axes drawn into.

        Examples
        --------
        >>> import tempfile, pathlib
        >>> import numpy as np, pyvarnel
        >>> from varnel.charts import Chart, stability_chart
        >>> def system_of(a, b):
        ...     return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])
        >>> chart = stability_chart(system_of, [-1.0, 0.5], [-0.5, 0.5], progress=False)
        >>> with tempfile.TemporaryDirectory() as tmp:
        ...     _ = chart.plot(pathlib.Path(tmp) / "chart.png")
        ...     (pathlib.Path(tmp) / "chart.png").read_bytes()[:4]
        b'\\x89PNG'
        """
        from ._chart_plot import draw

        if hasattr(path_or_axes, "pcolormesh"):
            return draw(self, path_or_axes, boundary, labels, title)
        from matplotlib.figure import Figure

        # A Figure without pyplot: no backend is chosen and no window opens.
        fig = Figure(figsize=(7.5, 6.0), layout="constrained")
        ax = draw(self, fig.add_subplot(), boundary, labels, title)
        suffix = Path(os.fspath(path_or_axes)).suffix.lstrip(".").lower() or "png"
        with _atomic(path_or_axes) as stream:
            fig.savefig(stream, format=suffix, dpi=120)
        return ax


@contextmanager
def _atomic(path: PathLike) -> Iterator[IO[bytes]]:
    """A binary stream that becomes ``path`` when the block ends without an error.

    It writes a temporary file beside ``path`` and renames it over ``path``,
    so that a failure leaves neither a partial file nor a changed old one.
    """
    target = Path(os.fspath(path))
    fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
        # mkstemp makes the file private (0600); the chart gets the
        # permissions of any new file of this process instead.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _axis(values: Any, name: str) -> FloatArray:
    try:
        axis = np.array(values, dtype=float)  # a copy: the chart makes its axes read-only
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name} must be a 1-D array of numbers: {exc}") from exc
    if axis.ndim != 1 or axis.size < 2:
        raise ValueError(f"{name} must be a 1-D array of at least 2 values, not of shape {axis.shape}")
    if not np.isfinite(axis).all():
        raise ValueError(f"{name} must be finite")
    if not (np.diff(axis) > 0.0).all():
        k = int(np.argmin(np.diff(axis) > 0.0))
        raise ValueError(f"{name} must be strictly increasing, but {name}[{k}] = {axis[k]!r} "
                         f">= {name}[{k + 1}] = {axis[k + 1]!r}")
    return axis


def stability_chart(
    system_of: Callable[[float, float], Any],
    x: Any,
    y: Any,
    r: float = -1.0,
    *,
    adaptive: bool = True,
    certified: bool = True,
    client: Any = None,
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    progress: bool = True,
    coarse: int = COARSE,
) -> Chart:
    """The stability chart of ``system_of(x, y)`` on the lattice of the axes ``x`` and ``y``.

    Parameters
    ----------
    system_of : callable
        ``system_of(x_value, y_value)`` returns the ``pyvarnel.quor`` at a
        point.  For Dask engines it must be picklable: a module-level
        function (one in the running script travels by value).
    x, y : array_like
        1-D, finite, strictly increasing parameter values (at least 2 each).
    r : float
        Bound of the abscissa: roots with Re s >= r are computed.
    adaptive : bool
        Evaluate a coarse sub-lattice and refine only the cells whose corners
        disagree in their unstable count (see the module documentation for
        the assumption this makes); False evaluates every point.
    certified : bool
        Counts from count_roots(system, 0) and abscissae from
        verified_roots(system, r); False takes both from pyvarnel.roots.
    client : distributed.Client, optional
        Run on this open client.
    scheduler : str, optional
        Run on the Dask scheduler at this address.
    workers : int, optional
        With neither client nor scheduler: 1 or None runs serially in this
        process, N >= 2 on a new local cluster of N worker processes, closed
        at the end.
    progress : bool
        Show a tqdm progress bar for long charts when the standard error is a
        terminal (and tqdm is installed).
    coarse : int
        Step of the coarse sub-lattice in lattice steps (>= 1; 1 evaluates
        every point).

    Returns
    -------
    Chart

    Raises
    ------
    TypeError
        When ``system_of`` is not callable.
    ValueError
        For axes that are not 1-D, finite and strictly increasing, a bound r
        that is not finite, coarse < 1, workers < 1, or both a client and a
        scheduler.
    BuilderError
        When ``system_of`` raises at a point, returns no ``pyvarnel.quor``,
        or returns a system that the root computation refuses; the message
        names the point.

    Examples
    --------
    x'(t) = a x(t) + b x(t - 1) is stable for (a, b) = (-1, -0.5) and
    (-1, 0.5), unstable with one real root right of 0 for a = 0.5:

    >>> import numpy as np, pyvarnel
    >>> from varnel.charts import stability_chart
    >>> def system_of(a, b):
    ...     return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])
    >>> chart = stability_chart(system_of, [-1.0, 0.5], [-0.5, 0.5], progress=False)
    >>> chart.unstable.tolist(), chart.stable.tolist()
    ([[0, 1], [0, 1]], [[True, False], [True, False]])
    """
    if not callable(system_of):
        raise TypeError(f"system_of must be callable, not {type(system_of).__name__}")
    x_axis, y_axis = _axis(x, "x"), _axis(y, "y")
    try:
        bound = float(r)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"r must be a real number, not {r!r}") from exc
    if not math.isfinite(bound):
        raise ValueError(f"r must be finite, not {bound!r}")
    if isinstance(coarse, bool) or not isinstance(coarse, (int, np.integer)) or coarse < 1:
        raise ValueError(f"coarse must be an integer >= 1, not {coarse!r}")
    if workers is not None and (isinstance(workers, bool) or int(workers) != workers or workers < 1):
        raise ValueError(f"workers must be an integer >= 1, not {workers!r}")
    if client is not None and scheduler is not None:
        raise ValueError("give a client or a scheduler address, not both")
    step = int(coarse) if adaptive else 1
    with Engine(system_of, bound, certified, client=client, scheduler=scheduler, workers=workers,
                progress=progress) as engine:
        return _chart(engine, x_axis, y_axis, bound, step, certified)


def _chart(engine: Engine, x: FloatArray, y: FloatArray, r: float, step: int, certified: bool) -> Chart:
    ny, nx = len(y), len(x)
    unstable = np.zeros((ny, nx), dtype=np.int64)
    abscissa = np.full((ny, nx), math.nan)
    evaluated = np.zeros((ny, nx), dtype=bool)
    flagged = np.zeros((ny, nx), dtype=bool)

    def run(rows: npt.NDArray[np.intp], cols: npt.NDArray[np.intp]) -> None:
        # Neighbouring cells share corners: each new point once.
        flat = np.unique(rows * nx + cols)
        flat = flat[~evaluated.ravel()[flat]]
        rows, cols = flat // nx, flat % nx
        if rows.size:
            counts, values, flags = engine.evaluate(np.column_stack([x[cols], y[rows]]))
            unstable[rows, cols], abscissa[rows, cols], flagged[rows, cols] = counts, values, flags
            evaluated[rows, cols] = True

    ix, iy = _sub_lattice(nx, step), _sub_lattice(ny, step)
    rr, cc = np.meshgrid(iy, ix, indexing="ij")
    run(rr.ravel(), cc.ravel())
    if step > 1:
        # Cells as rows (i0, i1, j0, j1): columns i0..i1, rows j0..j1.
        i0, j0 = np.meshgrid(ix[:-1], iy[:-1])
        i1, j1 = np.meshgrid(ix[1:], iy[1:])
        cells = np.column_stack([i0.ravel(), i1.ravel(), j0.ravel(), j1.ravel()])
        leaves = []
        while len(cells):
            corners = _corners(unstable, cells)
            final = (corners == corners[:, :1]).all(axis=1) | (
                (cells[:, 1] - cells[:, 0] <= 1) & (cells[:, 3] - cells[:, 2] <= 1))
            leaves.append(cells[final])
            cells = _split(cells[~final])
            run(np.concatenate([cells[:, 2], cells[:, 2], cells[:, 3], cells[:, 3]]),
                np.concatenate([cells[:, 0], cells[:, 1], cells[:, 0], cells[:, 1]]))
        _fill(np.concatenate(leaves), x, y, r, unstable, abscissa, evaluated)
    return Chart(x=x, y=y, r=r, unstable=unstable, abscissa=abscissa, evaluated=evaluated,
                 uncertified=flagged, certified=certified, coarse=step)


def _sub_lattice(n: int, step: int) -> npt.NDArray[np.intp]:
    """Every step-th index of 0..n-1, and n-1."""
    return np.unique(np.append(np.arange(0, n, step), n - 1))


def _corners(values: np.ndarray, cells: npt.NDArray[np.intp]) -> np.ndarray:
    """The values at the corners (i0, j0), (i1, j0), (i0, j1), (i1, j1) of every cell, as columns."""
    i0, i1, j0, j1 = cells.T
    return np.column_stack([values[j0, i0], values[j0, i1], values[j1, i0], values[j1, i1]])


def _split(cells: npt.NDArray[np.intp]) -> npt.NDArray[np.intp]:
    """The cells halved at their middle indices along every axis longer than one step."""
    i0, i1, j0, j1 = cells.T
    im = np.where(i1 - i0 > 1, (i0 + i1) // 2, i1)
    jm = np.where(j1 - j0 > 1, (j0 + j1) // 2, j1)
    children = np.concatenate([np.column_stack(c) for c in (
        (i0, im, j0, jm), (im, i1, j0, jm), (i0, im, jm, j1), (im, i1, jm, j1))])
    # Along an axis of one step the halves above are empty (i0 == i1 or j0 == j1).
    keep = (children[:, 1] > children[:, 0]) & (children[:, 3] > children[:, 2])
    return children[keep]


def _fill(leaves: npt.NDArray[np.intp], x: FloatArray, y: FloatArray, r: float, unstable: np.ndarray,
          abscissa: np.ndarray, evaluated: np.ndarray) -> None:
    """Counts and interpolated abscissae of the points inside the agreeing leaf cells."""
    size = (leaves[:, 1] - leaves[:, 0]) * (leaves[:, 3] - leaves[:, 2])
    # Largest first: a point on the edge of a large cell and of a smaller one
    # takes the values of the smaller (its smallest enclosing cell).
    order = np.argsort(-size, kind="stable")
    leaves = leaves[order][size[order] > 1]
    counts = _corners(unstable, leaves)[:, 0]
    values = _corners(abscissa, leaves)
    none = np.isnan(values).all(axis=1)
    # A corner without a root right of r: its abscissa is below r, taken as r.
    values = np.where(np.isnan(values), r, values)
    values[none] = math.nan
    for (i0, i1, j0, j1), count, (a00, a10, a01, a11) in zip(leaves, counts, values):
        block = (slice(j0, j1 + 1), slice(i0, i1 + 1))
        todo = ~evaluated[block]
        tx = ((x[i0:i1 + 1] - x[i0]) / (x[i1] - x[i0]))[None, :]
        ty = ((y[j0:j1 + 1] - y[j0]) / (y[j1] - y[j0]))[:, None]
        between = (1 - ty) * ((1 - tx) * a00 + tx * a10) + ty * ((1 - tx) * a01 + tx * a11)
        unstable[block][todo] = count
        abscissa[block][todo] = between[todo]


# --------------------------------------------------------------------------
# The exact chart of x'(t) = a x(t) + b x(t - 1)

def _hayes_xi(a: FloatArray) -> FloatArray:
    """The root xi of xi = a tan(xi) in (0, pi) for a < 1 (NaN for a >= 1), by bisection.

    Solved as cos(xi) - a sin(xi)/xi = 0, which has no poles: the left side is
    1 - a > 0 at xi = 0, -1 at xi = pi, and decreasing in between.
    """
    a = np.asarray(a, dtype=float)
    low, high = np.zeros(a.shape), np.full(a.shape, math.pi)
    for _ in range(60):  # (0, pi) halved 60 times: below the spacing of doubles near pi
        mid = 0.5 * (low + high)
        positive = np.cos(mid) - a * np.sinc(mid / math.pi) > 0.0
        low, high = np.where(positive, mid, low), np.where(positive, high, mid)
    xi = np.atleast_1d(0.5 * (low + high))
    xi[np.atleast_1d(a == 0.0)] = math.pi / 2
    xi[np.atleast_1d(~(a < 1.0))] = math.nan
    shaped: FloatArray = xi.reshape(a.shape)
    return shaped


def hayes_stable(a: Any, b: Any) -> npt.NDArray[np.bool_]:
    """Hayes' theorem: whether x'(t) = a x(t) + b x(t - 1) is asymptotically stable.

    It is exactly when a < 1 and a < -b < sqrt(a^2 + xi^2), where xi is the
    root of xi = a tan(xi) in (0, pi) (xi = pi/2 for a = 0).

    Parameters
    ----------
    a, b : array_like
        Coefficients, broadcast against each other.

    Returns
    -------
    numpy.ndarray of bool

    Examples
    --------
    >>> from varnel.charts import hayes_stable
    >>> hayes_stable([-1.0, -1.0, 0.5], [0.5, -3.0, -0.6]).tolist()
    [True, False, True]
    """
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    xi = _hayes_xi(a)
    with np.errstate(invalid="ignore"):
        return np.asarray((a < 1.0) & (a < -b) & (-b < np.sqrt(a * a + xi * xi)))


def hayes_boundary(a_min: float, a_max: float, samples: int = 2000) -> list[FloatArray]:
    """The boundary of the stability region of x'(t) = a x(t) + b x(t - 1) for a in [a_min, min(a_max, 1)].

    Two curves of (a, b) rows: b = -a, where a real root crosses 0, and
    b = -sqrt(a^2 + xi^2), where a pair crosses at +-i xi; they meet at (1, -1).

    Parameters
    ----------
    a_min, a_max : float
        The range of a.
    samples : int
        Points per curve.

    Returns
    -------
    list of numpy.ndarray
        The curves, shape (samples, 2) each; empty when a_min >= min(a_max, 1).

    Examples
    --------
    >>> from varnel.charts import hayes_boundary
    >>> [curve[-1].round(6).tolist() for curve in hayes_boundary(-2.0, 3.0)]
    [[1.0, -1.0], [1.0, -1.0]]
    """
    if a_min >= min(a_max, 1.0):
        return []
    a = np.linspace(a_min, min(a_max, 1.0), samples)
    xi = _hayes_xi(a)
    xi[a == 1.0] = 0.0
    return [np.column_stack([a, -a]), np.column_stack([a, -np.sqrt(a * a + xi * xi)])]
