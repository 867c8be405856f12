"""The settings area against the real panel: QR authorisation with the demo
marketplace, accounts and switching, the settings form's save, the model
connection test against a loopback model service, the self-check, the
workbench password and one-time sign-in links, phone notifications against a
loopback WxPusher service, mobile access without a tunnel client."""

from __future__ import annotations

import json
import os
import socket
import stat
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx
import pytest

from conftest import wait_until
from ports import free_port
from utils.env_file import read_env_file


class LoopbackService:
    """A small HTTP service on loopback; ``handler(method, path, body)``
    returns (status, json, headers) and every request is recorded."""

    def __init__(self, handler) -> None:
        self.requests: list[tuple[str, str, dict]] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def _serve(self) -> None:
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else {}
                outer.requests.append((self.command, self.path, body))
                status, payload, headers = handler(self.command, self.path, body)
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _serve

            def log_message(self, *args) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def model_service():
    def handler(method, path, body):
        if path.endswith("/models"):
            return 200, {"data": [{"id": "demo-model"}, {"id": "qwen-plus"}]}, None
        return 200, {"choices": [{"message": {"content": "好的"}}]}, None

    service = LoopbackService(handler)
    yield service
    service.close()


def start_demo_panel(start, **settings):
    port = free_port()
    panel = start(KORVEL_MARKETPLACE="demo", KORVEL_DEMO_MARKET_PORT=str(port), **settings)
    panel.market = f"http://127.0.0.1:{port}"

    def market_up():
        try:
            return httpx.get(f"{panel.market}/healthz", trust_env=False, timeout=1).status_code == 200
        except httpx.HTTPError:
            return False

    assert wait_until(market_up, timeout=30, interval=0.1), "the demo marketplace never started"
    return panel


@pytest.fixture(scope="module")
def demo_panel(tmp_path_factory):
    """One panel with the demo marketplace for the module's QR tests; each
    test signs in afresh, so its QR sessions are its own."""
    from conftest import start_panel_server

    servers = []

    def start(**settings):
        servers.append(start_panel_server(tmp_path_factory.mktemp("demo") / "user-data", settings))
        return servers[-1]

    yield start_demo_panel(start)
    for server in servers:
        server.stop()


def signed_in(panel) -> httpx.Client:
    client = panel.client()
    assert panel.login(client).status_code == 200
    return client


def driver(panel, path: str, payload: dict) -> None:
    with httpx.Client(trust_env=False, timeout=5) as market:
        answer = market.post(f"{panel.market}{path}", json=payload)
    assert answer.status_code == 200, answer.text


def phone_scans_and_confirms(panel, qr_url: str, account_id: str = "shop-demo") -> None:
    """Plays the phone: opens the QR's address (the scan), then confirms."""
    session_id = qr_url.rstrip("/").rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        assert phone.get(qr_url).status_code == 200
        answer = phone.post(f"{panel.market}/api/qr/sessions/{session_id}/confirm", json={"account_id": account_id})
    assert answer.status_code == 200, answer.text


def start_qr(client, force_new: bool = False) -> dict:
    answer = client.post("/api/qr_login/start", json={"force_new": force_new}).json()
    assert answer["success"], answer
    return answer


def wait_status(client, session_id: str, wanted: str, timeout: float = 10) -> dict:
    seen = []

    def check():
        answer = client.get("/api/qr_login/status", params={"session_id": session_id}).json()
        seen.append(answer)
        return answer if wanted in (answer["status"], answer.get("authorization_status")) else None

    answer = wait_until(check, timeout=timeout, interval=0.1)
    assert answer, f"status never became {wanted}: {seen[-1:]}"
    return answer


def qr_image_holds(data_url: str, text: str) -> bool:
    import base64
    import io

    import segno

    buffer = io.BytesIO()
    segno.make(text, error="m").save(buffer, kind="png", scale=6, border=2, dark="#111111", light="#ffffff")
    return base64.b64decode(data_url.split(",", 1)[1]) == buffer.getvalue()


