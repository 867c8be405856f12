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
``PANEL_IDENTITY_SECRET``
    key of the panel's proof of identity (``security.panel_identity``): the
    launcher and the desktop shell trust a panel on 127.0.0.1:8765 only when
    it proves it holds this key. Generated on first start when absent.
``DESKTOP_AUTO_LOGIN``
    read by the desktop shell: its window signs itself in through a one-time
    link unless this is ``0``, ``false``, ``no`` or ``off``.

The seller can also set a login password in the settings tab (kept as a
salted scrypt digest in the database, never shown again); the key stays valid.

Settings area (all optional): ``MANUAL_MODE_TIMEOUT`` (seconds until a taken-
over conversation returns to the AI; the reception habits write it),
``MARKET_BASE_URL`` (the marketplace's authorisation service; default the
demo marketplace), ``WXPUSHER_BASE_URL`` and ``WXPUSHER_APP_TOKEN`` (phone
notifications; without them notifications are a dry run),
``WXPUSHER_POLL_INTERVAL_SECONDS`` (10), ``MOBILE_TUNNEL_TOKEN`` (the mobile
access tunnel's secret), ``KORVEL_QR_COMMIT_DELAY_SECONDS`` (tests only: holds
the saving of an authorisation open). Multi-line values of the settings form
(``CUSTOM_SYSTEM_PROMPT``, ``REPLY_STYLE_EXTRA``) are stored escaped; read them
with ``services.settings_service.setting_text``.

Tuning settings (all optional): ``PANEL_SESSION_MAX_AGE_SECONDS`` (default 7
days), ``LOGIN_MAX_FAILURES`` (5, per client), ``LOGIN_ACCOUNT_MAX_FAILURES``
(20, per account over all clients), ``LOGIN_FAILURE_WINDOW_SECONDS`` (900),
``LOGIN_LOCK_SECONDS`` (300), ``KORVEL_WEB_DIR`` (the folder with ``templates``
and ``static``; default ``../web`` next to the panel folder), ``API_KEY``,
``MODEL_BASE_URL`` and ``MODEL_NAME`` for the reply bot, ``MOBILE_PUBLIC_URL``
for mobile access.

``KORVEL_MARKETPLACE`` chooses the marketplace connection: ``demo`` makes the
panel start the demo marketplace (``demo_market/``) with the runtime, on
127.0.0.1 at ``KORVEL_DEMO_MARKET_PORT`` (default 8766), and the bot connect
to it with the demo shop's account; empty (the default) means the real
marketplace with the seller's own authorisation.

The desktop shell signs its window in by itself unless ``DESKTOP_AUTO_LOGIN``
is off (and also when ``KORVEL_DESKTOP_LOGIN_VERIFY`` is ``1``, ``yes`` or
``true``); the login page tells the window so (``desktop_login_enabled``).

Application updates (all optional): ``APP_UPDATE_FEED_URL`` (the signed
update feed; HTTPS, or HTTP on the loopback address for development),
``APP_UPDATE_PUBLIC_KEY`` (base64 of the Ed25519 key that signs the feed;
default the release key built in as ``RELEASE_UPDATE_PUBLIC_KEY``),
``APP_UPDATE_MAX_PACKAGE_MB`` (largest package accepted, default 1024),
``APP_UPDATE_TIMEOUT_SECONDS`` (one network wait, default 30) and
``APP_DOWNLOAD_PAGE_URL`` (the product's download page shown after a failed
update). ``KORVEL_RUNTIME_DIR`` is the runtime folder the launcher runs from
(set by the launcher); an ``install_source.json`` there says that a system
package manager installed the product.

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
MARKETPLACE_DEMO = "demo"
MARKETPLACES = (MARKETPLACE_DEMO,)
DEFAULT_DEMO_MARKET_PORT = 8766
DEFAULT_UI_MODE = "customer"

# The public half of the release key that signs the update feed (Ed25519, raw
# 32 bytes in base64). The private half never enters the repository.
RELEASE_UPDATE_PUBLIC_KEY = "itDwiLrC3DC7not9IANaDKFevSpcD/rZ+fpTberCPhc="
DEFAULT_UPDATE_MAX_PACKAGE_MB = 1024
DEFAULT_UPDATE_TIMEOUT_SECONDS = 30.0

