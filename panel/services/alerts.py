"""Business alerts: the seller's rules that watch buyer messages (or the
bot's own replies) for keywords and expressions, and tell the seller in the
workbench and, when phones are bound, by phone notification. Here: the
rules' checks, the presets and the configuration; the bot evaluates them
with ``reply.business_alerts``.

A rule fires at most once per conversation within its cooldown and at most
``daily_limit_per_rule`` times a day; a "normal" rule keeps quiet during the
quiet hours (a "critical" one does not); with ``skip_when_manual`` nothing
fires for a conversation the seller has taken over.
"""

from __future__ import annotations

import datetime
import json
import logging
import re
from typing import Any

from http_edge.refusal import Refusal
from services import seller_regex
from storage.alerts import AlertTables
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


class AlertConfigError(Refusal):
    code = "alert_config_invalid"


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
    """The alert configuration (checked on save) and the alerts that fired."""

    def __init__(self, database: Database, *, keep_read_connections: bool = False) -> None:
        self.tables = AlertTables(database, keep_read_connections=keep_read_connections)

    def load(self) -> dict[str, Any]:
        document = self.tables.config_document()
        if document is None:
            return default_config()
        try:
            return normalise_config(json.loads(document))
        except (ValueError, AlertConfigError):
            log.warning("stored alert configuration unreadable; using the defaults")
            return default_config()

    def version(self) -> float:
        return self.tables.config_version()

    def save(self, document: Any, now: float) -> dict[str, Any]:
        config = normalise_config(document, check_patterns=True)
        self.tables.save_config_document(json.dumps(config, ensure_ascii=False), now)
        return config

    def recent(self, limit: int = 50) -> list[dict[str, Any]]:
        return self.tables.recent(limit)

    def mark_read(self) -> None:
        self.tables.mark_read()

    def unread_count(self) -> int:
        return self.tables.unread_count()
