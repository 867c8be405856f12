"""Prompt templates tab: list, read and save the template files."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from services.prompts import PromptTemplates, TemplateError, templates_folder
from storage.database import get_database

router = APIRouter(tags=["prompts"])
NO_STORE = {"Cache-Control": "no-store"}


def _templates() -> PromptTemplates:
    return PromptTemplates(templates_folder(get_database()))


@router.get("/api/prompts")
def list_prompts() -> JSONResponse:
    return JSONResponse({"success": True, "prompts": _templates().list()}, headers=NO_STORE)


@router.get("/api/prompts/get")
def get_prompt(name: str = "") -> JSONResponse:
    try:
        template = _templates().get(name)
    except TemplateError as error:
        return JSONResponse({"success": False, "message": error.message}, status_code=error.status, headers=NO_STORE)
    return JSONResponse({"success": True, "message": ""} | template, headers=NO_STORE)


@router.post("/api/prompts/save")
async def save_prompt(request: Request) -> JSONResponse:
    form = await request.form()
    try:
        saved = await run_in_threadpool(_templates().save, form.get("name"), form.get("content"))
    except TemplateError as error:
        return JSONResponse({"success": False, "message": error.message}, status_code=error.status, headers=NO_STORE)
    except OSError:
        return JSONResponse({"success": False, "message": "模板文件写入失败"}, status_code=500, headers=NO_STORE)
    return JSONResponse({"success": True, "message": "模板已保存"} | saved, headers=NO_STORE)