# The shell's switch for signing its window in (letter case counts, as in the shell).
DESKTOP_LOGIN_ON_VALUES = ("1", "yes", "true")
# The settings file's switch that turns the window's automatic sign-in off.
DESKTOP_AUTO_LOGIN_OFF_VALUES = ("0", "false", "no", "off")

GENERATED_SECRETS = ("ADMIN_MASTER_KEY", "PANEL_SESSION_SECRET", "PANEL_IDENTITY_SECRET")

# The desktop shell expects the panel at exactly this address.
PANEL_HOST = "127.0.0.1"
PANEL_PORT = 8765


@dataclass(frozen=True)
class PanelSettings:
    admin_login_email: str
    admin_master_key: str
    session_secret: str
    identity_secret: str
    session_max_age_seconds: int
    login_max_failures: int
    login_account_max_failures: int
    login_failure_window_seconds: int
    login_lock_seconds: int
    web_dir: Path
    app_version: str
    app_mode: str
    mobile_public_url: str
    ui_mode: str
    marketplace: str = ""
    demo_market_port: int = DEFAULT_DEMO_MARKET_PORT
    desktop_login_enabled: bool = False
    update_feed_url: str = ""
    update_public_key: str = RELEASE_UPDATE_PUBLIC_KEY
    update_max_package_bytes: int = DEFAULT_UPDATE_MAX_PACKAGE_MB * 1024 * 1024
    update_timeout_seconds: float = DEFAULT_UPDATE_TIMEOUT_SECONDS
    download_page_url: str = ""
    runtime_dir: Path | None = None

    @property
    def demo_marketplace(self) -> bool:
        return self.marketplace == MARKETPLACE_DEMO

    @property
    def demo_market_url(self) -> str:
        return f"http://127.0.0.1:{self.demo_market_port}"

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


def _marketplace(env: Mapping[str, str]) -> str:
    raw = env.get("KORVEL_MARKETPLACE", "").strip().lower()
    if raw in MARKETPLACES:
        return raw
    if raw:
        log.warning("setting KORVEL_MARKETPLACE=%r is not one of %s; using the real marketplace", raw, ", ".join(MARKETPLACES))
    return ""


def _port(env: Mapping[str, str], name: str, default: int) -> int:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    if raw.isascii() and raw.isdigit() and 0 < int(raw) < 65536:
        return int(raw)
    log.warning("setting %s=%r is not a port number; using %d", name, raw, default)
    return default


def default_runtime_dir() -> Path:
    """The launcher's folder beside the panel: ``KorvelOperator`` in a build
    or an installation, ``launcher`` in the source tree."""
    base = Path(__file__).resolve().parent.parent
    built = base / "KorvelOperator"
    return built if built.is_dir() else base / "launcher"


def _seconds(env: Mapping[str, str], name: str, default: float) -> float:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        value = float(raw)
    except ValueError:
        value = 0.0
    if not (0 < value <= 3600):
        log.warning("setting %s=%r is not a number of seconds; using %s", name, raw, default)
        return default
    return value


