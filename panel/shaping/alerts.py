"""Business alerts: the seller's rules that watch buyer messages (or the
bot's own replies) for keywords and expressions, and tell the seller in the
workbench and, when phones are bound, by phone notification.

A rule fires at most once per conversation within its cooldown and at most
``daily_limit_per_rule`` times a day; a "normal" rule keeps quiet during the
quiet hours (a "critical" one does not); with ``skip_when_manual`` nothing
fires for a conversation the seller has taken over.
"""

from __future__ import annotations

import datetime
import json
import logging
import queue
import re
import threading
import time
from collections.abc import Callable
from typing import Any

from reply.sources import BotAlert
from shaping import seller_regex
from storage.database import Database

log = logging.getLogger("korvel.alerts")

DEFAULT_DAILY_LIMIT = 20
DEFAULT_COOLDOWN = 300
MAX_RULES = 500
MAX_TERMS = 200
MAX_TERM = 200
NAME_PATTERN = re.compile(r"[A-Za-z0-9_]{1,64}")
QUIET_HOURS = re.compile(r"([01]\d|2[0-3]):([0-5]\d)-([01]\d|2[0-3]):([0-5]\d)")
MESSAGE_QUIET_HOURS = "静默时间段格式错误！必须为 HH:MM-HH:MM 格式，例如 23:00-07:00"
MESSAGE_BOTH_EMPTY = "关键词和正则表达式不能同时为空！"
MESSAGE_NAME = "规则唯一标识只能包含字母、数字和下划线！"
WATCHED = {"buyer_message": "buyer", "assistant_message": "assistant"}
# alerts the bot raises itself, logged as they come: kind → (log name, title)
SYSTEM_ALERTS = {"reply_limit": ("reply_limit", "⛔ 自动回复已达上限")}

_HANDLE = r"[a-z0-9_-]{4,}"
_MOBILE = r"1[3-9]\d{9}"
_SEPARATORS = r"\s*[:：是的=]+\s*"


def _preset(name, title, role, level, cooldown, keywords=(), regex_patterns=()):
    return {"name": name, "title": title, "role": role, "keywords": list(keywords),
            "regex_patterns": list(regex_patterns), "level": level, "cooldown_seconds": cooldown, "enabled": True}


PRESETS = (
    _preset("buyer_paid", "💰 买家拍下/付款", "buyer", "critical", 60,
            "拍下了,已拍下,[我已拍下,拍好了,拍了,付款了,已付款,已付,付了款,付完了,打款了,下单了,已下单".split(",")),
    _preset("buyer_complaint", "⚠️ 买家投诉/差评", "buyer", "critical", 300, "投诉,差评,不满意,骗子,举报".split(",")),
    _preset("buyer_after_sale", "↩️ 买家询问退换/售后", "buyer", "critical", 600,
            "退换,退货,退款,售后,不退不换,能退吗,可以退吗,能换吗,可以换吗".split(",")),
    _preset("buyer_asking_delivery_time", "⏰ 买家问发货/自提时间", "buyer", "normal", 900,
            "什么时候发货,多久发货,几天发,今天能发,什么时候方便,几点方便,可以自提吗,哪里自提".split(",")),
    _preset("buyer_now_asking", "🔔 买家询问当下安排", "buyer", "normal", 900,
            "现在能,现在可以,现在有空,现在方便,现在能拍,现在能发".split(",")),
    _preset("ai_sent_wechat", "🚨 AI 暴露微信号(疑似违规)", "assistant", "critical", 1800,
            regex_patterns=[r"(?i)(?:vx|wx|微信)[:：]?\s*" + _HANDLE, _MOBILE]),
    _preset("buyer_sent_wechat", "📱 买家发来微信号/手机号", "buyer", "critical", 300,
            regex_patterns=[r"(?i)[vw]x?" + _SEPARATORS + _HANDLE, r"(?i)微信" + _SEPARATORS + _HANDLE,
                            r"手机号?\s*[:：是的=]*\s*" + _MOBILE]),
    _preset("buyer_ask_for_wechat", "👋 买家求加微信", "buyer", "normal", 900,
            "加我vx,加我wx,加我微信,加我v,加你vx,加你v,你加我,你加我吧,加微信,加个微信,私聊,私信我".split(",")),
)


class AlertConfigError(ValueError):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def split_terms(value: Any, *, expressions: bool = False) -> list[str]:
    """A list stays a list; a text is split at commas and line breaks (an
    expression text only at line breaks: commas belong to quantifiers)."""
    if value is None:
        return []
    if isinstance(value, str):
        parts = re.split(r"[\r\n]+" if expressions else r"[,，\r\n]+", value)
    elif isinstance(value, list):
        parts = value
    else:
        raise AlertConfigError("关键词格式不正确")
    terms: list[str] = []
    for part in parts:
        if not isinstance(part, str):
            raise AlertConfigError("关键词格式不正确")
        text = part if expressions else part.strip()
        if text.strip() and text not in terms:
            terms.append(text)
    return terms


