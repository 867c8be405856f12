"""The knowledge base's jobs that use the model: fact synthesis, price-list
parsing and learning from past conversations.

Each job runs on a worker thread of the panel and keeps its state in the
``kb_jobs`` table, so a page that is reloaded finds it again. The model's
answer is parsed as JSON and checked against the shape the job expects
before anything is stored; an unreachable model, an answer that is not that
shape, or a result that fails its checks ends the job as "failed" with an
``error_code``, and nothing is written. A job still running when the panel
stops is marked failed ("interrupted") at the next start.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import re
import threading
import time
import uuid
from collections.abc import Callable, Sequence
from typing import Any

from limits import PRICE_LIST_MAX_CHARS as MAX_PRICE_TEXT
from limits import PRICE_LIST_MAX_ITEMS as MAX_PRICE_ITEMS
from limits import LEARNING_MAX_CONVERSATIONS as LEARNING_MAX_LIMIT
from services.kb import content as kb_service
from services.kb.content import KbError, checked_scope, store
from services.kb.scope import current_scope
from storage.kb import Pair

log = logging.getLogger("korvel.panel.kb.jobs")

KIND_SYNTHESIS = "synthesis"
KIND_PRICE = "price_list"
KIND_LEARNING = "history_learning"

ERROR_MODEL_NOT_CONFIGURED = "model_not_configured"
ERROR_MODEL_UNREACHABLE = "model_unreachable"
ERROR_MODEL_OUTPUT = "model_output_invalid"
ERROR_SOURCE_CHECK = "source_check_failed"
ERROR_CANCELLED = "cancelled"
ERROR_INTERRUPTED = "interrupted"
ERROR_INTERNAL = "internal_error"
ERROR_LOGIN_NEEDED = "history_learning_login_needed"
ERROR_MARKETPLACE_UNREACHABLE = "marketplace_unreachable"

MESSAGE_LOGIN_NEEDED = "Korvel授权已失效，请重新扫码授权。"
MESSAGE_MARKETPLACE_UNREACHABLE = "暂时无法读取Korvel的聊天记录，请检查网络后重试。"

MAX_FACTS = 100
LEARNING_MAX_DEFAULT = 30
MAX_CANDIDATES = 200

JSON_BLOCK = re.compile(r"```(?:json)?\s*(.*?)```", re.S)


class JobFailed(Exception):
    def __init__(self, code: str, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


class JobCancelled(Exception):
    pass


# -- the model -------------------------------------------------------------------------


def model_call(messages: Sequence[dict[str, str]]) -> str:
    from reply.model_client import BotConfigurationError, KorvelReplyBot, ModelServiceError

    try:
        bot = KorvelReplyBot(os.environ)
    except BotConfigurationError as error:
        raise JobFailed(ERROR_MODEL_NOT_CONFIGURED, "AI 服务未配置，请先在设置中填写模型服务。") from error
    try:
        with bot:
            return bot.complete(messages, temperature=0.2, max_tokens=2000)
    except ModelServiceError as error:
        if "no reply text" in str(error):
            raise JobFailed(ERROR_MODEL_OUTPUT, "AI 返回的内容无法识别，未做任何修改。") from error
        raise JobFailed(ERROR_MODEL_UNREACHABLE, "AI 服务暂时无法连接，请稍后重试。") from error


def model_json(messages: Sequence[dict[str, str]]) -> Any:
    """The model's answer parsed as JSON (a fenced block or the first object in the text)."""
    text = model_call(messages)
    candidates = [m.group(1) for m in JSON_BLOCK.finditer(text)] + [text]
    start, end = text.find("{"), text.rfind("}")
    if 0 <= start < end:
        candidates.append(text[start:end + 1])
    for candidate in candidates:
        try:
            return json.loads(candidate.strip())
        except ValueError:
            continue
    raise JobFailed(ERROR_MODEL_OUTPUT, "AI 返回的内容无法识别，未做任何修改。")


def _shape_error() -> JobFailed:
    return JobFailed(ERROR_MODEL_OUTPUT, "AI 返回的内容不符合要求的格式，未做任何修改。")


