"""The bot's main loop.

The bot records its process id, then reports its health every few seconds
until it is asked to stop. It needs a usable AI service configuration (the
reply bot refuses to be built without one) and an authorised marketplace
account. With ``KORVEL_MARKETPLACE=demo`` the account is the demo shop's:
the bot connects to the demo marketplace through the marketplace connector
(``marketplace.connector``) and answers buyers (``reply.bot_session``) until it is
stopped or the marketplace expires the authorisation, after which it waits
for a new one. For the real marketplace this runtime carries no client, so
with an account the bot reports, truthfully, that the channel cannot be
reached and keeps retrying with a growing pause.
"""
from __future__ import annotations

import asyncio
import logging
import os
import threading
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from utils.runtime_paths import RuntimePaths
from services.bot_activity import (
    STATE_CONNECTION_ERROR,
    STATE_EXITED,
    STATE_RUNNING,
    STATE_STARTING,
    STATE_STOPPED,
    ActivityReport,
    EXIT_ANOTHER_BOT,
    BotLock,
    remove_pid_file_if_owned,
    write_activity,
    write_pid_file,
)

log = logging.getLogger("korvel.bot")

REPORT_INTERVAL_SECONDS = 5.0
RETRY_PAUSES_SECONDS = (5.0, 15.0, 30.0, 60.0)

EXIT_STOPPED = 0
EXIT_FAILED = 1
EXIT_MODEL_CONFIG = 1

# The bot lock may be held for an instant by a panel looking whether a bot
# runs: a start tries a few times before it gives way.
LOCK_ATTEMPTS = 10
LOCK_PAUSE_SECONDS = 0.1

ACCOUNT_SETTING = "COOKIES_STR"

MESSAGE_STARTING = "正在连接Korvel实时消息通道…"
MESSAGE_NO_ACCOUNT = "尚未完成Korvel店铺授权，无法连接实时消息通道。请在「设置」中扫码授权。"
MESSAGE_CHANNEL_DOWN = "暂时无法连接Korvel实时消息通道，系统正在自动重试。"
MESSAGE_DEMO_CONNECTED = "已连接演示市场：{name}（演示店铺，不是真实的Korvel店铺）"
MESSAGE_DEMO_DOWN = "暂时无法连接演示市场，系统正在自动重试。"
MESSAGE_AUTHORISATION_EXPIRED = "Korvel授权已失效，请重新扫码授权。"
MESSAGE_MODEL_CONFIG = "AI 服务配置不可用，客服服务无法启动："
MESSAGE_STOPPED = "客服服务已停止。"
MESSAGE_CRASHED = "客服服务运行出错，已退出。"


class MessageChannelUnavailable(RuntimeError):
    """The marketplace's live message channel cannot be reached."""


def connect_message_channel(account: str) -> None:
    """Opens the marketplace's live message channel for ``account``.

    This runtime has no marketplace client, so the channel is never reachable.
    """
    raise MessageChannelUnavailable("no marketplace message client in this runtime")


def retry_pause(attempt: int) -> float:
    """Pause before retry number ``attempt`` (1-based)."""
    index = min(max(attempt, 1), len(RETRY_PAUSES_SECONDS)) - 1
    return RETRY_PAUSES_SECONDS[index]


def current_marketplace_authorisation():
    """The marketplace authorisation the settings choose (None without one)."""
    from marketplace.accounts import current_authorisation
    from panel_settings import get_settings
    from utils.runtime_paths import get_runtime_paths

    return current_authorisation(get_settings(), get_runtime_paths().root)


def build_reply_bot(env: Mapping[str, str] | None = None) -> object:
    from reply.model_client import KorvelReplyBot

    return KorvelReplyBot(env)