def _integer(value: Any, default: int, low: int, high: int) -> int:
    try:
        number = int(str(value).strip())
    except (TypeError, ValueError):
        return default
    return number if low <= number <= high else default


def normalise_rule(raw: Any) -> dict[str, Any]:
    if not isinstance(raw, dict):
        raise AlertConfigError("提醒规则格式不正确")
    name = raw.get("name")
    name = name.strip() if isinstance(name, str) else ""
    title = raw.get("title")
    title = title.strip() if isinstance(title, str) and title.strip() else name
    return {
        "name": name,
        "title": title[:100],
        "role": "assistant" if raw.get("role") == "assistant" else "buyer",
        "keywords": split_terms(raw.get("keywords")),
        "regex_patterns": split_terms(raw.get("regex_patterns"), expressions=True),
        "level": "critical" if raw.get("level") == "critical" else "normal",
        "cooldown_seconds": _integer(raw.get("cooldown_seconds"), DEFAULT_COOLDOWN, 0, 30 * 24 * 3600),
        "enabled": raw.get("enabled") is not False,
    }


def default_config() -> dict[str, Any]:
    return {"global": {"quiet_hours": "", "daily_limit_per_rule": DEFAULT_DAILY_LIMIT, "skip_when_manual": True},
            "rules": []}


def normalise_config(document: Any, *, check_patterns: bool = False) -> dict[str, Any]:
    """The whole configuration validated and normalised, or ``AlertConfigError``.
    With ``check_patterns`` (a configuration being saved) every expression is
    also compiled in a child process within time and memory limits
    (``seller_regex.check_pattern``; blocks: call it on a worker thread)."""
    if not isinstance(document, dict):
        raise AlertConfigError("提醒配置格式不正确")
    global_raw = document.get("global")
    if global_raw is None:
        global_raw = {}
    if not isinstance(global_raw, dict):
        raise AlertConfigError("全局设置格式不正确")
    quiet = global_raw.get("quiet_hours") or ""
    if not isinstance(quiet, str) or (quiet.strip() and not QUIET_HOURS.fullmatch(quiet.strip())):
        raise AlertConfigError(MESSAGE_QUIET_HOURS)
    skip = global_raw.get("skip_when_manual", True)
    rules_raw = document.get("rules") or []
    if not isinstance(rules_raw, list):
        raise AlertConfigError("提醒规则格式不正确")
    if len(rules_raw) > MAX_RULES:
        raise AlertConfigError(f"提醒规则最多 {MAX_RULES} 条")
    rules, names = [], set()
    for raw in rules_raw:
        rule = normalise_rule(raw)
        if not NAME_PATTERN.fullmatch(rule["name"]):
            raise AlertConfigError(MESSAGE_NAME)
        if rule["name"] in names:
            raise AlertConfigError(f"规则标识 “{rule['name']}” 已存在，请使用其他名称！")
        names.add(rule["name"])
        if not rule["keywords"] and not rule["regex_patterns"]:
            raise AlertConfigError(f"{rule['title']}：{MESSAGE_BOTH_EMPTY}")
        if len(rule["keywords"]) > MAX_TERMS or len(rule["regex_patterns"]) > MAX_TERMS:
            raise AlertConfigError(f"{rule['title']}：关键词或正则表达式最多 {MAX_TERMS} 条")
        if any(len(term) > MAX_TERM for term in rule["keywords"]):
            raise AlertConfigError(f"{rule['title']}：每个关键词最多 {MAX_TERM} 个字符")
        for pattern in rule["regex_patterns"]:
            try:
                (seller_regex.check_pattern if check_patterns else seller_regex.compile_pattern)(pattern)
            except seller_regex.PatternError as error:
                raise AlertConfigError(f"{rule['title']}：{error}") from None
        rules.append(rule)
    return {
        "global": {
            "quiet_hours": quiet.strip(),
            "daily_limit_per_rule": _integer(global_raw.get("daily_limit_per_rule"), DEFAULT_DAILY_LIMIT, 1, 100000),
            "skip_when_manual": skip is not False and skip not in ("0", "false", 0),
        },
        "rules": rules,
    }


def in_quiet_hours(quiet_hours: str, moment: datetime.datetime) -> bool:
    found = QUIET_HOURS.fullmatch(quiet_hours or "")
    if not found:
        return False
    start = int(found[1]) * 60 + int(found[2])
    end = int(found[3]) * 60 + int(found[4])
    minute = moment.hour * 60 + moment.minute
    if start == end:
        return False
    if start < end:
        return start <= minute < end
    return minute >= start or minute < end


def matched_term(rule: dict[str, Any], text: str, folded: str) -> str | None:
    for keyword in rule["_folded"]:
        if keyword in folded:
            return keyword
    for pattern in rule["regex_patterns"]:
        found = seller_regex.search(pattern, text)
        if found is not None:
            return found or pattern
    return None