def get_settings(environ: Mapping[str, str] | None = None) -> PanelSettings:
    env = os.environ if environ is None else environ
    web_dir = env.get("KORVEL_WEB_DIR", "").strip()
    return PanelSettings(
        admin_login_email=env.get("ADMIN_LOGIN_EMAIL", "").strip() or DEFAULT_ADMIN_LOGIN_EMAIL,
        admin_master_key=env.get("ADMIN_MASTER_KEY", ""),
        session_secret=env.get("PANEL_SESSION_SECRET", ""),
        identity_secret=env.get("PANEL_IDENTITY_SECRET", ""),
        session_max_age_seconds=_positive_int(env, "PANEL_SESSION_MAX_AGE_SECONDS", 7 * 24 * 3600),
        login_max_failures=_positive_int(env, "LOGIN_MAX_FAILURES", 5),
        login_account_max_failures=_positive_int(env, "LOGIN_ACCOUNT_MAX_FAILURES", 20),
        login_failure_window_seconds=_positive_int(env, "LOGIN_FAILURE_WINDOW_SECONDS", 900),
        login_lock_seconds=_positive_int(env, "LOGIN_LOCK_SECONDS", 300),
        web_dir=Path(web_dir) if web_dir else default_web_dir(),
        app_version=(env.get("KORVEL_APP_VERSION", "").strip() or DEFAULT_APP_VERSION),
        app_mode=env.get("KORVEL_APP_MODE", "").strip(),
        mobile_public_url=env.get("MOBILE_PUBLIC_URL", "").strip(),
        ui_mode=_ui_mode(env),
        marketplace=_marketplace(env),
        demo_market_port=_port(env, "KORVEL_DEMO_MARKET_PORT", DEFAULT_DEMO_MARKET_PORT),
        desktop_login_enabled=(
            env.get("KORVEL_DESKTOP_LOGIN_VERIFY", "") in DESKTOP_LOGIN_ON_VALUES
            or env.get("DESKTOP_AUTO_LOGIN", "").strip().strip("\"'").lower() not in DESKTOP_AUTO_LOGIN_OFF_VALUES
        ),
        update_feed_url=env.get("APP_UPDATE_FEED_URL", "").strip(),
        update_public_key=env.get("APP_UPDATE_PUBLIC_KEY", "").strip() or RELEASE_UPDATE_PUBLIC_KEY,
        update_max_package_bytes=_positive_int(env, "APP_UPDATE_MAX_PACKAGE_MB", DEFAULT_UPDATE_MAX_PACKAGE_MB) * 1024 * 1024,
        update_timeout_seconds=_seconds(env, "APP_UPDATE_TIMEOUT_SECONDS", DEFAULT_UPDATE_TIMEOUT_SECONDS),
        download_page_url=env.get("APP_DOWNLOAD_PAGE_URL", "").strip(),
        runtime_dir=Path(env["KORVEL_RUNTIME_DIR"].strip()) if env.get("KORVEL_RUNTIME_DIR", "").strip() else default_runtime_dir(),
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


# -- the bot's reply settings -------------------------------------------------

DEFAULT_HOLDING_REPLY = "亲，稍等一下哦，马上为您回复～"
DEFAULT_MANUAL_MODE_TIMEOUT = 3600.0
DEFAULT_MODEL_TIMEOUT = 20.0
DEFAULT_MODEL_RETRIES = 2


@dataclass(frozen=True)
class ReplySettings:
    """How the bot answers buyers.

    ``AI_TEMPERATURE`` (0.0–1.5, default 0.4) and ``AI_MAX_TOKENS`` (50–1000,
    default 500) go to the model; ``MODEL_TIMEOUT_SECONDS`` (default 20) bounds
    one model request and ``MODEL_RETRIES`` (0–5, default 2) how often a failed
    one is repeated. When the model gives no usable answer the buyer gets
    ``MODEL_FAILURE_REPLY`` (a short holding text), or nothing when
    ``MODEL_FAILURE_SILENT`` is on. ``MANUAL_MODE_TIMEOUT`` (seconds, default
    3600; 0: never) ends a take-over by hand that long after it began or the
    seller last wrote. ``REPLY_STYLE_PRESET``, ``REPLY_STYLE_EXTRA`` and
    ``CUSTOM_SYSTEM_PROMPT`` shape the prompt."""

    temperature: float
    max_tokens: int
    model_timeout: float
    model_retries: int
    holding_reply: str
    holding_silent: bool
    manual_mode_timeout: float
    style_preset: str
    style_extra: str
    custom_system_prompt: str


def _float_in(env: Mapping[str, str], name: str, default: float, low: float, high: float) -> float:
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        value = float(raw)
    except ValueError:
        value = float("nan")
    if not (low <= value <= high):
        log.warning("setting %s=%r is outside %s–%s; using %s", name, raw, low, high, default)
        return default
    return value


def _flag(env: Mapping[str, str], name: str) -> bool:
    return env.get(name, "").strip().lower() in ("1", "true", "yes", "on")


def get_reply_settings(environ: Mapping[str, str] | None = None) -> ReplySettings:
    env = os.environ if environ is None else environ
    return ReplySettings(
        temperature=_float_in(env, "AI_TEMPERATURE", 0.4, 0.0, 1.5),
        max_tokens=int(_float_in(env, "AI_MAX_TOKENS", 500, 50, 1000)),
        model_timeout=_float_in(env, "MODEL_TIMEOUT_SECONDS", DEFAULT_MODEL_TIMEOUT, 0.05, 600),
        model_retries=int(_float_in(env, "MODEL_RETRIES", DEFAULT_MODEL_RETRIES, 0, 5)),
        holding_reply=env.get("MODEL_FAILURE_REPLY", "").strip() or DEFAULT_HOLDING_REPLY,
        holding_silent=_flag(env, "MODEL_FAILURE_SILENT"),
        manual_mode_timeout=_float_in(env, "MANUAL_MODE_TIMEOUT", DEFAULT_MANUAL_MODE_TIMEOUT, 0, 30 * 24 * 3600),
        style_preset=env.get("REPLY_STYLE_PRESET", "").strip(),
        style_extra=env.get("REPLY_STYLE_EXTRA", "").strip(),
        custom_system_prompt=env.get("CUSTOM_SYSTEM_PROMPT", "").strip(),
    )


@dataclass(frozen=True)
class KnowledgeSettings:
    """How the bot uses the knowledge base.

    ``RAG_ENABLED`` (default on) turns the lookup of question-and-answer pairs
    for each buyer message on or off; ``RAG_TOP_K`` (1–20, default 3) is how
    many pairs go into the model's prompt; a pair whose question says the same
    as the buyer's message (similarity at least ``RAG_DIRECT_SCORE``, 0–1,
    default 0.8) is sent as it stands, without the model."""

    enabled: bool
    top_k: int
    direct_score: float


def get_knowledge_settings(environ: Mapping[str, str] | None = None) -> KnowledgeSettings:
    env = os.environ if environ is None else environ
    raw = env.get("RAG_ENABLED", "").strip().lower()
    return KnowledgeSettings(
        enabled=True if not raw else raw in ("1", "true", "yes", "on"),
        top_k=int(_float_in(env, "RAG_TOP_K", 3, 1, 20)),
        direct_score=_float_in(env, "RAG_DIRECT_SCORE", 0.8, 0.05, 1.0),
    )


@dataclass(frozen=True)
class CloudConfigSettings:
    """Where the cloud configuration comes from.

    ``CLOUD_CONFIG_URL`` is the configuration source, an ``https://`` address
    (empty: no cloud configuration). ``CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP``
    (development and tests only) also accepts ``http://`` on 127.0.0.1,
    localhost or ::1. ``CLOUD_CONFIG_REFRESH_SECONDS`` (default 1800, at
    least 1) is the schedule of fetches after the one at start;
    ``CLOUD_CONFIG_TIMEOUT_SECONDS`` (default 10) bounds one fetch from
    connecting to the last byte."""

    url: str
    allow_loopback_http: bool
    refresh_seconds: float
    timeout_seconds: float


def get_cloud_config_settings(environ: Mapping[str, str] | None = None) -> CloudConfigSettings:
    env = os.environ if environ is None else environ
    return CloudConfigSettings(
        url=env.get("CLOUD_CONFIG_URL", "").strip(),
        allow_loopback_http=_flag(env, "CLOUD_CONFIG_ALLOW_LOOPBACK_HTTP"),
        refresh_seconds=_float_in(env, "CLOUD_CONFIG_REFRESH_SECONDS", 1800.0, 1.0, 7 * 24 * 3600),
        timeout_seconds=_float_in(env, "CLOUD_CONFIG_TIMEOUT_SECONDS", 10.0, 0.05, 120.0),
    )


@dataclass(frozen=True)
class TrafficSettings:
    """How much one buyer, and one shop, can make the bot do.

    ``REPLY_QUIET_SECONDS`` (0–30, default 2): messages one buyer writes in
    quick succession are answered once, this long after the last of them.
    Over a sliding window of ``REPLY_LIMIT_WINDOW_SECONDS`` (60–86400, default
    3600) the bot makes at most ``BUYER_MODEL_CALL_LIMIT`` model calls
    (default 20) and ``BUYER_REPLY_LIMIT`` automatic replies (default 30) for
    one buyer, and ``SHOP_MODEL_CALL_LIMIT`` (default 400) and
    ``SHOP_REPLY_LIMIT`` (default 600) for the whole shop; a message beyond a
    limit is stored but not answered, and the seller gets one alert per limit
    and window."""

    quiet_seconds: float
    window_seconds: float
    buyer_model_calls: int
    buyer_replies: int
    shop_model_calls: int
    shop_replies: int


def get_traffic_settings(environ: Mapping[str, str] | None = None) -> TrafficSettings:
    env = os.environ if environ is None else environ
    return TrafficSettings(
        quiet_seconds=_float_in(env, "REPLY_QUIET_SECONDS", 2.0, 0.0, 30.0),
        window_seconds=_float_in(env, "REPLY_LIMIT_WINDOW_SECONDS", 3600.0, 60.0, 86400.0),
        buyer_model_calls=int(_float_in(env, "BUYER_MODEL_CALL_LIMIT", 20, 1, 100000)),
        buyer_replies=int(_float_in(env, "BUYER_REPLY_LIMIT", 30, 1, 100000)),
        shop_model_calls=int(_float_in(env, "SHOP_MODEL_CALL_LIMIT", 400, 1, 1000000)),
        shop_replies=int(_float_in(env, "SHOP_REPLY_LIMIT", 600, 1, 1000000)),
    )


def market_liveness_seconds(environ: Mapping[str, str] | None = None) -> float:
    """How often the bot asks the marketplace connection for a sign of life,
    and how long it waits for it (``MARKET_LIVENESS_SECONDS``, 0.2–300,
    default 15): a connection that stopped answering is reconnected and not
    shown as connected meanwhile."""
    env = os.environ if environ is None else environ
    return _float_in(env, "MARKET_LIVENESS_SECONDS", 15.0, 0.2, 300.0)


def verification_confirm_seconds(environ: Mapping[str, str] | None = None) -> float:
    """How long a passed security verification may take to lift the
    marketplace's pause before it counts as unconfirmed
    (``KORVEL_VERIFICATION_CONFIRM_SECONDS``, default 8; tests shorten it)."""
    env = os.environ if environ is None else environ
    return _float_in(env, "KORVEL_VERIFICATION_CONFIRM_SECONDS", 8.0, 0.1, 120.0)


def load_runtime_env() -> dict[str, str]:
    """Loads the settings file of the user-data root into the process
    environment; its values take precedence over inherited ones. Creates the
    administrator key and the session secret on first start."""
    env_file = get_runtime_paths().env_file
    provision_settings_file(env_file)
    values = read_env_file(env_file)
    os.environ.update(values)
    return values


# -- desktop notifications ------------------------------------------------------------

# The kinds of desktop notification and the setting that turns each off
# ("0", "false", "off" or "no"; anything else, or nothing, leaves it on).
DESKTOP_NOTIFY_SETTINGS = {
    "handover": "DESKTOP_NOTIFY_HANDOVER",
    "business_alert": "DESKTOP_NOTIFY_BUSINESS_ALERT",
    "marketplace_pause": "DESKTOP_NOTIFY_MARKETPLACE_PAUSE",
    "authorization_ended": "DESKTOP_NOTIFY_AUTHORIZATION_ENDED",
}
_OFF_WORDS = frozenset({"0", "false", "off", "no"})


def get_desktop_notify_settings(environ: Mapping[str, str] | None = None) -> dict[str, bool]:
    """Which kinds of desktop notification the seller wants, by kind."""
    env = os.environ if environ is None else environ
    return {
        kind: (env.get(name, "") or "").strip().lower() not in _OFF_WORDS
        for kind, name in DESKTOP_NOTIFY_SETTINGS.items()
    }
