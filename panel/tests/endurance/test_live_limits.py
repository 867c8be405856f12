"""Bounds of the live event connection: connections per login and per panel,
and what a slow page may hold before it is closed and told to reload."""

from __future__ import annotations

import asyncio

import pytest
import websockets

from conftest import start_panel_server
from limits import LIVE_EVENTS_PER_LOGIN, LIVE_EVENTS_PER_PANEL, LIVE_EVENTS_QUEUED_BYTES
from services.conversations import EventHub, TooManyConnections


def test_the_hub_refuses_connections_over_the_limits_of_a_login_and_of_the_panel():
    async def scenario():
        hub = EventHub(poll_interval=3600)
        hub._ensure_running = lambda: None  # no database needed: only the bookkeeping is looked at
        for _ in range(LIVE_EVENTS_PER_LOGIN):
            hub.subscribe(False, "login-a")
        with pytest.raises(TooManyConnections) as refused:
            hub.subscribe(False, "login-a")
        assert refused.value.scope == "login"
        # other logins (and pages without one) still get in, up to the panel's limit
        others = [hub.subscribe(False, f"login-{number}") for number in range(LIVE_EVENTS_PER_PANEL - LIVE_EVENTS_PER_LOGIN)]
        with pytest.raises(TooManyConnections) as refused:
            hub.subscribe(False, "login-new")
        assert refused.value.scope == "panel"
        hub.unsubscribe(others[0])
        assert hub.subscribe(False, "login-new")

    asyncio.run(scenario())


@pytest.mark.parametrize("frame_bytes, frames, closed", [
    (1000, 100, False),                                     # a page that keeps up a little
    (64 * 1024, LIVE_EVENTS_QUEUED_BYTES // (64 * 1024) + 1, True),  # big events pile up: over the bytes
])
def test_a_slow_page_is_closed_once_its_queue_holds_too_many_bytes(frame_bytes, frames, closed):
    async def scenario():
        hub = EventHub(poll_interval=3600)
        hub._ensure_running = lambda: None
        slow = hub.subscribe(False, "login-a")
        for number in range(frames):
            hub._broadcast({"type": "service_event", "kind": "note", "message": "x" * frame_bytes, "n": number})
        if closed:
            assert slow.overflowed and slow.queue.qsize() == 1 and slow.queue.get_nowait() is None
            assert slow not in hub._subscribers
        else:
            assert not slow.overflowed and slow.queue.qsize() == frames
            assert slow.queued_bytes <= LIVE_EVENTS_QUEUED_BYTES
            frame = slow.queue.get_nowait()
            slow.taken(frame)
            assert slow.queued_bytes == sum(len(f) for f in list(slow.queue._queue))

    asyncio.run(scenario())


def test_the_panel_closes_a_connection_over_the_logins_limit_with_a_reason(tmp_path):
    server = start_panel_server(tmp_path / "user-data")
    client = server.client()
    try:
        assert server.login(client).status_code == 200
        cookie = "; ".join(f"{name}={value}" for name, value in client.cookies.items())
        url = server.url.replace("http://", "ws://") + "/ws/events"
        headers = {"Cookie": cookie, "Origin": server.url}

        async def scenario():
            kept = [await websockets.connect(url, extra_headers=headers) for _ in range(LIVE_EVENTS_PER_LOGIN)]
            try:
                extra = await websockets.connect(url, extra_headers=headers)
                with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(extra.recv(), 5)
                assert closed.value.code == 1008 and closed.value.reason == "too_many_connections:login"
                # the pages already open are unaffected, and one that closes makes room
                await kept[0].close()
                await asyncio.sleep(0.3)
                again = await websockets.connect(url, extra_headers=headers)
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(again.recv(), 0.5)  # open, nothing to say
                await again.close()
            finally:
                for socket in kept:
                    await socket.close()

        asyncio.run(scenario())
    finally:
        client.close()
        server.stop()

