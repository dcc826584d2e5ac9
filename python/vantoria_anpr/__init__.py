"""Vantoria ANPR: number-plate recognition."""

from ._version import __version__
from . import utils
from .vantoria_anpr_p import *  # noqa: F401,F403  (the nine download functions)

__all__ = ["__version__"]