def _str(value: Any, limit: int) -> str:
    if value is None:
        return ""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = str(value)
    if not isinstance(value, str):
        raise _shape_error()
    return value.strip()[:limit]


# -- running jobs ------------------------------------------------------------------------

_cancel_flags: dict[str, threading.Event] = {}
_flags_lock = threading.Lock()


def _start(scope: str, kind: str, params: dict[str, Any], work: Callable[[str, threading.Event], dict[str, Any]]) -> str:
    job_id = uuid.uuid4().hex
    kb = store()
    kb.create_job(job_id, scope, kind, params)
    cancel = threading.Event()
    with _flags_lock:
        _cancel_flags[job_id] = cancel

    def run() -> None:
        kb.update_job(job_id, status="running")
        try:
            result = work(job_id, cancel)
        except JobCancelled:
            kb.update_job(job_id, status="cancelled", error_code=ERROR_CANCELLED, error_message="已取消")
        except JobFailed as failure:
            log.warning("%s job %s failed: %s", kind, job_id, failure.code)
            kb.update_job(job_id, status="failed", error_code=failure.code, error_message=failure.message)
        except KbError as refused:
            kb.update_job(job_id, status="failed", error_code=ERROR_MODEL_OUTPUT, error_message=refused.message)
        except Exception:
            log.exception("%s job %s failed", kind, job_id)
            kb.update_job(job_id, status="failed", error_code=ERROR_INTERNAL, error_message="任务意外中断，请稍后重试。")
        else:
            current = kb.job(job_id)
            if current and current["status"] == "running":
                kb.update_job(job_id, status="completed", result=result)
        finally:
            with _flags_lock:
                _cancel_flags.pop(job_id, None)

    threading.Thread(target=run, name=f"kb-{kind}-{job_id[:8]}", daemon=True).start()
    return job_id


def cancel_job(job_id: str) -> bool:
    with _flags_lock:
        flag = _cancel_flags.get(job_id)
    if flag is None:
        return False
    flag.set()
    return True


def recover_jobs() -> int:
    """Called at panel start: jobs of the previous process cannot go on."""
    try:
        return store().fail_unfinished_jobs(ERROR_INTERRUPTED, "面板重启，任务已中断，请重新开始。")
    except Exception:
        log.exception("marking interrupted knowledge base jobs failed")
        return 0


def _check_cancel(cancel: threading.Event) -> None:
    if cancel.is_set():
        raise JobCancelled()


# -- fact synthesis ------------------------------------------------------------------------

SYNTHESIS_PROMPT = (
    "你是二手交易店铺的资料整理助手。根据卖家的问答和语气样本，提炼可核对的业务事实和卖家的沟通习惯。"
    "只输出一个 JSON 对象，格式为："
    '{"facts": [{"title": "标题", "fact_type": "price|rule|service|account_limit|device_requirement|access|feature|teaching_method", '
    '"scope": "global", "content": {"amount": 数字或省略, "unit": "单位", "conditions": "适用条件", "rule": "规则文字"}}], '
    '"compiled_prompt": "沟通风格与习惯，每条习惯一行，以 - 开头"}'
    "。不要编造问答中没有的价格。"
)


def validate_synthesis(document: Any) -> tuple[list[dict[str, Any]], str]:
    if not isinstance(document, dict) or not isinstance(document.get("facts"), list):
        raise _shape_error()
    facts = []
    for raw in document["facts"][:MAX_FACTS]:
        if not isinstance(raw, dict):
            raise _shape_error()
        if not isinstance(raw.get("title"), str):
            raise _shape_error()
        title = _str(raw.get("title"), 200)
        fact_type = raw.get("fact_type") or "rule"
        if not title or fact_type not in kb_service.FACT_TYPES:
            raise _shape_error()
        fact_scope = _str(raw.get("scope") or "global", 120)
        if fact_scope != "global" and not fact_scope.startswith("item:"):
            fact_scope = "global"
        try:
            content = kb_service.validate_fact_content(raw.get("content") or {})
        except KbError as error:
            raise _shape_error() from error
        facts.append({"title": title, "scope": fact_scope, "fact_type": fact_type, "status": "draft", "content": content})
    prompt = document.get("compiled_prompt")
    if prompt is not None and not isinstance(prompt, str):
        raise _shape_error()
    return facts, (prompt or "").strip()[: kb_service.MAX_PROMPT_CHARS]


