"""Idle and unfinished connections cannot make the panel unreachable.

A local program opens about 1 100 connections from several loopback
addresses and keeps each one half-open, sending a header line (or a byte
of body) every two seconds, re-opening whatever the panel closes. The panel
runs with the open-file limit of a usual desktop session (1024). During the
attack a health check on a new connection every half second must be
answered (the panel raises its own limit as far as the session allows and
accepts in batches that fit it), a signed-in page's WebSocket must stay open, and no attacking
connection may live longer than the time limit of an unfinished request."""

from __future__ import annotations

import asyncio
import json
import resource
import time
from dataclasses import dataclass, field

import pytest
import websockets

from security.connection_guard import (
    MAX_CONNECTIONS,
    MIN_BODY_BYTES_PER_SECOND,
    REQUEST_BODY_GRACE_SECONDS,
    REQUEST_HEAD_SECONDS,
)

ATTACK_CONNECTIONS = 1100
ATTACK_ADDRESSES = [f"127.0.0.{number}" for number in range(1, 12)]
ATTACK_SECONDS = 26.0
TRICKLE_SECONDS = 2.0
RECONNECT_SECONDS = 1.0  # an attacker re-opens what the panel closed
DESKTOP_OPEN_FILES = 1024


@dataclass
class AttackRecord:
    opened: int = 0
    closed_by_panel: int = 0
    answered: int = 0
    longest_life: float = 0.0
    open_now: int = 0
    peak_open: int = 0
    lifetimes: list[float] = field(default_factory=list)


@pytest.fixture
def desktop_panel(start_panel):
    """The real panel, started with a desktop session's open-file limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(DESKTOP_OPEN_FILES, hard), hard))
    try:
        panel = start_panel()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    # the test itself holds the attack's sockets
    wanted = ATTACK_CONNECTIONS + 512
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    yield panel
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


async def one_attacker(host: str, port: int, address: str, kind: str, stop_at: float, record: AttackRecord) -> None:
    while time.monotonic() < stop_at:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(address, 0))
        except OSError:
            await asyncio.sleep(0.5)
            continue
        record.opened += 1
        record.open_now += 1
        record.peak_open = max(record.peak_open, record.open_now)
        started = time.monotonic()
        if kind == "head":
            writer.write(f"GET /api/runtime/startup-health HTTP/1.1\r\nHost: {host}:{port}\r\n".encode())
        else:
            writer.write(
                f"POST /api/login HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: http://{host}:{port}\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\nemail=".encode()
            )
        line = 0
        try:
            while time.monotonic() < stop_at:
                try:
                    data = await asyncio.wait_for(reader.read(4096), TRICKLE_SECONDS)
                except asyncio.TimeoutError:
                    line += 1
                    writer.write(f"X-Trickle-{line}: {line}\r\n".encode() if kind == "head" else b"a")
                    continue
                if data:
                    record.answered += 1
                record.closed_by_panel += 1
                life = time.monotonic() - started
                record.lifetimes.append(life)
                record.longest_life = max(record.longest_life, life)
                break
        except (ConnectionError, OSError):
            record.closed_by_panel += 1
            life = time.monotonic() - started
            record.lifetimes.append(life)
            record.longest_life = max(record.longest_life, life)
        finally:
            record.open_now -= 1
            writer.transport.abort()
        await asyncio.sleep(RECONNECT_SECONDS)


async def health_checks(host: str, port: int, stop_at: float) -> list[tuple[float, object]]:
    results: list[tuple[float, object]] = []
    while time.monotonic() < stop_at:
        started = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
            writer.write(f"GET /api/runtime/startup-health HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = await asyncio.wait_for(reader.read(), 5)
            writer.close()
            results.append((time.monotonic() - started, answer.split(b"\r\n", 1)[0].decode()))
        except (OSError, asyncio.TimeoutError) as error:
            results.append((time.monotonic() - started, repr(error)))
        await asyncio.sleep(0.5)
    return results


async def open_websocket(panel):
    with panel.client() as client:
        panel.login(client)
        cookie = f"korvel_session={client.cookies['korvel_session']}"
    address = panel.url.replace("http://", "ws://") + "/ws/events"
    return await websockets.connect(address, origin=panel.url, extra_headers={"Cookie": cookie}, open_timeout=10)


def test_health_answers_while_a_thousand_half_open_connections_trickle(desktop_panel):
    host, port = desktop_panel.url.removeprefix("http://").rsplit(":", 1)
    port = int(port)
    record = AttackRecord()

    async def scenario():
        socket_of_page = await open_websocket(desktop_panel)
        stop_at = time.monotonic() + ATTACK_SECONDS
        attackers = [
            one_attacker(host, port, ATTACK_ADDRESSES[number % len(ATTACK_ADDRESSES)],
                         "body" if number % 10 == 0 else "head", stop_at, record)
            for number in range(ATTACK_CONNECTIONS)
        ]
        await asyncio.sleep(0)
        attack = asyncio.gather(*attackers)
        await asyncio.sleep(3)  # let the attack fill the panel first
        checks = await health_checks(host, port, stop_at)
        await attack
        try:
            await asyncio.wait_for(await socket_of_page.ping(), 20)
            page_socket_answers = True
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed) as error:
            page_socket_answers = f"{error!r} close={socket_of_page.close_code} {socket_of_page.close_reason!r}"
        await socket_of_page.close()
        return checks, page_socket_answers

    checks, page_socket_answers = asyncio.run(scenario())
    assert record.opened >= ATTACK_CONNECTIONS, record
    assert record.peak_open >= MAX_CONNECTIONS, record
    failures = [(seconds, outcome) for seconds, outcome in checks if outcome != "HTTP/1.1 200 OK"]
    assert len(checks) >= 20 and not failures, failures
    assert record.answered == 0
    # no unfinished request outlives its time limit (plus scheduling slack)
    limit = max(REQUEST_HEAD_SECONDS, REQUEST_BODY_GRACE_SECONDS + 10000 / MIN_BODY_BYTES_PER_SECOND) + 3
    assert record.longest_life <= limit, sorted(record.lifetimes)[-5:]
    assert desktop_panel.process.poll() is None
    with desktop_panel.client() as client:
        assert json.loads(client.get("/api/runtime/startup-health").text)["status"] == "ok"
    assert page_socket_answers is True, page_socket_answers
