"""Items tab: the item list, the seller's edits and the sync from the
marketplace connection."""

from __future__ import annotations

import json

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from panel_settings import get_settings
from services.items import ItemInputError, ItemService, MESSAGE_SAVED
from storage.database import get_database
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["items"])
NO_STORE = {"Cache-Control": "no-store"}
MAX_BODY = 256 * 1024


def _answer(document, status: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status, headers=NO_STORE)


@router.get("/api/items")
def list_items() -> JSONResponse:
    return _answer({"success": True, "items": ItemService(get_database()).list()})


@router.post("/api/items/save")
async def save_item(request: Request) -> JSONResponse:
    raw = await request.body()
    if len(raw) > MAX_BODY:
        return _answer({"success": False, "message": "请求内容过大"}, 413)
    try:
        body = json.loads(raw or b"null")
    except ValueError:
        return _answer({"success": False, "message": "请求内容必须是 JSON"}, 400)
    try:
        await run_in_threadpool(ItemService(get_database()).save, body)
    except ItemInputError as error:
        return _answer({"success": False, "message": error.message}, error.status)
    return _answer({"success": True, "message": MESSAGE_SAVED})


@router.post("/api/items/sync")
async def sync_items() -> JSONResponse:
    from marketplace.accounts import current_authorisation
    from marketplace.connector import open_connector

    authorisation = current_authorisation(get_settings(), get_runtime_paths().root)
    result = await ItemService(get_database()).sync(authorisation, open_connector)
    return _answer(result)