def start_synthesis(body: dict[str, Any]) -> dict[str, Any]:
    scope = checked_scope(body.get("account_scope"))
    running = store().latest_job(scope, KIND_SYNTHESIS)
    if running and running["status"] in ("pending", "running") and body.get("force") is not True:
        return {"success": True, "message": "提炼任务正在进行。", "job_id": running["job_id"]}

    def work(job_id: str, cancel: threading.Event) -> dict[str, Any]:
        kb = store()
        pairs = kb.pairs(scope)[:300]
        style = kb_service.style_profile_document(kb.get_value(scope, "style_profile", {}))
        material = {
            "pairs": [{"q": p.q, "a": p.a, "domain": p.domain} for p in pairs],
            "tone": {"summary": style["summary"], "examples": style["examples"][:30]},
            "current_prompt": kb.get_value(scope, "compiled_prompt", "") or "",
        }
        document = model_json([
            {"role": "system", "content": SYNTHESIS_PROMPT},
            {"role": "user", "content": json.dumps(material, ensure_ascii=False)},
        ])
        facts, prompt = validate_synthesis(document)
        _check_cancel(cancel)
        kb.replace_draft_facts(scope, facts, prompt or None)
        return {"facts_count": len(facts), "habits_count": kb_service.habits_count(prompt)}

    job_id = _start(scope, KIND_SYNTHESIS, {}, work)
    return {"success": True, "message": "提炼任务已开始。", "job_id": job_id}


def job_status(sent_scope: Any, job_id: Any) -> dict[str, Any]:
    scope = checked_scope(sent_scope, required=False)
    job = store().job(job_id) if isinstance(job_id, str) and job_id else None
    if job is None or job["account_scope"] != scope:
        raise KbError("没有查到这个任务。", status=404, code="job_not_found")
    return {"success": True, "job_id": job["job_id"], "status": job["status"], "error_code": job["error_code"],
            "message": job["error_message"], "result": job["result"]}


# -- price list -------------------------------------------------------------------------------

PRICE_PROMPT = (
    "把卖家用自然语言写的价目表整理成结构化的报价。只输出一个 JSON 对象："
    '{"items": [{"name": "规格名称", "price": 数字, "unit": "单位", "conditions": "适用条件"}], "summary": "一句话概括"}'
    "。价格必须是原文中出现的数字，不要换算或编造。"
)


def _numbers_in(text: str) -> set[float]:
    return {float(n) for n in re.findall(r"\d+(?:\.\d+)?", text)}


def validate_price_items(document: Any, raw_text: str) -> tuple[list[dict[str, Any]], str]:
    if not isinstance(document, dict) or not isinstance(document.get("items"), list):
        raise _shape_error()
    items = []
    source_numbers = _numbers_in(raw_text)
    for raw in document["items"][:MAX_PRICE_ITEMS]:
        if not isinstance(raw, dict):
            raise _shape_error()
        name = _str(raw.get("name"), 200)
        price = raw.get("price")
        if isinstance(price, str):
            try:
                price = float(price)
            except ValueError:
                raise _shape_error() from None
        if not name or isinstance(price, bool) or not isinstance(price, (int, float)) or price < 0:
            raise _shape_error()
        # every price must stand in the seller's own text
        if float(price) not in source_numbers:
            raise JobFailed(ERROR_SOURCE_CHECK, "解析结果未能通过来源校验，旧版本保持不变")
        items.append({"name": name, "price": price, "unit": _str(raw.get("unit"), 40),
                      "conditions": _str(raw.get("conditions"), 400)})
    if not items:
        raise JobFailed(ERROR_SOURCE_CHECK, "没有从价目表中识别出任何报价，旧版本保持不变")
    summary = _str(document.get("summary"), 400) or f"共 {len(items)} 条规格"
    return items, summary


def price_catalog() -> dict[str, Any]:
    scope = current_scope()
    active = store().active_price_list(scope) if scope else None
    if not active:
        return {"success": True, "configured": False, "items": [], "version": 0, "raw_text": "", "summary": ""}
    return {"success": True, "configured": bool(active["items"]), "items": active["items"], "version": active["version"],
            "raw_text": active["raw_text"], "summary": active["summary"]}


