"""The bot's side of the business alerts: which rules a message fires
(``AlertEvaluator``, with each rule's cooldown per conversation and daily
limit kept in the alert tables) and the sink that evaluates on a worker
thread and tells the seller in the workbench and by phone
(``BusinessAlertSink``). The rules and their checks are ``services.alerts``.
"""

from __future__ import annotations

import datetime
import logging
import queue
import threading
import time
from collections.abc import Callable
from typing import Any

from reply.sources import BotAlert
from services.alerts import SYSTEM_ALERTS, WATCHED, AlertConfigStore, default_config, in_quiet_hours, matched_term
from storage.alerts import AlertTables
from storage.database import Database

log = logging.getLogger("korvel.alerts")


def default_phone_notify(kind: str, text: str) -> None:
    try:
        from services import phone_notify
    except ImportError:
        return
    kinds = getattr(phone_notify, "NOTIFY_KINDS", {})
    phone_kind = "paid_order" if kind == "buyer_paid" and "paid_order" in kinds else "business_alert"
    if kinds and phone_kind not in kinds:
        return
    try:
        phone_notify.notify(phone_kind, text)
    except Exception:
        log.warning("phone notification of alert %s failed", kind, exc_info=True)


class AlertEvaluator:
    """Decides which alert rules a message fires (no side effects besides
    the cooldown and daily-limit bookkeeping, which are in the database)."""

    def __init__(self, database: Database, *, clock: Callable[[], float] = time.time,
                 local_time: Callable[[float], datetime.datetime] = datetime.datetime.fromtimestamp) -> None:
        # one worker thread evaluates: its reads keep their connection
        self.tables = AlertTables(database, keep_read_connections=True)
        self.config_store = AlertConfigStore(database, keep_read_connections=True)
        self._clock = clock
        self._local_time = local_time
        self._version: float | None = None
        self._config: dict[str, Any] = default_config()

    def config(self) -> dict[str, Any]:
        version = self.config_store.version()
        if version != self._version:
            config = self.config_store.load()
            for rule in config["rules"]:
                rule["_folded"] = [keyword.casefold() for keyword in rule["keywords"]]
            self._config, self._version = config, version
        return self._config

    def candidates(self, role: str, text: str, *, now: float) -> list[tuple[dict[str, Any], str]]:
        """Rules whose terms match, before cooldown, limit and quiet hours."""
        config = self.config()
        quiet = in_quiet_hours(config["global"]["quiet_hours"], self._local_time(now))
        folded = text.casefold()
        found = []
        for rule in config["rules"]:
            if not rule["enabled"] or rule["role"] != role or (quiet and rule["level"] != "critical"):
                continue
            term = matched_term(rule, text, folded)
            if term is not None:
                found.append((rule, term))
        return found

    def _manual(self, conversation_id: str) -> bool:
        return bool(conversation_id) and self.tables.manual_mode(conversation_id)

    def record(self, alert: BotAlert) -> list[dict[str, Any]]:
        """The log entry of an alert the bot raises itself (``SYSTEM_ALERTS``):
        no rule, cooldown or quiet hours; the bot sends each one once."""
        name, title = SYSTEM_ALERTS[alert.kind]
        now = alert.ts or self._clock()
        entry = {"rule_name": name, "title": title, "level": alert.level, "role": "buyer",
                 "conversation_id": alert.conversation_id, "buyer_id": alert.buyer_id, "item_id": alert.item_id,
                 "content": alert.message[:500], "matched": str(alert.detail.get("limit", ""))[:100],
                 "day": self._local_time(now).strftime("%Y-%m-%d"), "ts": now}
        return [self.tables.record(entry)]

    def fire(self, alert: BotAlert) -> list[dict[str, Any]]:
        """The log entries of the rules this message fires (already recorded)."""
        role = WATCHED.get(alert.kind)
        if role is None or not alert.content:
            return []
        now = alert.ts or self._clock()
        candidates = self.candidates(role, alert.content, now=now)
        if not candidates:
            return []
        config = self._config
        if config["global"]["skip_when_manual"] and self._manual(alert.conversation_id):
            return []
        day = self._local_time(now).strftime("%Y-%m-%d")
        limit = config["global"]["daily_limit_per_rule"]
        scope_key = alert.conversation_id or alert.buyer_id or "-"
        entries = [
            {"rule_name": rule["name"], "title": rule["title"], "level": rule["level"], "role": role,
             "conversation_id": alert.conversation_id, "buyer_id": alert.buyer_id,
             "item_id": alert.item_id, "content": alert.content[:500], "matched": term[:100],
             "day": day, "ts": now}
            for rule, term in candidates
        ]
        cooldowns = [rule["cooldown_seconds"] for rule, _ in candidates]
        return self.tables.record_due(entries, cooldowns, scope_key, limit)


def alert_text(entry: dict[str, Any]) -> str:
    if entry["rule_name"] in {name for name, _ in SYSTEM_ALERTS.values()}:
        return f"{entry['title']}：{entry['content'][:120]}"
    who = "买家" if entry["role"] == "buyer" else "AI 回复"
    return f"{entry['title']}：{who}说“{entry['content'][:80]}”"


class BusinessAlertSink:
    """The bot's alert sink: evaluates on a worker thread (``notify`` never
    blocks the bot), shows each fired alert in the workbench and sends it to
    the seller's phones."""

    def __init__(self, database: Database, *, emit: Callable[[dict[str, Any], float], None] | None = None,
                 phone: Callable[[str, str], None] = default_phone_notify,
                 evaluator: AlertEvaluator | None = None) -> None:
        self.evaluator = evaluator or AlertEvaluator(database)
        self._emit = emit
        self._phone = phone
        self._queue: queue.SimpleQueue[BotAlert | None] = queue.SimpleQueue()
        self._worker = threading.Thread(target=self._run, name="business-alerts", daemon=True)
        self._worker.start()

    def notify(self, alert: BotAlert) -> None:
        if alert.kind in WATCHED or alert.kind in SYSTEM_ALERTS:
            self._queue.put(alert)

    def close(self) -> None:
        self._queue.put(None)
        self._worker.join(timeout=5)

    def _run(self) -> None:
        while True:
            alert = self._queue.get()
            if alert is None:
                return
            try:
                self.deliver(alert)
            except Exception:
                log.exception("alert evaluation failed")

    def deliver(self, alert: BotAlert) -> list[dict[str, Any]]:
        fired = self.evaluator.record(alert) if alert.kind in SYSTEM_ALERTS else self.evaluator.fire(alert)
        for entry in fired:
            text = alert_text(entry)
            if self._emit is not None:
                try:
                    self._emit({"type": "service_event", "kind": "business_alert", "message": "提醒：" + text,
                                "detail": entry["rule_name"], "conversation_id": entry["conversation_id"],
                                "level": entry["level"], "auto_recovery": False, "expires_at": None}, entry["ts"])
                except Exception:
                    log.exception("alert %s could not be shown in the workbench", entry["rule_name"])
            self._phone(entry["rule_name"], text)
        return fired
