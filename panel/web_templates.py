"""The pages' templates and static files (the ``web`` folder).

Routers render pages with ``render_page``; every page gets the request, the
logged-in user (or None), ``request_token`` (the session's anti-forgery
token, "" without a session), ``static_version`` (a digest of the static
files' names, sizes and times) and ``asset_base``, the versioned folder
``/static/v/<static_version>`` that templates load scripts and styles from.

Files under the versioned folder are cached by the browser for a year
(``AssetFiles``): the version in the URL changes whenever a file does, and
a module's relative imports resolve inside the folder of the page's
version, so a page never runs a new entry script with an old cached module.
A request for another version than the current one is not found (the page
was loaded before an update: it has to be loaded again). Files outside the
versioned folder are revalidated on every use. ``module_preloads`` lists
every module an entry script imports statically, for the page's
``<link rel="modulepreload">`` lines (all requests go out at once instead
of one level of imports after the other).
"""

from __future__ import annotations

import functools
import hashlib
import re
import time
from pathlib import Path
from typing import Any

from typing import TYPE_CHECKING

import anyio
from fastapi import Request
from starlette.exceptions import HTTPException
from starlette.responses import FileResponse, Response
from starlette.types import Scope

from panel_settings import get_settings
from security.error_answers import SafeStaticFiles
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


VERSIONED_PREFIX = "v/"
IMMUTABLE = "public, max-age=31536000, immutable"
REVALIDATE = "no-cache"
# How long a computed version is trusted before the files are looked at again
# (a developer's edit shows on the next load; an installation never changes).
VERSION_RECHECK_SECONDS = 1.0
STATIC_IMPORT = re.compile(
    r"""^\s*(?:import|export)\b[^'";]*?(?:\bfrom\s*)?['"](\.{1,2}/[^'"]+)['"]""", re.MULTILINE
)

_version_cache: dict[tuple[str, Path], tuple[float, str]] = {}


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
    key = (settings.app_version, settings.static_dir)
    now = time.monotonic()
    cached = _version_cache.get(key)
    if cached is None or now - cached[0] > VERSION_RECHECK_SECONDS:
        cached = (now, _static_version_for(*key))
        _version_cache[key] = cached
    return cached[1]


def asset_base() -> str:
    return f"/static/{VERSIONED_PREFIX}{static_version()}"


@functools.lru_cache(maxsize=16)
def _module_graph(static_dir: Path, entry: str, version: str) -> tuple[str, ...]:
    del version  # part of the cache key only
    seen: list[str] = []
    pending = [entry]
    while pending:
        name = pending.pop(0)
        if name in seen:
            continue
        path = static_dir / name
        try:
            source = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        seen.append(name)
        for target in STATIC_IMPORT.findall(source):
            resolved = (Path(name).parent / target).as_posix()
            parts: list[str] = []
            for part in resolved.split("/"):
                if part == "..":
                    if parts:
                        parts.pop()
                elif part not in ("", "."):
                    parts.append(part)
            pending.append("/".join(parts))
    return tuple(seen[1:])


def module_preloads(entry: str) -> list[str]:
    """The versioned URLs of every module ``entry`` (a path under the static
    folder) imports statically, directly or through others."""
    settings = get_settings()
    base = asset_base()
    return [f"{base}/{name}" for name in _module_graph(settings.static_dir, entry, static_version())]


class AssetFiles(SafeStaticFiles):
    """The static folder: ``v/<version>/<path>`` of the current version
    cached for a year, any other version not found, plain paths revalidated.

    The files of the current version are answered from memory after their
    first read (a page loads dozens of modules at once; each would otherwise
    cost a look at the disk and a read in a worker thread)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._held: dict[str, tuple[bytes, str]] = {}
        self._held_version = ""

    async def get_response(self, path: str, scope: Scope):
        versioned = path.startswith(VERSIONED_PREFIX)
        if versioned:
            version, _, path = path[len(VERSIONED_PREFIX):].partition("/")
            if version != static_version():
                raise HTTPException(status_code=404, headers={"Cache-Control": "no-store"})
            if scope.get("method") == "GET":
                return await self._held_file(version, path, scope)
        response = await super().get_response(path, scope)
        if response.status_code in (200, 304):
            response.headers["Cache-Control"] = IMMUTABLE if versioned else REVALIDATE
        return response

    async def _held_file(self, version: str, path: str, scope: Scope) -> Response:
        if version != self._held_version:
            self._held, self._held_version = {}, version
        held = self._held.get(path)
        if held is None:
            response = await super().get_response(path, scope)
            if response.status_code != 200 or not isinstance(response, FileResponse):
                return response
            body = await anyio.to_thread.run_sync(Path(response.path).read_bytes)
            held = self._held[path] = (body, response.media_type or "application/octet-stream")
        body, media_type = held
        return Response(body, media_type=media_type, headers={"Cache-Control": IMMUTABLE})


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
        "asset_base": asset_base(),
        "module_preloads": module_preloads,
        "app_version": get_settings().app_version,
        "request_token": page_request_token(request),
    }
    values.update(context or {})
    response = get_templates().TemplateResponse(template, values, status_code=status_code)
    response.headers["Cache-Control"] = "no-store"
    return response