def start_price_parse(body: dict[str, Any]) -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        raise KbError(kb_service.MESSAGE_NO_ACCOUNT, status=409, code="account_required")
    raw_text = body.get("raw_text")
    if not isinstance(raw_text, str) or not raw_text.strip():
        raise KbError("请先输入或粘贴自然语言价目表内容", code="empty_price_list")
    if len(raw_text) > MAX_PRICE_TEXT:
        raise KbError(f"价目表过长（最多 {MAX_PRICE_TEXT} 字）。", code="too_long")
    raw_text = raw_text.strip()

    def work(job_id: str, cancel: threading.Event) -> dict[str, Any]:
        document = model_json([{"role": "system", "content": PRICE_PROMPT}, {"role": "user", "content": raw_text}])
        items, summary = validate_price_items(document, raw_text)
        kb = store()
        job = kb.job(job_id)
        if job is None or job["status"] != "running":
            raise JobCancelled()  # a newer submission took over
        _check_cancel(cancel)
        version = kb.add_price_list(scope, raw_text, items, summary)
        return {"message": "价目表已成功解析并生效！", "version": version, "summary": summary, "items_count": len(items)}

    job_id = _start(scope, KIND_PRICE, {}, work)
    store().supersede_jobs(scope, KIND_PRICE, job_id)
    return {"success": True, "message": "价目表已提交，AI 正在解析。", "task_id": job_id}


def price_task(task_id: Any) -> dict[str, Any]:
    scope = current_scope()
    job = store().job(task_id) if isinstance(task_id, str) and task_id else None
    if job is None or job["account_scope"] != scope or job["kind"] != KIND_PRICE:
        raise KbError("没有查到这次解析任务，请重新点击保存并AI学习。", status=404, code="task_not_found")
    status = {"completed": "succeeded", "cancelled": "superseded"}.get(job["status"], job["status"])
    active = store().active_price_list(scope)
    return {
        "success": True,
        "task": {
            "task_id": job["job_id"],
            "status": status,
            "elapsed_seconds": round(max(0.0, (job["updated_at"] if status in ("succeeded", "failed", "superseded") else time.time()) - job["created_at"]), 1),
            "result": job["result"],
            "active_version": active["version"] if active else 0,
            "error_code": job["error_code"],
            "error_message": job["error_message"],
        },
    }


# -- learning from past conversations ------------------------------------------------------------

LEARNING_PROMPT = (
    "下面是卖家与买家的历史对话。提炼可以复用的问答（买家常问的问题和卖家的标准回答），以及卖家的语气风格。"
    "只输出一个 JSON 对象："
    '{"candidates": [{"q": "买家问题", "a": "卖家回答"}], "style_profile": {"summary": "语气总结", '
    '"examples": [{"buyer": "买家消息", "seller": "卖家回复"}]}}'
    "。不要包含手机号、地址等个人信息。"
)


def clamp_learning_limit(value: Any) -> int:
    try:
        number = int(value)
    except (TypeError, ValueError):
        return LEARNING_MAX_DEFAULT
    return max(1, min(LEARNING_MAX_LIMIT, number))


def _stored_history(limit: int) -> list[dict[str, Any]]:
    from storage.conversations import ConversationStore
    from storage.database import get_database

    conversations = ConversationStore(get_database())
    found = []
    for summary in conversations.list_conversations(limit):
        messages = []
        for message in conversations.history(summary["conversation_id"], 200):
            role = "buyer" if message["role"] == "user" else "seller" if message["role"] == "assistant" else ""
            if role and message["content"]:
                messages.append({"role": role, "text": message["content"]})
        if messages:
            found.append({"id": summary["conversation_id"], "title": summary.get("buyer_display_name") or "",
                          "side": "selling", "messages": messages, "source": "stored"})
    return found


