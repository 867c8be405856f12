"""The reply bot's model client, the bot process and the panel's bot service."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import control_panel
from reply.model_client import BotConfigurationError, KorvelReplyBot, ModelServiceError
from conftest import PANEL_ROOT, panel_environment
from ports import free_port


class ModelService:
    """A local OpenAI-compatible chat-completions endpoint."""

    def __init__(self, status: int = 200, answer: object = None) -> None:
        self.requests: list[dict] = []
        self.connections = 0
        self.status = status
        self.answer = answer if answer is not None else {"choices": [{"message": {"content": " 在的，今天发货。 "}}]}
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append(
                    {"path": self.path, "authorization": self.headers["Authorization"], "body": json.loads(body)}
                )
                payload = json.dumps(service.answer).encode()
                self.send_response(service.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        class CountingServer(ThreadingHTTPServer):
            def get_request(self):
                service.connections += 1
                return super().get_request()

        self.server = CountingServer(("127.0.0.1", 0), Handler)
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/compatible-mode/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def model_service():
    service = ModelService()
    yield service
    service.close()


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"MODEL_BASE_URL": "https://model.test/v1"}, "API_KEY is not set"),
        ({"API_KEY": "   ", "MODEL_BASE_URL": "https://model.test/v1"}, "API_KEY is not set"),
        ({"API_KEY": "k"}, "MODEL_BASE_URL is not set"),
        ({"API_KEY": "k", "MODEL_BASE_URL": "ftp://model.test"}, "MODEL_BASE_URL must be an http or https address"),
        ({"API_KEY": "k", "MODEL_BASE_URL": "model.test/v1"}, "MODEL_BASE_URL must be an http or https address"),
    ],
)
def test_construction_explains_unusable_settings(settings, message):
    with pytest.raises(BotConfigurationError, match=message):
        KorvelReplyBot(settings)


def test_construction_sends_nothing_and_replies_go_to_chat_completions(model_service):
    bot = KorvelReplyBot({"API_KEY": "sk-test", "MODEL_BASE_URL": model_service.base_url + "/", "MODEL_NAME": "qwen-max"})
    assert model_service.connections == 0
    reply = bot.generate_reply("还在吗？", history=[{"role": "assistant", "content": "您好"}], temperature=0.2, max_tokens=80)
    bot.close()
    assert reply == "在的，今天发货。"
    (request,) = model_service.requests
    assert request["path"] == "/compatible-mode/v1/chat/completions"
    assert request["authorization"] == "Bearer sk-test"
    body = request["body"]
    assert (body["model"], body["temperature"], body["max_tokens"]) == ("qwen-max", 0.2, 80)
    assert [m["role"] for m in body["messages"]] == ["system", "assistant", "user"]
    assert body["messages"][-1]["content"] == "还在吗？"


@pytest.mark.parametrize(
    ("status", "answer", "message"),
    [
        (401, {"error": "bad key"}, "answered HTTP 401"),
        (200, {"choices": []}, "no reply text"),
        (200, {"choices": [{"message": {"content": None}}]}, "no reply text"),
    ],
)
def test_unusable_model_answers_raise(status, answer, message):
    service = ModelService(status, answer)
    try:
        with KorvelReplyBot({"API_KEY": "k", "MODEL_BASE_URL": service.base_url}) as bot:
            with pytest.raises(ModelServiceError, match=message):
                bot.generate_reply("hi")
    finally:
        service.close()


def test_unreachable_model_service_raises():
    port = free_port()
    with KorvelReplyBot({"API_KEY": "k", "MODEL_BASE_URL": f"http://127.0.0.1:{port}/v1"}) as bot:
        with pytest.raises(ModelServiceError, match="unreachable"):
            bot.generate_reply("hi")


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def test_bot_process_reports_itself_and_ends_cleanly_on_sigterm(tmp_path):
    user_data = tmp_path / "user-data"
    env = panel_environment(user_data, {"API_KEY": "sk-test", "MODEL_BASE_URL": "https://model.test/v1"})
    process = subprocess.Popen([sys.executable, str(PANEL_ROOT / "main.py")], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pid_file = user_data / "logs" / "service.pid"
        activity_file = user_data / "supervisor" / "bot_activity.json"
        assert wait_until(lambda: pid_file.exists() and activity_file.exists())
        assert pid_file.read_text().strip() == str(process.pid)
        activity = json.loads(activity_file.read_text(encoding="utf-8"))
        assert activity["pid"] == process.pid and activity["active_sessions"] == 0
        assert abs(activity["ts"] - time.time()) < 10
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        assert process.returncode == 0
        assert not pid_file.exists()
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def test_bot_process_without_a_model_key_fails_readably(tmp_path):
    result = subprocess.run(
        [sys.executable, str(PANEL_ROOT / "main.py")],
        env=panel_environment(tmp_path / "user-data"),
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == 1
    assert result.stderr.strip().endswith("Bot cannot start: API_KEY is not set; enter the model service key in the settings")


@pytest.mark.parametrize(
    ("settings", "status", "code"),
    [
        ({"COOKIES_STR": "unb=1"}, "config_needed", "model_not_configured"),
        ({"API_KEY": "sk-test", "MODEL_BASE_URL": "https://model.test/v1"}, "login_needed", "authorization_not_verified"),
    ],
)
def test_start_service_checks_the_same_preconditions_as_the_workbench(isolated_environ, settings, status, code):
    os.environ.pop("COOKIES_STR", None)
    os.environ.update(settings)
    refused = control_panel.start_service()
    assert (refused["success"], refused["status"], refused["code"]) == (False, status, code)
    assert refused["message"]
    assert control_panel.service_status()["process_running"] is False
    assert not (isolated_environ / "logs" / "service.pid").exists()


def test_panel_starts_and_stops_its_bot_service(isolated_environ):
    os.environ.update({"API_KEY": "sk-test", "MODEL_BASE_URL": "https://model.test/v1", "COOKIES_STR": "unb=1"})
    pid_file = isolated_environ / "logs" / "service.pid"
    started = control_panel.start_service()
    try:
        assert (started["success"], started["status"]) == (True, "started")
        again = control_panel.start_service()
        assert (again["success"], again["status"]) == (True, "already_running")
        assert control_panel.service_status()["pid"] == started["pid"]
        assert wait_until(pid_file.exists)
        stopped = control_panel.stop_service()
        assert (stopped["success"], stopped["status"]) == (True, "stopped")
        assert control_panel.service_status()["process_running"] is False
        assert control_panel.service_status()["last_exit"] is None, "a requested stop is no exit to report"
        assert not pid_file.exists()
        logs = list((isolated_environ / "logs").glob("bot_*.log"))
        assert len(logs) == 1
        assert "Bot stopped" in logs[0].read_text(encoding="utf-8")
    finally:
        control_panel.stop_service()