def authorise(panel, client, account_id: str = "shop-demo") -> dict:
    started = start_qr(client, force_new=True)
    phone_scans_and_confirms(panel, started["qr_url"], account_id)
    wait_status(client, started["session_id"], "success")
    applied = client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()
    assert applied["success"], applied
    return applied


def test_qr_authorisation_from_scan_to_the_stored_account(start_panel):
    demo_panel = start_demo_panel(start_panel)
    client = signed_in(demo_panel)
    assert client.get("/api/settings/summary").json()["korvel"]["authorized"] is False
    started = start_qr(client)
    assert started["qr_url"].startswith(demo_panel.market + "/qr/")
    assert qr_image_holds(started["qr_code_data_url"], started["qr_url"])
    assert wait_status(client, started["session_id"], "waiting")["status"] == "waiting"
    session_id = started["qr_url"].rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        assert phone.get(started["qr_url"]).status_code == 200
        wait_status(client, started["session_id"], "scanned")
        phone.post(f"{demo_panel.market}/api/qr/sessions/{session_id}/confirm", json={"account_id": "shop-demo"})
    wait_status(client, started["session_id"], "success")
    applied = client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()
    assert applied["success"] and applied["cookie_ready"] is True, applied
    assert applied["service_was_running"] is False and applied["long_login_status"] == "confirmed"
    # facts of this apply: no earlier token to throw away, no reception that had ended
    assert (applied["token_cache_cleared"], applied["started_after_session_expired"]) == (False, False)
    # the demo marketplace says nothing of the token's lifetime: the self-check says so
    token_cache = client.get("/api/check-config", timeout=15).json()["token_cache"]
    assert token_cache["valid"] is True and token_cache["expires_in_human"] == "未知（Korvel未告知授权的有效期）"

    summary = client.get("/api/settings/summary").json()
    assert summary["korvel"]["authorized"] is True and summary["korvel"]["user_id"] == "shop-demo"
    accounts = client.get("/api/korvel/accounts").json()["accounts"]
    assert [(a["user_id"], a["current"], a["status"]) for a in accounts] == [("shop-demo", True, "valid")]
    assert client.get("/api/status").json()["korvel_authorization_ready"] is True

    token_file = demo_panel.user_data / "secrets" / "marketplace_tokens.json"
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    token = next(iter(json.loads(token_file.read_text())["tokens"].values()))
    logs = "".join(path.read_text(errors="replace") for path in (demo_panel.user_data / "logs").glob("*.log"))
    for text in (json.dumps(summary), json.dumps(accounts), logs, (demo_panel.user_data / "data" / "panel.db").read_bytes().decode("latin-1")):
        assert token not in text


def test_qr_sessions_of_unknown_ids_or_other_logins_are_not_found(demo_panel):
    owner = signed_in(demo_panel)
    other = signed_in(demo_panel)
    started = start_qr(owner)
    for client, session_id in ((owner, "no-such-session"), (other, started["session_id"])):
        assert client.get("/api/qr_login/status", params={"session_id": session_id}).json()["status"] == "not_found"
        assert client.post("/api/qr_login/apply", data={"session_id": session_id}).json()["code"] == "not_found"
        assert client.post("/api/qr_login/cancel", json={"session_id": session_id}).status_code == 404
    # the owner's session is untouched
    assert wait_status(owner, started["session_id"], "waiting")


def test_cancel_ends_the_session_at_the_marketplace(demo_panel):
    client = signed_in(demo_panel)
    started = start_qr(client)
    answer = client.post("/api/qr_login/cancel", json={"session_id": started["session_id"]})
    assert answer.status_code == 200 and answer.json()["success"]
    assert wait_status(client, started["session_id"], "cancelled")
    session_id = started["qr_url"].rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        refused = phone.post(f"{demo_panel.market}/api/qr/sessions/{session_id}/confirm", json={"account_id": "shop-demo"})
    assert refused.status_code == 409


