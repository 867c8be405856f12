"""Sessions and the stored model key, against the real panel: a password
change ends the other sessions, "sign out everywhere" ends all, the session
cookie is Secure when the login came through the https mobile address, and
the stored model key goes only to the stored model address."""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

MOBILE_ADDRESS = "https://phone.korvel.example"


class KeyRecordingModelService:
    """A loopback model service that offers a model list and records the key
    of every request (the fake model server of the chat tests records only
    the chat requests)."""

    def __init__(self) -> None:
        self.keys: list[str] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                outer.keys.append(self.headers.get("authorization", ""))
                data = json.dumps({"data": [{"id": "demo-model"}]}).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def model_services():
    services = (KeyRecordingModelService(), KeyRecordingModelService())
    yield services
    for service in services:
        service.close()


def keys_seen(service) -> list[str]:
    return service.keys


def signed_in(panel):
    client = panel.client()
    assert panel.login(client).status_code == 200
    return client


def test_the_stored_model_key_goes_only_to_the_stored_address(start_panel, model_services):
    stored, elsewhere = model_services
    panel = start_panel(API_KEY="sk-stored-secret", MODEL_BASE_URL=stored.base_url)
    client = signed_in(panel)
    try:
        def test_with(api_key: str, base_url: str) -> dict:
            return client.post("/api/test-model-connection", data={"api_key": api_key, "base_url": base_url, "model_name": "demo-model"}).json()

        for address in (elsewhere.base_url, "http://127.0.0.1:9/v1", stored.base_url + "/../../v1"):
            refused = test_with("", address)
            assert refused["success"] is False and refused["code"] == "key_for_new_address", refused
            assert "请同时填写这个地址的 API Key" in refused["message"]
        assert keys_seen(elsewhere) == [] and keys_seen(stored) == []

        for same in (stored.base_url, stored.base_url + "/", "HTTP://" + stored.base_url.removeprefix("http://")):
            assert test_with("", same)["success"] is True
        assert set(keys_seen(stored)) == {"Bearer sk-stored-secret"}

        assert test_with("sk-typed-for-the-new-one", elsewhere.base_url)["success"] is True
        assert set(keys_seen(elsewhere)) == {"Bearer sk-typed-for-the-new-one"}
    finally:
        client.close()


def test_a_password_change_ends_the_other_sessions_and_sign_out_everywhere_ends_all(start_panel):
    panel = start_panel()
    phone, other_browser, desk = signed_in(panel), signed_in(panel), signed_in(panel)
    try:
        changed = desk.post("/api/account/password", json={"current_password": panel.admin_password, "new_password": "new-password-1"}).json()
        assert changed["success"] is True and changed["other_sessions_ended"] == 2
        assert phone.get("/api/status").status_code == 401
        assert other_browser.get("/api/status").status_code == 401
        assert desk.get("/api/status").status_code == 200

        with panel.client() as again:
            assert again.post("/api/login", data={"email": panel.admin_email, "password": "new-password-1"}).status_code == 200
            answer = desk.post("/api/account/sign-out-everywhere")
            assert answer.json() == {"success": True, "message": "已在所有设备上退出工作台登录。", "redirect": "/login"}
            assert 'korvel_session=""' in answer.headers["set-cookie"] or "Max-Age=0" in answer.headers["set-cookie"]
            assert again.get("/api/status").status_code == 401
            assert desk.get("/api/status").status_code == 401
    finally:
        for client in (phone, other_browser, desk):
            client.close()
    with panel.client() as foreign:
        assert foreign.post("/api/account/sign-out-everywhere").status_code == 401


def set_cookie_attributes(response) -> set[str]:
    (header,) = [value for name, value in response.headers.multi_items() if name == "set-cookie"]
    return {part.strip().split("=", 1)[0].lower() for part in header.split(";")[1:]}


@pytest.mark.parametrize(
    ("host", "origin", "secure"),
    [
        ("phone.korvel.example", MOBILE_ADDRESS, True),
        ("phone.korvel.example:443", MOBILE_ADDRESS, True),
        (None, None, False),
    ],
)
def test_the_session_cookie_is_secure_when_signed_in_through_the_https_mobile_address(start_panel, host, origin, secure):
    panel = start_panel(MOBILE_PUBLIC_URL=MOBILE_ADDRESS)
    headers = {"Host": host, "Origin": origin} if host else {}
    with panel.client(headers=headers) as client:
        login = client.post("/api/login", data={"email": panel.admin_email, "password": panel.admin_password})
        assert login.status_code == 200, login.text
        assert ("secure" in set_cookie_attributes(login)) is secure
        link = client.post("/api/login/one-time-link", data={"email": panel.admin_email, "password": panel.admin_password}).json()["url"]
        opened = client.get(link)
        assert ("secure" in set_cookie_attributes(opened)) is secure
        client.cookies.clear()
        client.cookies.set("korvel_session", opened.headers["set-cookie"].split(";", 1)[0].split("=", 1)[1])
        token = client.get("/api/session/request-token").json()["request_token"]
        logout = client.post("/api/logout", headers={"X-Korvel-Token": token})
        assert ("secure" in set_cookie_attributes(logout)) is secure
