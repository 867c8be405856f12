"""The panel's web application: ``app`` is what the HTTP server runs.

Creating the application touches no files; folders, schema and settings are
prepared when the server starts it (``runtime_setup.prepare_runtime``).
"""

from __future__ import annotations

import logging
import threading

from fastapi import FastAPI

import routers
from authentication.access import AuthGuardMiddleware
from http_edge.answers import refusal_answer
from http_edge.refusal import Refusal
from panel_settings import get_settings
from runtime_setup import prepare_runtime
from services.bot_service import STOP_FOR_QUIT, get_bot_service, get_log_reader
from services.notices.cloud_config import start_refresh_schedule, stop_refresh_schedule
from security.body_limit import BodyLimitMiddleware
from security.error_answers import ErrorAnswerMiddleware
from security.request_guard import RequestGuardMiddleware
from web_templates import AssetFiles
from services.demo_market import start_demo_market_if_chosen, stop_demo_market
from services.reception import resume_reception
from services.notices.desktop_link import start_desktop_link, stop_desktop_link
from utils.panel_log import attach_panel_log
from utils.runtime_paths import get_runtime_paths
from web_templates import warm_pages

log = logging.getLogger("korvel.panel")


def create_app() -> FastAPI:
    application = FastAPI(title="Tarnbo panel", docs_url=None, redoc_url=None, openapi_url=None)
    application.state.runtime_ready = False

    @application.on_event("startup")
    def _prepare() -> None:
        prepare_runtime()
        # the log reader first: it remembers where this run's part of panel.log begins
        get_log_reader()
        attach_panel_log(get_runtime_paths().logs_dir)
        log.info("panel started (version %s)", get_settings().app_version)
        start_demo_market_if_chosen()
        start_refresh_schedule()
        try:
            resume_reception()
        except Exception:
            log.exception("resuming the reception failed")
        start_desktop_link()
        application.state.runtime_ready = True
        # the first page's templates load while the shell's health gate waits
        threading.Thread(target=warm_pages, args=(("login.html", "index.html"),), name="warm-pages", daemon=True).start()

    @application.on_event("shutdown")
    def _stop_bot() -> None:
        # A panel that shuts down in an orderly way takes its bot along.
        stop_refresh_schedule()
        stop_desktop_link()
        get_bot_service().stop(reason=STOP_FOR_QUIT)
        stop_demo_market()

    application.add_middleware(AuthGuardMiddleware)
    # Added later, so it runs earlier: Host, Origin and request token before the login check.
    application.add_middleware(RequestGuardMiddleware)
    # Bodies are counted (and JSON nesting followed) while they arrive, before
    # any layer inside reads them.
    application.add_middleware(BodyLimitMiddleware)
    # Outermost: whatever fails inside ends in a JSON answer with a message.
    application.add_middleware(ErrorAnswerMiddleware)
    # Every area's refusal becomes its JSON answer here, in one place.
    application.add_exception_handler(Refusal, refusal_answer)
    for router in routers.AREA_ROUTERS:
        application.include_router(router)
    application.mount(
        "/static", AssetFiles(directory=str(get_settings().static_dir), check_dir=False), name="static"
    )
    return application


app = create_app()
