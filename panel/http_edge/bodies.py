"""Request bodies: read with a size limit, then parsed as JSON or as a form.

The body is read as a stream and refused as soon as it passes the limit, so
an oversized request is never held in memory whole. A body that cannot be
parsed is refused with one message for every route.
"""

from __future__ import annotations

import json
from typing import Any

from starlette.datastructures import FormData
from starlette.requests import Request

from http_edge.refusal import Refusal

JSON_LIMIT = 1024 * 1024
FORM_LIMIT = 1024 * 1024

MESSAGE_TOO_LARGE = "请求内容过大。"
MESSAGE_MALFORMED = "请求格式不正确。"


class BodyTooLarge(Refusal):
    status = 413
    code = "too_large"

    def __init__(self) -> None:
        super().__init__(MESSAGE_TOO_LARGE)


class MalformedBody(Refusal):
    code = "bad_request"

    def __init__(self, message: str = MESSAGE_MALFORMED) -> None:
        super().__init__(message)


async def read_body(request: Request, limit: int) -> bytes:
    """The whole body, refused once it is longer than ``limit`` bytes. The
    request keeps it, so a later ``request.form()`` parses what was read."""
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > limit:
        raise BodyTooLarge()
    chunks: list[bytes] = []
    size = 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > limit:
            raise BodyTooLarge()
        chunks.append(chunk)
    body = b"".join(chunks)
    request._body = body  # what Request.body() caches; form() and json() read it from there
    return body


async def read_json(request: Request, *, limit: int = JSON_LIMIT) -> dict[str, Any]:
    """The body as a JSON object; an empty body is an empty object."""
    return parse_json(await read_body(request, limit))


def parse_json(raw: bytes) -> dict[str, Any]:
    """A body read by ``read_body`` as a JSON object (empty: an empty object)."""
    if not raw.strip():
        return {}
    try:
        document = json.loads(raw)
    except (ValueError, UnicodeDecodeError):
        raise MalformedBody() from None
    if not isinstance(document, dict):
        raise MalformedBody()
    return document


async def read_form(request: Request, *, limit: int = FORM_LIMIT) -> FormData:
    """The body as a form (URL-encoded or multipart)."""
    await read_body(request, limit)
    try:
        return await request.form()
    except Exception:  # the parser's errors have no common type
        raise MalformedBody() from None


async def read_fields(request: Request, *, limit: int = FORM_LIMIT) -> dict[str, str]:
    """A form's text fields (an uploaded file is no text field; of a
    repeated name the last value counts)."""
    form = await read_form(request, limit=limit)
    return {key: value for key, value in form.items() if isinstance(value, str)}
