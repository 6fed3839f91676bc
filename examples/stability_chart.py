"""Stability charts of delay systems: parameter sweeps on Dask's distributed scheduler.

A stability chart evaluates one delay system per point of a parameter grid.  For
every point it records

* the spectral abscissa: the largest real part among the roots that
  ``pyvarnel.roots(system, r)`` returns.  NaN marks a point for which no root has
  Re s >= r; with r <= 0 such a point is asymptotically stable;
* the number of distinct roots with Re s > 0.  ``roots`` may return one root
  several times (several candidates refine to it), so entries that agree to a
  relative tolerance (1e-8 by default) are merged before counting.  A multiple
  root counts once.

The system is asymptotically stable exactly when its spectral abscissa is
negative.

Points where ``roots`` warned (the discretisation degree they needed was cut,
so roots far from the origin may be missing) are flagged, not dropped.

Each ``roots`` call holds the interpreter lock, so a sweep scales with
processes, not threads.  The sweep sends plain parameter chunks to Dask workers
(``quor`` objects cannot be pickled); each worker builds its systems with a
picklable top-level function and returns three small arrays per chunk.  The
first few points are computed in this process to time a point, and the chunks
are sized to about a quarter second of work each, which hides the scheduler's
cost of a millisecond or more per task (several on a loaded machine).  Engines:

* the default: a ``distributed.LocalCluster`` of single-threaded worker
  processes, one per core of this machine;
* ``--scheduler tcp://HOST:PORT``: an existing Dask cluster; its workers must
  have ``pyvarnel`` and be able to import the module that defines the builder
  (this file is uploaded to them);
* ``--workers 1``: serially in this process, without Dask.

All engines run the same per-chunk code and give identical arrays.

Command line, for the chart of x'(t) = a x(t) + b x(t - 1) (``make chart``)::

    .venv/bin/python examples/stability_chart.py

writes examples/output/hayes_chart.png and, beside it, the arrays as
hayes_chart.npz (``--out`` chooses another PNG path); ``--help``
lists the grid, bound and engine options.  The exact boundary of that equation
(Hayes' theorem) is drawn on the chart: it is asymptotically stable exactly
when a < 1 and a < -b < sqrt(a^2 + xi^2), where xi is the root of
xi = a tan(xi) in (0, pi) (xi = pi/2 for a = 0).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import math
import os
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import pyvarnel

#: Two roots are one when |s - t| <= DUPLICATE_RTOL * max(|s|, |t|, 1).
DUPLICATE_RTOL = 1e-8

# Chunking.  A task costs the scheduler a millisecond or more, while one
# point of a small system takes tens of microseconds: a task should carry about
# TASK_SECONDS of work, and a sweep at least CHUNKS_PER_WORKER tasks per worker
# when it has enough points, so that the load stays balanced and the progress
# bar moves.  The cost of a point is measured on the first points, which the
# sweep evaluates in this process (PROBE_SECONDS, at most PROBE_POINTS).
TASK_SECONDS = 0.25
CHUNKS_PER_WORKER = 4
PROBE_SECONDS = 0.05
PROBE_POINTS = 32


# --------------------------------------------------------------------------
# Per-point evaluation (runs on the workers)

def hayes_system(a: float, b: float) -> pyvarnel.quor:
    """The scalar equation x'(t) = a x(t) + b x(t - 1)."""
    return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])


def distinct_roots(found: Sequence[complex], rtol: float = DUPLICATE_RTOL) -> list[complex]:
    """The roots of ``found`` with near-equal entries merged.

    Two entries s, t are taken for one root when |s - t| <= rtol * max(|s|, |t|, 1):
    relative for large roots, absolute (rtol) near 0, where a relative test
    would never merge.  The first entry of each group is kept.
    """
    kept: list[complex] = []
    for s in found:
        for t in kept:
            if abs(s - t) <= rtol * max(abs(s), abs(t), 1.0):
                break
        else:
            kept.append(complex(s))
    return kept


def spectral_summary(found: Sequence[complex], rtol: float = DUPLICATE_RTOL) -> tuple[float, int]:
    """(spectral abscissa or NaN when ``found`` is empty, number of distinct roots with Re s > 0)."""
    if not found:
        return math.nan, 0
    abscissa = max(s.real for s in found)
    unstable = distinct_roots([s for s in found if s.real > 0.0], rtol)
    return abscissa, len(unstable)


