"""What the panel tells the desktop shell beside the window: the facts the
tray shows, and the events that deserve a desktop notification.

Both go through files in the supervisor folder, like the request channel's:

``supervisor/desktop_state.json`` is rewritten (atomically) every second
while the panel runs::

    {"pid": <the panel's process>, "ts": <seconds>, "reception_running": bool,
     "risk_paused": bool, "verification_pending": bool,
     "authorization_ended": bool, "waiting_for_seller": <count>}

The shell decides the tray's state from it and from its heartbeat; a
document that is malformed, stale (older than 10 s) or of another process
than the runtime the supervisor started is never shown as the present.
When one of these facts or the bot's own state (starting, receiving,
restarting) changes, the pages hear of it too: a service event of kind
``status_changed`` (without a message) in the bot's event feed, on which the
workbench reads its status again instead of asking on a timer.

``supervisor/desktop_notifications/<time>-<n>.json`` is one notification,
written with a temporary name and renamed, which the shell reads and
deletes::

    {"kind": "handover" | "business_alert" | "marketplace_pause" |
     "authorization_ended", "title": text, "body": text,
     "conversation_id": text or null, "created_at": <seconds>}

The panel picks them from the bot's event feed (``bot_events``): a
conversation handed to the seller (a rule's hand-over, a model failure), a
business alert, a risk pause or verification request, the authorisation's
end. Here the seller's settings apply: each kind can be turned off
(``DESKTOP_NOTIFY_*``, panel_settings.py), and during the alerts' quiet hours
only the marketplace's pause, the authorisation's end and critical alerts
are handed on. The shell groups and paces them and shows them only while
its window is hidden or not focused.
"""

from __future__ import annotations

import datetime
import json
import logging
import os
import threading
import time
from pathlib import Path
from typing import Any

from panel_settings import get_desktop_notify_settings
from utils.atomic_file import write_text_atomically
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.desktop")

INTERVAL_SECONDS = 1.0

HANDOVER = "handover"
BUSINESS_ALERT = "business_alert"
MARKETPLACE_PAUSE = "marketplace_pause"
AUTHORIZATION_ENDED = "authorization_ended"

TITLE_MANUAL_RULE = "买家等待人工回复"
TITLE_MODEL_FAILED = "AI 回复失败，请人工回复"
TITLE_BUSINESS_ALERT = "业务提醒"
TITLE_RISK_PAUSED = "Korvel已暂停店铺消息"
TITLE_CAPTCHA = "Korvel要求安全验证"
TITLE_AUTHORIZATION_ENDED = "Korvel授权已失效"
BODY_AUTHORIZATION_ENDED = "请打开工作台重新扫码授权。"


# -- the tray's facts ---------------------------------------------------------------


def desktop_facts(now: float | None = None) -> dict[str, Any]:
    """The facts of this moment, in the document's key order. They are the
    workbench's: the reception runs when the status snapshot says the bot
    receives; the authorisation has ended while the bot reports so or the
    chosen account is marked expired (until the seller scans again)."""
    return _facts_and_service(now)[0]


def _facts_and_service(now: float | None) -> tuple[dict[str, Any], tuple]:
    """The document's facts, and the bot's own state beside them (starting,
    receiving, restarting...), which the pages' status shows too."""
    from services.bot_activity import read_activity, report_is_fresh
    from services.bot_service import AUTHORIZATION_EXPIRED, get_bot_service
    from services.notices.verification import latest_challenge, risk_state

    now = time.time() if now is None else now
    snapshot = get_bot_service().snapshot()
    ended = False
    if snapshot.get("process_running"):
        report = read_activity(get_runtime_paths().bot_activity_file)
        ended = bool(
            report and report.get("pid") == snapshot.get("pid") and report_is_fresh(report, now)
            and report.get("code") == AUTHORIZATION_EXPIRED
        )
    try:
        from services.accounts import current_account_expired

        ended = ended or current_account_expired()
    except Exception:  # no database yet
        pass
    try:
        verification = bool(latest_challenge(now).get("has"))
    except Exception:  # no database yet
        verification = False
    document = {
        "pid": os.getpid(),
        "ts": now,
        "reception_running": bool(snapshot.get("service_ready")),
        "risk_paused": bool(risk_state().get("paused")),
        "verification_pending": verification,
        "authorization_ended": ended,
        "waiting_for_seller": waiting_for_seller(),
    }
    health = snapshot.get("service_health") or {}
    restart = snapshot.get("restart") or {}
    return document, (bool(snapshot.get("service_ready")), health.get("state"), restart.get("state"))


def waiting_for_seller() -> int:
    from services.conversations import store

    try:
        return store().waiting_for_seller()
    except Exception:  # no database yet
        return 0


STATUS_CHANGED = {"type": "service_event", "kind": "status_changed", "message": "", "level": "info"}
UNSTAMPED_FACTS = ("pid", "ts")


def write_desktop_state(now: float | None = None) -> dict[str, Any]:
    """Writes the document; answers what the pages' status is made of: its
    facts (without process and time) and the bot's own state."""
    document, service = _facts_and_service(now)
    write_text_atomically(get_runtime_paths().desktop_state_file, json.dumps(document, ensure_ascii=False))
    facts = {key: value for key, value in document.items() if key not in UNSTAMPED_FACTS}
    facts["service"] = service
    return facts


def announce_status_change() -> None:
    from services.conversations import store

    store().emit(dict(STATUS_CHANGED))


# -- notifications -------------------------------------------------------------------


