"""The request-origin guard against a real panel: Host values, Origin and
Referer of state-changing requests, the per-session request token, framing
and WebSocket handshakes."""

from __future__ import annotations

import asyncio
import re

import httpx
import pytest
import websockets
from websockets.exceptions import InvalidStatusCode

from security.request_guard import allowed_hosts, origin_allowed, origin_of, request_origin, request_token_for

FOREIGN_PAGE = "http://127.0.0.1:9999"


def port_of(panel) -> int:
    return int(panel.url.rsplit(":", 1)[1])


def plain_client(panel, **headers) -> httpx.Client:
    """A client that names no origin unless told to."""
    return httpx.Client(base_url=panel.url, trust_env=False, follow_redirects=False, timeout=10, headers=headers)


@pytest.mark.parametrize(
    "host",
    ["evil.example", "evil.example:{port}", "127.0.0.1", "127.0.0.1:1", "localhost", "127.0.0.2:{port}", "0.0.0.0:{port}", ""],
)
def test_unexpected_host_values_are_not_served(shared_panel, host):
    host = host.format(port=port_of(shared_panel))
    with plain_client(shared_panel) as client:
        for method, path in (("GET", "/api/runtime/startup-health"), ("GET", "/login"), ("POST", "/api/login")):
            response = client.request(method, path, headers={"Host": host})
            assert response.status_code == 421, (host, path)
            assert response.json()["code"] == "host_rejected"


def test_loopback_names_of_the_panel_port_are_served(shared_panel):
    port = port_of(shared_panel)
    with plain_client(shared_panel) as client:
        for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"LOCALHOST:{port}"):
            assert client.get("/api/runtime/startup-health", headers={"Host": host}).status_code == 200


def test_the_mobile_address_is_served_and_its_pages_may_post(start_panel):
    panel = start_panel(MOBILE_PUBLIC_URL="https://shop.example.com/")
    with plain_client(panel) as client:
        assert client.get("/api/runtime/startup-health", headers={"Host": "shop.example.com"}).status_code == 200
        login = client.post(
            "/api/login",
            data={"email": panel.admin_email, "password": panel.admin_password},
            headers={"Host": "shop.example.com", "Origin": "https://shop.example.com"},
        )
        assert login.status_code == 200 and login.json()["success"] is True
        # The loopback origin does not belong to the public host.
        crossed = client.post(
            "/api/logout", headers={"Host": "shop.example.com", "Origin": f"http://127.0.0.1:{port_of(panel)}"}
        )
        assert crossed.status_code == 403


@pytest.mark.parametrize(
    ("headers", "allowed"),
    [
        ({}, False),
        ({"Origin": FOREIGN_PAGE}, False),
        ({"Origin": "null"}, False),
        ({"Origin": "http://localhost:{port}"}, False),
        ({"Origin": "https://127.0.0.1:{port}"}, False),
        ({"Referer": FOREIGN_PAGE + "/attack.html"}, False),
        ({"Origin": FOREIGN_PAGE, "Referer": "{url}/"}, False),
        ({"Origin": "{url}"}, True),
        ({"Referer": "{url}/login?next=/"}, True),
    ],
)
def test_logins_need_the_panels_own_origin(shared_panel, headers, allowed):
    headers = {k: v.format(url=shared_panel.url, port=port_of(shared_panel)) for k, v in headers.items()}
    with plain_client(shared_panel, **headers) as client:
        response = client.post("/api/login", data={"email": "a@b.c", "password": "wrong"})
    if allowed:
        assert response.status_code == 401
    else:
        assert response.status_code == 403
        assert response.json() == {
            "success": False,
            "code": "origin_rejected",
            "message": "已拒绝来自其他网页的操作请求；请在Tarnbo工作台页面内操作。",
        }


def test_cross_site_login_posts_cannot_lock_the_user_out(start_panel):
    panel = start_panel(LOGIN_MAX_FAILURES="2")
    with plain_client(panel, Origin=FOREIGN_PAGE) as foreign:
        for _ in range(6):
            assert foreign.post("/api/login", data={"email": panel.admin_email, "password": "x"}).status_code == 403
    with panel.client() as client:
        assert panel.login(client).status_code == 200


