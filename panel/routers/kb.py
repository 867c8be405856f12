"""The knowledge base tab's endpoints: pairs, tone, facts, compiled style
text, jobs, export and import, price list and learning from past
conversations."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any
from urllib.parse import quote

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse, Response

from http_edge.answers import NO_STORE, answer
from http_edge.bodies import BodyTooLarge, parse_json, read_body, read_json
from services.kb import content as service
from services.kb import jobs
from services.kb.content import KbError
from storage.kb import warm_up_in_background

router = APIRouter(tags=["kb"])

# pairs and learning previews are sent whole
BODY_LIMIT = 16 * 1024 * 1024


@router.on_event("startup")
def _recover_jobs() -> None:
    jobs.recover_jobs()


async def _post(request: Request, handler: Callable[[dict[str, Any]], dict[str, Any]]) -> JSONResponse:
    body = await read_json(request, limit=BODY_LIMIT)
    return answer(await run_in_threadpool(handler, body))


# -- pairs and tone ------------------------------------------------------------------


@router.get("/api/kb")
def get_kb() -> JSONResponse:
    # The word list (tens of MiB) loads when the seller opens the knowledge
    # base, ahead of the first save or search, never with the panel's start.
    warm_up_in_background()
    return answer(service.get_kb())


@router.post("/api/kb/save")
async def save_kb(request: Request) -> JSONResponse:
    return await _post(request, service.save_pairs)


@router.post("/api/kb/style-profile/save")
async def save_style(request: Request) -> JSONResponse:
    return await _post(request, service.save_style_profile)


# -- facts and compiled style text ---------------------------------------------------------


@router.get("/api/kb/facts")
def get_facts(account_scope: str | None = None) -> JSONResponse:
    return answer(service.get_facts(account_scope))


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
def job_status(account_scope: str | None = None, job_id: str = "") -> JSONResponse:
    return answer(jobs.job_status(account_scope, job_id))


# -- export and import ----------------------------------------------------------------------


@router.get("/api/kb/export")
def export_kb(account_scope: str = "") -> Response:
    pack = service.export_pack(account_scope)
    disposition = f"attachment; filename*=UTF-8''{quote(service.EXPORT_FILE_NAME)}"
    return Response(service.dumps(pack), media_type="application/json; charset=utf-8",
                    headers={**NO_STORE, "Content-Disposition": disposition})


@router.post("/api/kb/import")
async def import_kb(request: Request) -> JSONResponse:
    try:
        raw = await read_body(request, service.MAX_IMPORT_BYTES + 64 * 1024)
    except BodyTooLarge:
        raise KbError("文件过大，无法导入。", status=413, code="import_too_large") from None
    body = parse_json(raw)
    return answer(await run_in_threadpool(service.import_pack, body, len(raw)))


# -- price list ---------------------------------------------------------------------------------


@router.get("/api/pricing/catalog")
def price_catalog() -> JSONResponse:
    return answer(jobs.price_catalog())


@router.post("/api/pricing/catalog")
async def save_price_catalog(request: Request) -> JSONResponse:
    return await _post(request, jobs.start_price_parse)


@router.get("/api/pricing/catalog/task")
def price_task(task_id: str = "") -> JSONResponse:
    return answer(jobs.price_task(task_id))


# -- learning from past conversations ------------------------------------------------------------


@router.post("/api/kb/history-learning/discover")
async def learning_discover(request: Request) -> JSONResponse:
    return await _post(request, jobs.discover)


@router.post("/api/kb/history-learning/preview")
async def learning_preview(request: Request) -> JSONResponse:
    return await _post(request, jobs.preview)


@router.get("/api/kb/history-learning/status")
def learning_status() -> JSONResponse:
    return answer(jobs.learning_status())


@router.post("/api/kb/history-learning/commit")
async def learning_commit(request: Request) -> JSONResponse:
    return await _post(request, jobs.commit)


@router.post("/api/kb/history-learning/cancel")
def learning_cancel() -> JSONResponse:
    return answer(jobs.cancel_learning())
