"""The status snapshot of the workbench (``GET /api/status``) and the start
preconditions of the reception.

``SNAPSHOT_FIELDS`` is the one list of the snapshot's fields, one name per
fact; the pages read only these names, and the tests compare both the panel's
answer and the snapshot the page tests use (recorded from a real panel) with
it."""
from __future__ import annotations

import functools
import logging
import os
import sys
from collections.abc import Mapping
from typing import Any

from panel_settings import get_settings
from services.settings_form import tuning_summary

log = logging.getLogger("korvel.panel.status")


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

SNAPSHOT_FIELDS: dict[str, str] = {
    "process_running": "the bot process runs",
    "service_ready": "the bot really receives: its process runs and its health state is \"running\"",
    "pid": "the bot process's id, or null",
    "service_health": "object: state (\"stopped\", \"starting\", \"running\", \"connection_error\", "
    "\"risk_paused\", \"exited\", \"restarting\") and message",
    "last_exit": "the bot's last exit while it does not run (message, code, exit_code, pid, log_path), or null",
    "restart": "the automatic restart of a bot that ended without being told to: state (\"pending\" or "
    "\"given_up\"), due_at, attempt, message; or null",
    "log_path": "the bot's current or last log file, or null",
    "started_at": "when the running bot started (epoch seconds), or null",
    "korvel_authorization_ready": "a marketplace account is authorised on this machine",
    "managed_model_ready": "the AI service's settings build a reply bot",
    "config_ready": "every start precondition holds (AI service and authorisation)",
    "proxy_running": "the local model proxy runs (this edition has none: always false)",
    "proxy_base_url": "the local model proxy's address (always null)",
    "python": "the interpreter the panel runs on",
    "risk_state": "the security-verification pause: object with paused, message, since; paused also while "
    "the bot reports the pause",
    "cloud_config_change": "object: pending, fields (names), source_updated_at",
    "config": "the current reply settings the frame shows (style preset, temperature, tokens, ...)",
    "marketplace": "which marketplace the reception uses: kind, demo, label, buyer_page_url, running, ...",
    "onboarding": "the customer task list: cookie_ok (an account is authorised), kb_ok (the current account's "
    "knowledge base holds a pair or a confirmed fact), items_count (items synced), items_filled (the seller saved "
    "data of their own for at least one item)",
    "model_alert": "the bot's last model failure while it is recent (message, at), or null",
}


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
    """The snapshot from the bot service's part (``BotService.snapshot``) and
    the settings; its fields are exactly ``SNAPSHOT_FIELDS``."""
    env = os.environ if environ is None else environ
    authorized = account_authorized(env)
    model_ready = model_problem(env) == ""
    health = bot.get("service_health") or {}
    stored = risk_state()
    paused = stored["paused"] or (bool(bot.get("process_running")) and health.get("state") == "risk_paused")
    snapshot: dict[str, Any] = dict(bot)
    snapshot.update(
        {
            "korvel_authorization_ready": authorized,
            "managed_model_ready": model_ready,
            "config_ready": model_ready and authorized,
            "proxy_running": False,
            "proxy_base_url": None,
            "python": sys.executable,
            "risk_state": {**stored, "paused": paused},
            "cloud_config_change": cloud_config_change(),
            "config": {**tuning_summary(env), **local_ai_settings(env)},
            "marketplace": marketplace_summary(env),
            "onboarding": onboarding(authorized),
            "model_alert": model_alert(),
        }
    )
    return snapshot


def onboarding(authorized: bool) -> dict[str, Any]:
    """The customer task list, read from the stores."""
    from services.kb.scope import current_scope
    from storage.database import get_database
    from storage.items import ItemStore
    from storage.kb import KnowledgeStore

    try:
        database = get_database()
        scope = current_scope()
        kb_ok = bool(scope) and KnowledgeStore(database).has_content(scope)
        items_count, items_edited = ItemStore(database).counts()
    except Exception as error:  # no database yet: nothing filled in
        log.warning("the task list cannot be read: %s", type(error).__name__)
        kb_ok, items_count, items_edited = False, 0, 0
    return {"cookie_ok": authorized, "kb_ok": kb_ok, "items_count": items_count, "items_filled": items_edited > 0}


def model_alert() -> dict[str, Any] | None:
    from services import conversations

    try:
        return conversations.model_alert()
    except Exception:  # the database is not there yet
        return None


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
