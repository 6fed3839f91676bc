import numpy as np

import pyvarnel


def test_scalar_roots_satisfy_the_equation():
    system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    found = pyvarnel.roots(system, -2.0)
    assert found
    for s in found:
        assert abs(s + np.exp(-s)) < 1e-10