def _marketplace_history(limit: int) -> list[dict[str, Any]]:
    """The shop's past conversations as the marketplace has them. A marketplace
    that cannot be read ends the step: an authorisation it refuses (or none)
    as ``login_needed``, anything else as unreachable; the conversations
    stored here are no stand-in for what the marketplace would have said."""
    from marketplace.accounts import current_authorisation
    from marketplace.connector import AuthorisationInvalid, open_connector
    from panel_settings import get_settings
    from utils.runtime_paths import get_runtime_paths

    authorisation = current_authorisation(get_settings(), get_runtime_paths().root)
    if authorisation is None:
        raise JobFailed(ERROR_LOGIN_NEEDED, MESSAGE_LOGIN_NEEDED)

    async def read() -> list:
        connector = open_connector(authorisation)
        try:
            await asyncio.wait_for(connector.connect(), 10)
            return await asyncio.wait_for(connector.past_conversations(limit=limit), 15)
        finally:
            await connector.close()

    try:
        past = asyncio.run(read())
    except AuthorisationInvalid as error:
        log.warning("the marketplace refused the authorisation while reading the history: %s", getattr(error, "code", ""))
        raise JobFailed(ERROR_LOGIN_NEEDED, MESSAGE_LOGIN_NEEDED) from None
    except Exception as error:
        log.warning("the marketplace's history cannot be read: %s", error)
        raise JobFailed(ERROR_MARKETPLACE_UNREACHABLE, MESSAGE_MARKETPLACE_UNREACHABLE) from None
    found = []
    for conversation in past:
        messages = [{"role": m.role, "text": m.text} for m in conversation.messages if m.text and m.role in ("buyer", "seller")]
        if messages:
            found.append({"id": conversation.conversation_id, "title": conversation.buyer_name or "",
                          "side": conversation.side, "messages": messages, "source": "marketplace"})
    return found


def conversation_history(limit: int) -> list[dict[str, Any]]:
    found: dict[str, dict[str, Any]] = {}
    for conversation in _marketplace_history(limit) + _stored_history(limit):
        found.setdefault(conversation["id"], conversation)
    return list(found.values())[:limit]


_learning_lock = threading.Lock()


def _learning_state(scope: str) -> dict[str, Any]:
    state = store().get_value(scope, "learning", None)
    return state if isinstance(state, dict) else {"status": "idle", "batch_id": ""}


def _put_learning(scope: str, state: dict[str, Any]) -> None:
    store().put_value(scope, "learning", state)


def learning_status() -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        return {"success": True, "status": "login_needed", "next_step": "scan_login", "message": kb_service.MESSAGE_NO_ACCOUNT}
    state = _learning_state(scope)
    conversations = state.get("conversations") or []
    candidates = state.get("candidates") or []
    style = state.get("style_profile") or {}
    return {
        "success": True,
        "status": state.get("status", "idle"),
        "message": state.get("message", ""),
        "code": state.get("error_code", ""),
        "next_step": "scan_login" if state.get("status") == "login_needed" else "",
        "batch_id": state.get("batch_id", ""),
        "conversations": [
            {"id": c["id"], "title": c.get("title", ""), "side": c.get("side", ""), "previews": c.get("previews", [])}
            for c in conversations
        ],
        "discovered_count": len(conversations),
        "requested_max": state.get("requested_max", LEARNING_MAX_DEFAULT),
        "conversations_scanned": state.get("conversations_scanned", 0),
        "records_read": state.get("records_read", 0),
        "duplicates_skipped": state.get("duplicates_skipped", 0),
        "candidates": candidates,
        "style_profile": style,
        "auto_ingested": False,
        "candidates_count": len(candidates),
        "style_examples_count": len(style.get("examples") or []),
        "style_source_reply_count": state.get("style_source_reply_count", 0),
        "debug": {"selected_count": len(state.get("selected") or [])},
    }


