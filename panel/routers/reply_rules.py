"""Reply rules tab: list, create, update, toggle, delete and test."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from services.reply_rules import ReplyRuleService, RuleInputError, parse_enabled, parse_rule_id
from storage.database import get_database

router = APIRouter(tags=["reply-rules"])
NO_STORE = {"Cache-Control": "no-store"}


def _answer(document: dict[str, Any], status: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status, headers=NO_STORE)


def _fail(message: str, status: int = 400) -> JSONResponse:
    return _answer({"success": False, "message": message}, status)


async def _form(request: Request) -> dict[str, Any]:
    form = await request.form()
    return {key: value for key, value in form.items() if isinstance(value, str)}


def _service() -> ReplyRuleService:
    return ReplyRuleService(get_database())


@router.get("/api/reply-rules")
def list_rules() -> JSONResponse:
    return _answer({"success": True, "rules": _service().list(), "message": ""})


@router.post("/api/reply-rules")
async def create_rule(request: Request) -> JSONResponse:
    form = await _form(request)
    try:
        rule_id = await run_in_threadpool(_service().create, form)
    except RuleInputError as error:
        return _fail(error.message)
    return _answer({"success": True, "message": "规则已保存", "id": rule_id})


@router.post("/api/reply-rules/test")
async def test_rule(request: Request) -> JSONResponse:
    form = await _form(request)
    text = form.get("text", "")
    if not text.strip():
        return _fail("请输入要测试的买家消息")
    if len(text) > 2000:
        return _fail("测试消息最多 2000 个字符")
    rule = await run_in_threadpool(_service().test, text, form.get("item_id", "")[:64])
    if rule is None:
        return _answer({"success": True, "matched": False, "rule": None, "message": "未命中规则"})
    return _answer({"success": True, "matched": True, "message": "",
                    "rule": {"id": rule["id"], "pattern": rule["pattern"], "response_type": rule["response_type"]}})


@router.post("/api/reply-rules/{rule_id}")
async def update_rule(rule_id: str, request: Request) -> JSONResponse:
    form = await _form(request)
    try:
        found = await run_in_threadpool(_service().update, parse_rule_id(rule_id), form)
    except RuleInputError as error:
        return _fail(error.message)
    return _answer({"success": True, "message": "规则已更新"}) if found else _fail("规则不存在", 404)


@router.post("/api/reply-rules/{rule_id}/toggle")
async def toggle_rule(rule_id: str, request: Request) -> JSONResponse:
    form = await _form(request)
    try:
        found = await run_in_threadpool(_service().toggle, parse_rule_id(rule_id), parse_enabled(form.get("enabled")))
    except RuleInputError as error:
        return _fail(error.message)
    return _answer({"success": True, "message": "已更新"}) if found else _fail("规则不存在", 404)


@router.post("/api/reply-rules/{rule_id}/delete")
async def delete_rule(rule_id: str) -> JSONResponse:
    try:
        found = await run_in_threadpool(_service().delete, parse_rule_id(rule_id))
    except RuleInputError as error:
        return _fail(error.message)
    return _answer({"success": True, "message": "已删除"}) if found else _fail("规则不存在", 404)
