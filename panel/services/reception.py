"""Starting the reception, the bot answering buyers: the rules checked before
a start (a usable model, an authorised marketplace account), then the bot
service's start. Every way of starting the reception goes through here."""

from __future__ import annotations

from typing import Any

from services.bot_service import get_bot_service
from services.workbench_status import account_authorized, model_problem

MESSAGE_MODEL_NOT_READY = "AI 服务尚未配置好，请先填写模型 API Key 和服务地址。"
MESSAGE_NOT_AUTHORIZED = "Korvel店铺尚未授权，请先扫码授权。"


def start_reception() -> dict[str, Any]:
    """Starts the bot when the settings allow it; the answer has ``success``,
    ``status`` and ``message`` (and ``code`` when the start is refused)."""
    if model_problem():
        return {"success": False, "status": "config_needed", "code": "model_not_configured", "message": MESSAGE_MODEL_NOT_READY}
    if not account_authorized():
        return {
            "success": False,
            "status": "login_needed",
            "next_step": "scan_login",
            "code": "authorization_not_verified",
            "message": MESSAGE_NOT_AUTHORIZED,
        }
    return get_bot_service().start()


def resume_reception() -> dict[str, Any] | None:
    """At panel start: a reception that was on when the previous panel ended
    without the seller stopping it comes back (after a quit of the product
    only with the seller's "auto start" preference), when the settings still
    allow a start; a bot left running by that panel is adopted and watched."""
    from services.settings_service import auto_start_reception

    service = get_bot_service()
    service.adopt_now()
    if model_problem() or not account_authorized():
        return None
    return service.resume_if_wanted(after_quit=auto_start_reception())
