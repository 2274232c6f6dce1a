"""Rebuilding the extension's exception types on the far side of a pickle.

They name the module "_tovrel", which cannot be imported, so pickle cannot find them by
name; their `__reduce__` points here instead (an error raised in a worker process of
multiprocessing or concurrent.futures reaches the parent with its message)."""


def rebuild(name, args):
    from tovrel import _tovrel

    return getattr(_tovrel, name)(*args)
