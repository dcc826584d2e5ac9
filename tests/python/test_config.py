"""The configuration store as Python sees it: files that PyYAML reads back with the same types."""

import os
import stat

import pytest
import yaml

from vantoria_anpr import vantoria_anpr_server_config as cfg

STORE_VARIABLES = [
    "VANTORIA_ANPR_USERNAME", "VANTORIA_ANPR_SIGNATURE", "VANTORIA_ANPR_API_TOKEN", "ANPR_HOST", "ANPR_PORT",
    "ANPR_THREADS", "ANPR_DETECTOR_VERSION", "ANPR_DETECTOR", "ANPR_OCR_VERSION", "ANPR_OCR", "ANPR_REGION",
    "ANPR_BACKEND", "ANPR_CONFIDENCE", "ANPR_MMC_ENABLED", "ANPR_MMC_BACKEND", "ANPR_MMC_SECRET",
]


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name in STORE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("VANTORIA_ANPR_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


def typed(value):
    """The value with every scalar's type spelled out, so 12 and 12.0 or "1" and 1 differ."""
    if isinstance(value, dict):
        return [(k, typed(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value)


def test_saved_defaults_read_back_with_the_same_types(home):
    path = cfg.save_default_config()
    assert path == home / "server" / "server_config.yaml"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as f:
        assert typed(yaml.safe_load(f)) == typed(cfg.get_default_config())
    assert cfg.get_default_config()["mmc"]["local"]["mmc_expand"] == 12.0


def test_round_trip_keeps_order_types_and_unknown_keys(home):
    cfg.save_config({"server": {"port": 9000, "tag": "8000", "flags": ["yes", True, None, 1.5]},
                     "extra": {"z": 1, "a": "café"}})
    first = cfg.load_config()
    assert list(first) == ["server", "models", "storage", "health", "mmc", "logging", "extra"]
    cfg.save_config(first)
    assert typed(cfg.load_config()) == typed(first)
    with open(cfg.get_config_dir() / "server_config.yaml", encoding="utf-8") as f:
        assert typed(yaml.safe_load(f)) == typed(first)


def test_overrides_and_their_errors(home, monkeypatch):
    monkeypatch.setenv("ANPR_MMC_ENABLED", "YES")
    monkeypatch.setenv("ANPR_PORT", "8080")
    loaded = cfg.load_config()
    assert loaded["mmc"]["enabled"] is True and loaded["server"]["port"] == 8080
    monkeypatch.setenv("ANPR_PORT", "80a")
    with pytest.raises(ValueError, match="'80a'"):
        cfg.load_config()


def test_broken_file_warns_on_python_stdout(home, capsys):
    path = home / "server" / "server_config.yaml"
    path.parent.mkdir(parents=True)
    path.write_text("server: [1, 2\n")
    assert cfg.load_config() == cfg.get_default_config()
    assert capsys.readouterr().out.startswith(f"Warning: Could not load {path}: ")


def test_secret_from_the_environment_is_never_saved(home, monkeypatch):
    monkeypatch.setenv("ANPR_MMC_SECRET", "env-secret")
    cfg.save_config(cfg.load_config())
    text = (home / "server" / "server_config.yaml").read_text()
    assert "env-secret" not in text
    cfg.update_config({"mmc": {"backend": "local"}})
    assert "env-secret" not in (home / "server" / "server_config.yaml").read_text()
    monkeypatch.delenv("ANPR_MMC_SECRET")
    assert cfg.load_config()["mmc"]["backend"] == "local"


def test_env_file_and_token(home, monkeypatch):
    path = cfg.get_credentials_file()
    assert cfg.write_env_values(path, {"VANTORIA_ANPR_USERNAME": "u", "VANTORIA_ANPR_SIGNATURE": None}) is path
    assert cfg.read_env_file(path) == {"VANTORIA_ANPR_USERNAME": "u"}
    assert cfg.load_credentials() == {"username": "u", "signature": None, "valid": False}
    with pytest.raises(ValueError):
        cfg.write_env_values(path, {"VANTORIA_ANPR_USERNAME": "u\nVANTORIA_ANPR_SIGNATURE=x"})
    token = cfg.ensure_api_token()
    assert len(token) == 43 and cfg.local_api_token() == token
    assert cfg.ensure_api_token(rotate=True) != token


def test_binary_values_come_back_as_bytes_and_are_written_as_binary(home):
    path = home / "server" / "server_config.yaml"
    path.parent.mkdir(parents=True)
    path.write_text("extra:\n  blob: !!binary aGVsbG8=\n")
    loaded = cfg.load_config()
    assert loaded["extra"]["blob"] == b"hello"
    cfg.save_config(loaded)
    assert "!!binary" in path.read_text()
    with open(path, encoding="utf-8") as f:
        assert yaml.safe_load(f)["extra"]["blob"] == b"hello"
    cfg.update_config({"extra": {"raw": b"\x00\xff"}})
    assert cfg.load_config()["extra"] == {"blob": b"hello", "raw": b"\x00\xff"}


@pytest.mark.parametrize("call", [
    lambda p: cfg.load_config(p),
    lambda p: cfg.save_config({}, p),
    lambda p: cfg.update_config({}, p),
    lambda p: cfg.read_env_file(p),
    lambda p: cfg.write_env_values(p, {}),
])
@pytest.mark.parametrize("path", ["a\0b.yaml", b"a\0b.yaml"])
def test_paths_holding_nul_are_value_errors(home, call, path):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(path)
