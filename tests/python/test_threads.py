"""BLAS threads inside varnel calls: bounded while the call runs, the caller's setting restored after."""

import numpy as np
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

import varnel
import varnel._threads as threads


def blas_threads_now():
    return sorted({lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"})


@pytest.fixture
def four_threads():
    import scipy.linalg  # noqa: F401  (its BLAS loaded, so that the limit below reaches it)

    with threadpool_limits(limits=4, user_api="blas"):
        if blas_threads_now() != [4]:
            pytest.skip("BLAS here cannot run four threads")
        yield


def test_small_dense_work_runs_on_one_thread_and_the_setting_comes_back(four_threads, monkeypatch):
    seen = []
    real_eigvals = np.linalg.eigvals

    def spy(a):
        seen.append(blas_threads_now())
        return real_eigvals(a)

    monkeypatch.setattr(np.linalg, "eigvals", spy)
    with threads.bounded(40):
        np.linalg.eigvals(np.eye(3))
        with threads.bounded(5000):  # nested: the outermost call decides
            np.linalg.eigvals(np.eye(3))
    assert seen == [[1], [1]] and blas_threads_now() == [4]
    with threads.bounded(threads.THREADED_ORDER):
        assert blas_threads_now() == [min(4, threads.MAX_THREADS)]
    assert blas_threads_now() == [4]
    # A public call leaves the caller's threads as they were, also when it raises.
    varnel.verified_roots(varnel.DelaySystem(-1, 1), -2.0)
    with pytest.raises(TypeError):
        varnel.verified_roots(None, 0.0)
    assert blas_threads_now() == [4]


def test_the_caller_sets_the_threads(four_threads):
    with varnel.blas_threads(2):
        with threads.bounded(10):
            assert blas_threads_now() == [2]
        with varnel.blas_threads(None), threads.bounded(10):
            assert blas_threads_now() == [1]
    assert blas_threads_now() == [4]


@pytest.mark.parametrize("value, error", [(0, ValueError), (-3, ValueError), (1.5, TypeError), ("2", TypeError),
                                          (True, TypeError)])
def test_bad_thread_counts(value, error):
    with pytest.raises(error):
        with varnel.blas_threads(value):
            pass


def test_scipy_blas_is_bounded_when_it_loads_during_the_call():
    # In a fresh process that has not imported scipy.linalg, SciPy's own BLAS
    # is loaded inside the first call; it must be bounded too.
    import subprocess
    import sys

    script = (
        "import varnel, varnel._threads as t\n"
        "from threadpoolctl import threadpool_info\n"
        "with t.bounded(10):\n"
        "    import scipy.linalg\n"
        "    print(sorted({l['num_threads'] for l in threadpool_info() if l['user_api'] == 'blas'}))\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={k: v for k, v in __import__("os").environ.items()
                              if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[1]"
