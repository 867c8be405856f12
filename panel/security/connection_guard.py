"""The HTTP server's guard over its connections.

Any program on this machine can open connections to the panel, without a
session. Left alone, a connection that sends its request head one header
line at a time stays open for ever, and a thousand of them leave no room for
the desktop shell's health check (a new connection per check) or the
seller's pages. The guard is uvicorn's HTTP protocol with four rules:

- time limits: the request head (request line and headers) must be complete
  within ``REQUEST_HEAD_SECONDS`` of the connection's start or of the end
  of its previous answer; the body must keep arriving at
  ``MIN_BODY_BYTES_PER_SECOND`` on average after ``REQUEST_BODY_GRACE_SECONDS``;
  an answer the peer does not read for ``STALLED_WRITE_SECONDS`` ends the
  connection;
- a bound per client address, ``MAX_CONNECTIONS_PER_CLIENT``, and for all
  clients together, ``MAX_CONNECTIONS`` (well below the usual 1024 open
  files of a process);
- at a bound, a new connection takes the place of the oldest one of the
  fullest client that has not yet delivered its request (first those still
  sending their head, then those sending a body); a connection whose
  request the panel is answering, or a WebSocket, is never pushed out, and
  only when every connection is such one is the new connection refused;
- WebSockets (the protocol after an upgrade) stay counted until they close.

A health check sends its whole request the moment it connects, so it always
finds room and is answered while an attack holds every other place.
"""

from __future__ import annotations

import asyncio
import time
from dataclasses import dataclass, field

from uvicorn.protocols.http.h11_impl import H11Protocol
from uvicorn.protocols.websockets.websockets_impl import WebSocketProtocol

REQUEST_HEAD_SECONDS = 10.0
REQUEST_BODY_GRACE_SECONDS = 10.0
MIN_BODY_BYTES_PER_SECOND = 8 * 1024
STALLED_WRITE_SECONDS = 30.0
MAX_CONNECTIONS = 512
MAX_CONNECTIONS_PER_CLIENT = 128

# What a connection is doing, and how readily it gives up its place.
HEAD = "head"  # waiting for (the rest of) a request head; first to go
BODY = "body"  # the head is in, the body is still arriving
ANSWERING = "answering"  # the whole request is in; the panel is answering it
WEBSOCKET = "websocket"
EVICTION_ORDER = (HEAD, BODY)


@dataclass(eq=False)
class ConnectionEntry:
    client: str
    transport: asyncio.BaseTransport
    opened_at: float = field(default_factory=time.monotonic)
    phase: str = HEAD
    phase_since: float = field(default_factory=time.monotonic)

    def enter(self, phase: str) -> None:
        if phase != self.phase:
            self.phase = phase
            self.phase_since = time.monotonic()


class ConnectionLedger:
    """The open connections of one server, by client address."""

    def __init__(self, max_connections: int = MAX_CONNECTIONS, per_client: int = MAX_CONNECTIONS_PER_CLIENT) -> None:
        self.max_connections = max_connections
        self.per_client = per_client
        self.by_client: dict[str, dict[ConnectionEntry, None]] = {}
        self.by_transport: dict[int, ConnectionEntry] = {}
        self.evicted = 0
        self.refused = 0

    def __len__(self) -> int:
        return len(self.by_transport)

    def admit(self, entry: ConnectionEntry) -> bool:
        """Makes room for ``entry`` if the bounds need it; False when no
        place can be freed (the caller then closes the new connection)."""
        if len(self.by_client.get(entry.client, ())) >= self.per_client:
            if not self._evict_from([entry.client]):
                self.refused += 1
                return False
        if len(self) >= self.max_connections:
            fullest_first = sorted(self.by_client, key=lambda client: len(self.by_client[client]), reverse=True)
            if not self._evict_from(fullest_first):
                self.refused += 1
                return False
        self.by_client.setdefault(entry.client, {})[entry] = None
        self.by_transport[id(entry.transport)] = entry
        return True

    def _evict_from(self, clients: list[str]) -> bool:
        for phase in EVICTION_ORDER:
            for client in clients:
                for candidate in self.by_client.get(client, {}):
                    if candidate.phase == phase:
                        self.release(candidate.transport)
                        self.evicted += 1
                        candidate.transport.abort()
                        return True
        return False

    def entry_of(self, transport: asyncio.BaseTransport) -> ConnectionEntry | None:
        return self.by_transport.get(id(transport))

    def release(self, transport: asyncio.BaseTransport | None) -> None:
        if transport is None:
            return
        entry = self.by_transport.pop(id(transport), None)
        if entry is None:
            return
        group = self.by_client.get(entry.client)
        if group is not None:
            group.pop(entry, None)
            if not group:
                del self.by_client[entry.client]


