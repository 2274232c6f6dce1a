"""tovrel: connect reinforcement-learning environments and models over gRPC."""

from tovrel import _tovrel
from tovrel._tovrel import __build__, __version__

__all__ = ["_tovrel", "__version__", "__build__"]
