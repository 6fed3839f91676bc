"""Cost and accuracy of varnel.rightmost_roots on dense and sparse systems.

Sections (all by default, or those named with --section):

  agreement  the k = 10 rightmost roots of random dense systems with n <= 40
             against varnel.verified_roots on the same line (largest
             relative difference), with both processor times;
  n20        the bench case n20-m2-N100 of bench/cases.py (pencil order
             2020): rightmost_roots against pyvarnel.roots, the same ten
             roots and the ratio of processor times.  roots takes minutes
             there; give its figure with --roots-seconds to reuse it, or it
             is measured once;
  network    a sparse random network of n = 2000 nodes, about 10 nonzeros a
             row, one undelayed and three delayed coupling matrices: the ten
             rightmost roots, processor time and peak memory, for a network
             with local couplings (each node to nodes within +-8 on a ring)
             and one with couplings to any node;
  growth     the local network for n = 500 ... 16000.

Time is processor time (time.process_time) of one call in a fresh process
(the SparseDelaySystem is built before the clock starts),
and memory the peak resident size of that process (including the interpreter,
NumPy and SciPy, about 90 MB), so that the machine's other load affects
them little.  OpenBLAS runs one thread (OPENBLAS_NUM_THREADS=1 unless set):
ARPACK's many small BLAS calls gain nothing from threads, and on a loaded
machine the waiting threads cost several times the work.  The load average
is printed before and after.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def network(n: int, local: bool, seed: int = 1, window: int = 8):
    """A0 = -diag(2 + U(0, 1)); A1..A3 with 3 entries N(0, 0.36) a row, delays 0.4, 1.0, 1.7."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), 3)
    mats = [sp.diags(-2.0 - rng.random(n), format="csr")]
    for _ in range(3):
        if local:
            cols = (rows + rng.integers(-window, window + 1, rows.size)) % n
        else:
            cols = rng.integers(0, n, rows.size)
        mats.append(sp.csr_matrix((0.6 * rng.standard_normal(rows.size), (rows, cols)), shape=(n, n)))
    return mats, [0.0, 0.4, 1.0, 1.7]


def one_network(n: int, local: bool) -> dict:
    import varnel

    mats, h = network(n, local)
    nnz = sum(a.nnz for a in mats)
    system = varnel.SparseDelaySystem(mats, h)
    t = time.process_time()
    res = varnel.rightmost_roots(system, k=10)
    cpu = time.process_time() - t
    rss = peak_memory_mb()
    return {"n": n, "local": local, "nnz": nnz, "cpu": cpu, "rss_mb": rss, "degree": res.degree,
            "found": len(res), "rightmost": [res.roots[0].real, res.roots[0].imag],
            "max_residual": float(res.residuals.max())}


