"""Throughput of the stability-chart sweep (examples/stability_chart.py) on Dask.

Measures, on the chart of x'(t) = a x(t) + b x(t - 1) over a grid of (a, b):

* points per second serially in this process (the reference, no Dask);
* points per second on local clusters of 1, 2 and all cores' worker processes,
  with the sweep's own chunking, on a cluster that is already up and warm (its
  start-up time is printed apart);
* the scheduling overhead per point at that chunking: the time of the
  one-worker cluster less the serial time, per point;
* the overhead per task: the same difference with one point per task, per
  point, and that cost spread over the points of one chunk.

Run:  .venv/bin/python bench/bench_sweep.py [--points 151x151] [--r -1] [--repeat 3]
The figures depend on the load of the machine; the load average is printed.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import stability_chart as sc  # noqa: E402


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
    parser.add_argument("--points", default="151x151", help="grid NAxNB (default 151x151)")
    parser.add_argument("--r", type=float, default=-1.0, help="bound r (default -1)")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs (default 3)")
    parser.add_argument("--task-points", type=int, default=500,
                        help="points of the one-point-per-task run (default 500)")
    parser.add_argument("--json", type=Path, default=None, help="also write the figures here")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    na, nb = (int(v) for v in args.points.lower().split("x"))
    points = sc.grid_points(np.linspace(-3.0, 2.0, na), np.linspace(-4.0, 3.0, nb))
    npoints = na * nb
    few = points.reshape(-1, 2)[: args.task_points]
    print(f"grid {na}x{nb} = {npoints} points, r = {args.r:g}, best of {args.repeat}; "
          f"load average {os.getloadavg()[0]:.2f} on {sc.machine_workers()} cores")

    t_serial, reference = timed(args.repeat, lambda: sc.sweep(
        sc.hayes_system, points, args.r, workers=1, progress=False))
    t_serial_few, _ = timed(args.repeat, lambda: sc.sweep(
        sc.hayes_system, few, args.r, workers=1, progress=False))
    figures = {"points": npoints, "r": args.r, "serial_points_per_s": npoints / t_serial,
               "serial_seconds_per_point": t_serial / npoints, "clusters": {}}
    print(f"serial, in-process      {npoints / t_serial:10.0f} points/s  "
          f"({1e6 * t_serial / npoints:.1f} us/point)")

    counts = sorted({1, 2, sc.machine_workers()})
    for workers in counts:
        t0 = time.perf_counter()
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          host="127.0.0.1", dashboard_address=None,
                          silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
            startup = time.perf_counter() - t0
            # Warm the workers up: their first task imports numpy and pyvarnel.
            sc.sweep(sc.hayes_system, points[:8], args.r, client=client, chunk_size=1,
                     progress=False)
            t_cluster, result = timed(args.repeat, lambda: sc.sweep(
                sc.hayes_system, points, args.r, client=client, progress=False))
            same = (np.array_equal(result.abscissa, reference.abscissa, equal_nan=True)
                    and np.array_equal(result.unstable, reference.unstable))
            entry = {"startup_s": startup, "points_per_s": npoints / t_cluster,
                     "chunk_size": result.chunk_size, "identical_to_serial": same}
            line = (f"{workers} worker(s), Dask      {npoints / t_cluster:10.0f} points/s  "
                    f"(chunk {result.chunk_size}, start-up {startup:.1f} s, "
                    f"arrays {'identical' if same else 'DIFFERENT'})")
            if workers == 1:
                overhead = (t_cluster - t_serial) / npoints
                t_task, _ = timed(args.repeat, lambda: sc.sweep(
                    sc.hayes_system, few, args.r, client=client, chunk_size=1, progress=False))
                per_task = (t_task - t_serial_few) / len(few)
                spread = per_task / result.chunk_size
                entry.update(overhead_per_point_s=overhead, overhead_per_task_s=per_task,
                             task_overhead_per_point_s=spread)
                line += (f"\n  scheduling overhead, measured: {1e6 * overhead:+.1f} us/point at this "
                         f"chunking (1-worker time less serial time)"
                         f"\n  overhead per task: {1e3 * per_task:.2f} ms (one point per task), "
                         f"that is {1e6 * spread:.2f} us/point at chunk {result.chunk_size}")
            figures["clusters"][str(workers)] = entry
            print(line)

    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