def ledger_of(server_state) -> ConnectionLedger:
    """The ledger of the server whose shared state this is."""
    ledger = getattr(server_state, "connection_ledger", None)
    if ledger is None:
        ledger = ConnectionLedger()
        server_state.connection_ledger = ledger
    return ledger


def _client_of(transport: asyncio.BaseTransport) -> str:
    peer = transport.get_extra_info("peername")
    if isinstance(peer, (tuple, list)) and peer:
        return str(peer[0])
    return "unknown"


class GuardedH11Protocol(H11Protocol):
    """uvicorn's h11 protocol under the guard's time limits and bounds."""

    def __init__(self, config, server_state, _loop=None) -> None:
        super().__init__(config, server_state, _loop)
        self.ledger = ledger_of(server_state)
        self.entry: ConnectionEntry | None = None
        self.deadline_timer: asyncio.TimerHandle | None = None
        self.stall_timer: asyncio.TimerHandle | None = None
        self.answered_cycle = None
        self.body_bytes = 0

    # -- connection ------------------------------------------------------------------

    def connection_made(self, transport) -> None:
        super().connection_made(transport)
        self.entry = ConnectionEntry(_client_of(transport), transport)
        if not self.ledger.admit(self.entry):
            self.entry = None
            transport.abort()
            return
        self._await_request_head()

    def connection_lost(self, exc) -> None:
        self._cancel_timers()
        if self.entry is not None and self.entry.phase != WEBSOCKET:
            self.ledger.release(self.transport)
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self.entry is not None and self.entry.phase == BODY:
            self.body_bytes += len(data)
        super().data_received(data)
        self._follow_request()

    def on_response_complete(self) -> None:
        self.answered_cycle = self.cycle
        super().on_response_complete()
        if self.transport.is_closing():
            return
        self._await_request_head()
        # a pipelined request may have started already
        self._follow_request()

    def handle_upgrade(self, event) -> None:
        self._cancel_timers()
        if self.entry is not None:
            self.entry.enter(WEBSOCKET)
        super().handle_upgrade(event)

    def pause_writing(self) -> None:
        super().pause_writing()
        if self.stall_timer is None:
            self.stall_timer = self.loop.call_later(STALLED_WRITE_SECONDS, self._end, "answer not read")

    def resume_writing(self) -> None:
        super().resume_writing()
        if self.stall_timer is not None:
            self.stall_timer.cancel()
            self.stall_timer = None

    # -- phases and their time limits -------------------------------------------------------

    def _await_request_head(self) -> None:
        if self.entry is None:
            return
        self.entry.enter(HEAD)
        self._set_deadline(REQUEST_HEAD_SECONDS, "request head too slow")

    def _follow_request(self) -> None:
        entry = self.entry
        if entry is None or self.transport is None or self.transport.is_closing() or entry.phase == WEBSOCKET:
            return
        cycle = self.cycle
        if cycle is None or cycle is self.answered_cycle or cycle.response_complete:
            return  # still waiting for a request head: its deadline runs on
        if cycle.more_body:
            if entry.phase != BODY:
                entry.enter(BODY)
                self.body_bytes = 0
            allowed = REQUEST_BODY_GRACE_SECONDS + self.body_bytes / MIN_BODY_BYTES_PER_SECOND
            remaining = entry.phase_since + allowed - time.monotonic()
            self._set_deadline(max(0.0, remaining), "request body too slow")
            return
        if entry.phase != ANSWERING:
            entry.enter(ANSWERING)
            self._clear_deadline()

    def _set_deadline(self, seconds: float, reason: str) -> None:
        self._clear_deadline()
        self.deadline_timer = self.loop.call_later(seconds, self._deadline_passed, reason)

    def _deadline_passed(self, reason: str) -> None:
        self.deadline_timer = None
        if self.entry is not None and self.entry.phase == BODY:
            if self.flow is not None and self.flow.read_paused:
                # the panel is behind in reading the body, not the client in sending it
                self.entry.phase_since = time.monotonic() - self.body_bytes / MIN_BODY_BYTES_PER_SECOND
                self._set_deadline(REQUEST_BODY_GRACE_SECONDS, reason)
                return
            # more may have arrived since the deadline was set
            allowed = REQUEST_BODY_GRACE_SECONDS + self.body_bytes / MIN_BODY_BYTES_PER_SECOND
            remaining = self.entry.phase_since + allowed - time.monotonic()
            if remaining > 0:
                self._set_deadline(remaining, reason)
                return
        self._end(reason)

    def _clear_deadline(self) -> None:
        if self.deadline_timer is not None:
            self.deadline_timer.cancel()
            self.deadline_timer = None

    def _cancel_timers(self) -> None:
        self._clear_deadline()
        if self.stall_timer is not None:
            self.stall_timer.cancel()
            self.stall_timer = None

    def _end(self, reason: str) -> None:
        self._cancel_timers()
        if self.transport is not None and not self.transport.is_closing():
            self.logger.debug("connection from %s ended: %s", self.entry.client if self.entry else "?", reason)
            if self.cycle is not None and not self.cycle.response_complete:
                self.cycle.disconnected = True
            self.transport.abort()


