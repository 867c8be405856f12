"""The one interface through which the bot talks to a marketplace.

Every marketplace client (today the demo marketplace's, ``marketplace.demo_connector``)
implements ``MarketplaceConnector``; the reply engine, item sync and history
learning only ever see this module's types.

Contract
--------

Life cycle (all methods are coroutines on one asyncio loop; a connector is
not thread-safe and is used by one task at a time, except that ``events()``
may be consumed by one task while others call ``send_message`` and the
readers)::

    connector = open_connector(...)           # builds, does not connect
    account = await connector.connect()       # AccountInfo, or raises
    async for event in connector.events():    # until close()
        ...
        await connector.acknowledge(event)    # after the event is stored
    await connector.close()

``connect()``
    opens the connection with the stored authorisation and returns the
    account it belongs to. It raises ``AuthorisationInvalid`` when the
    marketplace refuses the authorisation (then a new authorisation is
    needed; retrying is pointless) and ``MarketplaceUnavailable`` when the
    marketplace cannot be reached or broke off the handshake (retrying later
    may help). After a successful ``connect()`` the connector keeps the
    connection up by itself: a dropped connection is reopened with a growing
    pause, and ``events()`` yields ``ConnectionLost`` / ``ConnectionRestored``
    so the bot can report its state.

``events()``
    an async iterator of the event dataclasses below, in the order the
    marketplace sent them. It ends (StopAsyncIteration) after ``close()``, or
    after an ``AuthorisationExpired`` event (the connector does not reconnect
    with an authorisation the marketplace declared expired). Only one
    iterator may be active. Frames the connector cannot understand are
    logged and skipped; they never end the iterator.

Delivery
    Buyer messages and order events carry ``seq``, the marketplace's
    per-account event number. Events are delivered at least once: after a
    reconnect, and after a restart of the bot, the marketplace sends again
    every event newer than the last one the bot acknowledged. A bot that
    calls ``acknowledge(event)`` once the event is safely stored therefore
    loses nothing; it must still skip events whose ``message_id`` /
    ``order_id`` it already has.

``send_message(conversation_id, text, client_id=None)``
    sends the shop's reply into a conversation and returns the marketplace's
    message id once the marketplace accepted it. ``client_id`` (generated
    when omitted) makes a resend after a lost acknowledgement safe: the
    marketplace answers a repeated ``client_id`` with the first message id.
    Raises ``SendRejected`` (with ``code``: "risk_paused", "invalid_content",
    "unknown_conversation", ...) when the marketplace refuses it,
    ``MarketplaceUnavailable`` when the connection is down or no answer came
    in time, ``AuthorisationInvalid`` after the authorisation expired.

``list_items()``, ``get_item(item_id)``
    the shop's items (``get_item`` gives None for an unknown id).

``past_conversations(since=None, limit=200)``
    earlier conversations with their messages, oldest first, for learning
    from the seller's own answers; ``since`` (epoch seconds) keeps those with
    a message at or after it.

``close()``
    ends the connection and the event iterator; idempotent, never raises.

Security verification (used by the panel, which opens a connector of its own
for it; a connector that cannot report these raises ``MarketplaceUnavailable``
with ``code`` "not_supported"):

``standing()``
    after ``connect()``: whether the marketplace pauses the shop's messaging
    and the verification it waits for, as of the connection's handshake.
``challenge_status(challenge_id)``
    "pending", "complete", "failed", "expired" or "not_found" for one
    verification; needs no ``connect()``.
``owns_url(url)``
    whether ``url`` is a page of this marketplace, the only kind of address
    the panel opens for a verification.

Times are epoch seconds (float). Amounts are whole fen (1/100 yuan). The
authorisation token is a secret: it never appears in a log line, a repr or
an exception text.
"""

from __future__ import annotations

import abc
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass, field
from typing import Union

# -- authorisation and account ---------------------------------------------


@dataclass(frozen=True)
class Authorisation:
    """What a connector needs to open a shop's connection.

    ``marketplace`` names the client ("demo"); ``endpoint`` is where that
    client connects (for the demo marketplace its base address,
    ``http://127.0.0.1:8766``); ``token`` is the secret the marketplace issued
    for ``account_id``.
    """

    marketplace: str
    endpoint: str
    account_id: str
    token: str = field(repr=False)
    account_name: str = ""


@dataclass(frozen=True)
class AccountInfo:
    account_id: str
    account_name: str
    marketplace: str
    is_demo: bool = False


# -- events ------------------------------------------------------------------


@dataclass(frozen=True)
class BuyerMessage:
    """A buyer wrote into a conversation."""

    seq: int
    conversation_id: str
    buyer_id: str
    buyer_name: str
    item_id: str
    text: str
    message_id: str
    sent_at: float


@dataclass(frozen=True)
class OrderEvent:
    """An order was placed or paid. ``kind`` is "placed" or "paid"."""

    seq: int
    kind: str
    order_id: str
    conversation_id: str
    buyer_id: str
    buyer_name: str
    item_id: str
    amount_fen: int
    at: float


@dataclass(frozen=True)
class SellerMessage:
    """A message of the shop's that did not come from this connector (the
    seller answered in another client); lets the bot keep its history whole."""

    seq: int
    conversation_id: str
    buyer_id: str
    item_id: str
    text: str
    message_id: str
    sent_at: float


@dataclass(frozen=True)
class RiskPaused:
    """The marketplace paused the shop's messaging (sending is refused until
    ``RiskResumed``)."""

    reason: str
    message: str
    at: float


