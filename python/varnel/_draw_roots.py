"""Drawing roots in the complex plane: one way for every picture of roots (matplotlib, imported lazily).

The picture of a root list, shared by ``Roots.plot`` (``draw_result``) and
``varnel.plots.plot_roots`` (``draw_roots``):

1. reference roots (exact values, when known) as open rings behind the dots;
2. the roots as dots, those a search added to a discretisation's list as
   crosses, a multiple root annotated with its multiplicity ("x2");
3. optionally the roots with Re s >= 0 ringed in red;
4. the line Re s = bound dashed, the imaginary axis and the real axis;
5. axis labels and the legend.

Only ``draw_result`` makes a figure (without pyplot: no backend is chosen,
no window opens) and saves it when given a path.
"""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

#: Marker areas (points^2) of the dots, the crosses and the rings.
DOT_SIZE = 16
CROSS_SIZE = 40
RING_SIZE = 90
#: Size (inches) of a new figure for a root list.
FIGURE_SIZE = (6.0, 4.5)


def _axes(target: Any) -> Any:
    """(the Axes to draw on, the path to save to or None)."""
    if target is None or isinstance(target, (str, os.PathLike)):
        try:
            from matplotlib.figure import Figure
        except ImportError:  # pragma: no cover  (matplotlib is a test requirement)
            raise ImportError("drawing roots needs matplotlib: pip install matplotlib") from None
        return Figure(figsize=FIGURE_SIZE, layout="constrained").subplots(), target
    return target, None


def _points(values: Optional[npt.ArrayLike]) -> npt.NDArray[np.complex128]:
    return np.asarray([] if values is None else values, dtype=complex).reshape(-1)


def _ring(ax: Any, z: npt.NDArray[np.complex128], colour: str, label: str) -> None:
    ax.scatter(np.real(z), np.imag(z), s=RING_SIZE, facecolors="none", edgecolors=colour,
               linewidths=1.5, label=label, zorder=2)


def draw_roots(
    ax: Any,
    roots: npt.ArrayLike,
    bound: float,
    *,
    multiplicities: Optional[npt.ArrayLike] = None,
    added: Optional[npt.ArrayLike] = None,
    reference: Optional[npt.ArrayLike] = None,
    reference_label: str = "exact",
    mark_unstable: bool = False,
    roots_label: str = "roots",
    added_label: str = "found by the search",
) -> Any:
    """Draws roots on the Axes ``ax`` (steps 1 to 5 of the module) and returns it.

    ``multiplicities`` go with ``roots`` followed by ``added``; a root of
    multiplicity above 1 is annotated.  A non-finite bound draws no line.
    """
    z, extra, known = _points(roots), _points(added), _points(reference)
    if known.size:
        _ring(ax, known, "tab:orange", reference_label)
    if z.size:
        ax.scatter(np.real(z), np.imag(z), s=DOT_SIZE, color="tab:blue", label=roots_label, zorder=3)
    if extra.size:
        ax.scatter(np.real(extra), np.imag(extra), s=CROSS_SIZE, marker="x", color="tab:green",
                   label=added_label, zorder=4)
    every = np.concatenate([z, extra])
    if multiplicities is not None:
        mult = np.asarray(multiplicities, dtype=np.int64).reshape(-1)
        for s, m in zip(every[mult > 1], mult[mult > 1]):
            ax.annotate("x%d" % m, (s.real, s.imag), textcoords="offset points", xytext=(5, 5), fontsize=8)
    right = every[np.real(every) >= 0.0] if mark_unstable else every[:0]
    if right.size:
        _ring(ax, right, "tab:red", "Re s $\\geq$ 0")
    if np.isfinite(bound):
        ax.axvline(bound, color="tab:red", linestyle="--", linewidth=1, label="Re s = r = %g" % bound)
    ax.axvline(0.0, color="0.5", linewidth=0.8)
    ax.axhline(0.0, color="0.85", linewidth=0.8)
    ax.set_xlabel("Re s")
    ax.set_ylabel("Im s")
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper right", fontsize=8)
    return ax


def draw_result(result: Any, target: Any = None, *, title: Optional[str] = None) -> Any:
    """Draws a Roots result: dots for the roots (crosses for those the search added), Re s = bound dashed."""
    ax, path = _axes(target)
    z = np.asarray(result.roots, dtype=complex)
    added = np.asarray(result.missed, dtype=bool)
    mult = np.asarray(result.multiplicities, dtype=np.int64)
    draw_roots(ax, z[~added], float(result.bound), added=z[added],
               multiplicities=np.concatenate([mult[~added], mult[added]]))
    verdict = {True: "certified", False: "not certified", None: "not counted"}[result.certified]
    ax.set_title(title if title is not None else "%d roots (%s)" % (len(result), verdict))
    if path is not None:
        ax.figure.savefig(path)
    return ax
