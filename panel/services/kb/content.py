"""Rules of the knowledge base tab: pairs, tone profile, facts with
revisions, the compiled style text, the order message, export and import.

The jobs that use the model (fact synthesis, price-list parsing, learning
from past conversations) are in ``services.kb.jobs``.

Every function takes the ``account_scope`` the page sent and refuses it when
it is not the scope of the current account, so a page left open while the
seller switched accounts cannot write into the other account's data.
"""

from __future__ import annotations

import json
import math
import time
from dataclasses import dataclass
from typing import Any

from limits import KB_MAX_PAIRS as MAX_PAIRS
from limits import KB_MAX_QUESTION_CHARS as MAX_QUESTION_CHARS
from limits import KB_MAX_ANSWER_CHARS as MAX_ANSWER_CHARS
from limits import KB_IMPORT_MAX_BYTES as MAX_IMPORT_BYTES
from http_edge.refusal import Refusal
from services.kb.scope import current_scope
from storage.database import get_database
from storage.kb import KnowledgeStore, Pair

DOMAINS = ("product", "sales_service", "style", "takeover_learning", "forbidden")
FACT_TYPES = ("price", "rule", "service", "account_limit", "device_requirement", "access", "feature", "teaching_method")
FACT_STATUSES = ("confirmed", "draft", "revoked")
HIGH_PRIORITY = 0.12

MAX_SUMMARY_CHARS = 4_000
MAX_EXAMPLES = 2_000
MAX_EXAMPLE_CHARS = 2_000
MAX_PROMPT_CHARS = 20_000
MAX_TEMPLATE_CHARS = 1_000
MAX_FACT_TEXT = 2_000

EXPORT_FORMAT = "tarnbo-personal-kb"
EXPORT_VERSION = 1
EXPORT_FILE_NAME = "tarnbo-personal-kb.tbkb.json"

DEFAULT_UNIT = "元/小时"

MESSAGE_NO_ACCOUNT = "请先完成Korvel扫码授权。"
MESSAGE_SCOPE_CHANGED = "当前账号已切换，请刷新页面后再保存。"


class KbError(Refusal):
    """A refused knowledge base request; its answer always carries a
    ``detail`` (the message when there is nothing more to say)."""

    code = "invalid_request"

    def to_json(self) -> dict[str, Any]:
        return {**super().to_json(), "detail": self.detail or self.message}


def store() -> KnowledgeStore:
    return KnowledgeStore(get_database())


def checked_scope(sent: Any, *, required: bool = True) -> str:
    """The current account's scope, after checking that the page sent it."""
    scope = current_scope()
    if not scope:
        raise KbError(MESSAGE_NO_ACCOUNT, status=409, code="account_required")
    if sent is None and not required:
        return scope
    if not isinstance(sent, str) or sent != scope:
        raise KbError(MESSAGE_SCOPE_CHANGED, status=409, code="account_scope_mismatch")
    return scope


def _text(value: Any, field: str, limit: int, *, required: bool = False, label: str = "") -> str:
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise KbError(f"{label or field}格式不正确。", code="invalid_field", detail=field)
    value = value.strip()
    if required and not value:
        raise KbError(f"{label or field}不能为空。", code="empty_field", detail=field)
    if len(value) > limit:
        raise KbError(f"{label or field}过长（最多 {limit} 字）。", code="too_long", detail=field)
    return value


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


# -- pairs ---------------------------------------------------------------------------