class AlertConfigStore:
    def __init__(self, database: Database) -> None:
        self.database = database

    def load(self) -> dict[str, Any]:
        with self.database.connect() as connection:
            row = connection.execute("SELECT document FROM alert_config WHERE id = 1").fetchone()
        if row is None:
            return default_config()
        try:
            return normalise_config(json.loads(row[0]))
        except (ValueError, AlertConfigError):
            log.warning("stored alert configuration unreadable; using the defaults")
            return default_config()

    def version(self) -> float:
        with self.database.connect() as connection:
            row = connection.execute("SELECT updated_at FROM alert_config WHERE id = 1").fetchone()
        return row[0] if row else 0.0

    def save(self, document: Any, now: float) -> dict[str, Any]:
        config = normalise_config(document, check_patterns=True)
        with self.database.transaction() as connection:
            connection.execute(
                "INSERT INTO alert_config (id, document, updated_at) VALUES (1, ?, ?)"
                " ON CONFLICT (id) DO UPDATE SET document = excluded.document,"
                " updated_at = MAX(excluded.updated_at, alert_config.updated_at + 0.000001)",
                (json.dumps(config, ensure_ascii=False), now),
            )
        return config

    def recent(self, limit: int = 50) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT id, rule_name, title, level, role, conversation_id, buyer_id, item_id, content, matched, ts, read"
                " FROM alert_log ORDER BY id DESC LIMIT ?", (limit,)
            ).fetchall()
        return [dict(row) | {"read": bool(row["read"])} for row in rows]

    def mark_read(self) -> None:
        with self.database.transaction() as connection:
            connection.execute("UPDATE alert_log SET read = 1 WHERE read = 0")

    def unread_count(self) -> int:
        with self.database.connect() as connection:
            return int(connection.execute("SELECT COUNT(*) FROM alert_log WHERE read = 0").fetchone()[0])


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
        self.database = database
        self.config_store = AlertConfigStore(database)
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
        if not conversation_id:
            return False
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT manual_mode FROM conversations WHERE conversation_id = ?", (conversation_id,)
            ).fetchone()
        return bool(row and row[0])

    def record(self, alert: BotAlert) -> list[dict[str, Any]]:
        """The log entry of an alert the bot raises itself (``SYSTEM_ALERTS``):
        no rule, cooldown or quiet hours; the bot sends each one once."""
        name, title = SYSTEM_ALERTS[alert.kind]
        now = alert.ts or self._clock()
        entry = {"rule_name": name, "title": title, "level": alert.level, "role": "buyer",
                 "conversation_id": alert.conversation_id, "buyer_id": alert.buyer_id, "item_id": alert.item_id,
                 "content": alert.message[:500], "matched": str(alert.detail.get("limit", ""))[:100],
                 "day": self._local_time(now).strftime("%Y-%m-%d"), "ts": now}
        with self.database.transaction(synchronous_normal=True) as connection:
            cursor = connection.execute(
                "INSERT INTO alert_log (rule_name, title, level, role, conversation_id, buyer_id, item_id, content,"
                " matched, day, ts) VALUES (:rule_name, :title, :level, :role, :conversation_id, :buyer_id,"
                " :item_id, :content, :matched, :day, :ts)", entry,
            )
        entry["id"] = cursor.lastrowid
        return [entry]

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
        fired = []
        with self.database.transaction(synchronous_normal=True) as connection:
            for rule, term in candidates:
                row = connection.execute(
                    "SELECT last_fired_at FROM alert_rule_state WHERE rule_name = ? AND scope_key = ?",
                    (rule["name"], scope_key),
                ).fetchone()
                if row is not None and now - row[0] < rule["cooldown_seconds"]:
                    continue
                count = connection.execute(
                    "SELECT COUNT(*) FROM alert_log WHERE rule_name = ? AND day = ?", (rule["name"], day)
                ).fetchone()[0]
                if count >= limit:
                    continue
                connection.execute(
                    "INSERT INTO alert_rule_state (rule_name, scope_key, last_fired_at) VALUES (?, ?, ?)"
                    " ON CONFLICT (rule_name, scope_key) DO UPDATE SET last_fired_at = excluded.last_fired_at",
                    (rule["name"], scope_key, now),
                )
                entry = {"rule_name": rule["name"], "title": rule["title"], "level": rule["level"], "role": role,
                         "conversation_id": alert.conversation_id, "buyer_id": alert.buyer_id,
                         "item_id": alert.item_id, "content": alert.content[:500], "matched": term[:100],
                         "day": day, "ts": now}
                cursor = connection.execute(
                    "INSERT INTO alert_log (rule_name, title, level, role, conversation_id, buyer_id, item_id, content,"
                    " matched, day, ts) VALUES (:rule_name, :title, :level, :role, :conversation_id, :buyer_id,"
                    " :item_id, :content, :matched, :day, :ts)", entry,
                )
                entry["id"] = cursor.lastrowid
                fired.append(entry)
        return fired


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
