"""The workbench page and its frame's endpoints, against the real panel."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from contextlib import contextmanager

import pytest

from conftest import PANEL_ROOT, panel_environment, wait_until
from services.workbench_status import SNAPSHOT_FIELDS

MODEL = {"API_KEY": "sk-workbench-secret", "MODEL_BASE_URL": "http://127.0.0.1:9/v1"}
ACCOUNT = {"COOKIES_STR": "unb=2200000000001; cookie2=test"}


@contextmanager
def signed_in(server):
    with server.client() as client:
        assert server.login(client).status_code == 200
        yield client


@pytest.mark.parametrize(
    ("mode", "body_class", "dev_flag"),
    [("customer", "customer-mode", "0"), ("developer", "", "1"), ("standard", "", "0"), ("nonsense", "customer-mode", "0")],
)
def test_page_renders_the_display_mode(start_panel, mode, body_class, dev_flag):
    server = start_panel(PANEL_UI_MODE=mode, **MODEL)
    with signed_in(server) as client:
        page = client.get("/")
    assert page.status_code == 200
    assert page.headers["cache-control"] == "no-store"
    html = page.text
    assert f'<body class="{body_class}" data-dev-mode="{dev_flag}">' in html
    version = re.search(r'/static/v/([^/"]+)/app\.js"', html).group(1)
    for asset in ("design_tokens.css", "style.css", "mobile.css"):
        assert f"/static/v/{version}/{asset}" in html
    assert ('id="settings-form"' in html) == (dev_flag == "1")
    assert ('id="log-box"' in html) == (dev_flag == "1")
    assert MODEL["API_KEY"] not in html, "a stored key is never written into the page"
    if dev_flag == "1":
        assert 'name="API_KEY" value="" autocomplete="off"\n    data-has-value="1"' in html


def test_frame_endpoints_need_a_login(shared_panel):
    with shared_panel.client() as client:
        for method, path in [("GET", "/api/status"), ("GET", "/api/dashboard/metrics"), ("POST", "/api/start"),
                             ("POST", "/api/stop"), ("GET", "/api/logs")]:
            answer = client.request(method, path)
            assert answer.status_code == 401, path
            assert answer.json()["code"] == "auth_required"
        assert client.get("/").status_code == 303


@pytest.mark.parametrize(
    ("settings", "model_ready", "authorized"),
    [({}, False, False), (MODEL, True, False), (ACCOUNT, False, True), ({**MODEL, **ACCOUNT}, True, True)],
)
def test_status_reports_the_start_preconditions(start_panel, settings, model_ready, authorized):
    server = start_panel(**settings)
    with signed_in(server) as client:
        status = client.get("/api/status").json()
        metrics = client.get("/api/dashboard/metrics").json()
    assert set(status) == set(SNAPSHOT_FIELDS), "one name per fact, each listed once"
    assert status["process_running"] is False and status["service_ready"] is False
    assert status["service_health"] == {"state": "stopped", "message": ""}
    assert status["managed_model_ready"] is model_ready
    assert status["korvel_authorization_ready"] is authorized
    assert status["config_ready"] is (model_ready and authorized)
    assert status["onboarding"]["cookie_ok"] is authorized
    assert status["config"] == {"REPLY_STYLE_PRESET": "保持原样", "AI_TEMPERATURE": 0.4, "AI_MAX_TOKENS": 500,
                                "REPLY_STYLE_EXTRA": "", "RAG_ENABLED": True, "RAG_TOP_K": 3, "TOGGLE_KEYWORDS": "",
                                "MANUAL_MODE_TIMEOUT": "3600", "CUSTOM_SYSTEM_PROMPT": ""}
    assert status["risk_state"] == {"paused": False, "message": "", "since": None}
    assert status["cloud_config_change"]["pending"] is False
    assert "sk-workbench-secret" not in json.dumps(status)
    assert metrics == {"today_messages": 0, "ai_replies": 0, "takeover_count": 0, "active_conversations": 0}


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({}, {"success": False, "status": "config_needed", "code": "model_not_configured"}),
        ({**ACCOUNT, "API_KEY": "k", "MODEL_BASE_URL": "not a url"}, {"success": False, "code": "model_not_configured"}),
        (MODEL, {"success": False, "status": "login_needed", "next_step": "scan_login", "code": "authorization_not_verified"}),
    ],
)
def test_start_is_refused_until_its_preconditions_hold(start_panel, settings, expected):
    server = start_panel(**settings)
    with signed_in(server) as client:
        answer = client.post("/api/start", data={}).json()
        assert client.get("/api/status").json()["process_running"] is False
    assert {key: answer.get(key) for key in expected} == expected
    assert answer["message"]
    assert not (server.user_data / "logs" / "service.pid").exists()


def test_start_runs_the_bot_that_reports_itself_and_stop_ends_it(start_panel):
    server = start_panel(PANEL_UI_MODE="developer", **MODEL, **ACCOUNT)
    pid_file = server.user_data / "logs" / "service.pid"
    activity_file = server.user_data / "supervisor" / "bot_activity.json"
    with signed_in(server) as client:
        started = client.post("/api/start", data={}).json()
        assert (started["success"], started["status"]) == (True, "started")
        pid = started["pid"]
        assert client.post("/api/start").json()["status"] == "already_running"

        status = wait_until(lambda: (s := client.get("/api/status").json())["service_health"]["state"] == "connection_error" and s)
        assert status["process_running"] is True
        assert status["service_ready"] is False, "no marketplace channel: never claims to receive messages"
        assert status["pid"] == pid
        assert status["service_health"]["message"] == "暂时无法连接Korvel实时消息通道，系统正在自动重试。"
        assert re.fullmatch(r"bot_\d{8}_\d{6}\.log", os.path.basename(status["log_path"]))
        assert pid_file.read_text().strip() == str(pid)
        activity = json.loads(activity_file.read_text(encoding="utf-8"))
        assert (activity["pid"], activity["active_sessions"], activity["busy_until"]) == (pid, 0, None)
        assert abs(activity["ts"] - time.time()) < 30

        logs = client.get("/api/logs", params={"source": "bot", "only_session": 1}).json()
        assert logs["success"] is True
        assert f"Bot started with PID {pid}" in logs["logs"]
        assert "message channel unreachable" in logs["logs"]
        panel_log = client.get("/api/logs", params={"source": "panel", "only_session": 1}).json()["logs"]
        assert f"bot started with pid {pid}" in panel_log

        stopped = client.post("/api/stop").json()
        assert (stopped["success"], stopped["status"]) == (True, "stopped")
        status = client.get("/api/status").json()
        assert status["process_running"] is False and status["last_exit"] is None
        assert not pid_file.exists()
        assert client.post("/api/stop").json()["status"] == "not_running"
        assert "Bot stopped" in client.get("/api/logs", params={"source": "bot", "only_session": 1}).json()["logs"]


def test_a_bot_that_dies_on_its_own_leaves_its_last_exit(start_panel):
    server = start_panel(**MODEL, **ACCOUNT, KORVEL_BOT_RESTART_PAUSES="30")
    with signed_in(server) as client:
        pid = client.post("/api/start").json()["pid"]
        assert wait_until(lambda: (server.user_data / "logs" / "service.pid").exists())
        os.kill(pid, signal.SIGKILL)
        status = wait_until(lambda: (s := client.get("/api/status").json())["last_exit"] and s)
        exit_info = status["last_exit"]
        assert exit_info["message"] == "客服进程意外退出（退出码 -9）。"
        assert (exit_info["code"], exit_info["exit_code"], exit_info["pid"]) == ("process_exited", -9, pid)
        assert exit_info["log_path"].endswith(".log")
        # it ended without being told to: the panel starts it again after a pause, and says so
        assert status["service_health"]["state"] == "restarting"
        assert "自动重启" in status["service_health"]["message"] and status["restart"]["state"] == "pending"
        assert status["process_running"] is False
        assert not (server.user_data / "logs" / "service.pid").exists(), "the panel cleans the dead bot's pid file"
        client.post("/api/start")  # the seller does not wait for it
        assert client.get("/api/status").json()["last_exit"] is None, "a new start forgets the old exit"
        client.post("/api/stop")


def test_logs_are_for_the_developer_view_only(start_panel):
    developer = start_panel(PANEL_UI_MODE="developer")
    customer = start_panel(PANEL_UI_MODE="customer")
    with signed_in(developer) as client:
        assert client.get("/api/logs", params={"source": "panel"}).status_code == 200
        refused = client.get("/api/logs", headers={"X-Korvel-View": "customer"})
        assert (refused.status_code, refused.json()["code"]) == (403, "developer_only")
        unknown = client.get("/api/logs", params={"source": "../../.env"})
        assert (unknown.status_code, unknown.json()["code"]) == (400, "unknown_source")
    with signed_in(customer) as client:
        assert client.get("/api/logs").status_code == 403


def test_a_bot_left_by_an_earlier_panel_is_taken_over(start_panel, tmp_path):
    server = start_panel(**MODEL, **ACCOUNT)
    env = panel_environment(server.user_data, {**MODEL, **ACCOUNT})
    orphan = subprocess.Popen([sys.executable, str(PANEL_ROOT / "main.py")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: (server.user_data / "supervisor" / "bot_activity.json").exists())
        with signed_in(server) as client:
            status = client.get("/api/status").json()
            assert (status["process_running"], status["pid"]) == (True, orphan.pid)
            assert client.post("/api/start").json()["status"] == "already_running"
            assert client.post("/api/stop").json()["status"] == "stopped"
            assert orphan.wait(timeout=15) == 0, "asked to stop, the bot ended cleanly"
            assert client.get("/api/status").json()["process_running"] is False
    finally:
        if orphan.poll() is None:
            orphan.kill()
            orphan.wait()