def validate_pairs(raw: Any) -> list[Pair]:
    """The list as the page sent it, checked; ids missing are given the next free ones."""
    if not isinstance(raw, list):
        raise KbError("问答列表格式不正确。", code="invalid_list")
    if len(raw) > MAX_PAIRS:
        raise KbError(f"问答最多 {MAX_PAIRS} 条。", code="too_many")
    pairs: list[tuple[int | None, str, str, str, float]] = []
    seen: set[int] = set()
    for index, item in enumerate(raw, start=1):
        if not isinstance(item, dict):
            raise KbError(f"第 {index} 条问答格式不正确。", code="invalid_pair")
        q = item.get("q")
        a = item.get("a")
        if not isinstance(q, str) or not q.strip():
            raise KbError(f"第 {index} 条问答的问题不能为空。", code="empty_question")
        if not isinstance(a, str) or not a.strip():
            raise KbError(f"第 {index} 条问答的回答不能为空。", code="empty_answer")
        if len(q) > MAX_QUESTION_CHARS or len(a) > MAX_ANSWER_CHARS:
            raise KbError(f"第 {index} 条问答过长。", code="too_long")
        domain = item.get("domain") or "sales_service"
        if domain not in DOMAINS:
            raise KbError(f"第 {index} 条问答的分类不正确。", code="invalid_domain")
        priority = _number(item.get("priority", 0) or 0)
        if priority is None or priority < 0 or priority > 1:
            raise KbError(f"第 {index} 条问答的优先级不正确。", code="invalid_priority")
        pair_id = item.get("id")
        if pair_id is not None:
            if isinstance(pair_id, bool) or not isinstance(pair_id, int) or pair_id < 1 or pair_id in seen:
                raise KbError(f"第 {index} 条问答的编号不正确。", code="invalid_id")
            seen.add(pair_id)
        pairs.append((pair_id, q.strip(), a.strip(), domain, priority))
    next_id = max(seen, default=0) + 1
    result = []
    for pair_id, q, a, domain, priority in pairs:
        if pair_id is None:
            pair_id, next_id = next_id, next_id + 1
        result.append(Pair(pair_id, q, a, domain, priority))
    return result


def get_kb() -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        return {"success": True, "account_scope": "", "kb": [], "style_profile": style_profile_document({})}
    kb = store()
    return {
        "success": True,
        "account_scope": scope,
        "kb": [pair.to_json() for pair in kb.pairs(scope)],
        "style_profile": style_profile_document(kb.get_value(scope, "style_profile", {})),
    }


def save_pairs(body: dict[str, Any]) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    pairs = validate_pairs(body.get("kb"))
    store().replace_pairs(scope, pairs)
    # "保存并同步": the bot reads the pairs from the store for every reply, so the
    # save is in effect at once. This edition keeps the knowledge base on this
    # computer only: there is no cloud backup, so none succeeded (ok is null)
    # and none failed.
    return {
        "success": True,
        "message": f"知识库保存成功，共 {len(pairs)} 条，自动回复已同步使用。",
        "cloud_sync": {"ok": None, "enabled": False, "message": "未开启云端备份，知识库只保存在这台电脑上"},
    }


# -- tone profile --------------------------------------------------------------------


def style_profile_document(raw: Any) -> dict[str, Any]:
    raw = raw if isinstance(raw, dict) else {}
    summary = raw.get("summary") if isinstance(raw.get("summary"), str) else ""
    examples = [
        {"buyer": e.get("buyer", ""), "seller": e.get("seller", "")}
        for e in raw.get("examples") or []
        if isinstance(e, dict) and isinstance(e.get("seller"), str) and e["seller"].strip()
    ]
    return {"exists": bool(summary or examples), "summary": summary, "examples": examples, "example_count": len(examples)}


def validate_style(summary: Any, examples: Any) -> dict[str, Any]:
    summary = _text(summary, "summary", MAX_SUMMARY_CHARS, label="语气总结")
    if examples is None:
        examples = []
    if not isinstance(examples, list) or len(examples) > MAX_EXAMPLES:
        raise KbError("语气样本格式不正确。", code="invalid_examples")
    kept = []
    for index, example in enumerate(examples, start=1):
        if not isinstance(example, dict):
            raise KbError(f"第 {index} 条语气样本格式不正确。", code="invalid_example")
        seller = _text(example.get("seller"), "seller", MAX_EXAMPLE_CHARS, label="卖家回复")
        buyer = _text(example.get("buyer"), "buyer", MAX_EXAMPLE_CHARS, label="买家消息")
        if not seller:
            raise KbError("卖家回复不能为空。", code="empty_seller")
        kept.append({"buyer": buyer, "seller": seller})
    return {"summary": summary, "examples": kept}


def save_style_profile(body: dict[str, Any]) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    profile = validate_style(body.get("summary"), body.get("examples"))
    store().put_value(scope, "style_profile", profile)
    return {"success": True, "message": "语气风格已保存", "style_profile": style_profile_document(profile)}


# -- facts ---------------------------------------------------------------------------


def habits_count(prompt: str) -> int:
    """Habit lines of the compiled text: lines that begin with "- " (a list item)."""
    return sum(1 for line in prompt.splitlines() if line.strip().startswith("- "))


def get_facts(sent_scope: Any) -> dict[str, Any]:
    scope = checked_scope(sent_scope, required=False)
    kb = store()
    prompt = kb.get_value(scope, "compiled_prompt", "") or ""
    facts = kb.facts(scope)
    return {
        "success": True,
        "account_scope": scope,
        "revision": kb.facts_revision(scope),
        "compiled_prompt": prompt,
        "meta": {"habits_count": habits_count(prompt)},
        "facts": facts,
    }


