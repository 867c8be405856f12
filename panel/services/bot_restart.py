"""Restarting the bot so that it picks up new settings or another account."""

from __future__ import annotations

import logging

from services.bot_service import get_bot_service

log = logging.getLogger("korvel.panel.bot")


def bot_running() -> bool:
    return bool(get_bot_service().snapshot().get("process_running"))


def restart_if_running() -> tuple[bool, bool]:
    """Stops and starts the bot when it runs; returns (was running, restarted)."""
    service = get_bot_service()
    if not service.snapshot().get("process_running"):
        return False, False
    stopped = service.stop()
    if not stopped.get("success"):
        log.warning("bot restart: the stop failed: %s", stopped.get("status"))
        return True, False
    started = service.start()
    if not started.get("success"):
        log.warning("bot restart: the start failed: %s", started.get("status"))
    return True, bool(started.get("success"))