def test_cancel_while_the_authorisation_is_saved_answers_409(start_panel):
    panel = start_demo_panel(start_panel, KORVEL_QR_COMMIT_DELAY_SECONDS="1.5")
    client = signed_in(panel)
    started = start_qr(client)
    phone_scans_and_confirms(panel, started["qr_url"])
    wait_status(client, started["session_id"], "success")
    outcome = {}
    saver = threading.Thread(
        target=lambda: outcome.update(client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json())
    )
    saver.start()
    time.sleep(0.5)
    with panel.client() as second:
        second.cookies = client.cookies
        second.headers["X-Korvel-Token"] = client.headers["X-Korvel-Token"]
        refused = second.post("/api/qr_login/cancel", json={"session_id": started["session_id"]})
    assert refused.status_code == 409 and refused.json()["code"] == "commit_in_progress"
    saver.join(10)
    assert outcome.get("success") is True


def test_retryable_scan_is_retried_without_scanning(demo_panel):
    client = signed_in(demo_panel)
    driver(demo_panel, "/api/driver/qr/next-outcome", {"outcome": "retryable"})
    started = start_qr(client)
    phone_scans_and_confirms(demo_panel, started["qr_url"])
    retryable = wait_status(client, started["session_id"], "retryable")
    assert retryable["status"] == "error" and "候选凭据" in retryable["message"]
    # retrying a session that is not retryable is refused
    assert client.post("/api/qr_login/retry", json={"session_id": "nope"}).json()["success"] is False
    retried = client.post("/api/qr_login/retry", json={"session_id": started["session_id"]}).json()
    assert retried["success"] and retried["session_id"] != started["session_id"]
    wait_status(client, retried["session_id"], "success")
    assert client.post("/api/qr_login/apply", data={"session_id": retried["session_id"]}).json()["success"]


def test_a_second_scan_of_the_shop_replaces_its_token(demo_panel):
    client = signed_in(demo_panel)
    authorise(demo_panel, client, "shop-demo")
    again = authorise(demo_panel, client, "shop-demo")
    assert again["token_cache_cleared"] is True and again["long_login_status"] == "confirmed"


def test_the_security_check_of_another_shops_scan_opens_in_the_sellers_browser(start_panel, tmp_path):
    opened = tmp_path / "opened.txt"
    recorder = tmp_path / "browser.sh"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    recorder.chmod(0o755)
    panel = start_demo_panel(start_panel, BROWSER=f"{recorder} %s")
    client = signed_in(panel)
    authorise(panel, client, "shop-demo")
    assert client.get("/api/captcha/latest").json()["pending_account_change"] is False
    driver(panel, "/api/driver/qr/next-outcome", {"outcome": "verification_required"})
    started = start_qr(client)
    assert started["phone_page_here"] is True
    # the demo shop's phone page, opened on this computer by the panel
    assert client.post("/api/qr_login/phone-page", json={"session_id": started["session_id"]}).json()["success"]
    assert wait_until(lambda: opened.exists() and opened.read_text().split() == [started["qr_url"]])
    phone_scans_and_confirms(panel, started["qr_url"], "shop-second")
    pending = wait_status(client, started["session_id"], "verification_required")
    # the current shop stays while the other one's check is pending
    assert client.get("/api/captcha/latest").json()["pending_account_change"] is True
    answer = client.post("/api/qr_login/verification", json={"session_id": started["session_id"]}).json()
    assert answer == {"success": True, "message": "已打开安全浏览器，请在其中完成滑块验证。", "expires_at": answer["expires_at"]}
    assert wait_until(lambda: opened.read_text().split()[-1] == pending["verification_url"])
    challenge = pending["verification_url"].rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        assert phone.post(f"{panel.market}/api/captcha/{challenge}/solve", json={"position": 1.0}).json()["success"]
    wait_status(client, started["session_id"], "success")
    assert client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()["success"]
    assert client.get("/api/captcha/latest").json()["pending_account_change"] is False
    current = [a["user_id"] for a in client.get("/api/korvel/accounts").json()["accounts"] if a["current"]]
    assert current == ["shop-second"]
    # a session that waits for nothing any more opens nothing
    refused = client.post("/api/qr_login/verification", json={"session_id": started["session_id"]}).json()
    assert (refused["success"], refused["code"]) == (False, "no_challenge")


