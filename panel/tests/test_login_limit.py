"""The login limit counts real clients: forged forwarding headers, a burst
of simultaneous logins, the per-account limit and the tunnel's visitor
address, which counts only on the tunnel client's own connections. What it
limits are guesses: the administrator key (a long random secret) and a valid
one-time link are never refused."""

from __future__ import annotations

import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

from security import tunnel_peer
from storage.database import Database
from storage.login_throttle import LoginThrottle, ThrottleKey, ThrottlePolicy
from storage.schema import MIGRATIONS
from authentication.access import client_key

FORGED_HEADERS = ("X-Forwarded-For", "X-Real-IP", "CF-Connecting-IP", "True-Client-IP", "Forwarded")


def forged(header: str, number: int) -> dict[str, str]:
    address = f"198.51.100.{number}"
    return {header: f"for={address}" if header == "Forwarded" else address}


@pytest.mark.parametrize("header", FORGED_HEADERS)
def test_forged_forwarding_headers_do_not_start_a_fresh_count(start_panel, header):
    panel = start_panel(LOGIN_MAX_FAILURES="3")
    with panel.client() as client:
        statuses = [
            client.post("/api/login", data={"email": panel.admin_email, "password": "x"}, headers=forged(header, n)).status_code
            for n in range(5)
        ]
        assert statuses == [401, 401, 429, 429, 429]
        assert client.post("/api/login", data={"email": panel.admin_email, "password": "y"}).status_code == 429
        assert panel.login(client).status_code == 200


def test_a_burst_of_simultaneous_logins_gets_no_more_guesses_than_the_limit(start_panel):
    panel = start_panel()  # five failures per client

    def attempt(number: int) -> int:
        with panel.client() as client:
            return client.post("/api/login", data={"email": panel.admin_email, "password": f"guess-{number}"}).status_code

    with ThreadPoolExecutor(max_workers=40) as pool:
        statuses = list(pool.map(attempt, range(40)))
    assert statuses.count(401) == 4, statuses
    assert statuses.count(429) == 36, statuses
    with panel.client() as client:
        assert client.post("/api/login", data={"email": panel.admin_email, "password": "more"}).status_code == 429
        assert panel.login(client).status_code == 200


def test_the_account_has_a_limit_of_its_own(start_panel):
    panel = start_panel(LOGIN_MAX_FAILURES="50", LOGIN_ACCOUNT_MAX_FAILURES="3", LOGIN_LOCK_SECONDS="2")
    with panel.client() as client:
        wrong = {"email": panel.admin_email.upper(), "password": "x"}
        assert [client.post("/api/login", data=wrong).status_code for _ in range(3)] == [401, 401, 429]
        assert client.post("/api/login", data=wrong).status_code == 429
        assert panel.login(client).status_code == 200
        # Names that are no account are counted per client only.
        assert client.post("/api/login", data={"email": "nobody@x.test", "password": "x"}).status_code == 401
        time.sleep(2.1)
        assert client.post("/api/login", data=wrong).status_code == 401


def test_one_time_link_requests_count_like_logins_and_links_never_lock(start_panel):
    """Asking for a sign-in link is a login: a foreign page is refused before
    it counts and wrong keys count with wrong passwords. A link is a random
    secret: guessed or used links are refused without counting, from
    anywhere, and a valid link signs in even while the client is locked."""
    panel = start_panel(LOGIN_MAX_FAILURES="3")
    credentials = {"email": panel.admin_email, "password": panel.admin_password}
    with panel.client(headers={"Origin": "http://127.0.0.1:9999"}) as foreign:
        refused = foreign.post("/api/login/one-time-link", data=credentials)
        assert refused.status_code == 403 and refused.json()["code"] == "origin_rejected"
    with panel.client() as tool:
        link = tool.post("/api/login/one-time-link", data=credentials).json()["url"]
        for site in ("cross-site", "same-site", "same-origin", "none", None):
            headers = {"Sec-Fetch-Site": site} if site else {}
            for _ in range(5):
                guess = tool.get("/login/once?token=guessed", headers=headers)
                assert guess.headers["location"] == "/login?reason=link"
        assert tool.get("/api/status").status_code == 401
        assert tool.post("/api/login", data={"email": panel.admin_email, "password": "x"}).status_code == 401
        wrong = tool.post("/api/login/one-time-link", data={"email": panel.admin_email, "password": "x"})
        assert wrong.status_code == 401 and wrong.json()["remaining_attempts"] == 1
        assert tool.post("/api/login", data={"email": panel.admin_email, "password": "z"}).status_code == 429
        # the client is locked for guesses; the valid link still signs in
        assert tool.get(link).headers["location"] == "/"
        assert tool.get("/api/status").status_code == 200
        assert tool.get(link).headers["location"] == "/login?reason=link"
        assert tool.post("/api/login/one-time-link", data=credentials).status_code == 200


