"""Settings of the panel service, read in one place.

The settings file ``.env`` in the user-data root is loaded into the process
environment by ``load_runtime_env``; ``get_settings`` then reads the
environment. The panel's address is fixed (``PANEL_HOST``, ``PANEL_PORT``). Settings of the built-in administrator:

``ADMIN_LOGIN_EMAIL``
    login name of the built-in administrator (default ``admin@tarnbo.local``).
    The desktop shell reads the same setting for its automatic login.
``ADMIN_MASTER_KEY``
    the administrator's password. Generated on first start when absent.
``PANEL_SESSION_SECRET``
    key that protects the stored login sessions; changing it signs everybody
    out. Generated on first start when absent.

Tuning settings (all optional): ``PANEL_SESSION_MAX_AGE_SECONDS`` (default 7
days), ``LOGIN_MAX_FAILURES`` (5), ``LOGIN_FAILURE_WINDOW_SECONDS`` (900),
``LOGIN_LOCK_SECONDS`` (300), ``KORVEL_WEB_DIR`` (the folder with ``templates``
and ``static``; default ``../web`` next to the panel folder), ``API_KEY``,
``MODEL_BASE_URL`` and ``MODEL_NAME`` for the reply bot, ``MOBILE_PUBLIC_URL``
for mobile access.

``KORVEL_DESKTOP_LOGIN_VERIFY`` (set by the desktop shell's environment to
``1``, ``yes`` or ``true``) means the shell signs its window in by itself; the
login page tells the window so (``desktop_login_enabled``).

``PANEL_UI_MODE`` chooses the workbench's display mode: ``customer`` (the
default: the seller's view), ``developer`` (the maintainer's view with
diagnostics, logs and every tab; administrators only) or ``standard`` (the
seller's labels with detailed error texts).
"""

from __future__ import annotations

import logging
import os
import secrets
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from utils.env_file import read_env_file, update_env_file
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.settings")

DEFAULT_ADMIN_LOGIN_EMAIL = "admin@tarnbo.local"
DEFAULT_MODEL_BASE_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1"
DEFAULT_MODEL_NAME = "qwen-plus"
DEFAULT_APP_VERSION = "0.1.36"
UI_MODES = ("customer", "developer", "standard")
DEFAULT_UI_MODE = "customer"

# The shell's switch for signing its window in (letter case counts, as in the shell).
DESKTOP_LOGIN_ON_VALUES = ("1", "yes", "true")

GENERATED_SECRETS = ("ADMIN_MASTER_KEY", "PANEL_SESSION_SECRET")

# The desktop shell expects the panel at exactly this address.
PANEL_HOST = "127.0.0.1"
PANEL_PORT = 8765


@dataclass(frozen=True)
class PanelSettings:
    admin_login_email: str
    admin_master_key: str
    session_secret: str
    session_max_age_seconds: int
    login_max_failures: int
    login_failure_window_seconds: int
    login_lock_seconds: int
    web_dir: Path
    app_version: str
    app_mode: str
    mobile_public_url: str
    ui_mode: str
    desktop_login_enabled: bool = False

    @property
    def templates_dir(self) -> Path:
        return self.web_dir / "templates"

    @property
    def static_dir(self) -> Path:
        return self.web_dir / "static"


def default_web_dir() -> Path:
    bundle = getattr(sys, "_MEIPASS", None)
    if getattr(sys, "frozen", False) and bundle:
        return Path(bundle) / "web"
    return Path(__file__).resolve().parent.parent / "web"


def _positive_int(env: Mapping[str, str], name: str, default: int) -> int:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        value = int(raw)
    except ValueError:
        value = 0
    if value <= 0:
        log.warning("setting %s=%r is not a positive whole number; using %d", name, raw, default)
        return default
    return value


def _ui_mode(env: Mapping[str, str]) -> str:
    raw = env.get("PANEL_UI_MODE", "").strip().lower()
    if raw in UI_MODES:
        return raw
    if raw:
        log.warning("setting PANEL_UI_MODE=%r is not one of %s; using %s", raw, ", ".join(UI_MODES), DEFAULT_UI_MODE)
    return DEFAULT_UI_MODE


def get_settings(environ: Mapping[str, str] | None = None) -> PanelSettings:
    env = os.environ if environ is None else environ
    web_dir = env.get("KORVEL_WEB_DIR", "").strip()
    return PanelSettings(
        admin_login_email=env.get("ADMIN_LOGIN_EMAIL", "").strip() or DEFAULT_ADMIN_LOGIN_EMAIL,
        admin_master_key=env.get("ADMIN_MASTER_KEY", ""),
        session_secret=env.get("PANEL_SESSION_SECRET", ""),
        session_max_age_seconds=_positive_int(env, "PANEL_SESSION_MAX_AGE_SECONDS", 7 * 24 * 3600),
        login_max_failures=_positive_int(env, "LOGIN_MAX_FAILURES", 5),
        login_failure_window_seconds=_positive_int(env, "LOGIN_FAILURE_WINDOW_SECONDS", 900),
        login_lock_seconds=_positive_int(env, "LOGIN_LOCK_SECONDS", 300),
        web_dir=Path(web_dir) if web_dir else default_web_dir(),
        app_version=(env.get("KORVEL_APP_VERSION", "").strip() or DEFAULT_APP_VERSION),
        app_mode=env.get("KORVEL_APP_MODE", "").strip(),
        mobile_public_url=env.get("MOBILE_PUBLIC_URL", "").strip(),
        ui_mode=_ui_mode(env),
        desktop_login_enabled=env.get("KORVEL_DESKTOP_LOGIN_VERIFY", "") in DESKTOP_LOGIN_ON_VALUES,
    )


def provision_settings_file(env_file: Path) -> list[str]:
    """Adds the settings a first start needs to the settings file.

    The two secrets are generated with the operating system's random source
    when they are absent or empty; the administrator login name is written
    with its default so that it can be found and changed in the file. Returns
    the names that were added; values are never logged.
    """
    current = read_env_file(env_file)
    additions: dict[str, str] = {}
    for name in GENERATED_SECRETS:
        if not current.get(name, "").strip():
            additions[name] = secrets.token_urlsafe(24 if name == "ADMIN_MASTER_KEY" else 48)
    if "ADMIN_LOGIN_EMAIL" not in current:
        additions["ADMIN_LOGIN_EMAIL"] = DEFAULT_ADMIN_LOGIN_EMAIL
    if additions:
        update_env_file(env_file, additions)
        log.warning("settings file %s: created %s", env_file, ", ".join(sorted(additions)))
    elif hasattr(os, "chmod"):
        try:
            if env_file.stat().st_mode & 0o077:
                env_file.chmod(0o600)
        except OSError:
            pass
    return sorted(additions)


def load_runtime_env() -> dict[str, str]:
    """Loads the settings file of the user-data root into the process
    environment; its values take precedence over inherited ones. Creates the
    administrator key and the session secret on first start."""
    env_file = get_runtime_paths().env_file
    provision_settings_file(env_file)
    values = read_env_file(env_file)
    os.environ.update(values)
    return values