def save_compiled_prompt(body: dict[str, Any]) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    prompt = _text(body.get("compiled_prompt"), "compiled_prompt", MAX_PROMPT_CHARS, label="沟通风格")
    store().put_value(scope, "compiled_prompt", prompt)
    return {"success": True, "message": "沟通风格与习惯原则已保存。"}


def validate_fact_content(raw: Any) -> dict[str, Any]:
    if raw is None:
        raw = {}
    if not isinstance(raw, dict):
        raise KbError("事实内容格式不正确。", code="invalid_content")
    content: dict[str, Any] = {}
    amount = raw.get("amount", raw.get("price"))
    if amount not in (None, ""):
        value = _number(amount)
        if value is None and isinstance(amount, str):
            try:
                value = float(amount)
            except ValueError:
                value = None
        if value is None or value < 0 or not math.isfinite(value):
            raise KbError("请输入有效的金额数值（非负数）", code="invalid_amount")
        content["amount"] = int(value) if value == int(value) else value
    for name in ("unit", "conditions", "rule"):
        value = raw.get(name)
        if name == "rule" and value in (None, ""):
            value = raw.get("text") or raw.get("description")
        text = _text(value, name, MAX_FACT_TEXT)
        if text:
            content[name] = text
    return content


def _price_text(content: dict[str, Any]) -> str:
    amount = content.get("amount")
    amount_text = "未设" if amount in (None, "") else f"{amount}"
    return amount_text + (content.get("unit") or "")


def price_change_needs_review(old: dict[str, Any], new: dict[str, Any]) -> bool:
    """An amount or unit that changes from one set value to another, on a fact with a rule text."""
    changed = False
    for name in ("amount", "unit"):
        before, after = old.get(name), new.get(name)
        if before not in (None, "") and after not in (None, "") and before != after:
            changed = True
    return changed and bool(old.get("rule") or new.get("rule"))


