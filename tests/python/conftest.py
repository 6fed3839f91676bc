import gc
import warnings

# matplotlib is imported once here, outside the warning filters of the test
# modules (some turn every warning into an error): on older interpreters its
# import meets deprecation warnings of its own dependencies (pyparsing's
# oneOf), which are not ours to fix.
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import matplotlib.figure  # noqa: F401
except ImportError:
    pass


def pytest_unconfigure(config):
    # Hypothesis times the garbage collector through a callback in
    # gc.callbacks.  Left in place past the session, it keeps the collections
    # during interpreter shutdown from freeing the session's cyclic garbage
    # (collected test items whose parameters hold quor objects), and nanobind
    # then reports those objects as leaked at exit.  The session is over here,
    # so nothing needs the timing any more.
    gc.callbacks[:] = [cb for cb in gc.callbacks if not getattr(cb, "__module__", "").startswith("hypothesis")]
