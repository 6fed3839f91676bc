"""Drawing a root list in the complex plane (matplotlib, imported only when a picture is asked for)."""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np


def _axes(target: Any) -> Any:
    """(the Axes to draw on, the path to save to or None)."""
    if target is None or isinstance(target, (str, os.PathLike)):
        try:
            from matplotlib.figure import Figure
        except ImportError:  # pragma: no cover  (matplotlib is a test requirement)
            raise ImportError("drawing roots needs matplotlib: pip install matplotlib") from None
        return Figure(figsize=(6.0, 4.5), layout="constrained").subplots(), target
    return target, None


def draw_result(result: Any, target: Any = None, *, title: Optional[str] = None) -> Any:
    """Draws a Roots result: dots for the roots (crosses for those the search added), Re s = bound dashed."""
    ax, path = _axes(target)
    z = np.asarray(result.roots, dtype=complex)
    added = np.asarray(result.missed, dtype=bool)
    if z.size:
        ax.scatter(np.real(z[~added]), np.imag(z[~added]), s=16, color="tab:blue", label="roots", zorder=3)
        if added.any():
            ax.scatter(np.real(z[added]), np.imag(z[added]), s=40, marker="x", color="tab:green",
                       label="found by the search", zorder=4)
        multiple = np.asarray(result.multiplicities) > 1
        for s, m in zip(z[multiple], np.asarray(result.multiplicities)[multiple]):
            ax.annotate("x%d" % m, (s.real, s.imag), textcoords="offset points", xytext=(5, 5), fontsize=8)
    if np.isfinite(result.bound):
        ax.axvline(result.bound, color="tab:red", linestyle="--", linewidth=1, label="Re s = %g" % result.bound)
    ax.axvline(0.0, color="0.5", linewidth=0.8)
    ax.axhline(0.0, color="0.85", linewidth=0.8)
    ax.set_xlabel("Re s")
    ax.set_ylabel("Im s")
    verdict = {True: "certified", False: "not certified", None: "not counted"}[result.certified]
    ax.set_title(title if title is not None else "%d roots (%s)" % (len(result), verdict))
    ax.legend(loc="upper right", fontsize=8)
    if path is not None:
        ax.figure.savefig(path)
    return ax
