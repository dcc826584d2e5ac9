"""Vantoria ANPR: number-plate recognition."""

from ._version import __version__
from . import utils

__all__ = ["__version__"]
