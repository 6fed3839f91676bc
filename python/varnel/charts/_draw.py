"""The picture of a stability chart (matplotlib, imported only when a picture is drawn).

The colour is the spectral abscissa max Re s on a two-slope scale centred at
0: blue below 0 (asymptotically stable), red from 0 on, the points without a
root right of r at the floor min(r, 0).  The borders between regions of
different unstable counts are the contour lines of the count at the half
integers; the count is written near the middle point (in row-major order) of
each region of at least REGION_LABEL_POINTS points.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Optional, Protocol, Tuple

import numpy as np
import numpy.typing as npt

#: A region of one unstable count gets its count written in it from this many points on.
REGION_LABEL_POINTS = 4
#: Half-width of the colour scale when every abscissa is 0 or on one side of it.
MIN_HALF_RANGE = 1e-3
#: A point with a root on the imaginary axis is marginal when its abscissa is
#: this close to 0, unstable with roots right of the axis when it is larger.
MARGINAL_TOL = 1e-8
#: The parts of RdBu_r kept on either side of its white middle.
BLUE_PART, RED_PART = (0.0, 0.38), (0.62, 1.0)

FloatArray = npt.NDArray[np.float64]


class DrawnChart(Protocol):
    """What the picture reads of a chart."""

    @property
    def x(self) -> FloatArray: ...
    @property
    def y(self) -> FloatArray: ...
    @property
    def r(self) -> float: ...
    @property
    def unstable(self) -> npt.NDArray[np.int64]: ...
    @property
    def abscissa(self) -> FloatArray: ...
    @property
    def uncertified(self) -> npt.NDArray[np.bool_]: ...
    @property
    def on_axis(self) -> Optional[npt.NDArray[np.bool_]]: ...


def draw(chart: DrawnChart, ax: Any, boundary: Optional[Sequence[FloatArray]],
         labels: Tuple[str, str], title: Optional[str]) -> Any:
    """Draw ``chart`` into the Axes ``ax`` (see Chart.plot) and return ``ax``."""
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap, TwoSlopeNorm

    x, y, r = chart.x, chart.y, chart.r
    floor = min(r, 0.0)
    shown = np.where(np.isnan(chart.abscissa), floor, chart.abscissa)
    low = min(float(np.min(shown)), -MIN_HALF_RANGE)
    high = max(float(np.max(shown)), MIN_HALF_RANGE)
    # RdBu without its white middle: the two verdicts differ in colour right
    # up to the stability boundary, where the abscissa passes 0.
    base = colormaps["RdBu_r"]
    cmap = ListedColormap(np.vstack([base(np.linspace(*BLUE_PART, 128)),
                                     base(np.linspace(*RED_PART, 128))]))
    mesh = ax.pcolormesh(x, y, shown, shading="nearest", cmap=cmap,
                         norm=TwoSlopeNorm(vcenter=0.0, vmin=low, vmax=high), rasterized=True)
    ax.figure.colorbar(mesh, ax=ax, label=f"spectral abscissa max Re s (no root with Re s ≥ {r:g}: "
                                          f"shown as {floor:g})")
    counts = chart.unstable
    if counts.max() > counts.min():
        ax.contour(x, y, counts, levels=np.arange(counts.min(), counts.max()) + 0.5,
                   colors="0.25", linewidths=0.7, linestyles=":")
        for k in np.unique(counts):
            rows, cols = np.nonzero(counts == k)
            if len(rows) >= REGION_LABEL_POINTS:
                # The middle point of the region in row-major order: inside it
                # for the convex-ish regions of usual charts.
                i = np.lexsort((cols, rows))[len(rows) // 2]
                ax.text(x[cols[i]], y[rows[i]], str(int(k)), ha="center", va="center", fontsize=9,
                        color="0.1", bbox=dict(boxstyle="round,pad=0.2", fc="white", ec="0.5",
                                               alpha=0.85))
        ax.plot([], [], color="0.25", lw=0.7, ls=":",
                label="borders of the regions with 0, 1, 2, ... roots in Re s ≥ 0")
    # A root on the axis is why such a point was flagged, if it was: its
    # verdict is marginal (or unstable), not doubtful.
    on_axis = np.zeros_like(chart.uncertified) if chart.on_axis is None else chart.on_axis
    with np.errstate(invalid="ignore"):
        beyond = on_axis & (chart.abscissa > MARGINAL_TOL)
    doubtful = chart.uncertified & ~on_axis
    for marks, label in ((on_axis & ~beyond, "a root on the imaginary axis (marginal)"),
                         (beyond, "unstable, with a root on the imaginary axis")):
        if marks.any():
            rows, cols = np.nonzero(marks)
            ax.plot(x[cols], y[rows], "+", color="0.1", ms=4, ls="none", label=label)
    if doubtful.any():
        rows, cols = np.nonzero(doubtful)
        ax.plot(x[cols], y[rows], "x", color="0.4", ms=3, ls="none",
                label="not certified: roots may be missing")
    for n, curve in enumerate(boundary or []):
        ax.plot(curve[:, 0], curve[:, 1], "k-", lw=1.6,
                label="exact boundary of the stability region" if n == 0 else None)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper right", framealpha=0.9, fontsize=8)
    ax.set_xlim(x[0], x[-1])
    ax.set_ylim(y[0], y[-1])
    ax.set_xlabel(labels[0])
    ax.set_ylabel(labels[1])
    if title:
        ax.set_title(title)
    return ax
