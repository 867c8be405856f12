"""How many model calls and automatic replies the bot spends on one buyer and
on the whole shop, over a sliding window (``panel_settings.TrafficSettings``).

A hostile or runaway buyer must not turn every message into a paid model
call and a reply: ``take`` counts one use against both the buyer's and the
shop's limit and refuses it once either is used up. A limit reached for the
first time in a window is reported once (``LimitReached``), so that the
seller hears about it without a flood of alerts.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass

from panel_settings import TrafficSettings

MODEL_CALL = "model_call"
REPLY = "reply"

MESSAGE_LIMIT = {
    (MODEL_CALL, "buyer"): "这位买家在{window}内触发的 AI 调用已达上限（{limit} 次），后续消息暂不自动回复，请人工查看。",
    (REPLY, "buyer"): "这位买家在{window}内收到的自动回复已达上限（{limit} 条），后续消息暂不自动回复，请人工查看。",
    (MODEL_CALL, "shop"): "店铺在{window}内的 AI 调用已达上限（{limit} 次），自动回复暂停，请检查是否有异常消息。",
    (REPLY, "shop"): "店铺在{window}内的自动回复已达上限（{limit} 条），自动回复暂停，请检查是否有异常消息。",
}


@dataclass(frozen=True)
class LimitReached:
    """A refused use: which limit (``kind`` and ``scope`` "buyer" or "shop"),
    the seller's message, and whether this is the first refusal of the
    window (the one to alert about)."""

    kind: str
    scope: str
    limit: int
    message: str
    first: bool


def window_text(seconds: float) -> str:
    if seconds % 3600 == 0:
        return f"{int(seconds // 3600)}小时"
    if seconds % 60 == 0:
        return f"{int(seconds // 60)}分钟"
    return f"{seconds:g}秒"


class ReplyBudget:
    def __init__(self, settings: TrafficSettings, clock: Callable[[], float] = time.monotonic) -> None:
        self.settings = settings
        self._clock = clock
        self._uses: dict[tuple[str, str, str], deque[float]] = {}
        self._alerted: dict[tuple[str, str, str], float] = {}

    def _limit(self, kind: str, scope: str) -> int:
        settings = self.settings
        if kind == MODEL_CALL:
            return settings.buyer_model_calls if scope == "buyer" else settings.shop_model_calls
        return settings.buyer_replies if scope == "buyer" else settings.shop_replies

    def _recent(self, key: tuple[str, str, str], now: float) -> deque[float]:
        uses = self._uses.get(key)
        if uses is None:
            uses = self._uses[key] = deque()
        while uses and uses[0] <= now - self.settings.window_seconds:
            uses.popleft()
        return uses

    def _check(self, kind: str, shop: str, buyer: str, now: float) -> LimitReached | None:
        for scope, owner in (("buyer", f"{shop}\x1f{buyer}"), ("shop", shop)):
            key = (kind, scope, owner)
            limit = self._limit(kind, scope)
            if len(self._recent(key, now)) >= limit:
                last = self._alerted.get(key)
                first = last is None or now - last >= self.settings.window_seconds
                if first:
                    self._alerted[key] = now
                message = MESSAGE_LIMIT[(kind, scope)].format(window=window_text(self.settings.window_seconds), limit=limit)
                return LimitReached(kind, scope, limit, message, first)
        return None

    def refused(self, kind: str, shop: str, buyer: str) -> LimitReached | None:
        """Whether a use of ``kind`` would be refused now (nothing is counted)."""
        return self._check(kind, shop, buyer, self._clock())

    def take(self, kind: str, shop: str, buyer: str) -> LimitReached | None:
        """Counts one use against the buyer's and the shop's limit, or refuses it."""
        now = self._clock()
        refused = self._check(kind, shop, buyer, now)
        if refused is not None:
            return refused
        self._recent((kind, "buyer", f"{shop}\x1f{buyer}"), now).append(now)
        self._recent((kind, "shop", shop), now).append(now)
        if len(self._uses) > 10000:  # buyers long gone leave nothing behind
            for key in [key for key, uses in self._uses.items() if not uses]:
                del self._uses[key]
        return None