def discover(body: dict[str, Any]) -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        return {"success": False, "code": ERROR_LOGIN_NEEDED, "status": "login_needed", "next_step": "scan_login",
                "message": MESSAGE_LOGIN_NEEDED}
    limit = clamp_learning_limit(body.get("max_conversations", LEARNING_MAX_DEFAULT))
    batch_id = uuid.uuid4().hex
    with _learning_lock:
        _put_learning(scope, {"status": "discovering", "batch_id": batch_id, "requested_max": limit})

    def work(job_id: str, cancel: threading.Event) -> dict[str, Any]:
        found = conversation_history(limit)
        _check_cancel(cancel)
        with _learning_lock:
            state = _learning_state(scope)
            if state.get("batch_id") != batch_id:
                raise JobCancelled()
            if not found:
                _put_learning(scope, {**state, "status": "no_conversations", "message": "没有找到可以学习的历史会话。"})
                return {"count": 0}
            for conversation in found:
                conversation["previews"] = [m["text"][:40] for m in conversation["messages"][:2]]
            _put_learning(scope, {**state, "status": "awaiting_selection", "conversations": found, "message": ""})
        return {"count": len(found)}

    _start(scope, KIND_LEARNING, {"step": "discover", "batch_id": batch_id}, _learning_guard(scope, batch_id, work))
    return {"success": True, "batch_id": batch_id, "message": "正在读取会话列表…"}


def _learning_guard(scope: str, batch_id: str, work):
    """Turns a failing learning step into the learning state "failed" (with its
    message), or "login_needed" when the marketplace wants a new scan."""

    def guarded(job_id: str, cancel: threading.Event) -> dict[str, Any]:
        try:
            return work(job_id, cancel)
        except JobFailed as failure:
            status = "login_needed" if failure.code == ERROR_LOGIN_NEEDED else "failed"
            with _learning_lock:
                state = _learning_state(scope)
                if state.get("batch_id") == batch_id:
                    _put_learning(scope, {**state, "status": status, "message": failure.message, "error_code": failure.code})
            raise

    return guarded


def preview(body: dict[str, Any]) -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        raise KbError(kb_service.MESSAGE_NO_ACCOUNT, status=409, code="account_required")
    batch_id = body.get("batch_id")
    chosen = body.get("conversations")
    if not isinstance(chosen, list) or not chosen or not all(isinstance(c, str) for c in chosen):
        raise KbError("请至少选择一个会话。", code="empty_selection")
    with _learning_lock:
        state = _learning_state(scope)
        if state.get("batch_id") != batch_id or state.get("status") != "awaiting_selection":
            raise KbError("这批会话已过期，请重新读取会话列表。", status=409, code="batch_expired")
        known = {c["id"]: c for c in state.get("conversations") or []}
        selected = [known[c] for c in chosen if c in known]
        if not selected:
            raise KbError("请至少选择一个会话。", code="empty_selection")
        _put_learning(scope, {**state, "status": "scanning", "selected": [c["id"] for c in selected],
                              "conversations_scanned": 0, "records_read": 0})

    def work(job_id: str, cancel: threading.Event) -> dict[str, Any]:
        transcript = []
        records = 0
        replies = 0
        for index, conversation in enumerate(selected, start=1):
            _check_cancel(cancel)
            lines = [("买家" if m["role"] == "buyer" else "卖家") + "：" + m["text"] for m in conversation["messages"]]
            records += len(lines)
            replies += sum(1 for m in conversation["messages"] if m["role"] == "seller")
            transcript.append(f"会话 {index}\n" + "\n".join(lines))
            _update_learning(scope, batch_id, conversations_scanned=index, records_read=records)
        _update_learning(scope, batch_id, status="distilling", message="大模型正在提炼问答与语气…")
        document = model_json([{"role": "system", "content": LEARNING_PROMPT},
                               {"role": "user", "content": "\n\n".join(transcript)[:60_000]}])
        candidates, style = validate_learning(document)
        _check_cancel(cancel)
        existing = {pair.q for pair in store().pairs(scope)}
        fresh = [c for c in candidates if c["q"] not in existing]
        _update_learning(scope, batch_id, status="done", message="", candidates=fresh, style_profile=style,
                         duplicates_skipped=len(candidates) - len(fresh), style_source_reply_count=replies)
        return {"candidates": len(fresh)}

    _start(scope, KIND_LEARNING, {"step": "preview", "batch_id": batch_id}, _learning_guard(scope, batch_id, work))
    return {"success": True}


def _update_learning(scope: str, batch_id: str, **changes: Any) -> None:
    with _learning_lock:
        state = _learning_state(scope)
        if state.get("batch_id") != batch_id:
            raise JobCancelled()
        _put_learning(scope, {**state, **changes})


