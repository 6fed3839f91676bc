"""Stability charts of x'(t) = a x(t) + b x(t - 1) (examples/stability_chart.py).

References that do not come from our code: Hayes' theorem for the stability
region, and the exact roots s = a + W_k(b exp(-a)) from the branches of the
Lambert W function (s - a = b exp(-s) multiplied by exp(s - a)); the principal
branch gives the rightmost root.
"""

import logging
import math
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
from scipy.special import lambertw

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import stability_chart as sc  # noqa: E402

R = -1.0
MARGIN = 0.05          # distance from the exact boundary inside which no verdict is checked
BRANCHES = range(-40, 41)
A_VALUES = np.linspace(-3.0, 2.0, 21)
B_VALUES = np.linspace(-4.0, 3.0, 21)


def exact_roots(a, b):
    """The characteristic roots a + W_k(b e^-a) of the branches k in BRANCHES."""
    if b == 0.0:
        return np.array([complex(a)])
    return a + np.array([lambertw(b * math.exp(-a), k) for k in BRANCHES])


@pytest.fixture(scope="module")
def points():
    return sc.grid_points(A_VALUES, B_VALUES)


@pytest.fixture(scope="module")
def serial(points):
    return sc.sweep(sc.hayes_system, points, R, workers=1, progress=False)


@pytest.mark.parametrize("a", [-20.0, -3.0, -1.0, -1e-9, 0.0, 1e-9, 0.5, 0.99, 1.0 - 1e-9])
def test_hayes_xi_solves_its_equation_in_the_interval(a):
    xi = sc.hayes_xi(a)
    assert 0.0 < xi < math.pi
    if a == 0.0:
        assert xi == math.pi / 2
    else:
        # xi = a tan(xi), written without the pole at pi/2
        assert xi * math.cos(xi) == pytest.approx(a * math.sin(xi), abs=1e-13)
    assert math.isnan(sc.hayes_xi(1.0)) and math.isnan(sc.hayes_xi(3.0))


def test_theorem_agrees_with_the_rightmost_lambert_w_root():
    # The oracle of the chart tests, checked on its own against the exact roots.
    rng = np.random.default_rng(8)
    a = rng.uniform(-6.0, 3.0, 400)
    b = rng.uniform(-8.0, 5.0, 400)
    far = sc.distance_to_curves(a, b, sc.hayes_boundary(-12.0, 3.0, 8000)) > 0.02
    rightmost = a + lambertw(b * np.exp(-a), 0).real
    assert far.sum() > 300
    np.testing.assert_array_equal(sc.hayes_stable(a, b)[far], (rightmost < 0.0)[far])


@pytest.mark.single_interpreter  # starts a Dask cluster
def test_local_cluster_and_serial_give_identical_arrays_and_the_theorem(points, serial):
    cluster = sc.sweep(sc.hayes_system, points, R, workers=2, progress=False)
    np.testing.assert_array_equal(cluster.abscissa, serial.abscissa)   # NaN == NaN here
    np.testing.assert_array_equal(cluster.unstable, serial.unstable)
    assert cluster.abscissa.dtype == np.float64 and cluster.unstable.dtype == np.int64

    a, b = points[..., 0], points[..., 1]
    far = sc.distance_to_curves(a, b, sc.hayes_boundary(-5.0, 2.0)) > MARGIN
    theorem = sc.hayes_stable(a, b)
    wrong = far & (serial.stable != theorem)
    assert not wrong.any(), [(a[i], b[i], serial.abscissa[i]) for i in zip(*np.nonzero(wrong))]
    # both verdicts, and points without a root right of r, are on the grid
    assert (far & theorem).sum() > 50 and (far & ~theorem).sum() > 50
    assert np.isnan(serial.abscissa).sum() > 10


def test_serial_chart_matches_the_exact_roots(points, serial):
    bad = []
    for index in np.ndindex(points.shape[:-1]):
        a, b = points[index]
        s = exact_roots(a, b)
        rightmost = s.real.max()
        got, count = serial.abscissa[index], serial.unstable[index]
        if rightmost >= R + MARGIN and not got == pytest.approx(rightmost, rel=1e-8, abs=1e-8):
            bad.append((a, b, "abscissa", got, rightmost))
        if rightmost < R - MARGIN and not math.isnan(got):
            bad.append((a, b, "no root >= r expected", got, rightmost))
        if not np.any(abs(s.real) < MARGIN) and count != np.sum(s.real > 0.0):
            bad.append((a, b, "unstable roots", count, int(np.sum(s.real > 0.0))))
    assert not bad, bad
    assert set(np.unique(serial.unstable)) == {0, 1, 2}


