"""Answers: the JSON answer of a route, the answer to a refusal, and the
JSON sender of the ASGI middlewares, which answer before any route runs.

Every JSON answer is marked ``no-store``: it holds the seller's data. The
security headers are added to every answer by the request guard; the sender
adds them itself because the outermost middleware answers outside the guard.
"""

from __future__ import annotations

import json
from typing import Any

from fastapi.responses import JSONResponse
from starlette.requests import Request
from starlette.types import Send

from http_edge.refusal import Refusal

NO_STORE = {"Cache-Control": "no-store"}

SECURITY_HEADERS = (
    (b"x-frame-options", b"DENY"),
    (b"content-security-policy", b"frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"same-origin"),
)


def answer(document: Any, status: int = 200) -> JSONResponse:
    """A route's JSON answer."""
    return JSONResponse(document, status_code=status, headers=NO_STORE)


async def refusal_answer(_request: Request, error: Exception) -> JSONResponse:
    """The exception handler for ``Refusal`` and everything derived from it."""
    assert isinstance(error, Refusal)
    return answer(error.to_json(), error.status)


async def send_json(send: Send, status: int, payload: dict) -> None:
    """A whole JSON answer sent straight to the ASGI channel."""
    body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"application/json; charset=utf-8"),
                (b"content-length", str(len(body)).encode("ascii")),
                (b"cache-control", b"no-store"),
                *SECURITY_HEADERS,
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})
