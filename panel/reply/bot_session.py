"""The bot's work while it is connected to a marketplace.

One asyncio loop runs four things:

- the marketplace's events: a buyer message is stored (with its event for the
  pages) before it is acknowledged to the marketplace, then answered on its
  own task; orders, messages the seller wrote elsewhere, risk pauses,
  verification challenges and an expired authorisation are stored or reported;
- the command queue: take-over, release, restore and stop of the automatic
  reception and the seller's sends, queued by the panel;
- housekeeping: take-overs that reached their end are released, old events
  pruned, the activity report kept current;
- the replies themselves, one task per buyer message; the replies of one
  conversation are sent in the order the buyer wrote.

The reply to a buyer message is sent with the client id "r<message id>" and a
seller's send with "c<command id>", so sending again after a crash never
reaches the buyer twice.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from marketplace.connector import (
    AccountInfo,
    AuthorisationExpired,
    AuthorisationInvalid,
    BuyerMessage,
    CaptchaChallenge,
    CaptchaFinished,
    ConnectionLost,
    ConnectionRestored,
    MarketplaceConnector,
    MarketplaceError,
    MarketplaceUnavailable,
    OrderEvent,
    RiskPaused,
    RiskResumed,
    SellerMessage,
    SendRejected,
)
from panel_settings import ReplySettings
from reply.engine import HAND_OVER, REPLY, Decision, ReplyEngine
from reply.sources import AlertSink, BotAlert, HistoryTurn, ItemData, ReplyContext
from storage.conversations import (
    REASON_MERCHANT,
    REASON_PAID,
    REPLY_FAILED,
    REPLY_SKIPPED,
    SENDER_AI,
    SENDER_SELLER,
    STATUS_FAILED,
    STATUS_SUCCESS,
    Command,
    ConversationStore,
    StoredMessage,
)

log = logging.getLogger("korvel.bot.session")

COMMAND_POLL_SECONDS = 0.05
HOUSEKEEPING_SECONDS = 0.5
EVENT_RETENTION_SECONDS = 3600.0
# after a restart, buyer messages younger than this still get their reply
PENDING_REPLY_WINDOW_SECONDS = 600.0
# a queued command older than this is not carried out any more
COMMAND_MAX_AGE_SECONDS = 600.0
COMMAND_MAX_ATTEMPTS = 3
# a buyer who just wrote is likely to write again: the bot counts as busy this long
BUSY_WINDOW_SECONDS = 60.0
ITEM_CACHE_SECONDS = 600.0
HISTORY_TURNS = 20
MODEL_ALERT_EVENT_GAP_SECONDS = 60.0

MESSAGE_PAID = "买家已付款，本会话的自动接待已结束。"
MESSAGE_ORDER_PLACED = "买家已下单，等待付款。"
MESSAGE_SESSION_EXPIRED = "Korvel登录态已失效，请重新扫码登录。"
MESSAGE_SESSION_EXPIRED_CUSTOMER = "Korvel授权已失效，请重新扫码授权。"
MESSAGE_CAPTCHA = "Korvel要求完成安全验证，完成前消息收发可能受限。"
MESSAGE_RISK_PAUSED = "Korvel暂停了店铺的消息功能，请完成安全验证。"
MESSAGE_RISK_RESUMED = "Korvel消息功能已恢复。"
MESSAGE_CONNECTION_LOST = "与Korvel的消息连接已断开，正在自动重连…"

DETAIL_NOT_CONNECTED = "与Korvel的连接已断开，消息没有发出，请稍后重试"
DETAIL_NO_BUYER_MESSAGE = "还没收到买家消息，暂时不能发送"
DETAIL_UNKNOWN_CONVERSATION = "会话不存在"
DETAIL_EMPTY = "内容为空"


@dataclass
class Health:
    """What the session tells the activity report."""

    state: str
    code: str = ""
    message: str = ""


class PageAlerts:
    """Alerts the workbench shows: a model failure becomes a service notice
    (at most one a minute, so a broken model does not flood the pages) and is
    kept as the bot's last model alert."""

    def __init__(self, store: ConversationStore, clock: Callable[[], float] = time.time) -> None:
        self._store = store
        self._clock = clock
        self._last_event = float("-inf")

    def notify(self, alert: BotAlert) -> None:
        if alert.kind not in ("model_failed", "manual_rule"):
            return
        now = self._clock()
        if alert.kind == "model_failed":
            self._store.put_state(
                "model_alert",
                {"message": alert.message, "error": alert.detail.get("error", ""), "at": now,
                 "conversation_id": alert.conversation_id},
            )
            if now - self._last_event < MODEL_ALERT_EVENT_GAP_SECONDS:
                return
            self._last_event = now
        self._store.emit(
            {
                "type": "service_event",
                "kind": alert.kind,
                "message": alert.message,
                "detail": alert.detail.get("error", "") or alert.detail.get("rule_id", ""),
                "conversation_id": alert.conversation_id,
                "level": alert.level,
                "auto_recovery": False,
                "expires_at": None,
            },
            now,
        )


