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
  conversation are sent in the order the buyer wrote. Messages a buyer writes
  in quick succession are answered once: the reply waits until the buyer has
  been quiet for ``REPLY_QUIET_SECONDS`` and answers the last of them (the
  earlier ones are in its history); model calls and automatic replies are
  limited per buyer and per shop (``reply.budget``), and the seller is
  alerted when a limit is reached.

The reply to a buyer message is sent with the client id "r<message id>" and a
seller's send with "c<command id>", so sending again after a crash never
reaches the buyer twice. A reply's text is stored under its client id before
it is sent (``plan_reply``) and forgotten in the transaction that stores the
sent message: a bot that died in between sends the same text again with the
same id after its restart, and the marketplace, which knows the id, answers
with the message it already holds, so the chat history and the marketplace's
agree. Every buyer message ends with exactly one reply or in the seller's
hands (a take-over the workbench shows): one that waited longer than
``PENDING_REPLY_WINDOW_SECONDS`` while the bot was away, one the marketplace
refused, one whose answering failed.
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
from panel_settings import ReplySettings, TrafficSettings
from reply.budget import MODEL_CALL, REPLY as REPLY_USE, LimitReached, ReplyBudget
from reply.engine import HAND_OVER, REPLY, ReplyEngine
from reply.sources import AlertSink, BotAlert, HistoryTurn, ItemData, ReplyContext
from storage.conversations import (
    REASON_MERCHANT,
    REASON_PAID,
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
MESSAGE_LATE_HAND_OVER = "客服离线期间有 {count} 条买家消息超过 {minutes} 分钟未回复，相关会话已转为人工接待，请尽快回复。"
MESSAGE_REPLY_REFUSED = "Korvel拒绝了一条自动回复（{code}），该会话已转为人工接待。"

DETAIL_NOT_CONNECTED = "与Korvel的连接已断开，消息没有发出，请稍后重试"
DETAIL_NO_BUYER_MESSAGE = "还没收到买家消息，暂时不能发送"
DETAIL_UNKNOWN_CONVERSATION = "会话不存在"
DETAIL_EMPTY = "内容为空"
# a command that failed for a reason of this program's own (the exception is in the log only)
DETAIL_INTERNAL = "执行时出错，请稍后重试"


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
        if alert.kind not in ("model_failed", "manual_rule", "reply_limit"):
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
                "detail": alert.detail.get("error", "") or alert.detail.get("rule_id", "") or alert.detail.get("limit", ""),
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
        traffic: TrafficSettings | None = None,
        account_id: str = "",
    ) -> None:
        """``traffic``: the quiet time and the limits per buyer and shop
        (the bot runner passes the settings; without them every message is
        answered at once and without limits). ``account_id``: the account the
        authorisation is for, recorded when the marketplace ends it."""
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
        self._account_id = account_id
        self._conversation_locks: dict[str, asyncio.Lock] = {}
        self._reply_tasks: set[asyncio.Task] = set()
        self._busy: dict[str, int] = {}
        self._busy_until: float | None = None
        self._items: dict[str, tuple[float, ItemData | None]] = {}
        self._connected = False
        self._risk_paused = False
        self.finished_reason = ""
        self._quiet = traffic.quiet_seconds if traffic is not None else 0.0
        self.budget = ReplyBudget(traffic) if traffic is not None else None
        if self.budget is not None:
            engine.model_gate = self._may_call_model
        # per conversation: the newest message of a burst waiting for the
        # buyer to be quiet, when it is due (loop time) and the earlier ones
        self._bursts: dict[str, dict[str, Any]] = {}
        self._scheduled: set[int] = set()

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
        window_start = now - PENDING_REPLY_WINDOW_SECONDS
        late = self.store.expire_pending(window_start)
        for conversation_id in dict.fromkeys(message.conversation_id for message in late):
            self.store.set_manual_mode(conversation_id, True, until=self._manual_until(), now=now)
        if late:
            log.warning("%d buyer messages waited too long while the bot was away; handed over", len(late))
            self._service_event(
                "late_hand_over",
                MESSAGE_LATE_HAND_OVER.format(count=len(late), minutes=round(PENDING_REPLY_WINDOW_SECONDS / 60)),
                level="warning",
            )
        waiting = {task.get_name() for task in self._reply_tasks}
        # replies decided before a crash go out whatever their age
        for message in [*self.store.late_replies(window_start), *self.store.pending_buyer_messages(window_start)]:
            if f"reply-{message.id}" not in waiting:
                log.info("answering buyer message %d left unanswered", message.id)
                # written before the restart: the buyer is done with these
                self._schedule_reply(message, wait_for_quiet=False)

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
            self._resume_pending_replies()  # replies the pause held back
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
        account_id = self._account_id or (self.account.account_id if self.account else "")
        self.store.put_state("authorization", {"expired": True, "at": self._clock(), "account_id": account_id})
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

    def _schedule_reply(self, message: StoredMessage, *, wait_for_quiet: bool = True) -> None:
        if message.id in self._scheduled:
            return
        self._scheduled.add(message.id)
        loop = asyncio.get_running_loop()
        if self._quiet <= 0 or not wait_for_quiet:
            self._start_reply_task(self._reply(message), f"reply-{message.id}")
            return
        burst = self._bursts.get(message.conversation_id)
        if burst is not None:
            # the buyer wrote again before the quiet time ended: the reply
            # waits longer and answers this newer message
            if message.id > burst["message"].id:
                burst["earlier"].append(burst["message"])
                burst["message"] = message
            else:
                burst["earlier"].append(message)
            burst["due"] = loop.time() + self._quiet
            return
        self._bursts[message.conversation_id] = {"message": message, "earlier": [], "due": loop.time() + self._quiet}
        self._start_reply_task(self._reply_when_quiet(message.conversation_id), f"reply-{message.id}")

    def _start_reply_task(self, work, name: str) -> None:
        task = asyncio.get_running_loop().create_task(work, name=name)
        self._reply_tasks.add(task)
        task.add_done_callback(self._reply_tasks.discard)

    async def _reply_when_quiet(self, conversation_id: str) -> None:
        loop = asyncio.get_running_loop()
        self._enter(conversation_id)
        try:
            while True:
                burst = self._bursts[conversation_id]
                delay = burst["due"] - loop.time()
                if delay <= 0:
                    break
                await asyncio.sleep(delay)
        finally:
            self._leave(conversation_id)
        burst = self._bursts.pop(conversation_id)
        for earlier in burst["earlier"]:
            self._scheduled.discard(earlier.id)
            self.store.set_reply_state(earlier.id, REPLY_SKIPPED, "answered_with_later")
        await self._reply(burst["message"])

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
            if self.store.planned_reply(f"r{message.id}") is None:
                self._hand_over(message, "internal_error")
            # else: its decided reply goes out at the next resume
        finally:
            self._scheduled.discard(message.id)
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
        planned = self.store.planned_reply(f"r{message.id}")
        if planned is not None:
            # decided before a crash or a lost connection: the same text again
            await self._send_reply(message, *planned)
            return
        state = self._state_now(message.conversation_id)
        if state is None:
            return
        if self.budget is not None and not (state.manual_mode or state.auto_reply_blocked):
            refused = self.budget.refused(REPLY_USE, state.account_id, state.buyer_id)
            if refused is not None:
                self._limit_reached(refused, state, message)
                self.store.set_reply_state(message.id, REPLY_SKIPPED, f"{refused.kind}_limit")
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
        if self.budget is not None:
            refused = self.budget.take(REPLY_USE, state.account_id, state.buyer_id)
            if refused is not None:
                self._limit_reached(refused, state, message)
                self.store.set_reply_state(message.id, REPLY_SKIPPED, f"{refused.kind}_limit")
                return
        text, source = self.store.plan_reply(
            client_id=f"r{message.id}", message_id=message.id, conversation_id=message.conversation_id,
            content=decision.text, source=decision.source, now=self._clock(),
        )
        await self._send_reply(message, text, source)

    def _may_call_model(self, context: ReplyContext) -> bool:
        """The engine's gate before each model call: counts the call or refuses it."""
        refused = self.budget.take(MODEL_CALL, context.account_id, context.buyer_id) if self.budget else None
        if refused is None:
            return True
        self._limit_reached(refused, context, None)
        return False

    def _limit_reached(self, refused: LimitReached, about: Any, message: StoredMessage | None) -> None:
        log.warning("%s limit per %s reached (%d); message of %s not answered automatically",
                    refused.kind, refused.scope, refused.limit, about.conversation_id)
        if not refused.first:
            return
        self.engine.alert(
            BotAlert("reply_limit", refused.message, about.account_id, about.conversation_id, about.buyer_id,
                     about.item_id, message.content if message is not None else getattr(about, "content", ""),
                     level="critical", ts=self._clock(),
                     detail={"limit": f"{refused.kind}:{refused.scope}", "count": refused.limit})
        )

    async def _send_reply(self, message: StoredMessage, text: str, decided_by: str) -> None:
        client_id = f"r{message.id}"
        try:
            external_id = await self.connector.send_message(message.conversation_id, text, client_id=client_id)
        except MarketplaceUnavailable as error:
            # stays pending with its text: sent again once the connection is back
            log.warning("reply to message %d not sent, connection down: %s", message.id, error)
            return
        except AuthorisationInvalid as error:
            # stays pending: sent with the next authorisation
            log.warning("reply to message %d not sent, authorisation refused: %s", message.id, error)
            return
        except SendRejected as error:
            code = getattr(error, "code", "send_rejected")
            if code == "risk_paused":
                # stays pending: sent when the pause is lifted
                log.warning("reply to message %d held back by the risk pause", message.id)
                return
            log.warning("the marketplace refused the reply to message %d: %s", message.id, error)
            self.store.drop_planned_reply(client_id)
            self._hand_over(message, code)
            self._service_event("reply_refused", MESSAGE_REPLY_REFUSED.format(code=code), level="warning",
                                conversation_id=message.conversation_id)
            return
        source = "" if decided_by == "model" else decided_by
        stored = self.store.add_shop_message(
            conversation_id=message.conversation_id, content=text, sender=SENDER_AI, source=source,
            ts=self._clock(), external_id=external_id, answers=message.id, now=self._clock(), client_id=client_id,
        )
        if stored is not None:
            self.engine.alert(
                BotAlert("assistant_message", "", "", stored.conversation_id, stored.buyer_id, stored.item_id,
                         stored.content, ts=stored.ts, detail={"source": decided_by})
            )

    def _hand_over(self, message: StoredMessage, reason: str) -> None:
        """The buyer message goes to the seller: its conversation is taken over
        (the workbench shows it), the message marked as handed over."""
        self.store.set_manual_mode(message.conversation_id, True, until=self._manual_until(), now=self._clock())
        self.store.set_reply_state(message.id, REPLY_SKIPPED, reason)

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
        except Exception:
            log.exception("command %d (%s) failed", command.id, command.kind)
            status, detail = STATUS_FAILED, DETAIL_INTERNAL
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
        log.warning("command %d has an unknown kind %r", command.id, command.kind)
        return STATUS_FAILED, DETAIL_INTERNAL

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
