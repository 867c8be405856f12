"""The knowledge base tab's endpoints: pairs, tone, facts, compiled style
text, jobs, export and import, price list, learning from past
conversations, and the order message among the seller's preferences."""

from __future__ import annotations

import json
import threading
from collections.abc import Callable
from typing import Any
from urllib.parse import quote

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse, Response
from starlette.concurrency import run_in_threadpool

from services.kb import content as service
from services.kb import jobs
from services import settings_service
from services.kb.content import KbError
from services.kb.scope import current_scope
from storage.kb import warm_up

router = APIRouter(tags=["kb"])

NO_STORE = {"Cache-Control": "no-store"}
BAD_REQUEST = "请求格式不正确。"


@router.on_event("startup")
def _recover_jobs() -> None:
    jobs.recover_jobs()
    threading.Thread(target=warm_up, name="kb-words", daemon=True).start()


def _answer(document: dict[str, Any], status_code: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status_code, headers=NO_STORE)


async def _body(request: Request, limit: int = 2 * 1024 * 1024) -> tuple[dict[str, Any] | None, int]:
    raw = await request.body()
    if len(raw) > limit:
        raise KbError("请求内容过大。", status=413, code="too_large")
    if not raw.strip():
        return {}, 0
    try:
        body = json.loads(raw)
    except (ValueError, UnicodeDecodeError):
        return None, len(raw)
    return (body if isinstance(body, dict) else None), len(raw)


async def _run(call: Callable[[], dict[str, Any]]) -> JSONResponse:
    try:
        return _answer(await run_in_threadpool(call))
    except KbError as error:
        return _answer(error.to_json(), error.status)


async def _post(request: Request, handler: Callable[[dict[str, Any]], dict[str, Any]], *, limit: int = 16 * 1024 * 1024) -> JSONResponse:
    try:
        body, _ = await _body(request, limit)
    except KbError as error:
        return _answer(error.to_json(), error.status)
    if body is None:
        return _answer({"success": False, "message": BAD_REQUEST, "code": "bad_request"}, 400)
    return await _run(lambda: handler(body))


# -- pairs and tone ------------------------------------------------------------------


@router.get("/api/kb")
async def get_kb() -> JSONResponse:
    return await _run(service.get_kb)


@router.post("/api/kb/save")
async def save_kb(request: Request) -> JSONResponse:
    return await _post(request, service.save_pairs)


@router.post("/api/kb/style-profile/save")
async def save_style(request: Request) -> JSONResponse:
    return await _post(request, service.save_style_profile)


# -- facts and compiled style text ---------------------------------------------------------


@router.get("/api/kb/facts")
async def get_facts(account_scope: str | None = None) -> JSONResponse:
    return await _run(lambda: service.get_facts(account_scope))


@router.post("/api/kb/prompt/save")
async def save_prompt(request: Request) -> JSONResponse:
    return await _post(request, service.save_compiled_prompt)


@router.post("/api/kb/facts/save")
async def save_fact(request: Request) -> JSONResponse:
    return await _post(request, service.save_fact)


@router.post("/api/kb/facts/confirm")
async def confirm_fact(request: Request) -> JSONResponse:
    return await _post(request, lambda body: service.set_fact_status(body, "confirmed"))


@router.post("/api/kb/facts/revoke")
async def revoke_fact(request: Request) -> JSONResponse:
    return await _post(request, lambda body: service.set_fact_status(body, "revoked"))


@router.post("/api/kb/facts/synthesize")
async def synthesize(request: Request) -> JSONResponse:
    return await _post(request, jobs.start_synthesis)


@router.get("/api/kb/facts/job-status")
async def job_status(account_scope: str | None = None, job_id: str = "") -> JSONResponse:
    return await _run(lambda: jobs.job_status(account_scope, job_id))


# -- export and import ----------------------------------------------------------------------


@router.get("/api/kb/export")
async def export_kb(account_scope: str = "") -> Response:
    try:
        pack = await run_in_threadpool(lambda: service.export_pack(account_scope))
    except KbError as error:
        return _answer(error.to_json(), error.status)
    disposition = f"attachment; filename*=UTF-8''{quote(service.EXPORT_FILE_NAME)}"
    return Response(service.dumps(pack), media_type="application/json; charset=utf-8",
                    headers={**NO_STORE, "Content-Disposition": disposition})


@router.post("/api/kb/import")
async def import_kb(request: Request) -> JSONResponse:
    limit = service.MAX_IMPORT_BYTES + 64 * 1024
    try:
        body, size = await _body(request, limit)
    except KbError:
        error = KbError("文件过大，无法导入。", status=413, code="import_too_large")
        return _answer(error.to_json(), error.status)
    if body is None:
        return _answer({"success": False, "message": BAD_REQUEST, "code": "bad_request"}, 400)
    return await _run(lambda: service.import_pack(body, size))


# -- order message (with the seller's other preferences) --------------------------------------
# The settings area owns the reception habits of this endpoint; this router
# is listed before it and adds the order message, handing the habits on.

HABIT_FIELDS = ("auto_start_reception", "manual_timeout_hours")
ORDER_FIELDS = ("post_order_reply_enabled", "post_order_reply_template")


def _preferences() -> dict[str, Any]:
    habits = {
        "auto_start_reception": settings_service.auto_start_reception(),
        "manual_timeout_hours": settings_service.manual_timeout_hours(),
    }
    order = service.order_preferences(current_scope())
    return {"success": True, **habits, **order, "preferences": {**habits, **order}}


@router.get("/api/settings/preferences")
async def get_preferences() -> JSONResponse:
    return await _run(_preferences)


@router.post("/api/settings/preferences")
async def save_preferences(request: Request) -> JSONResponse:
    body, _ = await _body(request)
    if body is None:
        return _answer({"success": False, "message": BAD_REQUEST}, 400)
    if not any(name in body for name in ORDER_FIELDS):
        answer = await run_in_threadpool(lambda: settings_service.save_preferences(body))
        return _answer(answer, 200 if answer["success"] else 400)

    def save() -> dict[str, Any]:
        answer = service.save_order_preferences(body)
        if any(name in body for name in HABIT_FIELDS):
            habits = settings_service.save_preferences(body)
            if not habits["success"]:
                return habits
        return {**answer, "preferences": _preferences()["preferences"]}

    return await _run(save)


# -- price list ---------------------------------------------------------------------------------


@router.get("/api/pricing/catalog")
async def price_catalog() -> JSONResponse:
    return await _run(jobs.price_catalog)


@router.post("/api/pricing/catalog")
async def save_price_catalog(request: Request) -> JSONResponse:
    return await _post(request, jobs.start_price_parse)


@router.get("/api/pricing/catalog/task")
async def price_task(task_id: str = "") -> JSONResponse:
    return await _run(lambda: jobs.price_task(task_id))


# -- learning from past conversations ------------------------------------------------------------


@router.post("/api/kb/history-learning/discover")
async def learning_discover(request: Request) -> JSONResponse:
    return await _post(request, jobs.discover)


@router.post("/api/kb/history-learning/preview")
async def learning_preview(request: Request) -> JSONResponse:
    return await _post(request, jobs.preview)


@router.get("/api/kb/history-learning/status")
async def learning_status() -> JSONResponse:
    return await _run(jobs.learning_status)


@router.post("/api/kb/history-learning/commit")
async def learning_commit(request: Request) -> JSONResponse:
    return await _post(request, jobs.commit)


@router.post("/api/kb/history-learning/cancel")
async def learning_cancel() -> JSONResponse:
    return await _run(jobs.cancel_learning)
