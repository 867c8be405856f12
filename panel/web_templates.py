"""The pages' templates and static files (the ``web`` folder).

Routers render pages with ``render_page``; every page gets the request, the
logged-in user (or None), ``request_token`` (the session's anti-forgery
token, "" without a session) and ``static_version``, the cache-busting value that
templates append as ``?v=`` to static file links.
"""

from __future__ import annotations

import functools
import hashlib
from pathlib import Path
from typing import Any

from typing import TYPE_CHECKING

from fastapi import Request
from starlette.responses import Response

from panel_settings import get_settings
from security.request_guard import SESSION_COOKIE_NAME, request_token_for

if TYPE_CHECKING:
    from fastapi.templating import Jinja2Templates


@functools.lru_cache(maxsize=4)
def _templates_for(folder: Path) -> Jinja2Templates:
    # jinja2 is loaded with the first page (or by ``warm_pages`` while the
    # shell still waits for the panel), not with the panel's start
    from fastapi.templating import Jinja2Templates

    return Jinja2Templates(directory=str(folder))


def get_templates() -> Jinja2Templates:
    return _templates_for(get_settings().templates_dir)


@functools.lru_cache(maxsize=4)
def _static_version_for(app_version: str, static_dir: Path) -> str:
    digest = hashlib.sha256(app_version.encode("utf-8"))
    if static_dir.is_dir():
        for path in sorted(static_dir.rglob("*")):
            if path.is_file():
                stat = path.stat()
                digest.update(f"{path.relative_to(static_dir)}:{stat.st_size}:{stat.st_mtime_ns}".encode())
    return f"{app_version}-{digest.hexdigest()[:10]}"


def static_version() -> str:
    settings = get_settings()
    return _static_version_for(settings.app_version, settings.static_dir)


def warm_pages(templates: tuple[str, ...] = ("index.html",)) -> None:
    """Loads what the first page needs (jinja2, the compiled templates, the
    static files' version) ahead of its request; a worker thread calls this
    once the panel answers, so the window's first page does not wait for it."""
    static_version()
    environment = get_templates().env
    for name in templates:
        try:
            environment.get_template(name)
        except Exception:
            pass  # the page's own request reports a broken template


def page_request_token(request: Request) -> str:
    """The anti-forgery token the page sends with its state-changing
    requests; "" for a visitor without a session."""
    if getattr(request.state, "user", None) is None:
        return ""
    cookie = request.cookies.get(SESSION_COOKIE_NAME, "")
    secret = get_settings().session_secret
    return request_token_for(cookie, secret) if cookie and secret else ""


def render_page(
    request: Request, template: str, context: dict[str, Any] | None = None, status_code: int = 200
) -> Response:
    values: dict[str, Any] = {
        "request": request,
        "user": getattr(request.state, "user", None),
        "static_version": static_version(),
        "app_version": get_settings().app_version,
        "request_token": page_request_token(request),
    }
    values.update(context or {})
    response = get_templates().TemplateResponse(template, values, status_code=status_code)
    response.headers["Cache-Control"] = "no-store"
    return response