class FanOutAlerts:
    def __init__(self, *sinks: AlertSink) -> None:
        self._sinks = sinks

    def notify(self, alert: BotAlert) -> None:
        for sink in self._sinks:
            try:
                sink.notify(alert)
            except Exception:
                log.exception("alert sink %s failed", sink.__class__.__name__)


class BotSession:
    def __init__(
        self,
        connector: MarketplaceConnector,
        store: ConversationStore,
        engine: ReplyEngine,
        settings: ReplySettings,
        *,
        on_health: Callable[[Health], None] = lambda health: None,
        on_activity: Callable[[int, float | None], None] = lambda active, busy_until: None,
        clock: Callable[[], float] = time.time,
        command_poll: float = COMMAND_POLL_SECONDS,
        housekeeping: float = HOUSEKEEPING_SECONDS,
    ) -> None:
        self.connector = connector
        self.store = store
        self.engine = engine
        self.settings = settings
        self._on_health = on_health
        self._on_activity = on_activity
        self._clock = clock
        self._command_poll = command_poll
        self._housekeeping = housekeeping
        self.account: AccountInfo | None = None
        self._conversation_locks: dict[str, asyncio.Lock] = {}
        self._reply_tasks: set[asyncio.Task] = set()
        self._busy: dict[str, int] = {}
        self._busy_until: float | None = None
        self._items: dict[str, tuple[float, ItemData | None]] = {}
        self._connected = False
        self._risk_paused = False
        self.finished_reason = ""

    # -- life ------------------------------------------------------------------------

    async def run(self, stop: asyncio.Event, *, connect_pauses: tuple[float, ...] = (1.0, 2.0, 5.0, 15.0, 30.0, 60.0)) -> str:
        """Connects (retrying while the marketplace is unreachable), then works
        until ``stop`` is set or the marketplace refuses or expires the
        authorisation. Returns why it ended: "stopped" or "authorization_expired"."""
        attempt = 0
        while not stop.is_set():
            try:
                self.account = await self.connector.connect()
                break
            except AuthorisationInvalid as error:
                log.error("the marketplace refused the authorisation: %s", error)
                self._authorisation_ended()
                await self.connector.close()
                return "authorization_expired"
            except MarketplaceUnavailable as error:
                pause = connect_pauses[min(attempt, len(connect_pauses) - 1)]
                attempt += 1
                log.warning("marketplace unreachable (attempt %d), retrying in %.0f s: %s", attempt, pause, error)
                self._on_health(Health("connection_error", "channel_unavailable", "暂时无法连接Korvel实时消息通道，系统正在自动重试。"))
                try:
                    await asyncio.wait_for(stop.wait(), pause)
                except asyncio.TimeoutError:
                    pass
        if stop.is_set():
            await self.connector.close()
            return "stopped"

        self._connected = True
        log.info("connected to the marketplace as %s", self.account.account_id if self.account else "?")
        self._on_health(Health("running"))
        self._recover()
        workers = [
            asyncio.create_task(self._consume_events(), name="marketplace-events"),
            asyncio.create_task(self._run_commands(stop), name="commands"),
            asyncio.create_task(self._keep_house(stop), name="housekeeping"),
        ]
        stopper = asyncio.create_task(stop.wait(), name="stop")
        try:
            done, _ = await asyncio.wait([workers[0], stopper], return_when=asyncio.FIRST_COMPLETED)
            if workers[0] in done and not stop.is_set():
                problem = workers[0].exception()
                if problem is not None:
                    raise problem
                # the marketplace ended the event stream: the authorisation expired
                self.finished_reason = "authorization_expired"
        finally:
            for task in (*workers, stopper):
                task.cancel()
            await asyncio.gather(*workers, stopper, return_exceptions=True)
            if self._reply_tasks:
                done, pending = await asyncio.wait(set(self._reply_tasks), timeout=5.0)
                for task in pending:
                    task.cancel()
            await self.connector.close()
        return self.finished_reason or "stopped"

    def _recover(self) -> None:
        now = self._clock()
        requeued, failed = self.store.recover_commands(max_attempts=COMMAND_MAX_ATTEMPTS, now=now)
        expired = self.store.expire_queued_commands(now - COMMAND_MAX_AGE_SECONDS, now=now)
        if requeued or failed or expired:
            log.info("commands after restart: %d requeued, %d failed, %d expired", requeued, failed, expired)
        self._resume_pending_replies()

    def _resume_pending_replies(self) -> None:
        now = self._clock()
        self.store.expire_pending(now - PENDING_REPLY_WINDOW_SECONDS)
        waiting = {task.get_name() for task in self._reply_tasks}
        for message in self.store.pending_buyer_messages(now - PENDING_REPLY_WINDOW_SECONDS):
            if f"reply-{message.id}" not in waiting:
                log.info("answering buyer message %d left unanswered", message.id)
                self._schedule_reply(message)

    # -- activity ----------------------------------------------------------------------

    def _enter(self, conversation_id: str) -> None:
        was_idle = not self._busy
        self._busy[conversation_id] = self._busy.get(conversation_id, 0) + 1
        until = self._clock() + BUSY_WINDOW_SECONDS
        newly_busy = self._busy_until is None or self._busy_until < self._clock()
        self._busy_until = until
        if was_idle or newly_busy:
            self._report_activity()

    def _leave(self, conversation_id: str) -> None:
        count = self._busy.get(conversation_id, 0) - 1
        if count > 0:
            self._busy[conversation_id] = count
        else:
            self._busy.pop(conversation_id, None)

    def active_sessions(self) -> int:
        return len(self._busy)

    def _report_activity(self) -> None:
        busy_until = self._busy_until if self._busy_until and self._busy_until > self._clock() else None
        self._on_activity(len(self._busy), busy_until)

    # -- marketplace events --------------------------------------------------------------

    async def _consume_events(self) -> None:
        async for event in self.connector.events():
            try:
                await self._handle_event(event)
            except asyncio.CancelledError:
                raise
            except Exception:
                # a bad event must not stop the stream; without an acknowledgement
                # the marketplace offers it again after the next reconnect
                log.exception("handling the marketplace event %s failed", type(event).__name__)

    async def _handle_event(self, event: Any) -> None:
        if isinstance(event, BuyerMessage):
            await self._on_buyer_message(event)
        elif isinstance(event, OrderEvent):
            self._on_order(event)
            if event.kind == "placed":
                await self._send_order_message(event)
            await self.connector.acknowledge(event)
        elif isinstance(event, SellerMessage):
            if event.text.strip():
                self.store.add_shop_message(
                    conversation_id=event.conversation_id, content=event.text, sender=SENDER_SELLER,
                    source="marketplace", ts=event.sent_at, external_id=event.message_id,
                )
            await self.connector.acknowledge(event)
        elif isinstance(event, RiskPaused):
            self._risk_paused = True
            message = event.message or MESSAGE_RISK_PAUSED
            self.store.put_state("risk", {"paused": True, "reason": event.reason, "message": message, "at": event.at})
            self._service_event("risk_paused", message)
            self._on_health(Health("risk_paused", "risk_paused", message))
        elif isinstance(event, RiskResumed):
            stored = self.store.get_state("risk") or {}
            if not self._risk_paused and not stored.get("paused"):
                return  # a connection's start without a pause: nothing to tell
            self._risk_paused = False
            self.store.put_state("risk", {"paused": False, "message": event.message, "at": event.at})
            self._service_event("risk_resumed", event.message or MESSAGE_RISK_RESUMED)
            self._on_health(Health("running"))
        elif isinstance(event, CaptchaChallenge):
            self.store.put_state(
                "captcha", {"challenge_id": event.challenge_id, "url": event.url, "expires_at": event.expires_at, "status": "pending"}
            )
            self._service_event("captcha_required", MESSAGE_CAPTCHA, expires_at=event.expires_at,
                                challenge_id=event.challenge_id, verification_url=event.url)
        elif isinstance(event, CaptchaFinished):
            captcha = self.store.get_state("captcha") or {}
            if captcha.get("challenge_id") == event.challenge_id:
                self.store.put_state("captcha", {**captcha, "status": event.status})
            self._service_event("captcha_finished", "", challenge_id=event.challenge_id, status=event.status)
        elif isinstance(event, AuthorisationExpired):
            log.error("the marketplace expired the authorisation: %s", event.message)
            self._authorisation_ended()
        elif isinstance(event, ConnectionLost):
            self._connected = False
            log.warning("marketplace connection lost (%s); retry in %.1f s", event.reason, event.retry_in)
            self._on_health(Health("connection_error", "channel_unavailable", MESSAGE_CONNECTION_LOST))
        elif isinstance(event, ConnectionRestored):
            self._connected = True
            self.account = event.account
            log.info("marketplace connection restored")
            self._on_health(Health("risk_paused", "risk_paused", MESSAGE_RISK_PAUSED) if self._risk_paused else Health("running"))
            self._resume_pending_replies()

    def _authorisation_ended(self) -> None:
        self.finished_reason = "authorization_expired"
        self.store.put_state("authorization", {"expired": True, "at": self._clock()})
        self.store.emit(
            {"type": "service_event", "kind": "session_expired", "message": MESSAGE_SESSION_EXPIRED,
             "customer_message": MESSAGE_SESSION_EXPIRED_CUSTOMER, "auto_recovery": False, "expires_at": None}
        )
        self._on_health(Health("connection_error", "authorization_expired", MESSAGE_SESSION_EXPIRED))

    def _service_event(self, kind: str, message: str, **fields: Any) -> None:
        self.store.emit({"type": "service_event", "kind": kind, "message": message,
                         "auto_recovery": False, "expires_at": None, **fields})

    async def _item(self, item_id: str) -> ItemData | None:
        if not item_id:
            return None
        cached = self._items.get(item_id)
        now = self._clock()
        if cached is not None and now - cached[0] < ITEM_CACHE_SECONDS:
            return cached[1]
        try:
            item = await self.connector.get_item(item_id)
        except MarketplaceError as error:
            log.warning("item %s unavailable: %s", item_id, error)
            return cached[1] if cached else None
        data = None
        if item is not None:
            points = tuple(item.tags) + ((item.description,) if item.description else ())
            data = ItemData(item_id=item.item_id, title=item.title, price=item.price_fen / 100.0, selling_points=points)
        self._items[item_id] = (now, data)
        return data

    async def _on_buyer_message(self, event: BuyerMessage) -> None:
        item = await self._item(event.item_id)
        stored = self.store.add_buyer_message(
            conversation_id=event.conversation_id, content=event.text, ts=event.sent_at,
            account_id=self.account.account_id if self.account else "", buyer_id=event.buyer_id,
            buyer_name=event.buyer_name, item_id=event.item_id, item_name=item.title if item else "",
            external_id=event.message_id, now=self._clock(),
        )
        await self.connector.acknowledge(event)
        if stored is None:
            return  # delivered again after a reconnect; already stored and handled
        message, state = stored
        self.engine.alert(
            BotAlert("buyer_message", "", state.account_id, state.conversation_id, state.buyer_id, state.item_id,
                     message.content, ts=message.ts)
        )
        self._schedule_reply(message)

    def _on_order(self, event: OrderEvent) -> None:
        if event.kind == "paid":
            self.store.add_system_message(event.conversation_id, MESSAGE_PAID, event.at)
            self.store.set_policy(event.conversation_id, True, REASON_PAID, now=self._clock())
        elif event.kind == "placed":
            self.store.add_system_message(event.conversation_id, MESSAGE_ORDER_PLACED, event.at)

    async def _send_order_message(self, event: OrderEvent) -> None:
        """The seller's message for a placed order (knowledge base), sent once:
        its client id names the order, so a repeated event is not sent twice."""
        source = getattr(self.engine.sources.knowledge, "order_message", None)
        if source is None or not self.account:
            return
        try:
            text = await asyncio.to_thread(source, self.account.account_id)
        except Exception:
            log.exception("the order message could not be read")
            return
        if not text:
            return
        try:
            external_id = await self.connector.send_message(event.conversation_id, text, client_id=f"o{event.order_id}")
        except MarketplaceError as error:
            log.warning("the order message for %s was not sent: %s", event.order_id, error)
            return
        self.store.add_shop_message(
            conversation_id=event.conversation_id, content=text, sender=SENDER_AI, source="order",
            ts=self._clock(), external_id=external_id, now=self._clock(),
        )

    # -- replies -------------------------------------------------------------------------

    def _schedule_reply(self, message: StoredMessage) -> None:
        task = asyncio.get_running_loop().create_task(self._reply(message), name=f"reply-{message.id}")
        self._reply_tasks.add(task)
        task.add_done_callback(self._reply_tasks.discard)

    def _lock(self, conversation_id: str) -> asyncio.Lock:
        lock = self._conversation_locks.get(conversation_id)
        if lock is None:
            lock = self._conversation_locks[conversation_id] = asyncio.Lock()
        return lock

    async def _reply(self, message: StoredMessage) -> None:
        conversation_id = message.conversation_id
        self._enter(conversation_id)
        lock = self._lock(conversation_id)
        try:
            async with lock:
                await self._answer(message)
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("answering message %d failed", message.id)
            self.store.set_reply_state(message.id, REPLY_FAILED, "internal_error")
        finally:
            self._leave(conversation_id)
            if not lock.locked() and not getattr(lock, "_waiters", None):
                self._conversation_locks.pop(conversation_id, None)

    def _state_now(self, conversation_id: str):
        """The conversation's state, with a take-over that reached its end released."""
        state = self.store.state(conversation_id)
        now = self._clock()
        if state is not None and state.manual_mode and state.manual_until is not None and state.manual_until <= now:
            state = self.store.set_manual_mode(conversation_id, False, now=now)
        return state

    async def _answer(self, message: StoredMessage) -> None:
        state = self._state_now(message.conversation_id)
        if state is None:
            return
        turns = self.store.recent_turns(message.conversation_id, message.id, HISTORY_TURNS)
        context = ReplyContext(
            account_id=state.account_id, conversation_id=state.conversation_id, buyer_id=state.buyer_id,
            buyer_name=state.buyer_name, item_id=state.item_id, content=message.content, ts=message.ts,
            history=tuple(HistoryTurn(turn.role, turn.content, turn.ts) for turn in turns),
        )
        decision = await self.engine.decide(
            context, manual_mode=state.manual_mode, auto_reply_blocked=state.auto_reply_blocked,
            blocked_reason=state.auto_reply_reason,
        )
        if decision.action == HAND_OVER:
            self.store.set_manual_mode(state.conversation_id, True, until=self._manual_until(), now=self._clock())
            self.store.set_reply_state(message.id, REPLY_SKIPPED, decision.reason)
            return
        if decision.action != REPLY:
            self.store.set_reply_state(message.id, REPLY_SKIPPED, decision.reason)
            return
        # the seller may have taken over, or the buyer paid, while the model thought
        latest = self._state_now(message.conversation_id)
        if latest is None or latest.manual_mode or latest.auto_reply_blocked:
            self.store.set_reply_state(message.id, REPLY_SKIPPED, "state_changed")
            return
        await self._send_reply(message, decision)

    async def _send_reply(self, message: StoredMessage, decision: Decision) -> None:
        try:
            external_id = await self.connector.send_message(message.conversation_id, decision.text, client_id=f"r{message.id}")
        except MarketplaceUnavailable as error:
            # stays pending: answered again once the connection is back
            log.warning("reply to message %d not sent, connection down: %s", message.id, error)
            return
        except (SendRejected, AuthorisationInvalid) as error:
            log.warning("the marketplace refused the reply to message %d: %s", message.id, error)
            self.store.set_reply_state(message.id, REPLY_FAILED, getattr(error, "code", "send_rejected"))
            return
        source = "" if decision.source == "model" else decision.source
        stored = self.store.add_shop_message(
            conversation_id=message.conversation_id, content=decision.text, sender=SENDER_AI, source=source,
            ts=self._clock(), external_id=external_id, answers=message.id, now=self._clock(),
        )
        if stored is not None:
            self.engine.alert(
                BotAlert("assistant_message", "", "", stored.conversation_id, stored.buyer_id, stored.item_id,
                         stored.content, ts=stored.ts, detail={"source": decision.source})
            )

    def _manual_until(self) -> float | None:
        timeout = self.settings.manual_mode_timeout
        return self._clock() + timeout if timeout > 0 else None

    # -- commands ------------------------------------------------------------------------

    async def _run_commands(self, stop: asyncio.Event) -> None:
        while not stop.is_set():
            try:
                commands = self.store.claim_commands(now=self._clock()) if self.store.has_queued_commands() else []
            except Exception:
                log.exception("reading the command queue failed")
                commands = []
            for command in commands:
                asyncio.get_running_loop().create_task(self._execute(command), name=f"command-{command.id}")
            await asyncio.sleep(self._command_poll)

    async def _execute(self, command: Command) -> None:
        self._enter(command.conversation_id)
        try:
            status, detail = await self._carry_out(command)
        except asyncio.CancelledError:
            raise  # stays "running"; the next start queues it again
        except Exception as error:
            log.exception("command %d (%s) failed", command.id, command.kind)
            status, detail = STATUS_FAILED, str(error) or error.__class__.__name__
        finally:
            self._leave(command.conversation_id)
        self.store.finish_command(command.id, status, detail, now=self._clock())
        log.info("command %d %s on %s: %s %s", command.id, command.kind, command.conversation_id, status, detail)

    async def _carry_out(self, command: Command) -> tuple[str, str]:
        conversation_id = command.conversation_id
        state = self.store.state(conversation_id)
        if state is None:
            return STATUS_FAILED, DETAIL_UNKNOWN_CONVERSATION
        now = self._clock()
        if command.kind == "takeover":
            self.store.set_manual_mode(conversation_id, True, until=self._manual_until(), now=now)
            return STATUS_SUCCESS, "已接管"
        if command.kind == "release":
            self.store.set_manual_mode(conversation_id, False, now=now)
            return STATUS_SUCCESS, "已解除接管"
        if command.kind == "stop_auto_reply":
            self.store.set_policy(conversation_id, True, REASON_MERCHANT, now=now)
            return STATUS_SUCCESS, "已结束自动接待"
        if command.kind == "restore_auto_reply":
            self.store.set_policy(conversation_id, False, now=now)
            return STATUS_SUCCESS, "已重新开启自动接待"
        if command.kind == "send":
            return await self._send_by_hand(command, state)
        return STATUS_FAILED, f"unknown command {command.kind}"

    async def _send_by_hand(self, command: Command, state) -> tuple[str, str]:
        content = str(command.payload.get("content") or "").strip()
        if not content:
            return STATUS_FAILED, DETAIL_EMPTY
        if state.buyer_messages <= 0:
            return STATUS_FAILED, DETAIL_NO_BUYER_MESSAGE
        try:
            external_id = await self.connector.send_message(command.conversation_id, content, client_id=f"c{command.id}")
        except MarketplaceUnavailable:
            return STATUS_FAILED, DETAIL_NOT_CONNECTED
        except (SendRejected, AuthorisationInvalid) as error:
            return STATUS_FAILED, f"Korvel拒绝了这条消息（{getattr(error, 'code', 'send_rejected')}）"
        self.store.add_shop_message(
            conversation_id=command.conversation_id, content=content, sender=SENDER_SELLER, source="panel",
            ts=self._clock(), external_id=external_id, command_id=command.id, now=self._clock(),
        )
        if state.manual_mode:
            self.store.extend_manual_mode(command.conversation_id, self._manual_until())
        return STATUS_SUCCESS, "已发送"

    # -- housekeeping ----------------------------------------------------------------------

    async def _keep_house(self, stop: asyncio.Event) -> None:
        last_prune = float("-inf")
        while not stop.is_set():
            try:
                now = self._clock()
                for conversation_id in self.store.expired_takeovers(now):
                    log.info("take-over of %s reached its end; automatic replies resume", conversation_id)
                    self.store.set_manual_mode(conversation_id, False, now=now)
                if now - last_prune > 600:
                    last_prune = now
                    self.store.prune_events(now - EVENT_RETENTION_SECONDS)
                self._report_activity()
            except Exception:
                log.exception("housekeeping failed")
            await asyncio.sleep(self._housekeeping)