def test_the_phone_page_is_opened_only_for_the_demo_marketplace(start_panel):
    panel = start_panel()
    client = signed_in(panel)
    answer = client.post("/api/qr_login/phone-page", json={"session_id": "any"}).json()
    assert (answer["success"], answer["code"]) == (False, "not_demo")


def test_verification_required_waits_for_the_security_page(demo_panel):
    client = signed_in(demo_panel)
    driver(demo_panel, "/api/driver/qr/next-outcome", {"outcome": "verification_required"})
    started = start_qr(client)
    phone_scans_and_confirms(demo_panel, started["qr_url"])
    pending = wait_status(client, started["session_id"], "verification_required")
    assert pending["verification_url"].startswith(demo_panel.market + "/captcha/")
    assert client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()["success"] is False
    challenge = pending["verification_url"].rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        solved = phone.post(f"{demo_panel.market}/api/captcha/{challenge}/solve", json={"position": 1.0})
    assert solved.json()["success"] is True
    wait_status(client, started["session_id"], "success")
    assert client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()["success"]


def test_accounts_switch_changes_the_bots_account(demo_panel):
    client = signed_in(demo_panel)
    driver(demo_panel, "/api/driver/accounts", {"account_id": "shop-two", "name": "第二家店"})
    authorise(demo_panel, client, "shop-demo")
    authorise(demo_panel, client, "shop-two")
    accounts = client.get("/api/korvel/accounts").json()["accounts"]
    assert {a["user_id"]: a["current"] for a in accounts} == {"shop-demo": False, "shop-two": True}
    first = next(a for a in accounts if a["user_id"] == "shop-demo")
    switched = client.post(f"/api/korvel/accounts/{first['account_hash']}/switch")
    assert switched.json()["success"], switched.text
    assert client.post("/api/korvel/accounts/unknown/switch").status_code == 404

    # what the bot process reads
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]);"
        "from panel_settings import get_settings; from utils.runtime_paths import get_runtime_paths;"
        "from marketplace.accounts import current_authorisation;"
        "a = current_authorisation(get_settings(), get_runtime_paths().root); print(a.account_id, a.endpoint)"
    )
    import subprocess
    import sys

    from conftest import PANEL_ROOT, panel_environment

    env = panel_environment(demo_panel.user_data, {"KORVEL_MARKETPLACE": "demo", "KORVEL_DEMO_MARKET_PORT": demo_panel.market.rsplit(":", 1)[1]})
    out = subprocess.run([sys.executable, "-c", script, str(PANEL_ROOT)], env=env, capture_output=True, text=True, timeout=30)
    assert out.stdout.split() == ["shop-demo", demo_panel.market], out.stderr

    assert client.post("/api/korvel/logout").json()["success"]
    assert client.get("/api/settings/summary").json()["korvel"]["authorized"] is False
    assert len(client.get("/api/korvel/accounts").json()["accounts"]) == 2


# -- the settings form -----------------------------------------------------------------------