def run_bot(
    paths: RuntimePaths,
    *,
    environ: Mapping[str, str] | None = None,
    stop_event: threading.Event | None = None,
    report_interval: float = REPORT_INTERVAL_SECONDS,
    reply_bot_factory: Callable[[], object] | None = None,
    connect: Callable[[str], None] = connect_message_channel,
    clock: Callable[[], float] = time.time,
    authorisation_source: Callable[[], object] = current_marketplace_authorisation,
    database_path: Path | None = None,
) -> int:
    """Runs the bot until ``stop_event`` is set; returns the process exit code.
    A bot of the same data folder that already runs (it holds the bot lock)
    makes this one end at once with EXIT_ANOTHER_BOT, touching nothing."""
    env = os.environ if environ is None else environ
    stop = stop_event or threading.Event()
    pid = os.getpid()
    lock = BotLock(paths.supervisor_dir)
    if not take_bot_lock(lock):
        log.error("another bot of this data folder is running (it holds %s); this one (pid %d) ends", lock.path, pid)
        return EXIT_ANOTHER_BOT
    try:
        return _run_locked(
            paths, env, stop, report_interval, reply_bot_factory, connect, clock, authorisation_source, database_path,
        )
    finally:
        lock.release()


def take_bot_lock(lock: BotLock) -> bool:
    for attempt in range(LOCK_ATTEMPTS):
        if lock.acquire():
            return True
        if attempt + 1 < LOCK_ATTEMPTS:
            time.sleep(LOCK_PAUSE_SECONDS)
    return False


def _run_locked(
    paths, env, stop, report_interval, reply_bot_factory, connect, clock, authorisation_source, database_path,
) -> int:
    pid = os.getpid()
    started_at = clock()
    report = ActivityReport(pid=pid, state=STATE_STARTING, message=MESSAGE_STARTING, started_at=started_at)

    def publish() -> None:
        try:
            write_activity(paths.bot_activity_file, report, now=clock())
        except OSError as error:
            log.warning("cannot write the activity report: %s", error)

    closers: list[Callable[[], object] | None] = []
    write_pid_file(paths.service_pid_file, pid)
    owner = env.get("KORVEL_OWNER_PID", "")
    log.info("Bot started with PID %d (owner: %s)", pid, f"pid {owner}" if owner else "none")
    publish()
    try:
        try:
            reply_bot = reply_bot_factory() if reply_bot_factory is not None else build_reply_bot(env)
        except Exception as error:  # the reply bot explains a bad configuration in its error text
            log.error("Bot cannot start: %s", error)
            report.state, report.code = STATE_EXITED, "model_config_invalid"
            report.message = f"{MESSAGE_MODEL_CONFIG}{error}"
            publish()
            return EXIT_MODEL_CONFIG

        closers.append(getattr(reply_bot, "close", None))
        account = (env.get(ACCOUNT_SETTING) or "").strip()
        attempt = 0
        expired = None
        next_attempt = clock()
        while not stop.is_set():
            if clock() >= next_attempt:
                attempt += 1
                authorisation = authorisation_source()
                if authorisation is not None and authorisation != expired:
                    outcome = run_marketplace(
                        authorisation, env, report, publish, stop, report_interval, clock, database_path=database_path
                    )
                    if outcome == "authorization_expired":
                        expired = authorisation  # wait for a new authorisation
                    attempt = 0
                elif authorisation is not None:
                    report.state, report.code = STATE_CONNECTION_ERROR, "authorization_expired"
                    report.message = MESSAGE_AUTHORISATION_EXPIRED
                else:
                    try_connect(report, account, attempt, connect)
                next_attempt = clock() + retry_pause(attempt)
            publish()
            stop.wait(report_interval)
        report.state, report.code, report.message = STATE_STOPPED, "", MESSAGE_STOPPED
        report.active_sessions, report.busy_until = 0, None
        publish()
        log.info("Bot stopped")
        return EXIT_STOPPED
    except Exception:
        log.exception("Bot failed")
        report.state, report.code, report.message = STATE_EXITED, "bot_crashed", MESSAGE_CRASHED
        publish()
        return EXIT_FAILED
    finally:
        for close in closers:
            if close is not None:
                close()
        remove_pid_file_if_owned(paths.service_pid_file, pid)


def try_connect(report: ActivityReport, account: str, attempt: int, connect: Callable[[str], None]) -> None:
    if not account:
        if report.code != "authorization_missing":
            log.warning("no authorised marketplace account: the message channel cannot be opened")
        report.state, report.code, report.message = STATE_CONNECTION_ERROR, "authorization_missing", MESSAGE_NO_ACCOUNT
        return
    try:
        connect(account)
    except MessageChannelUnavailable as error:
        log.warning("message channel unreachable (attempt %d): %s", attempt, error)
        report.state, report.code, report.message = STATE_CONNECTION_ERROR, "channel_unavailable", MESSAGE_CHANNEL_DOWN
        return
    log.info("message channel connected")
    report.state, report.code, report.message = STATE_RUNNING, "", ""


