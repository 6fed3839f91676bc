"""Every example under examples/ runs as a user would run it, and says what
its text promises: the quick start prints the exact roots of
x'(t) = -x(t - 1) (the Lambert W values), the spectrum plot writes a PNG."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd):
    run = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Warning" not in run.stderr, run.stderr
    return run.stdout


def test_quickstart_prints_the_exact_roots(tmp_path):
    lambertw = pytest.importorskip("scipy.special").lambertw
    out = run_example("quickstart.py", cwd=tmp_path)
    printed = [complex(float(re_), float(im)) for re_, im in
               re.findall(r"s = ([-+]\d+\.\d+) ([-+]\d+\.\d+)i", out)]
    # s + exp(-s) = 0 is solved by s = W_k(-1), branch k; Re W_k(-1) >= -2
    # holds for k = -1, 0 (the conjugate pair nearest the origin) only.
    exact = [complex(lambertw(-1.0, k)) for k in range(-30, 31)]
    exact = [s for s in exact if s.real >= -2.0]
    assert len(exact) == 2
    assert len(printed) == len(exact), out
    for s in exact:
        assert min(abs(s - p) for p in printed) < 1e-11, (s, out)
    assert "asymptotically stable" in out and "not asymptotically" not in out


def test_root_plot_writes_a_png_and_matches_lambert_w(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("scipy")
    target = tmp_path / "pictures" / "roots_in_the_plane.png"
    out = run_example("root_plot.py", "--output", str(target), cwd=tmp_path)
    data = target.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert (width, height) == (1210, 605)
    # Every exact root with Re s >= r was found, and the matrix system's
    # roots satisfy their characteristic equation.
    m = re.search(r"(\d+) roots found, (\d+) exact \(Lambert W\), (\d+) of them found", out)
    assert m and m.group(1) == m.group(2) == m.group(3), out
    worst = float(re.search(r"largest relative residual (\S+)", out).group(1))
    assert np.isfinite(worst) and worst < 1e-10, out


def test_delay_margin_writes_a_png_with_the_closed_form_margin(tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "delay_margin.png"
    out = run_example("delay_margin.py", "--output", str(target), cwd=tmp_path)
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # y'' + 0.1 y' + y + 0.5 y(t - tau): |P(i w)|^2 = q^2 at
    # w^4 - 1.99 w^2 + 0.75 = 0; the larger w destabilises first, at the
    # smallest tau > 0 with e^{-i w tau} = -P(i w)/q.
    w = np.sqrt((1.99 + np.sqrt(1.99**2 - 3.0)) / 2.0)
    margin = ((-np.angle(-complex(1.0 - w * w, 0.1 * w) / 0.5)) % (2 * np.pi)) / w
    printed = float(re.search(r"delay margin (\S+)", out).group(1))
    assert abs(printed - margin) < 1e-10, out
    assert len(re.findall(r"stable for", out)) == 2, out


def test_loops_with_dead_time_writes_a_png_with_the_crossover_margin(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("control")
    target = tmp_path / "loops_with_dead_time.png"
    out = run_example("loops_with_dead_time.py", "--output", str(target), cwd=tmp_path)
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # |L(i w)| = 1 for L = (1.2 s + 0.6) / (s (s^2 + 0.5 s + 1)), tau = (pi + arg L(i w)) / w.
    w = max(r.real for r in np.roots([1.0, 0.0, -1.75, 0.0, -0.44, 0.0, -0.36]) if abs(r.imag) < 1e-12)
    arg = np.angle((1.2j * w + 0.6) / (1j * w * (1.0 - w * w + 0.5j * w)))
    assert "delay margin %.10f s" % ((np.pi + arg) / w) in out
    assert "stable with the dead time 0.4 s: False" in out and out.count("\n| ") == 11  # the header and one row per Pade order