def peak_memory_mb() -> float:
    """Peak resident size of this process: VmHWM, which starts afresh at exec.

    getrusage's ru_maxrss would not do: Linux carries it over from the
    process that forked this one, here the benchmark's parent.
    """
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return float(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def in_fresh_process(args: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__] + args, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def random_dense(n: int, m: int, seed: int):
    rng = np.random.default_rng(seed)
    mats = [rng.standard_normal((n, n)) * 1.5 / np.sqrt(n) for _ in range(m)]
    return mats, [0.0] + sorted(rng.uniform(0.2, 2.0, m - 1).tolist())


def agreement() -> None:
    import warnings

    import pyvarnel
    import varnel

    print("agreement with verified_roots, k = 10 (relative difference; processor seconds)")
    worst = 0.0
    for n, m, seed in [(1, 2, 1), (2, 3, 2), (3, 4, 3), (5, 2, 4), (8, 3, 5), (10, 5, 6), (20, 3, 7), (30, 2, 8),
                       (40, 3, 9)]:
        mats, h = random_dense(n, m, seed)
        system = pyvarnel.quor(mats, h)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            t = time.process_time()
            res = varnel.rightmost_roots(system, k=10)
            t1 = time.process_time() - t
            t = time.process_time()
            ref = varnel.verified_roots(system, res.bound)
            t2 = time.process_time() - t
        diff = max(float(np.min(np.abs(ref.roots - z)) / abs(z)) for z in res.roots)
        extra = len(ref) - len(res)
        worst = max(worst, diff)
        print(f"  n {n:3d} m {m}  roots {len(res):3d} (verified_roots {len(ref):3d}, complete {ref.complete})  "
              f"diff {diff:.1e}  certified {res.certified}  {t1:6.2f} s vs {t2:6.2f} s"
              + (f"  [{extra} more in verified_roots]" if extra else ""))
    print(f"  largest relative difference {worst:.1e}")


def n20(roots_seconds: float | None) -> None:
    import cases
    import pyvarnel
    import varnel

    case = next(c for c in cases.FULL if c.id == "n20-m2-N100")
    system = pyvarnel.quor(case.matrices(), case.delays())
    t = time.process_time()
    res = varnel.rightmost_roots(varnel.DelaySystem(case.matrices(), case.delays()), k=10, certify=False)
    t_large = time.process_time() - t
    print(f"n20-m2-N100 (order {case.dim}): rightmost_roots {t_large:.2f} s, degree {res.degree}")
    if roots_seconds is None:
        t = time.process_time()
        ref = np.array(pyvarnel.roots(system, cases.R))
        roots_seconds = time.process_time() - t
        source = "measured now"
        ref = ref[np.lexsort((-ref.imag, -ref.real))][: len(res)]
        diff = max(float(np.min(np.abs(ref - z)) / abs(z)) for z in res.roots)
        print(f"  the same roots as pyvarnel.roots: largest relative difference {diff:.1e}")
    else:
        source = "given with --roots-seconds"
    print(f"  pyvarnel.roots {roots_seconds:.1f} s ({source}): ratio {roots_seconds / t_large:.0f}x")


def network_section() -> None:
    for local in (True, False):
        r = in_fresh_process(["--one-network", "2000", "local" if local else "any"])
        print(f"network n 2000 ({'local' if local else 'any node'}): {r['nnz'] / 2000:.1f} nonzeros a row, "
              f"{r['cpu']:.2f} s, {r['rss_mb']:.0f} MB, degree {r['degree']}, {r['found']} roots, rightmost "
              f"{r['rightmost'][0]:.6f}{r['rightmost'][1]:+.6f}i, residual {r['max_residual']:.1e}")


def growth() -> None:
    print("growth, local network:")
    previous = None
    for n in (500, 1000, 2000, 4000, 8000, 16000):
        r = in_fresh_process(["--one-network", str(n), "local"])
        ratio = "" if previous is None else f"  time x{r['cpu'] / previous['cpu']:.2f} for nonzeros x{r['nnz'] / previous['nnz']:.2f}"
        print(f"  n {n:6d}  nonzeros {r['nnz']:7d}  {r['cpu']:7.2f} s  {r['rss_mb']:6.0f} MB  degree {r['degree']}" + ratio,
              flush=True)
        previous = r


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--section", action="append", choices=["agreement", "n20", "network", "growth"])
    parser.add_argument("--roots-seconds", type=float, help="processor time of pyvarnel.roots on n20-m2-N100, if known")
    parser.add_argument("--one-network", nargs=2, metavar=("N", "KIND"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one_network:
        print(json.dumps(one_network(int(args.one_network[0]), args.one_network[1] == "local")))
        return
    sections = args.section or ["agreement", "n20", "network", "growth"]
    print("load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count() or 0,)), flush=True)
    for name in sections:
        if name == "agreement":
            agreement()
        elif name == "n20":
            n20(args.roots_seconds)
        elif name == "network":
            network_section()
        else:
            growth()
        sys.stdout.flush()
    print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