def run_marketplace(
    authorisation: Any,
    env: Mapping[str, str],
    report: ActivityReport,
    publish: Callable[[], None],
    stop: threading.Event,
    report_interval: float,
    clock: Callable[[], float],
    *,
    database_path: Path | None = None,
) -> str:
    """Connects to the marketplace and answers buyers until ``stop`` is set or
    the marketplace expires the authorisation ("authorization_expired")."""
    return asyncio.run(_marketplace_session(authorisation, env, report, publish, stop, report_interval, clock, database_path))


async def _marketplace_session(authorisation, env, report, publish, stop, report_interval, clock, database_path) -> str:
    from marketplace.connector import open_connector
    from reply.model_client import AsyncModelClient, BotConfigurationError, ModelConfig
    from panel_settings import get_reply_settings, get_traffic_settings
    from reply.bot_session import BotSession, FanOutAlerts, Health, PageAlerts
    from reply.engine import ReplyEngine
    from reply.plugins import build_sources
    from storage.conversations import ConversationStore
    from storage.database import Database
    from storage.migration import migrate_database
    from utils.runtime_paths import get_runtime_paths

    database = Database(database_path or get_runtime_paths().database_path)
    migrate_database(database)
    store = ConversationStore(database, persistent=True)
    settings = get_reply_settings(env)
    try:
        model = AsyncModelClient(
            ModelConfig.from_settings(env), timeout=settings.model_timeout, retries=settings.model_retries
        )
    except BotConfigurationError as error:
        # run_bot checked the settings before; without a usable model every
        # model step gives the holding text and an alert
        log.error("no model client: %s", error)
        model = None
    sources = build_sources(database, env)
    from services.phone_notify import KIND_RISK_PAUSE, NotifyingConnector, PhoneAlerts, notify_in_background

    sources.alerts = FanOutAlerts(PageAlerts(store, clock), PhoneAlerts(), sources.alerts)

    complete = None
    if model is not None:

        async def complete(messages, temperature, max_tokens):
            return await model.complete(messages, temperature=temperature, max_tokens=max_tokens)

    connector = NotifyingConnector(open_connector(authorisation))
    session_holder: list[BotSession] = []
    engine = ReplyEngine(sources, settings, complete, item_data=lambda item_id: session_holder[0]._item(item_id), clock=clock)
    last_publish = [clock()]

    def on_health(health: Health) -> None:
        message = health.message
        if health.state == "risk_paused" and report.state != "risk_paused":
            notify_in_background(KIND_RISK_PAUSE, message or "Korvel要求安全验证，自动接待已暂停。")
        if health.state == STATE_RUNNING and not message and getattr(authorisation, "marketplace", "") == "demo":
            message = MESSAGE_DEMO_CONNECTED.format(name=getattr(authorisation, "account_name", "") or "演示店铺")
        report.state, report.code, report.message = health.state, health.code, message
        publish()
        last_publish[0] = clock()

    def on_activity(active: int, busy_until: float | None) -> None:
        was_busy = report.active_sessions > 0 or (report.busy_until is not None and report.busy_until > clock())
        report.active_sessions, report.busy_until = active, busy_until
        now_busy = active > 0 or busy_until is not None
        if was_busy != now_busy or clock() - last_publish[0] >= report_interval:
            publish()
            last_publish[0] = clock()

    session = BotSession(connector, store, engine, settings, on_health=on_health, on_activity=on_activity, clock=clock,
                         traffic=get_traffic_settings(env), account_id=getattr(authorisation, "account_id", ""))
    session_holder.append(session)
    stop_async = asyncio.Event()

    async def watch_stop() -> None:
        while not stop.is_set():
            await asyncio.sleep(0.1)
        stop_async.set()

    watcher = asyncio.create_task(watch_stop())
    try:
        return await session.run(stop_async)
    finally:
        watcher.cancel()
        if model is not None:
            await model.aclose()
        store.close()
