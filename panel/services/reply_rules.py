"""Keyword reply rules: validation of the seller's form, the list, and the
matching the bot applies before the knowledge base and the model.

Order: enabled rules by priority (larger first), then by age. A rule of
scope "item" applies only to conversations about its item. ``contains`` and
``exact`` compare case-insensitively (exact ignores surrounding blanks);
``regex`` searches with the seller-pattern time limit. A matching rule whose
cooldown still runs for this buyer is passed over, so the next rule, the
knowledge base or the model answers instead.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from limits import RULE_MAX_PATTERN_CHARS as MAX_PATTERN
from limits import RULE_MAX_REPLY_CHARS as MAX_REPLY
from http_edge.refusal import Refusal
from reply.sources import ReplyContext, RuleMatch
from services import seller_regex
from storage.database import Database
from storage.reply_rules import ReplyRuleStore

SCOPES = ("global", "item")
MATCH_TYPES = ("contains", "exact", "regex")
RESPONSE_TYPES = ("text", "no_reply", "manual")
MAX_ITEM_ID = 64
MAX_COOLDOWN = 30 * 24 * 3600
PRIORITY_RANGE = (-100000, 100000)
ACTIONS = {"text": "reply", "no_reply": "no_reply", "manual": "manual"}
MAX_TEST_TEXT = 2000


class RuleInputError(Refusal):
    code = "rule_invalid"


def _text(form: Mapping[str, Any], name: str) -> str:
    value = form.get(name, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise RuleInputError(f"字段 {name} 格式不正确")
    return value


def _integer(form: Mapping[str, Any], name: str, default: int, low: int, high: int, label: str) -> int:
    raw = _text(form, name).strip()
    if raw == "":
        return default
    try:
        value = int(raw)
    except ValueError:
        raise RuleInputError(f"{label}必须是整数") from None
    if not low <= value <= high:
        raise RuleInputError(f"{label}必须在 {low} 到 {high} 之间")
    return value


def validate_form(form: Mapping[str, Any]) -> dict[str, Any]:
    """The rule fields from a submitted form, or ``RuleInputError``."""
    scope = _text(form, "scope").strip() or "global"
    if scope not in SCOPES:
        raise RuleInputError("作用范围只能是全局或指定商品")
    match_type = _text(form, "match_type").strip() or "contains"
    if match_type not in MATCH_TYPES:
        raise RuleInputError("匹配方式只能是包含、完全相同或正则")
    response_type = _text(form, "response_type").strip() or "text"
    if response_type not in RESPONSE_TYPES:
        raise RuleInputError("动作只能是文本回复、不回复或转人工")
    item_id = _text(form, "item_id").strip() if scope == "item" else ""
    if scope == "item":
        if not item_id:
            raise RuleInputError("指定商品的规则需要填写商品 ID")
        if len(item_id) > MAX_ITEM_ID or any(ch.isspace() for ch in item_id):
            raise RuleInputError("商品 ID 格式不正确")
    pattern = _text(form, "pattern")
    if match_type != "regex":
        pattern = pattern.strip()
    if not pattern.strip():
        raise RuleInputError("请填写匹配内容")
    if len(pattern) > MAX_PATTERN:
        raise RuleInputError(f"匹配内容最多 {MAX_PATTERN} 个字符")
    if match_type == "regex":
        try:
            seller_regex.check_pattern(pattern)
        except seller_regex.PatternError as error:
            raise RuleInputError(str(error)) from None
    reply_text = _text(form, "reply_text").strip() if response_type == "text" else ""
    if response_type == "text" and not reply_text:
        raise RuleInputError("文本回复的规则需要填写回复内容")
    if len(reply_text) > MAX_REPLY:
        raise RuleInputError(f"回复内容最多 {MAX_REPLY} 个字符")
    enabled_raw = _text(form, "enabled").strip().lower()
    if enabled_raw not in ("", "1", "0", "true", "false", "on", "off"):
        raise RuleInputError("启用状态只能是 1 或 0")
    return {
        "scope": scope,
        "item_id": item_id,
        "match_type": match_type,
        "priority": _integer(form, "priority", 100, *PRIORITY_RANGE, "优先级"),
        "response_type": response_type,
        "reply_text": reply_text,
        "cooldown_seconds": _integer(form, "cooldown_seconds", 3600, 0, MAX_COOLDOWN, "冷却时间"),
        "pattern": pattern,
        "enabled": 0 if enabled_raw in ("0", "false", "off") else 1,
    }


def parse_enabled(value: Any) -> bool:
    text = str(value if value is not None else "").strip()
    if text not in ("0", "1"):
        raise RuleInputError("启用状态只能是 1 或 0")
    return text == "1"


def parse_rule_id(value: str) -> int:
    if not value.isdigit() or len(value) > 12:
        raise RuleInputError("规则编号不正确")
    return int(value)


class RuleSet:
    """Enabled rules prepared for matching, in priority order: patterns
    case-folded, expressions compiled, exact texts in a lookup table."""

    def __init__(self, rules: list[dict[str, Any]]) -> None:
        self.rules = rules
        self._entries = []
        self._exact: dict[str, list[int]] = {}
        for index, rule in enumerate(rules):
            folded = rule["pattern"].strip().casefold()
            compiled = None
            if rule["match_type"] == "regex":
                try:
                    compiled = seller_regex.compile_pattern(rule["pattern"])
                except seller_regex.PatternError:
                    continue  # stored before it was checked; never matches
            elif rule["match_type"] == "exact":
                self._exact.setdefault(folded, []).append(index)
            item = rule["item_id"] if rule["scope"] == "item" else None
            self._entries.append((index, rule["match_type"], folded, compiled, item))

    def matches(self, text: str, item_id: str):
        """The rules that match, best first (a generator: stop at the first you take)."""
        folded = text.casefold()
        exact = set(self._exact.get(folded.strip(), ()))
        timeout = seller_regex.MATCH_TIMEOUT_SECONDS
        for index, kind, pattern, compiled, item in self._entries:
            if item is not None and item != item_id:
                continue
            if kind == "contains":
                if pattern not in folded:
                    continue
            elif kind == "exact":
                if index not in exact:
                    continue
            else:
                try:
                    if compiled.search(text, timeout=timeout) is None:
                        continue
                except TimeoutError:
                    seller_regex.log.warning("reply rule %s gave up on a message (time limit)", self.rules[index]["id"])
                    continue
            yield self.rules[index]


def first_match(rules: list[dict[str, Any]] | RuleSet, text: str, item_id: str,
                accept: Callable[[dict[str, Any]], bool] | None = None):
    rule_set = rules if isinstance(rules, RuleSet) else RuleSet(rules)
    for rule in rule_set.matches(text, item_id):
        if accept is None or accept(rule):
            return rule
    return None


@dataclass
class ReplyRuleService:
    database: Database
    clock: Callable[[], float] = time.time

    def __post_init__(self) -> None:
        self.store = ReplyRuleStore(self.database)

    def list(self) -> list[dict[str, Any]]:
        return self.store.all()

    def create(self, form: Mapping[str, Any]) -> int:
        return self.store.insert(validate_form(form), self.clock())

    def update(self, rule_id: int, form: Mapping[str, Any]) -> bool:
        return self.store.update(rule_id, validate_form(form), self.clock())

    def toggle(self, rule_id: int, enabled: bool) -> bool:
        return self.store.set_enabled(rule_id, enabled, self.clock())

    def delete(self, rule_id: int) -> bool:
        return self.store.delete(rule_id)

    def test(self, text: str, item_id: str) -> dict[str, Any] | None:
        """The rule a message would hit (cooldowns and hit counts untouched)."""
        return first_match(self.store.enabled(), text, item_id.strip())

    def test_form(self, form: Mapping[str, str]) -> dict[str, Any] | None:
        """``test`` for the tab's test form: the buyer message ``text`` and
        an optional ``item_id``."""
        text = form.get("text", "")
        if not text.strip():
            raise RuleInputError("请输入要测试的买家消息")
        if len(text) > MAX_TEST_TEXT:
            raise RuleInputError(f"测试消息最多 {MAX_TEST_TEXT} 个字符")
        return self.test(text, form.get("item_id", "")[:64])


class SqliteReplyRules:
    """The reply engine's rule source over the rule tables. The enabled
    rules are cached and read again only when the table changed."""

    def __init__(self, database: Database, clock: Callable[[], float] = time.time) -> None:
        self.store = ReplyRuleStore(database)
        self._clock = clock
        self._lock = threading.Lock()
        self._version: tuple | None = None
        self._rules = RuleSet([])

    def _current(self) -> RuleSet:
        version = self.store.version()
        with self._lock:
            if version != self._version:
                self._rules = RuleSet(self.store.enabled())
                self._version = version
            return self._rules

    def peek(self, context: ReplyContext) -> RuleMatch | None:
        """The rule the message would hit, with cooldowns and hit counts
        untouched (for a draft, which sends nothing)."""
        rule = first_match(self._current(), context.content, context.item_id)
        return None if rule is None else RuleMatch(ACTIONS[rule["response_type"]], str(rule["id"]), rule["reply_text"])

    def match(self, context: ReplyContext) -> RuleMatch | None:
        buyer_key = f"{context.account_id}:{context.buyer_id or context.conversation_id}"
        now = self._clock()

        def accept(rule: dict[str, Any]) -> bool:
            return self.store.claim_hit(rule["id"], buyer_key, int(rule["cooldown_seconds"]), now)

        rule = first_match(self._current(), context.content, context.item_id, accept)
        if rule is None:
            return None
        return RuleMatch(ACTIONS[rule["response_type"]], str(rule["id"]), rule["reply_text"])
