"""tovrel: connect reinforcement-learning environments and models over gRPC."""

import importlib

__all__ = ["_tovrel", "__version__", "__build__"]


def __getattr__(name):
    # The extension is loaded when first used rather than with the package: a
    # command of the package (python -m tovrel.evaluate) sets up its Ctrl-C
    # handling before anything slow is loaded. (Not `from tovrel import
    # _tovrel` here: that asks this function for `_tovrel` again.)
    if name in __all__:
        extension = importlib.import_module("tovrel._tovrel")
        return extension if name == "_tovrel" else getattr(extension, name)
    raise AttributeError(f"module 'tovrel' has no attribute {name!r}")