SAVE_CASES = [
    # (field, value, accepted, stored value)
    ("API_KEY", "sk-valid-key-123", True, "sk-valid-key-123"),
    ("API_KEY", "默认使用通义千问,apikey通过百炼模型平台获取", False, None),
    ("API_KEY", "has space", False, None),
    ("API_KEY", "x" * 513, False, None),
    ("MODEL_BASE_URL", "https://models.example/v1/", True, "https://models.example/v1"),
    ("MODEL_BASE_URL", "ftp://models.example", False, None),
    ("MODEL_BASE_URL", "http://user:pw@models.example", False, None),
    ("MODEL_NAME", "qwen-plus", True, "qwen-plus"),
    ("MODEL_NAME", "bad name;rm", False, None),
    ("MANUAL_MODE_TIMEOUT", "3600", True, "3600"),
    ("MANUAL_MODE_TIMEOUT", "-1", False, None),
    ("MANUAL_MODE_TIMEOUT", "1.5", False, None),
    ("MANUAL_MODE_TIMEOUT", "604801", False, None),
    ("AI_TEMPERATURE", "0.75", True, "0.75"),
    ("AI_TEMPERATURE", "2", False, None),
    ("AI_TEMPERATURE", "nan", False, None),
    ("AI_MAX_TOKENS", "800", True, "800"),
    ("AI_MAX_TOKENS", "49", False, None),
    ("REPLY_STYLE_PRESET", "亲切店主", True, "亲切店主"),
    ("REPLY_STYLE_PRESET", "随便", False, None),
    ("CUSTOM_SYSTEM_PROMPT", '第一行\n"第二行"', True, "第一行\\n\\q第二行\\q"),
    ("CUSTOM_SYSTEM_PROMPT", "x" * 4001, False, None),
    ("REPLY_STYLE_EXTRA", "bell\x07", False, None),
]


def test_settings_form_save_table(start_panel):
    panel = start_panel(API_KEY="sk-initial", PANEL_UI_MODE="developer")
    client = signed_in(panel)
    env_file = panel.user_data / ".env"
    env_file.write_text(env_file.read_text() + "# a comment the seller wrote\nUNRELATED_SETTING=keep me\n")
    for field, value, accepted, stored in SAVE_CASES:
        before = env_file.read_text()
        answer = client.post("/api/save-config", data={field: value, "ADMIN_MASTER_KEY": "stolen"})
        body = answer.json()
        assert body["success"] is accepted, (field, value, body)
        if accepted:
            assert read_env_file(env_file)[field] == stored, (field, value)
        else:
            assert answer.status_code == 400 and field in body["errors"], (field, value, body)
            assert env_file.read_text() == before, "a refused save leaves the file as it was"
    text = env_file.read_text()
    assert "# a comment the seller wrote" in text and "UNRELATED_SETTING=keep me" in text
    assert read_env_file(env_file)["ADMIN_MASTER_KEY"] != "stolen"
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    # an empty key field keeps the stored key
    assert client.post("/api/save-config", data={"API_KEY": ""}).json()["success"]
    assert read_env_file(env_file)["API_KEY"] == "sk-valid-key-123"
    # the stored multi-line prompt reads back as the seller wrote it
    from services.settings_form import current_values

    assert current_values(read_env_file(env_file))["CUSTOM_SYSTEM_PROMPT"] == '第一行\n"第二行"'


def test_failed_write_leaves_the_settings_file_whole(isolated_environ, monkeypatch):
    from runtime_setup import prepare_runtime
    from services import settings_service
    from utils import atomic_file

    prepare_runtime()
    env_file = isolated_environ / ".env"
    before = env_file.read_text()

    def broken_replace(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(atomic_file.os, "replace", broken_replace)
    status, answer = settings_service.save_config({"MODEL_NAME": "qwen-max"})
    assert status == 500 and answer["success"] is False
    assert env_file.read_text() == before
    assert not [p for p in env_file.parent.iterdir() if p.name.startswith(".env.")]
    assert os.environ.get("MODEL_NAME") != "qwen-max"


def test_saving_a_setting_the_bot_reads_restarts_a_running_bot(isolated_environ, monkeypatch):
    from runtime_setup import prepare_runtime
    from services import settings_service

    prepare_runtime()
    calls = []
    monkeypatch.setattr(settings_service, "restart_if_running", lambda: calls.append("restart") or (True, True))
    assert settings_service.save_config({"MODEL_NAME": "qwen-max"})[1]["restarted"] is True
    assert settings_service.save_config({"MODEL_NAME": "qwen-max"})[1]["restarted"] is False  # unchanged
    assert calls == ["restart"]


# -- model test and self-check -----------------------------------------------------------------


def test_model_connection_test_makes_a_real_call(shared_panel, model_service):
    client = signed_in(shared_panel)
    answer = client.post(
        "/api/test-model-connection",
        data={"api_key": "sk-test", "base_url": model_service.url + "/v1", "model_name": "demo-model"},
    ).json()
    assert answer["success"] is True
    assert answer["result"]["available_models"] == ["demo-model", "qwen-plus"]
    assert isinstance(answer["result"]["latency_ms"], int)
    assert model_service.requests[0][:2] == ("GET", "/v1/models")


def test_model_connection_test_ends_within_its_time_out_for_a_silent_address(isolated_environ):
    from services.settings_service import test_model_connection

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)  # accepts the connection and never answers
    started = time.monotonic()
    answer = test_model_connection("sk-x", f"http://127.0.0.1:{silent.getsockname()[1]}/v1", "m", timeout=0.5)
    assert time.monotonic() - started < 2
    assert answer["success"] is False and "没有应答" in answer["result"]["note"]
    silent.close()
    refused = test_model_connection("sk-x", f"http://127.0.0.1:{free_port()}/v1", "m", timeout=0.5)
    assert refused["success"] is False and "无法连接" in refused["result"]["note"]


