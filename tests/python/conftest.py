import gc


def pytest_unconfigure(config):
    # Hypothesis times the garbage collector through a callback in
    # gc.callbacks.  Left in place past the session, it keeps the collections
    # during interpreter shutdown from freeing the session's cyclic garbage
    # (collected test items whose parameters hold quor objects), and nanobind
    # then reports those objects as leaked at exit.  The session is over here,
    # so nothing needs the timing any more.
    gc.callbacks[:] = [cb for cb in gc.callbacks if not getattr(cb, "__module__", "").startswith("hypothesis")]