@pytest.mark.parametrize("found, expected", [
    ([], []),
    ([1 + 2j, 1 + 2j, 1 - 2j], [1 + 2j, 1 - 2j]),
    # relative for large roots, absolute near 0
    ([100 + 1e3j, 100 + 1e3j + 5e-6, 100 + 1e3j + 5e-4], [100 + 1e3j, 100 + 1e3j + 5e-4]),
    ([0.0, 5e-9, -5e-9j, 3e-8], [0.0, 3e-8]),
    ([0.3 + 0.1j, 0.3 + 0.1j + 2e-9, 0.3 + 0.1j - 2e-9], [0.3 + 0.1j]),
])
def test_distinct_roots_merges_repeated_entries(found, expected):
    assert sc.distinct_roots(found) == expected


def test_counts_distinct_roots_and_marks_an_empty_list():
    abscissa, unstable = sc.spectral_summary([0.5 + 1j, 0.5 - 1j, 0.5 + 1j + 1e-12j, -2.0, 0.0])
    assert (abscissa, unstable) == (0.5, 2)
    abscissa, unstable = sc.spectral_summary([])
    assert math.isnan(abscissa) and unstable == 0


def test_sweep_shapes_without_work():
    # No point: no cluster is started and the arrays are empty.
    empty = sc.sweep(sc.hayes_system, np.zeros((0, 2)), R, workers=2, progress=False)
    assert empty.abscissa.shape == (0,) and empty.unstable.shape == (0,)
    one = sc.sweep(sc.hayes_system, [0.5, -1.0], R, workers=2, progress=False)
    assert one.abscissa.shape == () and one.unstable == 0 and one.stable
    with pytest.raises(ValueError, match="r = 0.5 > 0"):
        sc.sweep(sc.hayes_system, [0.5, -1.0], 0.5, workers=1, progress=False).stable


def test_points_where_roots_warned_are_flagged_and_the_warning_is_not_repeated():
    # r = -5 needs a discretisation degree above the cap of the root computation.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        deep = sc.sweep(sc.hayes_system, [[-3.0, -4.0], [0.5, -1.0]], -5.0, workers=1,
                        progress=False)
        shallow = sc.sweep(sc.hayes_system, [[-3.0, -4.0], [0.5, -1.0]], R, workers=1,
                           progress=False)
    assert deep.warned.tolist() == [True, True]
    assert shallow.warned.tolist() == [False, False]


def refusing_system(a, b):
    """A builder that fails on the last row of the grid, far past the points timed in-process."""
    if b > 2.9:
        raise ValueError(f"refused b = {b}")
    return sc.hayes_system(a, b)


@pytest.mark.single_interpreter  # starts a Dask cluster
def test_command_line_on_an_existing_scheduler(tmp_path, points, serial):
    from distributed import LocalCluster

    out = tmp_path / "chart.png"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.CRITICAL) as cluster:
        assert sc.main(["--scheduler", cluster.scheduler_address, "--a", "-3", "2", "--b", "-4", "3",
                        "--points", "21x21", "--chunk-size", "7", "--no-progress",
                        "--out", str(out)]) == 0
        # A failing task is not a silent hole in the chart.
        with pytest.raises(ValueError, match="refused b = 3"):
            sc.sweep(refusing_system, points, R, scheduler=cluster.scheduler_address,
                     progress=False)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with np.load(tmp_path / "chart.npz") as arrays:
        np.testing.assert_array_equal(arrays["a"], A_VALUES)
        np.testing.assert_array_equal(arrays["b"], B_VALUES)
        np.testing.assert_array_equal(arrays["abscissa"], serial.abscissa)
        np.testing.assert_array_equal(arrays["unstable"], serial.unstable)
        np.testing.assert_array_equal(arrays["stable"], serial.stable)
        np.testing.assert_array_equal(arrays["warned"], serial.warned)
        assert arrays["r"] == R
