"""The server suite's fixtures (a real `vt-anpr server run` per data home, raw HTTP helpers),
shared with this folder's suite, which CTest runs as a separate test. Test modules import the
helpers with `from vt_server_fixtures import request, Server, ...`."""

import importlib.util
import sys
from pathlib import Path

_spec = importlib.util.spec_from_file_location(
    "vt_server_fixtures", Path(__file__).resolve().parents[1] / "server" / "conftest.py")
vt_server_fixtures = importlib.util.module_from_spec(_spec)
sys.modules["vt_server_fixtures"] = vt_server_fixtures
_spec.loader.exec_module(vt_server_fixtures)

# Fixtures are found by name in this module.
globals().update({k: v for k, v in vars(vt_server_fixtures).items() if not k.startswith("_")})