def _libc_srand() -> Callable[[int], Any] | None:
    """The C library's ``srand`` of this process, where ctypes can reach it."""
    try:
        srand = ctypes.CDLL(None).srand
    except (OSError, AttributeError, TypeError):
        return None
    srand.argtypes = [ctypes.c_uint]
    srand.restype = None
    return srand


_SRAND = _libc_srand()


def evaluate_chunk(
    build: Callable[..., pyvarnel.quor],
    points: np.ndarray,
    r: float,
    rtol: float = DUPLICATE_RTOL,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Spectral abscissae (float64), unstable-root counts (int64) and warning flags (bool)
    of the points (rows) of a chunk.

    A point is flagged when ``roots`` warned on it (the discretisation degree it
    needed was capped, so roots far from the origin may be missing); the
    warning itself is not repeated for every point.

    Eigen's QZ iteration draws its rare exceptional shifts from the C library's
    ``rand``; it is reseeded before every point, so that a point's result does
    not depend on which process computed it or on what that process computed
    before.
    """
    points = np.asarray(points, dtype=float)
    abscissa = np.empty(len(points))
    unstable = np.empty(len(points), dtype=np.int64)
    warned = np.zeros(len(points), dtype=bool)
    here = evaluate_chunk.__code__.co_filename
    with warnings.catch_warnings(record=True) as caught:
        # roots() attributes its warnings to the line here that calls it.
        warnings.simplefilter("always")
        for i, point in enumerate(points):
            if _SRAND is not None:
                _SRAND(1)
            seen = len(caught)
            found = pyvarnel.roots(build(*(float(p) for p in point)), float(r))
            warned[i] = any(w.filename == here for w in caught[seen:])
            abscissa[i], unstable[i] = spectral_summary(found, rtol)
    return abscissa, unstable, warned


# --------------------------------------------------------------------------
# The sweep and its engines

@dataclass
class Sweep:
    """Result of :func:`sweep`: arrays shaped like the grid without its last axis."""

    abscissa: np.ndarray  # float64, NaN: no root with Re s >= r
    unstable: np.ndarray  # int64, distinct roots with Re s > 0
    warned: np.ndarray    # bool, roots() warned that it may have missed roots
    r: float
    chunk_size: int = 0   # points per task after the timed first points (0: none left)

    @property
    def stable(self) -> np.ndarray:
        """Asymptotic stability of every point (needs r <= 0 for points without a root >= r)."""
        if self.r > 0.0:
            raise ValueError(f"a bound r = {self.r} > 0 cannot show stability; use r <= 0")
        return ~(self.abscissa >= 0.0)


def machine_workers() -> int:
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_chunk_size(npoints: int, nworkers: int, seconds_per_point: float) -> int:
    """Points per task: about TASK_SECONDS of work, but small enough for
    CHUNKS_PER_WORKER tasks per worker; at least 1."""
    by_time = TASK_SECONDS / seconds_per_point if seconds_per_point > 0.0 else math.inf
    by_balance = math.ceil(npoints / (nworkers * CHUNKS_PER_WORKER))
    return max(1, int(min(by_time, by_balance)))


def _progress_bar(total: int, initial: int, enabled: bool):
    from tqdm.auto import tqdm

    # delay: a sweep that is over within a moment shows no bar at all.
    return tqdm(total=total, initial=initial, unit="pt", desc="sweep", delay=0.5,
                disable=not enabled,
                file=sys.stderr, dynamic_ncols=True)


@contextlib.contextmanager
def dask_client(workers: int | None = None, scheduler: str | None = None):
    """A ``distributed.Client``: on the cluster at ``scheduler``, or on a new local cluster.

    The local cluster has ``workers`` single-threaded worker processes (default:
    one per core); both are closed on leaving the block.
    """
    import logging

    from distributed import Client, LocalCluster

    if scheduler is not None:
        with Client(scheduler) as client:
            # The workers of another cluster may not have this file on their path.
            client.upload_file(__file__)
            yield client
        return
    nworkers = workers if workers is not None else machine_workers()
    # Single-threaded workers: roots() holds the interpreter lock.  The logs are
    # silenced below CRITICAL, since a loaded machine makes the workers report
    # harmless lost heartbeats while the cluster closes; a failed task still
    # raises its exception in this process.
    with LocalCluster(n_workers=nworkers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        yield client


def sweep(
    build: Callable[..., pyvarnel.quor],
    points: Any,
    r: float,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    chunk_size: int | None = None,
    progress: bool = True,
    rtol: float = DUPLICATE_RTOL,
) -> Sweep:
    """Spectral abscissa and unstable-root count of ``build(*point)`` for every point.

    ``points`` is an array whose last axis holds the parameters of one point
    (shape (..., d)); the result arrays have the shape (...).  ``build`` must be a
    picklable (module-level) function returning a ``pyvarnel.quor``.

    Engine, in order of precedence: ``client``, an existing ``distributed.Client``;
    ``scheduler``, the address of an existing Dask scheduler; ``workers=1``,
    serially in this process; otherwise a local cluster of ``workers`` processes
    (default: one per core), started for this sweep and closed after it.
    """
    grid = np.asarray(points, dtype=float)
    if grid.ndim < 1:
        raise ValueError("points must have a last axis holding the parameters of one point")
    shape = grid.shape[:-1]
    flat = grid.reshape(-1, grid.shape[-1]) if grid.size else np.zeros((0, grid.shape[-1]))
    npoints = len(flat)
    abscissa = np.full(npoints, math.nan)
    unstable = np.zeros(npoints, dtype=np.int64)
    warned = np.zeros(npoints, dtype=bool)

    if client is None and scheduler is None and workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if chunk_size is not None and chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1, not {chunk_size}")
    serial = client is None and scheduler is None and workers == 1
    size = 0

    with contextlib.ExitStack() as stack:
        # The first points, here: they time a point for the chunk size.  The
        # median discounts the first call of a process, which warms up.
        times: list[float] = []
        while len(times) < min(npoints, PROBE_POINTS) and sum(times) < PROBE_SECONDS:
            done = len(times)
            t0 = time.perf_counter()
            abscissa[done:done + 1], unstable[done:done + 1], warned[done:done + 1] = \
                evaluate_chunk(build, flat[done:done + 1], r, rtol)
            times.append(time.perf_counter() - t0)
        done = len(times)
        if done < npoints:
            if not serial and client is None:
                client = stack.enter_context(dask_client(workers, scheduler))
            # Every worker thread runs one task at a time.
            nworkers = 1 if serial else max(1, sum(client.nthreads().values()))
            size = chunk_size if chunk_size is not None else \
                default_chunk_size(npoints - done, nworkers, float(np.median(times)))
            bar = stack.enter_context(_progress_bar(npoints, done, progress))
            starts = range(done, npoints, size)
            if serial:
                for start in starts:
                    chunk = flat[start:start + size]
                    part = slice(start, start + size)
                    abscissa[part], unstable[part], warned[part] = evaluate_chunk(build, chunk, r, rtol)
                    bar.update(len(chunk))
            else:
                _run_on_dask(client, build, flat, starts, size, r, rtol, (abscissa, unstable, warned), bar)
    return Sweep(abscissa.reshape(shape), unstable.reshape(shape), warned.reshape(shape), float(r),
                 chunk_size=size)


def _run_on_dask(client, build, flat, starts, size, r, rtol, outputs, bar) -> None:
    from distributed import as_completed

    futures = {}
    for start in starts:
        future = client.submit(evaluate_chunk, build, flat[start:start + size], r, rtol,
                               pure=False)
        futures[future] = start
    try:
        for future in as_completed(futures):
            start = futures[future]
            parts = future.result()
            for output, part in zip(outputs, parts):
                output[start:start + len(part)] = part
            bar.update(len(parts[0]))
    finally:
        client.cancel(list(futures))


# --------------------------------------------------------------------------
# The exact chart of x'(t) = a x(t) + b x(t - 1)

def hayes_xi(a: float) -> float:
    """The root xi of xi = a tan(xi) in (0, pi), for a < 1 (NaN for a >= 1).

    Solved as cos(xi) - a sin(xi)/xi = 0, which has no poles: the left side is
    1 - a > 0 at xi = 0 and -1 at xi = pi.
    """
    from scipy.optimize import brentq

    if not a < 1.0:
        return math.nan
    if a == 0.0:
        return math.pi / 2
    return brentq(lambda x: math.cos(x) - a * np.sinc(x / math.pi), 0.0, math.pi,
                  xtol=1e-15, rtol=4 * np.finfo(float).eps)


def hayes_stable(a: Any, b: Any) -> np.ndarray:
    """Hayes' theorem: x' = a x + b x(t - 1) is asymptotically stable exactly when
    a < 1 and a < -b < sqrt(a^2 + xi^2)."""
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    xi = np.vectorize(hayes_xi, otypes=[float])(a)
    with np.errstate(invalid="ignore"):
        return (a < 1.0) & (a < -b) & (-b < np.sqrt(a * a + xi * xi))


def hayes_boundary(a_min: float, a_max: float, samples: int = 2000) -> list[np.ndarray]:
    """The boundary of the stability region for a in [a_min, min(a_max, 1)], as two curves
    of (a, b) rows: b = -a, where a real root crosses 0, and b = -sqrt(a^2 + xi^2),
    where a pair crosses at +-i xi.  They meet at (1, -1)."""
    if a_min >= min(a_max, 1.0):
        return []
    a = np.linspace(a_min, min(a_max, 1.0), samples)
    xi = np.vectorize(hayes_xi, otypes=[float])(a)
    xi[a == 1.0] = 0.0
    return [np.column_stack([a, -a]), np.column_stack([a, -np.sqrt(a * a + xi * xi)])]


def distance_to_curves(a: Any, b: Any, curves: Sequence[np.ndarray]) -> np.ndarray:
    """Euclidean distance of the points (a, b) to the nearest vertex of densely sampled curves."""
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    vertices = np.concatenate(curves) if curves else np.zeros((0, 2))
    if not len(vertices):
        return np.full(a.shape, math.inf)
    d = np.hypot(a.reshape(-1, 1) - vertices[:, 0], b.reshape(-1, 1) - vertices[:, 1])
    return d.min(axis=1).reshape(a.shape)


def grid_points(a_values: Any, b_values: Any) -> np.ndarray:
    """The (a, b) points of a chart, shape (len(b_values), len(a_values), 2): rows follow b."""
    aa, bb = np.meshgrid(np.asarray(a_values, float), np.asarray(b_values, float))
    return np.stack([aa, bb], axis=-1)


# --------------------------------------------------------------------------
# Output

def save_chart_arrays(path: str | os.PathLike, a_values, b_values, result: Sweep) -> None:
    """The chart as .npz: a, b (axes); abscissa, unstable, warned and stable (rows follow b);
    r and rtol (the tolerance that merged repeated roots)."""
    np.savez(path, a=np.asarray(a_values, float), b=np.asarray(b_values, float),
             abscissa=result.abscissa, unstable=result.unstable, warned=result.warned,
             stable=result.stable if result.r <= 0.0 else np.zeros(result.abscissa.shape, bool),
             r=np.float64(result.r), rtol=np.float64(DUPLICATE_RTOL))


def plot_chart(
    path: str | os.PathLike,
    a_values,
    b_values,
    result: Sweep,
    boundary: Sequence[np.ndarray] | None = None,
    labels: tuple[str, str] = ("a", "b"),
    title: str | None = None,
) -> None:
    """A PNG of the chart: the spectral abscissa in blue (stable, < 0) and red (unstable, >= 0),
    points without a root >= r in the deepest blue, dotted lines between regions of
    different unstable-root counts (counts written in the regions), grey crosses on
    points where ``roots`` warned, and the exact boundary, when given, in black."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import ListedColormap, TwoSlopeNorm

    a_values = np.asarray(a_values, float)
    b_values = np.asarray(b_values, float)
    r = result.r
    shown = np.where(np.isnan(result.abscissa), min(r, 0.0), result.abscissa)
    low = min(float(np.min(shown)), -1e-3)
    high = max(float(np.max(shown)), 1e-3)
    fig, ax = plt.subplots(figsize=(7.5, 6.0), layout="constrained")
    # RdBu without its white middle: the two regions differ in colour right up
    # to the stability boundary, where the abscissa passes 0.
    base = plt.get_cmap("RdBu_r")
    cmap = ListedColormap(np.vstack([base(np.linspace(0.0, 0.38, 128)),
                                     base(np.linspace(0.62, 1.0, 128))]))
    mesh = ax.pcolormesh(a_values, b_values, shown, shading="nearest", cmap=cmap,
                         norm=TwoSlopeNorm(vcenter=0.0, vmin=low, vmax=high), rasterized=True)
    fig.colorbar(mesh, ax=ax, label=f"spectral abscissa max Re s (no root with Re s ≥ {r:g}: "
                                    f"shown as {min(r, 0.0):g})")
    counts = result.unstable
    if counts.size and counts.max() > counts.min() and min(counts.shape) > 1:
        levels = np.arange(counts.min(), counts.max()) + 0.5
        ax.contour(a_values, b_values, counts, levels=levels, colors="0.25",
                   linewidths=0.7, linestyles=":")
        for k in np.unique(counts):
            rows, cols = np.nonzero(counts == k)
            if len(rows) >= 4:
                i = len(rows) // 2
                order = np.lexsort((cols, rows))
                ax.text(a_values[cols[order[i]]], b_values[rows[order[i]]], str(int(k)),
                        ha="center", va="center", fontsize=9, color="0.1",
                        bbox=dict(boxstyle="round,pad=0.2", fc="white", ec="0.5", alpha=0.85))
        ax.plot([], [], color="0.25", lw=0.7, ls=":",
                label="borders of the regions with 0, 1, 2, ... roots in Re s > 0")
    if result.warned.any():
        rows, cols = np.nonzero(np.atleast_2d(result.warned))
        ax.plot(a_values[cols], b_values[rows], "x", color="0.4", ms=3, ls="none",
                label="roots() warned: roots may be missing")
    for n, curve in enumerate(boundary or []):
        ax.plot(curve[:, 0], curve[:, 1], "k-", lw=1.6,
                label="exact boundary of the stability region" if n == 0 else None)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper right", framealpha=0.9, fontsize=8)
    ax.set_xlim(a_values.min(), a_values.max())
    ax.set_ylim(b_values.min(), b_values.max())
    ax.set_xlabel(labels[0])
    ax.set_ylabel(labels[1])
    if title:
        ax.set_title(title)
    fig.savefig(path, dpi=120)
    plt.close(fig)


# --------------------------------------------------------------------------
# Command line

DEFAULT_OUT = Path(__file__).resolve().parent / "output" / "hayes_chart.png"

def _shape(text: str) -> tuple[int, int]:
    na, nb = (int(v) for v in text.lower().split("x"))
    if na < 2 or nb < 2:
        raise argparse.ArgumentTypeError(f"need at least 2x2 points, not {text!r}")
    return na, nb


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Stability chart of x'(t) = a x(t) + b x(t - 1) over a grid of (a, b).")
    parser.add_argument("--a", type=float, nargs=2, default=(-3.0, 2.0), metavar=("LOW", "HIGH"),
                        help="range of a (default -3 2)")
    parser.add_argument("--b", type=float, nargs=2, default=(-4.0, 3.0), metavar=("LOW", "HIGH"),
                        help="range of b (default -4 3)")
    parser.add_argument("--points", type=_shape, default=(201, 201), metavar="NAxNB",
                        help="grid points along a and b (default 201x201)")
    parser.add_argument("--r", type=float, default=-1.0,
                        help="bound r <= 0: roots with Re s >= r are computed (default -1)")
    engine = parser.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, default=None,
                        help="worker processes of the local cluster (default: one per core); "
                             "1 runs serially in this process")
    engine.add_argument("--scheduler", default=None, metavar="tcp://HOST:PORT",
                        help="address of an existing Dask scheduler")
    parser.add_argument("--chunk-size", type=int, default=None,
                        help="points per task (default: about a quarter second of work, "
                             "and at least four tasks per worker)")
    parser.add_argument("--out", default=str(DEFAULT_OUT),
                        help="PNG path; the arrays go to the same path with suffix .npz "
                             "(default examples/output/hayes_chart.png)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    for name in ("a", "b"):
        low, high = getattr(args, name)
        if not low < high:
            parser.error(f"--{name} needs LOW < HIGH, not {low:g} {high:g}")
    if args.r > 0.0:
        parser.error("--r must be <= 0 to decide stability")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    (a_lo, a_hi), (b_lo, b_hi) = args.a, args.b
    na, nb = args.points
    a_values = np.linspace(a_lo, a_hi, na)
    b_values = np.linspace(b_lo, b_hi, nb)
    result = sweep(hayes_system, grid_points(a_values, b_values), args.r,
                   workers=args.workers, scheduler=args.scheduler,
                   chunk_size=args.chunk_size, progress=not args.no_progress)
    png = Path(args.out)
    png.parent.mkdir(parents=True, exist_ok=True)
    npz = png.with_suffix(".npz")
    save_chart_arrays(npz, a_values, b_values, result)
    plot_chart(png, a_values, b_values, result, boundary=hayes_boundary(a_lo, a_hi),
               title="x'(t) = a x(t) + b x(t - 1)")
    stable = int(result.stable.sum())
    print(f"{na * nb} points, {stable} stable; wrote {png} and {npz}")
    if result.warned.any():
        print(f"roots() warned on {int(result.warned.sum())} points (marked on the chart): "
              "roots far from the origin may be missing there", file=sys.stderr)
    return 0


if __name__ == "__main__":
    # Run as the module ``stability_chart``, not as ``__main__``: Dask then
    # pickles the per-chunk function and the builder by reference, and the
    # workers import this file instead of receiving copies of its functions.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import stability_chart

    sys.exit(stability_chart.main())
