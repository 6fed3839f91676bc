"""The picture of a stability chart (matplotlib, imported only here)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, Tuple

import numpy as np

if TYPE_CHECKING:
    from .charts import Chart, FloatArray


def draw(chart: "Chart", ax: Any, boundary: Optional[Sequence["FloatArray"]],
         labels: Tuple[str, str], title: Optional[str]) -> Any:
    """Draw ``chart`` into the Axes ``ax`` (see Chart.plot) and return ``ax``."""
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap, TwoSlopeNorm

    x, y, r = chart.x, chart.y, chart.r
    floor = min(r, 0.0)
    shown = np.where(np.isnan(chart.abscissa), floor, chart.abscissa)
    low = min(float(np.min(shown)), -1e-3)
    high = max(float(np.max(shown)), 1e-3)
    # RdBu without its white middle: the two verdicts differ in colour right
    # up to the stability boundary, where the abscissa passes 0.
    base = colormaps["RdBu_r"]
    cmap = ListedColormap(np.vstack([base(np.linspace(0.0, 0.38, 128)),
                                     base(np.linspace(0.62, 1.0, 128))]))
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
            if len(rows) >= 4:
                # The middle point of the region in row-major order: inside it
                # for the convex-ish regions of usual charts.
                i = np.lexsort((cols, rows))[len(rows) // 2]
                ax.text(x[cols[i]], y[rows[i]], str(int(k)), ha="center", va="center", fontsize=9,
                        color="0.1", bbox=dict(boxstyle="round,pad=0.2", fc="white", ec="0.5",
                                               alpha=0.85))
        ax.plot([], [], color="0.25", lw=0.7, ls=":",
                label="borders of the regions with 0, 1, 2, ... roots in Re s ≥ 0")
    if chart.uncertified.any():
        rows, cols = np.nonzero(chart.uncertified)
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
