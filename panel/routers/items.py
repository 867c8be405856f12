"""Items tab: the item list, the seller's edits and the sync from the
marketplace connection."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_json
from services.items import MESSAGE_SAVED, ItemService
from storage.database import get_database

router = APIRouter(tags=["items"])
MAX_BODY = 256 * 1024


@router.get("/api/items")
def list_items() -> JSONResponse:
    return answer({"success": True, "items": ItemService(get_database()).list()})


@router.post("/api/items/save")
async def save_item(request: Request) -> JSONResponse:
    body = await read_json(request, limit=MAX_BODY)
    await run_in_threadpool(ItemService(get_database()).save, body)
    return answer({"success": True, "message": MESSAGE_SAVED})


@router.post("/api/items/sync")
async def sync_items() -> JSONResponse:
    return answer(await ItemService(get_database()).sync_current_account())
