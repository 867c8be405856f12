"""The status snapshot of the workbench (``GET /api/status``) and the start
preconditions of the reception."""
from __future__ import annotations

import functools
import os
import sys
from collections.abc import Mapping
from typing import Any

from panel_settings import get_settings
from services.settings_form import tuning_summary


def account_authorized(environ: Mapping[str, str] | None = None) -> bool:
    """A marketplace account has been authorised on this machine: the seller
    scanned the QR code (with the demo marketplace too: its shop is
    authorised like a real one), or a login string is in the settings."""
    from services.accounts import account_authorized as authorized

    return authorized(environ)


def marketplace_summary(environ: Mapping[str, str] | None = None) -> dict[str, Any]:
    """Which marketplace the reception uses; with the demo marketplace also
    its buyer page, so that every account display can say it is the demo."""
    settings = get_settings(os.environ if environ is None else environ)
    if not settings.demo_marketplace:
        return {"kind": "korvel", "demo": False, "label": "Korvel", "buyer_page_url": None, "running": None}
    from services.demo_market import demo_market_process

    process = demo_market_process.status()
    return {
        "kind": "demo",
        "demo": True,
        "label": "演示市场（本机演示，不是真实的Korvel店铺）",
        "account_name": "演示小店",
        "buyer_page_url": process["buyer_page_url"] or f"{settings.demo_market_url}/",
        "running": process["running"],
    }


MODEL_SETTINGS = ("API_KEY", "MODEL_BASE_URL", "MODEL_NAME")


def model_problem(environ: Mapping[str, str] | None = None) -> str:
    """Why the reply bot cannot be built from the settings, or "" when it can."""
    env = os.environ if environ is None else environ
    return _model_problem_for(tuple(env.get(name, "") for name in MODEL_SETTINGS))


@functools.lru_cache(maxsize=8)
def _model_problem_for(values: tuple[str, ...]) -> str:
    # Building the bot is the one authority on its settings; the answer is
    # kept per set of values, so the status poll does not build a client each time.
    from reply.model_client import KorvelReplyBot

    try:
        bot = KorvelReplyBot(dict(zip(MODEL_SETTINGS, values)))
    except Exception as error:  # the bot explains what to fix
        return str(error) or error.__class__.__name__
    bot.close()
    return ""


def build_snapshot(bot: Mapping[str, Any], environ: Mapping[str, str] | None = None) -> dict[str, Any]:
    env = os.environ if environ is None else environ
    authorized = account_authorized(env)
    model_ready = model_problem(env) == ""
    snapshot: dict[str, Any] = dict(bot)
    snapshot.update(
        {
            "korvel_authorization_ready": authorized,
            "authorization_verified": authorized,
            "managed_model_ready": model_ready,
            "config_ready": model_ready and authorized,
            "proxy_running": False,
            "proxy_base_url": None,
            "python": sys.executable,
            "cloud_config_change": cloud_config_change(),
            "config": {**tuning_summary(env), **local_ai_settings(env)},
            "marketplace": marketplace_summary(env),
            "onboarding": {
                "cookie_ok": authorized,
                "kb_ok": False,
                "items_count": 0,
                "items_filled": False,
            },
        }
    )
    risk = risk_state()
    snapshot["risk_state"] = risk
    snapshot["risk_paused"] = bool(snapshot.get("risk_paused")) or risk["paused"]
    return snapshot


def risk_state() -> dict[str, Any]:
    from services.notices.verification import risk_state as stored

    return stored()


def local_ai_settings(env: Mapping[str, str]) -> dict[str, Any]:
    from services.notices.cloud_config import local_ai_settings as settings

    return settings(env)


def cloud_config_change() -> dict[str, Any]:
    from services.notices.cloud_config import change_summary

    try:
        return change_summary()
    except Exception:  # no database yet
        return {"pending": False, "fields": [], "source_updated_at": None}
