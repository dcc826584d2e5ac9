"""The command-line module's functions that a caller may run itself."""

from ._native import cli as _impl

cmd_test_api = _impl.cmd_test_api

__all__ = ["cmd_test_api"]
