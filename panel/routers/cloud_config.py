"""Cloud configuration: the cached document and its comparison with the
local configuration, acknowledging a change, applying the document."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from services.notices import cloud_config

router = APIRouter(tags=["cloud-config"])
NO_STORE = {"Cache-Control": "no-store"}


def _answer(document: dict, status: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status, headers=NO_STORE)


@router.get("/api/cloud-config")
async def get_cloud_config(refresh: str = "") -> JSONResponse:
    return _answer(await run_in_threadpool(cloud_config.get_view, refresh in ("1", "true")))


@router.post("/api/cloud-config/ack")
async def acknowledge() -> JSONResponse:
    return _answer(await run_in_threadpool(cloud_config.acknowledge))


@router.post("/api/cloud-config/apply")
async def apply() -> JSONResponse:
    return _answer(await run_in_threadpool(cloud_config.apply))
