"""Login, logout, lock-out and the login guard, over HTTP against a real panel."""

from __future__ import annotations

import asyncio
import time
from http.cookies import SimpleCookie

import pytest
import websockets
from websockets.exceptions import InvalidStatusCode

from authentication.access import is_public_path, safe_next_path
from security.request_guard import request_token_for


def session_cookie_attributes(response) -> dict[str, str]:
    (header,) = [v for k, v in response.headers.multi_items() if k == "set-cookie"]
    name_value, *attributes = [part.strip() for part in header.split(";")]
    parsed = {"name": name_value.split("=", 1)[0], "value": name_value.split("=", 1)[1]}
    for attribute in attributes:
        key, _, value = attribute.partition("=")
        parsed[key.lower()] = value or "true"
    return parsed


def test_login_sets_an_httponly_lax_session_that_opens_the_workbench(shared_panel):
    with shared_panel.client() as client:
        response = shared_panel.login(client, next_path="/operator?tab=chat")
        assert response.status_code == 200
        answer = response.json()
        assert answer.pop("request_token") == request_token_for(client.cookies["korvel_session"], shared_panel.settings()["PANEL_SESSION_SECRET"])
        assert answer == {"success": True, "redirect": "/operator?tab=chat", "message": "登录成功"}
        cookie = session_cookie_attributes(response)
        assert cookie["name"] == "korvel_session" and len(cookie["value"]) >= 40
        assert cookie["httponly"] == "true"
        assert cookie["samesite"].lower() == "lax"
        assert cookie["path"] == "/"

        page = client.get("/")
        assert page.status_code == 200
        assert shared_panel.admin_email in page.text
        assert client.get("/operator").status_code == 200
        assert client.get("/api/no-such-endpoint").status_code == 404


def test_login_accepts_the_desktop_shells_urlencoded_form_and_any_email_case(shared_panel):
    with shared_panel.client() as client:
        response = client.post(
            "/api/login",
            content=f"email={shared_panel.admin_email.upper()}&password={shared_panel.admin_password}&next=%2F",
            headers={"Content-Type": "application/x-www-form-urlencoded;charset=UTF-8"},
        )
        assert response.json()["success"] is True
        assert response.json()["redirect"] == "/"


@pytest.mark.parametrize(
    ("fields", "status", "message"),
    [
        ({"email": "admin@tarnbo.local", "password": "wrong"}, 401, "邮箱或密码错误，还可尝试 4 次。"),
        ({"email": "someone@else.test", "password": "<admin>"}, 401, "邮箱或密码错误，还可尝试 4 次。"),
        ({"email": "", "password": "x"}, 400, "请输入邮箱和密码。"),
        ({"email": "admin@tarnbo.local"}, 400, "请输入邮箱和密码。"),
    ],
)
def test_rejected_logins(start_panel, fields, status, message):
    panel = start_panel()
    if fields.get("password") == "<admin>":
        fields = dict(fields, password=panel.admin_password)
    with panel.client() as client:
        response = client.post("/api/login", data=fields)
        assert response.status_code == status
        assert response.json()["success"] is False
        assert response.json()["message"] == message
        assert "set-cookie" not in response.headers
        assert client.get("/api/status").status_code == 401


def set_seller_password(panel, password: str) -> None:
    with panel.client() as setup:
        panel.login(setup)
        answer = setup.post("/api/account/password", json={"current_password": panel.admin_password, "new_password": password})
        assert answer.json()["success"] is True, answer.text


def test_repeated_failures_lock_the_client_even_for_the_right_password(start_panel):
    """The limit stops guesses of the seller's password, the right one
    included while locked; the administrator key is no guess and passes."""
    panel = start_panel(LOGIN_MAX_FAILURES="3", LOGIN_LOCK_SECONDS="2")
    set_seller_password(panel, "seller-password-1")
    with panel.client() as client:
        wrong = {"email": panel.admin_email, "password": "guess"}
        right = {"email": panel.admin_email, "password": "seller-password-1"}
        assert [client.post("/api/login", data=wrong).status_code for _ in range(2)] == [401, 401]
        locking = client.post("/api/login", data=wrong)
        assert locking.status_code == 429
        assert locking.json() == {"success": False, "message": "为保护账号，请在 2 秒后再试。", "locked_seconds": 2}

        blocked = client.post("/api/login", data=right)
        assert blocked.status_code == 429 and 1 <= blocked.json()["locked_seconds"] <= 2
        assert "set-cookie" not in blocked.headers
        with panel.client() as shell:
            assert panel.login(shell).status_code == 200

        time.sleep(2.1)
        assert client.post("/api/login", data=right).status_code == 200
        # A success clears the count: a new failure starts again from the top.
        assert client.post("/api/login", data=wrong).json()["remaining_attempts"] == 2


def test_lockout_defaults_to_five_failures_and_five_minutes(start_panel):
    panel = start_panel()
    with panel.client() as client:
        statuses = [client.post("/api/login", data={"email": "a@b.c", "password": "x"}).status_code for _ in range(5)]
        assert statuses == [401, 401, 401, 401, 429]
        assert client.post("/api/login", data={"email": "a@b.c", "password": "x"}).json()["locked_seconds"] in (299, 300)


