"""The limits of model calls and automatic replies per buyer and per shop,
as rows over a clock the test moves."""

from __future__ import annotations

import pytest

from panel_settings import TrafficSettings, get_traffic_settings
from reply.budget import MODEL_CALL, REPLY, ReplyBudget


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def budget(**limits):
    values = {"quiet_seconds": 0.0, "window_seconds": 600.0, "buyer_model_calls": 2, "buyer_replies": 3,
              "shop_model_calls": 4, "shop_replies": 100, **limits}
    clock = Clock()
    return ReplyBudget(TrafficSettings(**values), clock), clock


def test_defaults_and_bounds_of_the_settings():
    defaults = get_traffic_settings({})
    assert (defaults.quiet_seconds, defaults.window_seconds, defaults.buyer_model_calls, defaults.buyer_replies,
            defaults.shop_model_calls, defaults.shop_replies) == (2.0, 3600.0, 20, 30, 400, 600)
    odd = get_traffic_settings({"REPLY_QUIET_SECONDS": "99", "BUYER_REPLY_LIMIT": "0", "SHOP_MODEL_CALL_LIMIT": "x"})
    assert (odd.quiet_seconds, odd.buyer_replies, odd.shop_model_calls) == (2.0, 30, 400)
    assert get_traffic_settings({"REPLY_QUIET_SECONDS": "0"}).quiet_seconds == 0.0


# each row: (seconds later, kind, buyer, refused as (kind, scope, first) or None)
ROWS = [
    (0, MODEL_CALL, "a", None),
    (1, MODEL_CALL, "a", None),
    (2, MODEL_CALL, "a", (MODEL_CALL, "buyer", True)),   # the buyer's two are used
    (3, MODEL_CALL, "a", (MODEL_CALL, "buyer", False)),  # told once per window
    (4, REPLY, "a", None),                               # replies count apart
    (5, MODEL_CALL, "b", None),
    (6, MODEL_CALL, "b", None),
    (7, MODEL_CALL, "c", (MODEL_CALL, "shop", True)),    # the shop's four are used
    (600, MODEL_CALL, "a", None),                        # the first call left the window
    (1300, MODEL_CALL, "c", None),
]


def test_limits_per_buyer_and_shop_over_a_sliding_window():
    limits, clock = budget()
    for later, kind, buyer, expected in ROWS:
        clock.now = 1000.0 + later
        refused = limits.take(kind, "shop-1", buyer)
        got = None if refused is None else (refused.kind, refused.scope, refused.first)
        assert got == expected, (later, kind, buyer)
    # another shop has limits of its own
    assert limits.take(MODEL_CALL, "shop-2", "a") is None


@pytest.mark.parametrize("kind, scope, words", [
    (MODEL_CALL, "buyer", "这位买家在10分钟内触发的 AI 调用已达上限（2 次）"),
    (REPLY, "buyer", "这位买家在10分钟内收到的自动回复已达上限（3 条）"),
])
def test_the_seller_is_told_which_limit(kind, scope, words):
    limits, _ = budget()
    for _ in range(5):
        refused = limits.take(kind, "shop-1", "a")
    assert refused is not None and refused.scope == scope and words in refused.message
    assert limits.refused(kind, "shop-1", "a") is not None and limits.refused(kind, "shop-1", "b") is None
