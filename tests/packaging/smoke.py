"""Smoke test of an installed pyvarnel, run by `make test-wheel` with the
interpreter of a fresh environment that holds only the wheel, NumPy and SciPy, from
outside the source tree: the import, the installed files, a system and its
roots.  Exits non-zero with a message on the first failure."""

import pathlib
import sys

import numpy as np

import pyvarnel
import varnel  # the companion package ships in the same wheel


def check(condition, message):
    if not condition:
        sys.exit("wheel smoke test: " + message)


site = pathlib.Path(pyvarnel.__file__).resolve().parent
check(site.name == "site-packages", f"pyvarnel was imported from {site}, not from an installed wheel")
check((site / "pyvarnel.pyi").is_file(), "the stub pyvarnel.pyi is not installed beside the module")
check((site / "pyvarnel-stubs" / "__init__.pyi").is_file(), "the stub package pyvarnel-stubs is missing")
check((site / "varnel" / "py.typed").is_file(), "varnel's py.typed marker is not installed")
public = {name for name in vars(pyvarnel) if not name.startswith("__")}
check(public == {"quor", "roots"}, f"the module holds {sorted(public)}")

# x'(t) = -x(t - 1): the roots with Re s >= -2 are W_0(-1) and W_{-1}(-1),
# the Lambert W values -0.3181315052047642 +- 1.3372357014306893i.
system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
check((system.mA, system.n) == (1, 1), f"mA, n = {system.mA}, {system.n}")
found = pyvarnel.roots(system, -2.0)
exact = [complex(-0.3181315052047642, 1.3372357014306893), complex(-0.3181315052047642, -1.3372357014306893)]
check(bool(found), "no root returned")
for s in exact:
    check(min(abs(s - t) for t in found) < 1e-12, f"the root {s} is missing from {found}")
for t in found:
    check(min(abs(s - t) for s in exact) < 1e-12, f"{t} is not a root")

# A matrix system with two delays: every root makes M(s) singular.
a0 = np.array([[0.0, 1.0], [-1.0, -0.1]])
a1 = np.array([[0.0, 0.0], [-0.6, 0.0]])
system = pyvarnel.quor([a0, a1], [0.0, 2.0])
found = pyvarnel.roots(system, -1.0)
check(bool(found), "no root returned for the matrix system")
for s in found:
    M = s * np.eye(2) - a0 - a1 * np.exp(-2.0 * s)
    smallest = np.linalg.svd(M, compute_uv=False)[-1]
    check(smallest < 1e-9, f"M(s) is not singular at {s}: smallest singular value {smallest:.1e}")

# verified_roots on a pencil of order 43 (degree 42, n = 1): the candidates
# come from LAPACK's QZ through SciPy, which the wheel declares.
system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
verified = varnel.verified_roots(system, -4.0)
check(verified.complete, f"verified_roots is incomplete: {verified}")
for s in exact:
    check(np.min(np.abs(verified.roots - s)) < 1e-12, f"verified_roots misses the root {s}")

# The companion package's compiled part is installed and in use.
import varnel._characteristic  # noqa: E402
import varnel._native  # noqa: E402

ch, _ = varnel._characteristic.characteristic_of(system, 0.0)
check(isinstance(ch, varnel._native.Characteristic), "varnel._native is not the engine in use")
check((site / "varnel" / "_native.pyi").is_file(), "the stub varnel/_native.pyi is not installed")
check(varnel.count_roots(pyvarnel.quor([np.array([[-1.0]])], [1.0]), -2.0) == 2, "count_roots of x' = -x(t - 1)")

print(f"wheel smoke test passed: Python {sys.version.split()[0]}, NumPy {np.__version__}, {site}")