def test_check_config_reports_every_section_within_six_seconds(start_panel):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    panel = start_panel(API_KEY="sk-x", MODEL_BASE_URL=f"http://127.0.0.1:{silent.getsockname()[1]}/v1")
    client = signed_in(panel)
    started = time.monotonic()
    answer = client.get("/api/check-config", timeout=15).json()
    assert time.monotonic() - started <= 6.0
    assert {"config", "cookies", "token_cache", "model_api"} <= answer.keys()
    assert answer["config"]["ok"] is False and "Korvel店铺未授权" in answer["config"]["issues"]
    assert answer["model_api"]["ok"] is False
    silent.close()


# -- habits, password, one-time links ------------------------------------------------------------


def test_preferences_are_validated_and_stored(shared_panel):
    client = signed_in(shared_panel)
    bad = client.post("/api/settings/preferences", json={"auto_start_reception": "yes", "manual_timeout_hours": 3})
    assert bad.status_code == 400 and set(bad.json()["errors"]) == {"auto_start_reception", "manual_timeout_hours"}
    good = client.post("/api/settings/preferences", json={"auto_start_reception": True, "manual_timeout_hours": 0.5})
    assert good.json() == {"success": True, "message": "习惯设置已保存。"}
    assert client.get("/api/settings/summary").json()["preferences"] == {"auto_start_reception": True, "manual_timeout_hours": 0.5}
    assert read_env_file(shared_panel.user_data / ".env")["MANUAL_MODE_TIMEOUT"] == "1800"


def test_password_needs_the_current_key_and_is_stored_as_a_salted_hash(start_panel):
    panel = start_panel()
    client = signed_in(panel)
    wrong = client.post("/api/account/password", json={"current_password": "guess", "new_password": "new-secret-1"})
    assert wrong.status_code == 400 and "current_password" in wrong.json()["errors"]
    short = client.post("/api/account/password", json={"current_password": panel.admin_password, "new_password": "short"})
    assert "new_password" in short.json()["errors"]
    done = client.post("/api/account/password", json={"current_password": panel.admin_password, "new_password": "new-secret-1"})
    assert done.json()["success"] is True
    assert client.get("/api/account/login-info").json() == {"success": True, "email": panel.admin_email, "password_set": True}
    db = (panel.user_data / "data" / "panel.db").read_bytes()
    assert b"new-secret-1" not in db
    with panel.client() as phone:
        ok = phone.post("/api/login", files={"email": (None, panel.admin_email), "password": (None, "new-secret-1"), "next": (None, "/")})
        assert ok.json()["success"] is True
    with panel.client() as desktop:  # the key still signs the desktop window in
        assert panel.login(desktop).json()["success"] is True