class GuardedWebSocketProtocol(WebSocketProtocol):
    """uvicorn's WebSocket protocol; gives the connection's place back when
    it closes."""

    def __init__(self, config, server_state, _loop=None) -> None:
        super().__init__(config, server_state, _loop)
        self.ledger = ledger_of(server_state)

    def connection_lost(self, exc) -> None:
        self.ledger.release(self.transport)
        super().connection_lost(exc)


# Descriptors kept free for the panel's own files (databases, logs, the bot's
# pipes) beside its connections.
RESERVED_DESCRIPTORS = 128
# Beyond this many the accept batches gain nothing: the bound above decides.
WANTED_DESCRIPTORS = 8192
MAX_ACCEPT_BATCH = 2048


def open_file_room() -> int:
    """Raises this process's open-file limit to what the session allows (up
    to ``WANTED_DESCRIPTORS``) and returns it. A desktop session's soft limit
    is usually 1024 with a much higher hard limit, which a server is meant to
    raise for itself."""
    try:
        import resource
    except ImportError:  # Windows: no per-process descriptor limit of this kind
        return WANTED_DESCRIPTORS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = WANTED_DESCRIPTORS if hard == resource.RLIM_INFINITY else min(hard, WANTED_DESCRIPTORS)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
        except (ValueError, OSError):
            pass
    return WANTED_DESCRIPTORS if soft == resource.RLIM_INFINITY else soft


def accept_batch(descriptors: int) -> int:
    """How many connections the server may accept in one go. The event loop
    accepts up to this many before the guard sees any of them, so together
    with the guard's bound and the descriptors the evicted ones hold until
    they are closed (one more turn of the loop) they must fit: an accept that
    runs out of descriptors stops all accepting for a second, and a health
    check then waits behind the attack."""
    room = (descriptors - MAX_CONNECTIONS - RESERVED_DESCRIPTORS) // 2
    return max(16, min(MAX_ACCEPT_BATCH, room))


def server_options() -> dict:
    """The uvicorn settings that put the panel's server under the guard."""
    return {"http": GuardedH11Protocol, "ws": GuardedWebSocketProtocol, "backlog": accept_batch(open_file_room())}
