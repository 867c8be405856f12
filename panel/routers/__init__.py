"""HTTP routes of the panel, one router per area.

To add an area, write ``routers/<area>.py`` with a module-level ``router``
(an ``APIRouter``) and list it in ``AREA_ROUTERS``. Routers are registered in
this order, ``pages`` last; each method and path belongs to one router
(``tools/check-structure`` refuses a route registered twice).
"""

from __future__ import annotations

from fastapi import APIRouter

from routers import (
    alerts,
    auth,
    conversations,
    diagnostics,
    items,
    kb,
    mobile_access,
    pages,
    prompts,
    pwa,
    reply_rules,
    runtime,
    settings,
    workbench,
)
from routers import app_update, desktop_console
from routers import desktop_link, drafts
from routers import cloud_config, verification

AREA_ROUTERS: list[APIRouter] = [
    runtime.router,
    auth.router,
    mobile_access.router,
    pwa.router,
    # the notices above the tabs: security verification, cloud configuration
    verification.router,
    cloud_config.router,
    # Workbench areas go here, before the page placeholders.
    kb.router,
    settings.router,
    workbench.router,
    conversations.router,
    drafts.router,
    reply_rules.router,
    prompts.router,
    items.router,
    alerts.router,
    # application updates and the developer console
    app_update.router,
    desktop_console.router,
    desktop_link.router,
    diagnostics.router,
    pages.router,
]
