"""The settings file: its syntax, first-start provisioning and loading."""

from __future__ import annotations

import os
import stat

import pytest

import control_panel
from panel_settings import DEFAULT_ADMIN_LOGIN_EMAIL, get_settings, provision_settings_file
from utils.env_file import EnvFileError, parse_env_text, read_env_file, update_env_file


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("# ADMIN_MASTER_KEY=old\nADMIN_MASTER_KEY = \" spaced key \"\n", {"ADMIN_MASTER_KEY": " spaced key "}),
        ("ADMIN_MASTER_KEY=\"'both'\"\n", {"ADMIN_MASTER_KEY": "both"}),
        ("ADMIN_MASTER_KEY='\"single\"'\n", {"ADMIN_MASTER_KEY": '"single"'}),
        ("ADMIN_MASTER_KEY\nOTHER=1\n", {"OTHER": "1"}),
        ("ADMIN_MASTER_KEY=\n", {"ADMIN_MASTER_KEY": ""}),
        ("A=first\nA=second\r\n", {"A": "first"}),
        ("  URL = https://x.test/?a=b=c  \r\n", {"URL": "https://x.test/?a=b=c"}),
        ("\n\n   \n#only comments\n", {}),
    ],
)
def test_syntax_matches_the_desktop_shells_reader(text, expected):
    assert parse_env_text(text) == expected


def test_first_start_creates_private_secrets_and_keeps_them_afterwards(isolated_environ):
    env_file = isolated_environ / ".env"
    added = provision_settings_file(env_file)
    assert added == ["ADMIN_LOGIN_EMAIL", "ADMIN_MASTER_KEY", "PANEL_IDENTITY_SECRET", "PANEL_SESSION_SECRET"]
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    first = read_env_file(env_file)
    assert first["ADMIN_LOGIN_EMAIL"] == DEFAULT_ADMIN_LOGIN_EMAIL == "admin@tarnbo.local"
    assert len(first["ADMIN_MASTER_KEY"]) >= 32 and len(first["PANEL_SESSION_SECRET"]) >= 64
    assert len(first["PANEL_IDENTITY_SECRET"]) >= 64

    assert provision_settings_file(env_file) == []
    assert read_env_file(env_file) == first

    other = isolated_environ.parent / "other" / ".env"
    provision_settings_file(other)
    assert read_env_file(other)["ADMIN_MASTER_KEY"] != first["ADMIN_MASTER_KEY"]


def test_provisioning_fills_only_what_is_missing_and_keeps_the_rest_of_the_file(isolated_environ):
    env_file = isolated_environ / ".env"
    env_file.parent.mkdir(parents=True)
    original = "# shop settings\nADMIN_MASTER_KEY=\nADMIN_LOGIN_EMAIL=owner@shop.test\nCOOKIES_STR=a=1; b=2\n"
    env_file.write_text(original, encoding="utf-8")
    env_file.chmod(0o644)

    assert provision_settings_file(env_file) == ["ADMIN_MASTER_KEY", "PANEL_IDENTITY_SECRET", "PANEL_SESSION_SECRET"]
    lines = env_file.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "# shop settings"
    assert lines[1].startswith("ADMIN_MASTER_KEY=") and len(lines[1]) > 40
    assert lines[2:4] == ["ADMIN_LOGIN_EMAIL=owner@shop.test", "COOKIES_STR=a=1; b=2"]
    assert lines[4].startswith("PANEL_SESSION_SECRET=")
    assert lines[5].startswith("PANEL_IDENTITY_SECRET=")
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600


def test_load_runtime_env_puts_the_file_over_the_inherited_environment(isolated_environ):
    env_file = isolated_environ / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text("ADMIN_LOGIN_EMAIL=owner@shop.test\nMODEL_NAME=qwen-max\n", encoding="utf-8")
    os.environ["MODEL_NAME"] = "inherited"
    os.environ["ONLY_INHERITED"] = "kept"

    values = control_panel.load_runtime_env()
    assert os.environ["MODEL_NAME"] == "qwen-max"
    assert os.environ["ONLY_INHERITED"] == "kept"
    assert os.environ["ADMIN_MASTER_KEY"] == values["ADMIN_MASTER_KEY"]
    settings = get_settings()
    assert settings.admin_login_email == "owner@shop.test"
    assert settings.admin_master_key == values["ADMIN_MASTER_KEY"]


def test_a_settings_file_that_is_not_utf8_is_reported_not_rewritten(isolated_environ):
    env_file = isolated_environ / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_bytes("SHOP_NAME=小店\n".encode("gbk"))
    with pytest.raises(EnvFileError, match="not UTF-8"):
        control_panel.load_runtime_env()
    assert env_file.read_bytes() == "SHOP_NAME=小店\n".encode("gbk")


@pytest.mark.parametrize("value", [" padded", "quoted\"", "'x'", "two\nlines"])
def test_values_the_syntax_cannot_carry_are_refused(tmp_path, value):
    with pytest.raises(EnvFileError):
        update_env_file(tmp_path / ".env", {"NAME": value})
    assert not (tmp_path / ".env").exists()


def test_bad_tuning_values_fall_back_to_defaults():
    settings = get_settings({"LOGIN_MAX_FAILURES": "many", "LOGIN_LOCK_SECONDS": "-5", "PANEL_SESSION_MAX_AGE_SECONDS": "60"})
    assert (settings.login_max_failures, settings.login_lock_seconds, settings.session_max_age_seconds) == (5, 300, 60)