@dataclass(frozen=True)
class RiskResumed:
    message: str
    at: float


@dataclass(frozen=True)
class CaptchaChallenge:
    """The marketplace asks a person to pass a verification at ``url`` before
    ``expires_at``."""

    challenge_id: str
    url: str
    expires_at: float


@dataclass(frozen=True)
class CaptchaFinished:
    """A verification ended; ``status`` is "complete", "failed" or "expired"."""

    challenge_id: str
    status: str


@dataclass(frozen=True)
class AuthorisationExpired:
    """The marketplace no longer accepts the authorisation: the seller must
    authorise again. The event iterator ends after this event."""

    message: str
    at: float


@dataclass(frozen=True)
class ConnectionLost:
    """The connection dropped; the connector retries after ``retry_in`` seconds."""

    reason: str
    retry_in: float


@dataclass(frozen=True)
class ConnectionRestored:
    account: AccountInfo


MarketplaceEvent = Union[
    BuyerMessage,
    OrderEvent,
    SellerMessage,
    RiskPaused,
    RiskResumed,
    CaptchaChallenge,
    CaptchaFinished,
    AuthorisationExpired,
    ConnectionLost,
    ConnectionRestored,
]


@dataclass(frozen=True)
class AccountStanding:
    """What the marketplace says about the shop at the connection's start."""

    risk_paused: bool
    risk_message: str
    challenge: CaptchaChallenge | None


# -- data the bot reads --------------------------------------------------------


@dataclass(frozen=True)
class Item:
    item_id: str
    title: str
    price_fen: int
    description: str = ""
    image_url: str = ""
    stock: int = 0
    status: str = "on_sale"  # "on_sale", "sold_out", "off_shelf"
    tags: tuple[str, ...] = ()


@dataclass(frozen=True)
class HistoryMessage:
    message_id: str
    role: str  # "buyer" or "seller"
    text: str
    sent_at: float


@dataclass(frozen=True)
class PastConversation:
    conversation_id: str
    buyer_id: str
    buyer_name: str
    item_id: str
    messages: tuple[HistoryMessage, ...]
    # the shop's part in it: "selling" (a buyer came to the shop) or "buying"
    # (the shop asked another shop)
    side: str = "selling"


# -- errors --------------------------------------------------------------------


class MarketplaceError(Exception):
    """The one error of every call to a marketplace (the connector's and the
    authorisation client's); ``code`` is a short machine-readable name,
    ``status`` the marketplace's HTTP status when it answered with one."""

    code = "marketplace_error"

    def __init__(self, message: str, *, code: str | None = None, status: int | None = None) -> None:
        super().__init__(message)
        if code:
            self.code = code
        self.status = status


class MarketplaceUnavailable(MarketplaceError):
    """The marketplace cannot be reached or did not answer in time."""

    code = "channel_unavailable"


class AuthorisationInvalid(MarketplaceError):
    """The marketplace refused or expired the authorisation."""

    code = "authorization_expired"


class SendRejected(MarketplaceError):
    """The marketplace refused a message; ``code`` says why."""

    code = "send_rejected"


# -- the interface -------------------------------------------------------------


class MarketplaceConnector(abc.ABC):
    """See the module's docstring for the contract of every method."""

    @abc.abstractmethod
    async def connect(self) -> AccountInfo: ...

    @abc.abstractmethod
    def events(self) -> AsyncIterator[MarketplaceEvent]: ...

    @abc.abstractmethod
    async def acknowledge(self, event: MarketplaceEvent) -> None:
        """Tells the marketplace that ``event`` (one with a ``seq``) and every
        earlier one are stored; events without ``seq`` are ignored."""

    @abc.abstractmethod
    async def send_message(self, conversation_id: str, text: str, *, client_id: str | None = None) -> str: ...

    @abc.abstractmethod
    async def list_items(self) -> list[Item]: ...

    @abc.abstractmethod
    async def get_item(self, item_id: str) -> Item | None: ...

    @abc.abstractmethod
    async def past_conversations(self, *, since: float | None = None, limit: int = 200) -> list[PastConversation]: ...

    @abc.abstractmethod
    async def close(self) -> None: ...

    async def standing(self) -> AccountStanding:
        raise MarketplaceUnavailable("this marketplace client cannot report the shop's standing", code="not_supported")

    async def challenge_status(self, challenge_id: str) -> str:
        raise MarketplaceUnavailable("this marketplace client cannot follow a verification", code="not_supported")

    def owns_url(self, url: str) -> bool:
        return False

    async def __aenter__(self) -> "MarketplaceConnector":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()


# -- choosing the connector ----------------------------------------------------

MARKETPLACE_DEMO = "demo"

# marketplace name -> connector class; each client module registers itself
# (the package ``bot`` imports them), so this module depends on none of them.
_CONNECTORS: dict[str, Callable[[Authorisation], MarketplaceConnector]] = {}


def register_connector(marketplace: str, factory: Callable[[Authorisation], MarketplaceConnector]) -> None:
    _CONNECTORS[marketplace] = factory


def open_connector(authorisation: Authorisation) -> MarketplaceConnector:
    """The connector for ``authorisation.marketplace``. Raises
    ``MarketplaceUnavailable`` for a marketplace this runtime has no client for
    (the real marketplace's client is not part of this runtime)."""
    factory = _CONNECTORS.get(authorisation.marketplace)
    if factory is None:
        raise MarketplaceUnavailable(
            f"no client for the marketplace {authorisation.marketplace!r} in this runtime", code="channel_unavailable"
        )
    return factory(authorisation)
