"""Reply rules tab: list, create, update, toggle, delete and test."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_fields
from services.reply_rules import ReplyRuleService, RuleInputError, parse_enabled, parse_rule_id
from storage.database import get_database

router = APIRouter(tags=["reply-rules"])


def _service() -> ReplyRuleService:
    return ReplyRuleService(get_database())


def _found(found: bool, message: str) -> JSONResponse:
    if not found:
        raise RuleInputError("规则不存在", status=404, code="not_found")
    return answer({"success": True, "message": message})


@router.get("/api/reply-rules")
def list_rules() -> JSONResponse:
    return answer({"success": True, "rules": _service().list(), "message": ""})


@router.post("/api/reply-rules")
async def create_rule(request: Request) -> JSONResponse:
    form = await read_fields(request)
    rule_id = await run_in_threadpool(_service().create, form)
    return answer({"success": True, "message": "规则已保存", "id": rule_id})


@router.post("/api/reply-rules/test")
async def test_rule(request: Request) -> JSONResponse:
    form = await read_fields(request)
    rule = await run_in_threadpool(_service().test_form, form)
    if rule is None:
        return answer({"success": True, "matched": False, "rule": None, "message": "未命中规则"})
    return answer({"success": True, "matched": True, "message": "",
                   "rule": {"id": rule["id"], "pattern": rule["pattern"], "response_type": rule["response_type"]}})


@router.post("/api/reply-rules/{rule_id}")
async def update_rule(rule_id: str, request: Request) -> JSONResponse:
    form = await read_fields(request)
    return _found(await run_in_threadpool(_service().update, parse_rule_id(rule_id), form), "规则已更新")


@router.post("/api/reply-rules/{rule_id}/toggle")
async def toggle_rule(rule_id: str, request: Request) -> JSONResponse:
    form = await read_fields(request)
    found = await run_in_threadpool(_service().toggle, parse_rule_id(rule_id), parse_enabled(form.get("enabled")))
    return _found(found, "已更新")


@router.post("/api/reply-rules/{rule_id}/delete")
def delete_rule(rule_id: str) -> JSONResponse:
    return _found(_service().delete(parse_rule_id(rule_id)), "已删除")
