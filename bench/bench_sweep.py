"""Throughput of stability charts (varnel.charts) on Dask.

Measures, on the full lattice of x'(t) = a x(t) + b x(t - 1) over (a, b) in
[-3, 2] x [-4, 3] (every point evaluated, so that the work is the same on
every engine):

* points per second serially in this process (the reference, no Dask);
* points per second on local clusters of 1 and 2 worker processes (and one
  per core, when that is more), with the chart's own chunking, on a cluster
  that is already up and warm (its start-up time is printed apart), and the
  speed-up from 1 to 2 workers;
* the scheduling overhead per point: the one-worker time less the serial time.

Certified points cost a few times as much as uncertified ones, so the
default lattice is smaller for them.

Run:  .venv/bin/python bench/bench_sweep.py [--points 151] [--certified] [--repeat 3] [--json PATH]
The figures depend on the load of the machine; the load average is printed
before and after.  Two workers cannot be twice as fast on two cores that other
processes also use.
"""

from __future__ import annotations

import argparse
import json
import os
import time
from pathlib import Path

import numpy as np

import pyvarnel
from varnel.charts._engine import local_client
from varnel.charts import machine_workers, stability_chart


def hayes_system(a, b):
    return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])


def timed(repeat, run):
    """Best wall time of ``repeat`` runs, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=None,
                        help="lattice points per axis (default 151, certified 41)")
    parser.add_argument("--certified", action="store_true", help="certified counts (default: roots)")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs (default 3)")
    parser.add_argument("--json", type=Path, default=None, help="also write the figures here")
    args = parser.parse_args()

    n = args.points or (41 if args.certified else 151)
    a, b = np.linspace(-3.0, 2.0, n), np.linspace(-4.0, 3.0, n)
    npoints = n * n

    def chart(**engine):
        return stability_chart(hayes_system, a, b, r=-1.0, adaptive=False, certified=args.certified,
                               progress=False, **engine)

    print(f"lattice {n} x {n} = {npoints} points, {'certified' if args.certified else 'uncertified'}, "
          f"best of {args.repeat}; load average {os.getloadavg()[0]:.2f} on {machine_workers()} cores")
    t_serial, reference = timed(args.repeat, chart)
    figures = {"points": npoints, "certified": args.certified, "serial_points_per_s": npoints / t_serial,
               "load_average_before": os.getloadavg()[0], "clusters": {}}
    print(f"serial, in-process  {npoints / t_serial:10.0f} points/s  ({1e6 * t_serial / npoints:.1f} us/point)")
    for workers in sorted({1, 2, machine_workers()}):
        t0 = time.perf_counter()
        with local_client(workers) as client:
            startup = time.perf_counter() - t0
            # Warm the workers up: their first task imports numpy, pyvarnel and varnel.
            stability_chart(hayes_system, a[:3], b[:3], r=-1.0, adaptive=False, client=client,
                            certified=args.certified, progress=False)
            t_cluster, result = timed(args.repeat, lambda: chart(client=client))
        same = all(np.array_equal(getattr(result, f), getattr(reference, f), equal_nan=True)
                   for f in ("unstable", "abscissa", "uncertified"))
        entry = {"startup_s": startup, "points_per_s": npoints / t_cluster, "identical_to_serial": same}
        line = (f"{workers} worker(s), Dask  {npoints / t_cluster:10.0f} points/s  "
                f"(start-up {startup:.1f} s, arrays {'identical' if same else 'DIFFERENT'})")
        if workers == 1:
            entry["overhead_per_point_s"] = (t_cluster - t_serial) / npoints
            line += f"; overhead {1e6 * entry['overhead_per_point_s']:+.1f} us/point against serial"
        figures["clusters"][str(workers)] = entry
        print(line)
    one, two = figures["clusters"]["1"]["points_per_s"], figures["clusters"]["2"]["points_per_s"]
    figures["speedup_1_to_2"] = two / one
    figures["load_average_after"] = os.getloadavg()[0]
    print(f"throughput from 1 to 2 workers: {two / one:.2f}x; load average now {os.getloadavg()[0]:.2f}")
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
