"""HTTP routes of the panel, one router per area.

To add an area, write ``routers/<area>.py`` with a module-level ``router``
(an ``APIRouter``) and list it in ``AREA_ROUTERS``. Routers are registered in
this order; when two define the same path and method, the earlier one wins,
so an area that takes over a page from ``pages`` goes before it.
"""

from __future__ import annotations

from fastapi import APIRouter

from routers import auth, conversations, mobile_access, pages, pwa, runtime, settings, workbench

AREA_ROUTERS: list[APIRouter] = [
    runtime.router,
    auth.router,
    mobile_access.router,
    pwa.router,
    # Workbench areas go here, before the page placeholders.
    settings.router,
    workbench.router,
    conversations.router,
    pages.router,
]