def test_one_time_link_signs_in_once(start_panel):
    panel = start_panel()
    with panel.client() as tool:
        refused = tool.post("/api/login/one-time-link", data={"email": panel.admin_email, "password": "wrong"})
        assert refused.status_code == 401
        made = tool.post("/api/login/one-time-link", data={"email": panel.admin_email, "password": panel.admin_password}).json()
    assert made["success"] and made["url"].startswith("/login/once?token=")
    assert panel.admin_password not in made["url"]
    with panel.client() as browser:
        first = browser.get(made["url"])
        assert first.status_code == 303 and first.headers["location"] == "/"
        assert browser.get("/api/status").status_code == 200
    with panel.client() as again:
        second = again.get(made["url"])
        assert second.headers["location"] == "/login?reason=link"
        assert again.get("/api/status").status_code == 401


# -- phone notifications and mobile access ---------------------------------------------------------


@pytest.fixture
def wxpusher():
    state = {"scans": 0, "throttle": False}

    def handler(method, path, body):
        if path == "/api/fun/create/qrcode":
            return 200, {"code": 1000, "data": {"code": "bind-1", "url": "data:image/png;base64,AA==", "expires": int((time.time() + 600) * 1000)}}, None
        if path.startswith("/api/fun/scan-qrcode-uid"):
            if state["throttle"]:
                state["throttle"] = False
                return 429, {"code": 429, "msg": "too many"}, {"Retry-After": "2"}
            state["scans"] += 1
            return 200, {"code": 1000, "data": "UID_phone0042" if state["scans"] >= 2 else None}, None
        if path == "/api/send/message":
            return 200, {"code": 1000, "data": [{"uid": u, "code": 1000} for u in body.get("uids", [])]}, None
        return 404, {"code": 404}, None

    service = LoopbackService(handler)
    service.state = state
    yield service
    service.close()


def test_wxpusher_binding_polling_test_and_delete(start_panel, wxpusher):
    panel = start_panel(WXPUSHER_BASE_URL=wxpusher.url, WXPUSHER_APP_TOKEN="AT_test", WXPUSHER_POLL_INTERVAL_SECONDS="1")
    client = signed_in(panel)
    binding = client.post("/api/notifications/wxpusher/bind/start").json()["binding"]
    poll = lambda: client.post("/api/notifications/wxpusher/bind/poll", json={"session_id": binding["session_id"]})
    assert poll().json()["binding"]["status"] == "waiting"
    too_early = poll()
    assert too_early.status_code == 429 and too_early.headers["retry-after"]
    time.sleep(1.05)
    wxpusher.state["throttle"] = True
    throttled = poll()
    assert throttled.status_code == 429 and throttled.json()["binding"]["retry_after_seconds"] == 2
    assert wait_until(lambda: poll().json().get("binding", {}).get("status") == "bound", timeout=40, interval=0.5)
    status = client.get("/api/notifications/wxpusher").json()
    assert status["mode"] == "cloud" and status["notification"]["recipient_count"] == 1
    endpoint = status["endpoints"][0]
    assert "0042" in endpoint["target_masked"] and "UID_phone0042" not in json.dumps(status)
    sent = client.post("/api/notifications/wxpusher/test", json={"endpoint_id": endpoint["endpoint_id"], "message": "测试"}).json()
    assert sent == {"success": True, "dry_run": False, "message": "测试提醒已发出，请查看 WxPusher App。"}
    assert wxpusher.requests[-1][2]["uids"] == ["UID_phone0042"]
    assert client.delete(f"/api/notifications/wxpusher/{endpoint['endpoint_id']}").json()["success"]
    assert client.get("/api/notifications/wxpusher").json()["endpoints"] == []


def test_notify_for_the_bot_sends_to_bound_phones_or_runs_dry(isolated_environ, wxpusher):
    from runtime_setup import prepare_runtime
    from services import phone_notify
    from storage import settings_area

    prepare_runtime()
    assert phone_notify.notify("paid_order", "买家已付款")["dry_run"] is True
    os.environ.update({"WXPUSHER_BASE_URL": wxpusher.url, "WXPUSHER_APP_TOKEN": "AT_x"})
    settings_area.add_endpoint(settings_area.EndpointRow("e1", "UID_a", "手机", None))
    for kind in ("model_failure", "paid_order", "risk_pause"):
        assert phone_notify.notify(kind, "详情")["sent"] == 1
    assert [r[2]["content"].split("】")[0] for r in wxpusher.requests] == ["【Tarnbo · AI 回复失败", "【Tarnbo · 买家已付款", "【Tarnbo · 安全验证暂停"]
    with pytest.raises(ValueError):
        phone_notify.notify("unknown", "")