def test_the_desktop_windows_startup_page_opens_a_one_time_link(start_panel):
    """The window's startup page is another site to the web view: its valid
    link signs in, and only once."""
    panel = start_panel()
    credentials = {"email": panel.admin_email, "password": panel.admin_password}
    with panel.client() as tool:
        link = tool.post("/api/login/one-time-link", data=credentials).json()["url"]
    with panel.client() as window:
        assert window.get(link, headers={"Sec-Fetch-Site": "cross-site"}).headers["location"] == "/"
        assert window.get("/api/status").status_code == 200
    with panel.client() as again:
        assert again.get(link, headers={"Sec-Fetch-Site": "cross-site"}).headers["location"] == "/login?reason=link"


def test_a_one_time_link_signs_in_with_a_request_token(start_panel):
    panel = start_panel()
    with panel.client() as tool:
        link = tool.post("/api/login/one-time-link", data={"email": panel.admin_email, "password": panel.admin_password}).json()["url"]
    with panel.client() as browser:
        assert browser.get(link, headers={"Sec-Fetch-Site": "none"}).headers["location"] == "/"
        token = browser.get("/api/session/request-token").json()["request_token"]
        assert browser.post("/api/logout").status_code == 403
        assert browser.post("/api/logout", headers={"X-Korvel-Token": token}).json()["success"] is True


@pytest.fixture
def throttle(tmp_path):
    database = Database(tmp_path / "panel.db")
    with database.connect() as connection:
        for migration in MIGRATIONS:
            for statement in migration.statements:
                connection.execute(statement)
    return LoginThrottle(database, ThrottlePolicy(max_failures=3, window_seconds=60, lock_seconds=30))


def test_reservations_count_every_key_and_success_clears_them(throttle):
    account = ThrottleKey("account:a", ThrottlePolicy(max_failures=4, window_seconds=60, lock_seconds=90))
    now = 1000.0
    first = throttle.reserve(["client:1", account], now=now)
    assert (first.locked_seconds, first.remaining_attempts, first.lock_seconds_on_failure) == (0, 2, 0)
    throttle.reserve(["client:1", account], now=now)
    third = throttle.reserve(["client:1", account], now=now)
    assert (third.remaining_attempts, third.lock_seconds_on_failure) == (0, 30)
    assert throttle.reserve(["client:1", account], now=now + 1).locked_seconds == 29
    # Another client: the account's fourth failure locks it for everybody.
    fourth = throttle.reserve(["client:2", account], now=now + 2)
    assert fourth.lock_seconds_on_failure == 90
    assert throttle.reserve(["client:3", account], now=now + 3).locked_seconds == 89
    assert throttle.reserve(["client:3"], now=now + 3).locked_seconds == 0
    throttle.record_success(["client:1", "account:a"])
    assert throttle.reserve(["client:1", account], now=now + 4).remaining_attempts == 2
    # An old window starts over.
    assert throttle.reserve(["client:3"], now=now + 100).remaining_attempts == 2


def test_a_tunnel_visitor_address_counts_only_on_the_tunnel_clients_connection():
    scope = {"client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8765)}
    headers = {"cf-connecting-ip": "203.0.113.7"}
    assert client_key(scope, headers, from_tunnel=lambda _: True) == "tunnel:203.0.113.7"
    assert client_key(scope, headers, from_tunnel=lambda _: False) == "loopback"
    assert client_key(scope, headers) == "loopback"  # no tunnel runs
    remote = {"client": ("192.0.2.1", 50000), "server": ("127.0.0.1", 8765)}
    assert client_key(remote, headers, from_tunnel=lambda _: True) == "192.0.2.1"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="connection owners are looked up in /proc")
def test_connection_owner_lookup():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    server = listener.getsockname()
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import socket,sys,time; s=socket.create_connection(('127.0.0.1', int(sys.argv[1])));"
            " print(s.getsockname()[1], flush=True); time.sleep(30)",
            str(server[1]),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        connection, peer = listener.accept()
        assert int(holder.stdout.readline()) == peer[1]
        assert tunnel_peer.connection_belongs_to(holder.pid, peer, server) is True
        assert tunnel_peer.connection_belongs_to(subprocess.os.getpid(), peer, server) is False
        assert tunnel_peer.connection_belongs_to(holder.pid, (peer[0], peer[1] + 1), server) is False
        connection.close()
    finally:
        holder.kill()
        holder.wait()
        listener.close()