@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("GET", "/api/status"),
        ("POST", "/api/start"),
        ("GET", "/api/dashboard/metrics"),
        ("GET", "/api/mobile-access/status"),
        ("GET", "/api/does-not-exist"),
        ("DELETE", "/api/knowledge/1"),
    ],
)
def test_guard_answers_401_auth_required_without_a_session(shared_panel, method, path):
    with shared_panel.client() as client:
        response = client.request(method, path)
        assert response.status_code == 401
        assert response.json() == {"success": False, "code": "auth_required", "message": "请先登录后再继续操作。"}


@pytest.mark.parametrize(
    ("path", "location"),
    [
        ("/", "/login"),
        ("/operator", "/login?next=/operator"),
        ("/operator?tab=chat&x=1", "/login?next=/operator%3Ftab%3Dchat%26x%3D1"),
    ],
)
def test_guard_sends_pages_to_the_login(shared_panel, path, location):
    with shared_panel.client() as client:
        response = client.get(path)
        assert response.status_code == 303
        assert response.headers["location"] == location


@pytest.mark.parametrize(
    ("path", "status"),
    [
        ("/login", 200),
        ("/api/runtime/startup-health", 200),
        ("/api/mobile-access/health", 200),
        ("/static/login.js", 200),
        ("/static/login.css", 200),
        ("/static/missing.js", 404),
    ],
)
def test_public_paths_need_no_login(shared_panel, path, status):
    with shared_panel.client() as client:
        assert client.get(path).status_code == status


def test_login_page_carries_the_return_path_and_skips_itself_when_signed_in(shared_panel):
    with shared_panel.client() as client:
        page = client.get("/login", params={"next": "/operator"})
        assert 'name="next" value="/operator"' in page.text
        hostile = client.get("/login", params={"next": "https://evil.test/"})
        assert 'name="next" value="/"' in hostile.text
        assert "登录已过期，请重新登录。" in client.get("/login", params={"reason": "expired"}).text

        shared_panel.login(client)
        again = client.get("/login", params={"next": "/operator"})
        assert (again.status_code, again.headers["location"]) == (303, "/operator")


def test_logout_ends_the_session_for_good(shared_panel):
    with shared_panel.client() as client:
        shared_panel.login(client)
        token = client.cookies["korvel_session"]
        logout = client.post("/api/logout")
        assert logout.json() == {"success": True, "redirect": "/login"}
        assert "korvel_session=" in logout.headers["set-cookie"]

    with shared_panel.client(cookies={"korvel_session": token}) as stale:
        response = stale.get("/api/status")
        assert response.status_code == 401
        assert response.json()["message"] == "登录已过期，请重新登录。"


def test_a_forged_or_foreign_session_cookie_is_refused(shared_panel, start_panel):
    other = start_panel()
    with other.client() as client:
        other.login(client)
        foreign = client.cookies["korvel_session"]
    for token in (foreign, "x" * 43):
        with shared_panel.client(cookies={"korvel_session": token}) as client:
            assert client.get("/api/status").status_code == 401


def test_websocket_needs_a_session(shared_panel):
    address = shared_panel.url.replace("http://", "ws://") + "/api/events"

    async def connect():
        async with websockets.connect(address, open_timeout=5):
            pass

    with pytest.raises(InvalidStatusCode) as refused:
        asyncio.run(connect())
    assert refused.value.status_code == 403


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, "/"),
        ("", "/"),
        ("/operator?tab=chat", "/operator?tab=chat"),
        ("/?tab=settings#x", "/?tab=settings#x"),
        ("https://evil.test/", "/"),
        ("//evil.test/path", "/"),
        ("/\\evil.test", "/"),
        ("javascript:alert(1)", "/"),
        ("operator", "/"),
        ("/login?next=/x", "/"),
        ("/api/logout", "/"),
        ("/ok\r\nSet-Cookie: x=1", "/"),
    ],
)
def test_return_path_stays_on_this_panel(value, expected):
    assert safe_next_path(value) == expected


@pytest.mark.parametrize(
    ("path", "public"),
    [
        ("/api/mobile-access/health", True),
        ("/api/runtime/startup-health", True),
        ("/api/login", True),
        ("/login", True),
        ("/static/style.css", True),
        ("/", False),
        ("/operator", False),
        ("/api/mobile-access/status", False),
        ("/api/login/extra", False),
        ("/static", False),
    ],
)
def test_public_path_table(path, public):
    assert is_public_path(path) is public


def test_no_secret_reaches_the_panel_output(start_panel):
    panel = start_panel()
    with panel.client() as client:
        panel.login(client)
        client.post("/api/login", data={"email": panel.admin_email, "password": "wrong"})
    settings = panel.settings()
    out, err = panel.stop()
    for name in ("ADMIN_MASTER_KEY", "PANEL_SESSION_SECRET", "PANEL_IDENTITY_SECRET"):
        assert settings[name] not in out + err
    assert "created ADMIN_LOGIN_EMAIL, ADMIN_MASTER_KEY, PANEL_IDENTITY_SECRET, PANEL_SESSION_SECRET" in err