def validate_learning(document: Any) -> tuple[list[dict[str, Any]], dict[str, Any]]:
    if not isinstance(document, dict) or not isinstance(document.get("candidates"), list):
        raise _shape_error()
    candidates = []
    seen = set()
    for index, raw in enumerate(document["candidates"][:MAX_CANDIDATES], start=1):
        if not isinstance(raw, dict):
            raise _shape_error()
        q, a = _str(raw.get("q"), kb_service.MAX_QUESTION_CHARS), _str(raw.get("a"), kb_service.MAX_ANSWER_CHARS)
        if not q or not a:
            raise _shape_error()
        if q in seen:
            continue
        seen.add(q)
        candidates.append({"id": index, "q": q, "a": a})
    style_raw = document.get("style_profile") or {}
    if not isinstance(style_raw, dict):
        raise _shape_error()
    examples = style_raw.get("examples") or []
    if not isinstance(examples, list):
        raise _shape_error()
    kept = []
    for example in examples[:100]:
        if not isinstance(example, dict):
            raise _shape_error()
        seller = _str(example.get("seller"), kb_service.MAX_EXAMPLE_CHARS)
        if seller:
            kept.append({"buyer": _str(example.get("buyer"), kb_service.MAX_EXAMPLE_CHARS), "seller": seller})
    return candidates, {"summary": _str(style_raw.get("summary"), kb_service.MAX_SUMMARY_CHARS), "examples": kept}


def commit(body: dict[str, Any]) -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        raise KbError(kb_service.MESSAGE_NO_ACCOUNT, status=409, code="account_required")
    if body.get("confirm") is not True:
        raise KbError("请确认后再导入。", code="confirm_required")
    raw = body.get("candidates")
    if not isinstance(raw, list):
        raise KbError("候选问答格式不正确。", code="invalid_list")
    with _learning_lock:
        state = _learning_state(scope)
        if state.get("batch_id") != body.get("batch_id") or state.get("status") != "done":
            raise KbError("这批学习结果已过期，请重新学习。", status=409, code="batch_expired")
        kb = store()
        existing = kb.pairs(scope)
        next_id = max((p.id for p in existing), default=0) + 1
        known = {p.q for p in existing}
        pairs = []
        for index, candidate in enumerate(raw, start=1):
            if not isinstance(candidate, dict):
                raise KbError(f"第 {index} 条候选问答格式不正确。", code="invalid_pair")
            q = candidate.get("q")
            a = candidate.get("a")
            if not isinstance(q, str) or not q.strip() or not isinstance(a, str) or not a.strip():
                raise KbError(f"第 {index} 条候选问答的问题和回答都不能为空。", code="empty_field")
            if len(q) > kb_service.MAX_QUESTION_CHARS or len(a) > kb_service.MAX_ANSWER_CHARS:
                raise KbError(f"第 {index} 条候选问答过长。", code="too_long")
            if q.strip() in known:
                continue
            known.add(q.strip())
            pairs.append(Pair(next_id, q.strip(), a.strip(), "takeover_learning", 0.0))
            next_id += 1
        style = None
        if body.get("include_style_profile") is True:
            learned = state.get("style_profile") or {}
            current = kb_service.style_profile_document(kb.get_value(scope, "style_profile", {}))
            examples = current["examples"] + [e for e in learned.get("examples") or [] if e not in current["examples"]]
            style = kb_service.validate_style(learned.get("summary") or current["summary"], examples[: kb_service.MAX_EXAMPLES])
        kb.append_learned(scope, pairs, style)
        _put_learning(scope, {"status": "idle", "batch_id": ""})
    return {"success": True, "message": f"导入成功！新增 {len(pairs)} 条问答。"}


def cancel_learning() -> dict[str, Any]:
    scope = current_scope()
    if not scope:
        return {"success": True}
    with _learning_lock:
        state = _learning_state(scope)
        _put_learning(scope, {"status": "idle", "batch_id": ""})
    latest = store().latest_job(scope, KIND_LEARNING)
    if latest and latest["status"] in ("pending", "running") and latest["params"].get("batch_id") == state.get("batch_id"):
        cancel_job(latest["job_id"])
    return {"success": True}