def test_without_a_service_the_test_notification_is_a_dry_run(shared_panel):
    client = signed_in(shared_panel)
    assert client.get("/api/notifications/wxpusher").json()["mode"] == "local"
    answer = client.post("/api/notifications/wxpusher/test", json={"endpoint_id": "", "message": ""}).json()
    assert answer["dry_run"] is True and answer["success"] is True


def test_mobile_access_without_the_tunnel_client(shared_panel):
    client = signed_in(shared_panel)
    status = client.get("/api/mobile-access/status").json()
    assert status["process_running"] is False and status["client_available"] is False
    assert "running" not in status  # the status snapshot's name of a running process is process_running
    assert "cloudflared" in status["message"] and status["can_manage"] is True
    started = client.post("/api/mobile-access/start").json()
    assert started["success"] is False and "cloudflared" in started["message"]
    assert client.get("/api/mobile-access/qr", params={"v": "https://phone.example"}).headers["content-type"] == "image/png"
    assert client.get("/api/mobile-access/qr", params={"v": "javascript:alert(1)"}).status_code == 400


def test_dev_run_prints_a_one_time_link_and_never_the_key(start_panel):
    import subprocess
    import sys

    from conftest import PANEL_ROOT, panel_environment

    panel = start_panel()
    port = panel.url.rsplit(":", 1)[1]
    tool = PANEL_ROOT.parent / "tools" / "sign-in-link"
    out = subprocess.run(
        [sys.executable, str(tool), "--port", port, "--wait", "10"],
        env=panel_environment(panel.user_data), capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert panel.admin_password not in out.stdout + out.stderr
    link = out.stdout.strip().rsplit(" ", 1)[-1]
    assert link.startswith(f"{panel.url}/login/once?token=")
    with panel.client() as browser:
        assert browser.get(link.removeprefix(panel.url)).headers["location"] == "/"
        assert browser.get("/api/status").status_code == 200


def test_the_bot_notifies_the_phone_of_a_paid_order_and_a_risk_pause(tmp_path, wxpusher):
    """The whole chain: panel, demo marketplace, bot, fake model, and the
    loopback WxPusher service with a bound phone."""
    import sys

    from conftest import PANEL_ROOT

    sys.path.insert(0, str(PANEL_ROOT.parent / "tests" / "support"))
    from conversation_stack import ConversationStack

    settings = {"WXPUSHER_BASE_URL": wxpusher.url, "WXPUSHER_APP_TOKEN": "AT_chain"}
    with ConversationStack(tmp_path, settings=settings) as stack:
        binding = stack.client.post("/api/notifications/wxpusher/bind/start").json()["binding"]
        assert wait_until(
            lambda: stack.client.post("/api/notifications/wxpusher/bind/poll", json={"session_id": binding["session_id"]}).json().get("binding", {}).get("status") == "bound",
            timeout=40, interval=0.5,
        )
        stack.start_bot()
        stack.buyer_pays("buyer-pays")
        with httpx.Client(trust_env=False, timeout=5) as market:
            market.post(f"{stack.market_url}/api/driver/risk", json={"action": "pause", "message": "需要验证"}).raise_for_status()
        sent = lambda: [r[2]["content"] for r in wxpusher.requests if r[1] == "/api/send/message"]
        assert wait_until(lambda: len(sent()) >= 2, timeout=20), sent()
        assert any(text.startswith("【Tarnbo · 买家已付款】") for text in sent())
        assert any(text.startswith("【Tarnbo · 安全验证暂停】") for text in sent())
        assert all(r[2]["uids"] == ["UID_phone0042"] for r in wxpusher.requests if r[1] == "/api/send/message")
