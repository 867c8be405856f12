"""Prompt templates tab: list, read and save the template files."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_fields
from services.prompts import PromptTemplates, templates_folder
from storage.database import get_database

router = APIRouter(tags=["prompts"])


def _templates() -> PromptTemplates:
    return PromptTemplates(templates_folder(get_database()))


@router.get("/api/prompts")
def list_prompts() -> JSONResponse:
    return answer({"success": True, "prompts": _templates().list()})


@router.get("/api/prompts/get")
def get_prompt(name: str = "") -> JSONResponse:
    return answer({"success": True, "message": ""} | _templates().get(name))


@router.post("/api/prompts/save")
async def save_prompt(request: Request) -> JSONResponse:
    form = await read_fields(request)
    saved = await run_in_threadpool(_templates().save, form.get("name"), form.get("content"))
    return answer({"success": True, "message": "模板已保存"} | saved)
