"""The shared server fixtures (tests/support/server_fixtures.py), found by name in this module."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from server_fixtures import db, loopback_server, open_server, server, start_server  # noqa: E402,F401