def test_state_changing_requests_need_the_sessions_request_token(shared_panel):
    with shared_panel.client() as client:
        shared_panel.login(client)
        token = client.headers.pop("X-Korvel-Token")
        secret = shared_panel.settings()["PANEL_SESSION_SECRET"]
        assert token == request_token_for(client.cookies["korvel_session"], secret)

        for sent in (None, "", token[:-1] + ("A" if token[-1] != "A" else "B"), request_token_for("other", secret)):
            headers = {} if sent is None else {"X-Korvel-Token": sent}
            response = client.post("/api/stop", headers=headers)
            assert response.status_code == 403, sent
            assert response.json()["code"] == "request_token_invalid"
            assert response.json()["message"] == "页面安全校验已失效，请刷新页面后重试。"

        # Reading needs no token; the pages' token comes with them.
        assert client.get("/api/status").status_code == 200
        page = client.get("/")
        assert re.search(r'<meta name="korvel-request-token" content="([^"]+)">', page.text).group(1) == token
        operator = client.get("/operator")
        assert f'content="{token}"' in operator.text
        assert client.get("/api/session/request-token").json()["request_token"] == token

        assert client.post("/api/stop", headers={"X-Korvel-Token": token}).status_code == 200
        # A foreign page with a stolen token is still refused by its origin.
        foreign = client.post("/api/stop", headers={"X-Korvel-Token": token, "Origin": FOREIGN_PAGE})
        assert foreign.status_code == 403 and foreign.json()["code"] == "origin_rejected"


def test_login_page_carries_no_token_and_the_token_endpoint_needs_a_session(shared_panel):
    with shared_panel.client() as client:
        assert "korvel-request-token" not in client.get("/login").text
        assert client.get("/api/session/request-token").status_code == 401


@pytest.mark.parametrize("path", ["/login", "/api/runtime/startup-health", "/static/style.css", "/api/status", "/"])
def test_no_answer_may_be_framed(shared_panel, path):
    with shared_panel.client() as client:
        response = client.get(path)
        assert response.headers["x-frame-options"] == "DENY"
        assert response.headers["content-security-policy"] == "frame-ancestors 'none'"
        assert response.headers["x-content-type-options"] == "nosniff"
    with plain_client(shared_panel) as client:
        refused = client.get(path, headers={"Host": "evil.example"})
        assert refused.headers["x-frame-options"] == "DENY"


def test_websocket_handshakes_from_other_origins_are_refused(shared_panel):
    with shared_panel.client() as client:
        shared_panel.login(client)
        cookie = f"korvel_session={client.cookies['korvel_session']}"
    address = shared_panel.url.replace("http://", "ws://") + "/ws/events"

    async def connect(origin):
        async with websockets.connect(address, origin=origin, extra_headers={"Cookie": cookie}, open_timeout=5):
            pass

    for origin in (FOREIGN_PAGE, None):
        with pytest.raises(InvalidStatusCode) as refused:
            asyncio.run(connect(origin))
        assert refused.value.status_code == 403


def scope(host: str, port: int = 8765, **headers: str) -> dict:
    pairs = [(b"host", host.encode())] + [(k.lower().encode(), v.encode()) for k, v in headers.items()]
    return {"type": "websocket", "server": ("127.0.0.1", port), "headers": pairs}


@pytest.mark.parametrize(
    ("request_scope", "allowed"),
    [
        (scope("127.0.0.1:8765", Origin="http://127.0.0.1:8765"), True),
        (scope("localhost:8765", Origin="http://localhost:8765"), True),
        (scope("127.0.0.1:8765", Origin="http://127.0.0.1:8765/"), True),
        (scope("127.0.0.1:8765", Origin="http://localhost:8765"), False),
        (scope("127.0.0.1:8765", Origin="http://127.0.0.1:9999"), False),
        (scope("127.0.0.1:8765"), False),
        (scope("evil.example:8765", Origin="http://evil.example:8765"), False),
        (scope("127.0.0.1:8765", port=9000, Origin="http://127.0.0.1:8765"), False),
    ],
)
def test_origin_rule_table(request_scope, allowed):
    assert origin_allowed(request_scope) is allowed


def test_origin_parsing():
    assert origin_of("HTTP://LocalHost:80/x") == "http://localhost"
    assert origin_of("https://shop.example.com:443") == "https://shop.example.com"
    assert origin_of("javascript:alert(1)") is None
    assert origin_of("http://[::1]:8765/") == "http://[::1]:8765"
    assert request_origin({"origin": "null", "referer": "http://127.0.0.1:8765/"}) is None
    assert set(allowed_hosts(8765, "https://m.example.com")) == {
        "127.0.0.1:8765",
        "localhost:8765",
        "m.example.com",
        "m.example.com:443",
    }
    assert set(allowed_hosts(8765, "http://insecure.example.com")) == {"127.0.0.1:8765", "localhost:8765"}