def _conversation_line(conversation_id: str) -> str:
    """"<buyer>：<their last message>" for the notification's text."""
    from services.conversations import store

    if not conversation_id:
        return ""
    try:
        summary = store().conversation(conversation_id) or {}
    except Exception:
        return ""
    buyer = summary.get("buyer_display_name") or summary.get("user_id") or "买家"
    text = " ".join(str(summary.get("last_message_preview") or summary.get("last_content") or "").split())
    return f"{buyer}：{text[:60]}" if text else str(buyer)


def notification_for(event: dict[str, Any]) -> dict[str, Any] | None:
    """The notification an event of the bot's feed asks for, before the
    seller's settings; None for the events that ask for none."""
    if event.get("type") != "service_event":
        return None
    kind = event.get("kind")
    conversation = str(event.get("conversation_id") or "")
    message = str(event.get("message") or "")
    if kind == "manual_rule":
        return {"kind": HANDOVER, "title": TITLE_MANUAL_RULE, "body": _conversation_line(conversation),
                "conversation_id": conversation or None, "critical": False}
    if kind == "model_failed":
        return {"kind": HANDOVER, "title": TITLE_MODEL_FAILED, "body": _conversation_line(conversation) or message,
                "conversation_id": conversation or None, "critical": False}
    if kind == "business_alert":
        body = message.removeprefix("提醒：")
        return {"kind": BUSINESS_ALERT, "title": TITLE_BUSINESS_ALERT, "body": body,
                "conversation_id": conversation or None, "critical": event.get("level") == "critical"}
    if kind == "risk_paused":
        return {"kind": MARKETPLACE_PAUSE, "title": TITLE_RISK_PAUSED, "body": message, "conversation_id": None,
                "critical": True}
    if kind == "captcha_required":
        return {"kind": MARKETPLACE_PAUSE, "title": TITLE_CAPTCHA, "body": message, "conversation_id": None,
                "critical": True}
    if kind == "session_expired":
        return {"kind": AUTHORIZATION_ENDED, "title": TITLE_AUTHORIZATION_ENDED, "body": BODY_AUTHORIZATION_ENDED,
                "conversation_id": None, "critical": True}
    return None


def quiet_hours_now(moment: datetime.datetime | None = None) -> bool:
    """Whether the business alerts' quiet hours hold now."""
    from services.alerts import AlertConfigStore, in_quiet_hours
    from storage.database import get_database

    try:
        quiet = AlertConfigStore(get_database()).load()["global"]["quiet_hours"]
    except Exception:  # no database yet
        return False
    return in_quiet_hours(quiet, moment or datetime.datetime.now())


def admitted(notification: dict[str, Any], *, enabled: dict[str, bool], quiet: bool) -> bool:
    """The seller's settings: the kind's switch, and the quiet hours for all
    but the critical ones."""
    if not enabled.get(notification["kind"], True):
        return False
    return notification["critical"] or not quiet


class NotificationWriter:
    """Writes one file per notification into the shell's folder."""

    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)
        self._sequence = 0

    def write(self, notification: dict[str, Any], now: float) -> Path:
        self._sequence += 1
        document = {
            "kind": notification["kind"],
            "title": notification["title"],
            "body": notification["body"],
            "conversation_id": notification["conversation_id"],
            "created_at": now,
        }
        path = self.folder / f"{time.time_ns():020d}-{self._sequence:06d}.json"
        write_text_atomically(path, json.dumps(document, ensure_ascii=False))
        return path


class DesktopLink:
    """The panel's thread for the shell: the tray's facts every second, and
    the notifications of the bot's new events."""

    def __init__(self, interval: float = INTERVAL_SECONDS) -> None:
        self.interval = interval
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._cursor: int | None = None
        self._facts: dict[str, Any] | None = None
        self._writer = NotificationWriter(get_runtime_paths().desktop_notifications_dir)

    def start(self) -> None:
        if self._thread is not None:
            return
        self._thread = threading.Thread(target=self._run, name="desktop-link", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def _run(self) -> None:
        while not self._stop.is_set():
            self.tick()
            self._stop.wait(self.interval)

    def tick(self, now: float | None = None) -> None:
        now = time.time() if now is None else now
        try:
            facts = write_desktop_state(now)
        except Exception:
            log.exception("the desktop state could not be written")
        else:
            changed = self._facts is not None and facts != self._facts
            self._facts = facts
            if changed:
                try:
                    announce_status_change()
                except Exception:
                    log.exception("the status change could not be announced")
        try:
            self.pass_on_events(now)
        except Exception:
            log.exception("desktop notifications could not be passed on")

    def pass_on_events(self, now: float) -> int:
        """Hands the notifications of the events since the last call to the
        shell; the events before the first call are history, not news."""
        from services.conversations import store

        feed = store()
        if self._cursor is None:
            self._cursor = feed.last_event_id()
            return 0
        events = feed.events_after(self._cursor)
        if not events:
            return 0
        self._cursor = events[-1][0]
        enabled = get_desktop_notify_settings()
        quiet: bool | None = None
        written = 0
        for _, event in events:
            notification = notification_for(event)
            if notification is None:
                continue
            if quiet is None:
                quiet = quiet_hours_now()
            if not admitted(notification, enabled=enabled, quiet=quiet):
                log.info("desktop notification %s held back by the seller's settings", notification["kind"])
                continue
            self._writer.write(notification, now)
            written += 1
        return written


_link: DesktopLink | None = None


def start_desktop_link() -> None:
    global _link
    if _link is None:
        _link = DesktopLink()
    _link.start()


def stop_desktop_link() -> None:
    global _link
    if _link is not None:
        _link.stop()
        _link = None