def _revision(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise KbError("缺少有效的版本号，请刷新后重试。", code="invalid_revision")
    return value


def _conflict() -> KbError:
    return KbError("这条事实已在别处修改，请刷新后再试。", status=409, code="revision_conflict",
                   detail="该事实已被其他页面修改，已为你重新加载最新内容。")


def save_fact(body: dict[str, Any]) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    title = _text(body.get("title"), "title", 200, required=True, label="事实标题")
    fact_scope = _text(body.get("scope") or "global", "scope", 120)
    if fact_scope != "global" and not (fact_scope.startswith("item:") and len(fact_scope) > 5):
        raise KbError("适用范围应为 global 或 item:商品编号。", code="invalid_scope")
    fact_type = body.get("fact_type") or "rule"
    if fact_type not in FACT_TYPES:
        raise KbError("事实类型不正确。", code="invalid_fact_type")
    status = body.get("status") or "confirmed"
    if status not in FACT_STATUSES:
        raise KbError("事实状态不正确。", code="invalid_status")
    content = validate_fact_content(body.get("content"))
    kb = store()
    fact_id = body.get("fact_id")
    if fact_id in (None, ""):
        if fact_type == "price" and "unit" not in content and "amount" in content:
            content["unit"] = DEFAULT_UNIT
        new_id = kb.insert_fact(scope, {"title": title, "scope": fact_scope, "fact_type": fact_type, "status": status, "content": content})
        return {"success": True, "message": "事实已保存。", "fact": kb.fact(scope, new_id)}
    if isinstance(fact_id, bool) or not isinstance(fact_id, int):
        raise KbError("事实编号不正确。", code="invalid_fact_id")
    expected = _revision(body.get("expected_revision"))
    current = kb.fact(scope, fact_id)
    if current is None:
        raise KbError("这条事实不存在或已被删除。", status=404, code="fact_not_found")
    if current["revision"] != expected:
        raise _conflict()
    if price_change_needs_review(current["content"], content) and body.get("price_rule_reviewed") is not True:
        detail = f"变更：【原报价: {_price_text(current['content'])}】➜ 【新报价: {_price_text(content)}】"
        raise KbError("价格变更需要先核对规则文字。", status=422, code="price_rule_review_required", detail=detail)
    updated = kb.update_fact(scope, fact_id, expected,
                             {"title": title, "scope": fact_scope, "fact_type": fact_type, "status": status, "content": content})
    if updated is None:
        raise _conflict()
    return {"success": True, "message": "事实已保存。", "fact": updated}


def set_fact_status(body: dict[str, Any], status: str) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    fact_id = body.get("fact_id")
    if isinstance(fact_id, bool) or not isinstance(fact_id, int):
        raise KbError("事实编号不正确。", code="invalid_fact_id")
    expected = _revision(body.get("expected_revision"))
    kb = store()
    current = kb.fact(scope, fact_id)
    if current is None:
        raise KbError("这条事实不存在或已被删除。", status=404, code="fact_not_found")
    if current["revision"] != expected:
        raise _conflict()
    updated = kb.update_fact(scope, fact_id, expected, {"status": status})
    if updated is None:
        raise _conflict()
    return {"success": True, "message": "已确认生效。" if status == "confirmed" else "已撤销。", "fact": updated}


# -- order message -------------------------------------------------------------------


def order_preferences(scope: str) -> dict[str, Any]:
    raw = store().get_value(scope, "order_message", {}) if scope else {}
    raw = raw if isinstance(raw, dict) else {}
    enabled = raw.get("post_order_reply_enabled")
    return {
        "post_order_reply_enabled": True if enabled is None else bool(enabled),
        "post_order_reply_template": raw.get("post_order_reply_template") or "",
    }


def save_order_preferences(body: dict[str, Any]) -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        raise KbError(MESSAGE_NO_ACCOUNT, status=409, code="account_required")
    if "account_scope" in body:
        checked_scope(body.get("account_scope"))
    current = order_preferences(scope)
    enabled = body.get("post_order_reply_enabled", current["post_order_reply_enabled"])
    if not isinstance(enabled, bool):
        raise KbError("请选择开启或关闭。", code="invalid_field", detail="post_order_reply_enabled")
    template = _text(body.get("post_order_reply_template", current["post_order_reply_template"]),
                     "post_order_reply_template", MAX_TEMPLATE_CHARS, label="拍下话术")
    if enabled and not template:
        raise KbError("请填写拍下后要发送的话术，或先关闭自动回复。", code="empty_template")
    store().put_value(scope, "order_message", {"post_order_reply_enabled": enabled, "post_order_reply_template": template})
    return {"success": True, "message": "拍下后的自动回复已保存。", "preferences": order_preferences(scope)}


# -- export and import ---------------------------------------------------------------


def export_pack(sent_scope: Any) -> dict[str, Any]:
    scope = checked_scope(sent_scope)
    kb = store()
    learned = [pair.to_json() for pair in kb.pairs(scope)]
    style = style_profile_document(kb.get_value(scope, "style_profile", {}))
    return {
        "format": EXPORT_FORMAT,
        "version": EXPORT_VERSION,
        "exported_at": time.time(),
        "kb": learned,
        "style_profile": {"summary": style["summary"], "examples": style["examples"]},
    }


@dataclass(frozen=True)
class ImportPlan:
    pairs: list[Pair]
    style: dict[str, Any]


def check_pack(pack: Any, raw_size: int) -> ImportPlan:
    if raw_size > MAX_IMPORT_BYTES:
        raise KbError("文件过大，无法导入。", status=413, code="import_too_large")
    if not isinstance(pack, dict) or pack.get("format") != EXPORT_FORMAT:
        raise KbError("这不是Tarnbo导出的个人知识库文件。", code="import_format")
    if pack.get("version") != EXPORT_VERSION:
        raise KbError("个人知识库文件的版本不受支持。", code="import_version")
    pairs = validate_pairs(pack.get("kb") if pack.get("kb") is not None else [])
    style_raw = pack.get("style_profile") or {}
    if not isinstance(style_raw, dict):
        raise KbError("语气风格格式不正确。", code="invalid_examples")
    style = validate_style(style_raw.get("summary"), style_raw.get("examples"))
    return ImportPlan(pairs, style)


def import_pack(body: dict[str, Any], raw_size: int) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    plan = check_pack(body.get("pack"), raw_size)
    if body.get("confirm_replace") is not True:
        raise KbError("导入会替换当前账号的全部学习问答和语气风格，请确认后再导入。", code="confirm_required")
    store().replace_learned(scope, plan.pairs, plan.style)
    return {"success": True, "message": f"个人知识库已导入：{len(plan.pairs)} 条问答，{len(plan.style['examples'])} 条语气样本。"}


def dumps(document: Any) -> str:
    return json.dumps(document, ensure_ascii=False, indent=2)
