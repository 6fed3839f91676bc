"""Proved counts (varnel.proof): equal to the floating-point counts on exact references, honest failure, certificates.

References: the roots of x'(t) = a x(t - h) are s = W_k(a h)/h over the
branches k of scipy.special.lambertw; Hayes' theorem (varnel.charts.hayes_stable)
for x'(t) = a x(t) + b x(t - 1); x'(t) = -x(t - pi/2) has the pair s = +-i on
the imaginary axis (to the rounding of pi/2).
"""

import dataclasses
import math
import pathlib
import pickle
import re
import sys

import numpy as np
import pytest
from scipy.special import lambertw

import varnel
from varnel import DelaySystem, LimitError, Reason
from varnel.charts import hayes_stable

pytest.importorskip("flint")
from varnel.proof import Certificate, prove_count  # noqa: E402

BRANCHES = range(-60, 61)


def lambert_count(a, h, r):
    roots = [complex(lambertw(a * h, k)) / h for k in BRANCHES]
    assert min(s.real for s in roots) < r - 0.5  # the branches reach past r
    return sum(s.real >= r for s in roots)


@pytest.mark.parametrize(
    "a, h, r",
    [(-1.0, 1.0, 0.0), (-2.0, 1.0, 0.0), (-1.0, 1.0, -2.0), (1.0, 1.0, 0.0), (-1.0, 0.5, -3.0),
     (-3.0, 1.0, -1.0), (0.5, 2.0, -1.0), (-1.5, 4.0, -0.3)],
)
def test_the_proved_count_is_the_lambert_w_count(a, h, r):
    system = DelaySystem(a, h)
    certificate = prove_count(system, r)
    assert certificate.count == lambert_count(a, h, r) == varnel.count_roots(system, r)
    assert varnel.count_roots(system, r, proof=True) == certificate.count
    assert certificate.check()


def _away_from_hayes_boundary(a, b, margin=0.1):
    return len({bool(hayes_stable(a + da, b + db)) for da in (-margin, 0.0, margin) for db in (-margin, 0.0, margin)}) == 1


# (a, b) of x'(t) = a x(t) + b x(t - 1) at least 0.1 (in each coordinate) from the boundary of Hayes' region.
HAYES = [(a, b) for a in (-2.0, -0.5, 0.0, 0.5, 1.5) for b in (-3.3, -1.2, -0.3, 0.8)
         if _away_from_hayes_boundary(a, b)]


@pytest.mark.parametrize("a, b", HAYES)
def test_the_proved_verdict_is_hayes_verdict_away_from_the_boundary(a, b):
    system = DelaySystem([[[a]], [[b]]], [0.0, 1.0])
    assert varnel.is_stable(system, proof=True) == bool(hayes_stable(a, b)) == varnel.is_stable(system)


def test_a_root_pair_on_the_axis_is_no_proof_at_zero_and_proved_either_side():
    system = DelaySystem(-1.0, math.pi / 2)
    for call in (lambda: varnel.count_roots(system, 0.0, proof=True), lambda: varnel.is_stable(system, proof=True)):
        with pytest.raises(LimitError) as info:
            call()
        assert info.value.reason is Reason.ON_ROOT
    assert varnel.count_roots(system, 0.01, proof=True) == 0
    assert varnel.count_roots(system, -0.01, proof=True) == 2


def test_a_system_with_several_terms_and_its_certificate():
    a0 = [[0.0, 1.0], [-1.0, -0.1]]
    a1 = [[0.0, 0.0], [-0.6, 0.0]]
    a2 = [[0.1, 0.0], [0.2, -0.3]]
    system = DelaySystem([a0, a1, a2], [0.0, 2.0, 0.7])
    for r in (0.0, -0.5):
        certificate = prove_count(system, r)
        assert certificate.count == varnel.count_roots(system, r)
        assert certificate.check()
        left, right, bottom, top = certificate.box
        assert left == r and min(right, top, -bottom) > certificate.bound
        assert certificate.matrices[2] == ((0.1, 0.0), (0.2, -0.3)) and certificate.delays == (0.0, 2.0, 0.7)


def test_no_contour_when_the_bound_is_left_of_r():
    certificate = prove_count(DelaySystem(-1.0, 1.0), 2.0)
    assert (certificate.count, certificate.points, certificate.check()) == (0, (), True)
    assert "no contour" in str(certificate)


@pytest.fixture(scope="module")
def certificate():
    return prove_count(DelaySystem(-2.0, 1.0), 0.0)  # roots W_{0,-1}(-2) = 0.17 +- 1.67i: count 2


def _left_edge_moved(cert, x):
    # Every point of the left edge Re s = 0 moved to Re s = x, past the roots at Re s = 0.17.
    points = tuple(complex(x, z.imag) if z.real == cert.r else z for z in cert.points)
    return dataclasses.replace(cert, r=x, box=(x,) + cert.box[1:], points=points)


TAMPERED = {
    "count changed": lambda c: dataclasses.replace(c, count=c.count + 1),
    "left edge moved across the roots": lambda c: _left_edge_moved(c, 0.5),
    "a point moved off the boundary across a root": lambda c: dataclasses.replace(
        c, points=c.points[:1] + (complex(0.5, c.box[2]) + 2.0j,) + c.points[2:]),
    "a box that misses the bound": lambda c: dataclasses.replace(
        c, box=(c.box[0], c.bound * 0.5, c.box[2], c.box[3]),
        points=tuple(complex(min(z.real, c.bound * 0.5), z.imag) for z in c.points)),
    "a bound below the roots' bound": lambda c: dataclasses.replace(c, bound=1.5),
    "points clockwise": lambda c: dataclasses.replace(c, points=c.points[:1] + c.points[:0:-1]),
}


@pytest.mark.parametrize("tamper", list(TAMPERED.values()), ids=list(TAMPERED))
def test_a_tampered_certificate_fails_its_check(certificate, tamper):
    assert certificate.check() and certificate.count == 2
    assert not tamper(certificate).check()


def test_a_certificate_pickles_and_prints_a_summary(certificate):
    again = pickle.loads(pickle.dumps(certificate))
    assert isinstance(again, Certificate) and again == certificate and again.check()
    text = str(certificate)
    assert text.startswith("Certificate: 2 roots with Re s >= 0.0") and "%d segments" % certificate.segments in text


def test_without_python_flint_proof_raises_an_import_error_naming_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "flint", None)
    with pytest.raises(ImportError, match=r"pyvarnel\[proof\]"):
        varnel.count_roots(DelaySystem(-1.0, 1.0), 0.0, proof=True)


@pytest.mark.parametrize("system, r", [(np.eye(2), 0.0), (DelaySystem(-1.0, 1.0), "zero")])
def test_bad_input_raises_what_count_roots_raises(system, r):
    with pytest.raises((TypeError, ValueError)) as plain:
        varnel.count_roots(system, r)
    with pytest.raises(type(plain.value), match="^%s$" % __import__("re").escape(str(plain.value))):
        varnel.count_roots(system, r, proof=True)


def test_the_re_check_of_the_docs_agrees_with_the_certificates(certificate):
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "proofs.md").read_text()
    code = re.search(r"```\n(import flint\n.*?)```", page, re.S).group(1)
    namespace = {}
    exec(code, namespace)
    for cert in (certificate, prove_count(DelaySystem([[[0.5]], [[-1.2]]], [0.0, 1.0]), -1.0)):
        assert namespace["winding"](cert) == cert.count
