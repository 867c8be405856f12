"""KORVEL_MARKETPLACE=demo: the panel runs the demo marketplace as its child
and the bot connects to it with the demo shop's account."""

from __future__ import annotations

import json
import os
import signal
import stat
import threading
import time

import httpx
import pytest

from conftest import start_panel_server, wait_until
from ports import free_port
from panel_settings import get_settings
from reply import bot_runner
from services.bot_activity import STATE_CONNECTION_ERROR, STATE_RUNNING, read_activity
from utils.runtime_paths import get_runtime_paths


def answers(url: str) -> bool:
    try:
        return httpx.get(url, timeout=1, trust_env=False).status_code == 200
    except httpx.HTTPError:
        return False


def market_pid(user_data) -> int | None:
    for line in (user_data / "logs" / "panel.log").read_text(encoding="utf-8").splitlines():
        if "demo marketplace started with pid" in line:
            return int(line.split("pid ")[1].split()[0])
    return None


@pytest.mark.parametrize(
    "environ, marketplace, port",
    [
        ({}, "", 8766),
        ({"KORVEL_MARKETPLACE": "demo"}, "demo", 8766),
        ({"KORVEL_MARKETPLACE": " Demo ", "KORVEL_DEMO_MARKET_PORT": "9100"}, "demo", 9100),
        ({"KORVEL_MARKETPLACE": "elsewhere", "KORVEL_DEMO_MARKET_PORT": "99999"}, "", 8766),
    ],
)
def test_marketplace_settings(environ, marketplace, port):
    settings = get_settings(environ)
    assert (settings.marketplace, settings.demo_market_port) == (marketplace, port)
    assert settings.demo_market_url == f"http://127.0.0.1:{port}"


def test_panel_starts_and_stops_the_demo_marketplace_and_the_bot_connects(tmp_path):
    user_data = tmp_path / "user-data"
    port = free_port()
    panel = start_panel_server(user_data, {"KORVEL_MARKETPLACE": "demo", "KORVEL_DEMO_MARKET_PORT": str(port)})
    buyer_page = f"http://127.0.0.1:{port}/"
    try:
        assert wait_until(lambda: answers(buyer_page + "healthz"), timeout=20)
        page = httpx.get(buyer_page, trust_env=False)
        assert "演示市场" in page.text
        account_file = user_data / "marketplace" / "demo_account.json"
        assert stat.S_IMODE(os.stat(account_file).st_mode) == 0o600
        record = json.loads(account_file.read_text(encoding="utf-8"))
        assert record["endpoint"] == f"http://127.0.0.1:{port}" and record["account_id"] == "shop-demo"

        with panel.client() as client:
            panel.login(client)
            status = client.get("/api/status").json()
        assert status["marketplace"]["demo"] is True and status["marketplace"]["running"] is True
        assert status["marketplace"]["buyer_page_url"] == buyer_page and "演示市场" in status["marketplace"]["label"]
        # the demo shop is authorised by a QR scan in the workbench, like a real one
        assert status["korvel_authorization_ready"] is False
        assert record["token"] not in json.dumps(status)

        # the bot's connection check, with the settings the panel wrote
        os.environ.update({"KORVEL_USER_DATA_DIR": str(user_data), "KORVEL_MARKETPLACE": "demo", "KORVEL_DEMO_MARKET_PORT": str(port)})
        stop = threading.Event()
        codes = []
        runner = threading.Thread(
            target=lambda: codes.append(
                bot_runner.run_bot(get_runtime_paths(), stop_event=stop, report_interval=0.05, reply_bot_factory=object)
            )
        )
        runner.start()
        try:
            report = wait_until(lambda: (r := read_activity(get_runtime_paths().bot_activity_file)) and r.get("state") == STATE_RUNNING and r)
            assert report and "演示市场" in report["message"] and "演示小店" in report["message"]
        finally:
            stop.set()
            runner.join(10)
        assert codes == [0]
    finally:
        for name in ("KORVEL_USER_DATA_DIR", "KORVEL_MARKETPLACE", "KORVEL_DEMO_MARKET_PORT"):
            os.environ.pop(name, None)
        panel.stop()
    assert wait_until(lambda: not answers(buyer_page + "healthz"), timeout=10)


def test_a_killed_panel_leaves_no_marketplace_behind(tmp_path):
    user_data = tmp_path / "user-data"
    port = free_port()
    panel = start_panel_server(user_data, {"KORVEL_MARKETPLACE": "demo", "KORVEL_DEMO_MARKET_PORT": str(port)})
    try:
        assert wait_until(lambda: answers(f"http://127.0.0.1:{port}/healthz"), timeout=20)
        pid = wait_until(lambda: market_pid(user_data))
        assert pid
        panel.process.send_signal(signal.SIGKILL)
        panel.process.wait(5)
        assert wait_until(lambda: not answers(f"http://127.0.0.1:{port}/healthz"), timeout=10)
    finally:
        panel.stop()


def test_without_the_demo_marketplace_the_bot_still_reports_the_missing_authorisation(tmp_path, isolated_environ):
    stop = threading.Event()
    runner = threading.Thread(
        target=bot_runner.run_bot,
        args=(get_runtime_paths(),),
        kwargs={"stop_event": stop, "report_interval": 0.05, "reply_bot_factory": object, "environ": {}},
    )
    runner.start()
    try:
        report = wait_until(lambda: (r := read_activity(get_runtime_paths().bot_activity_file)) and r.get("code") and r)
        assert report["state"] == STATE_CONNECTION_ERROR and report["code"] == "authorization_missing"
    finally:
        stop.set()
        runner.join(10)


def test_an_expired_demo_authorisation_is_reported(tmp_path):
    """The marketplace refuses the token: the bot reports an expired
    authorisation and waits for a new one instead of answering."""
    from marketplace.connector import Authorisation
    from demo_market.process import start_demo_market
    from services.bot_activity import ActivityReport

    market = start_demo_market()
    try:
        report = ActivityReport(pid=1, state="starting")
        outcome = bot_runner.run_marketplace(
            Authorisation("demo", market.url, "shop-demo", "not-the-token"), {}, report, lambda: None,
            threading.Event(), 5.0, time.time, database_path=tmp_path / "panel.db",
        )
    finally:
        market.stop()
    assert outcome == "authorization_expired"
    assert (report.state, report.code) == (STATE_CONNECTION_ERROR, "authorization_expired")
