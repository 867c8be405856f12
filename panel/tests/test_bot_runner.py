"""The bot's main loop, run in-process with an injected stop event."""
from __future__ import annotations

import threading
import time

import pytest

from reply import bot_runner as runner
from conftest import wait_until
from services.bot_activity import read_activity, read_pid_file
from utils.runtime_paths import get_runtime_paths


def paths_of(root):
    return get_runtime_paths({"KORVEL_USER_DATA_DIR": str(root)})


def run_in_thread(tmp_path, **options):
    stop = threading.Event()
    result = {}
    thread = threading.Thread(
        target=lambda: result.setdefault(
            "code", runner.run_bot(paths_of(tmp_path), stop_event=stop, **options)
        )
    )
    (tmp_path / "logs").mkdir()
    (tmp_path / "supervisor").mkdir()
    thread.start()
    return stop, thread, result


def report_state(tmp_path):
    report = read_activity(paths_of(tmp_path).bot_activity_file)
    return report and report.get("state")


def test_without_an_account_the_bot_reports_a_connection_error_and_stops_cleanly(tmp_path):
    stop, thread, result = run_in_thread(
        tmp_path, environ={}, report_interval=0.02, reply_bot_factory=lambda: object()
    )
    assert wait_until(lambda: report_state(tmp_path) == "connection_error")
    report = read_activity(paths_of(tmp_path).bot_activity_file)
    assert report["code"] == "authorization_missing"
    assert report["message"] == runner.MESSAGE_NO_ACCOUNT
    assert report["active_sessions"] == 0
    assert read_pid_file(paths_of(tmp_path).service_pid_file) == report["pid"]
    stop.set()
    thread.join(5)
    assert result["code"] == runner.EXIT_STOPPED
    assert report_state(tmp_path) == "stopped"
    assert not paths_of(tmp_path).service_pid_file.exists()


def test_with_an_account_and_no_reachable_channel_the_bot_keeps_retrying(tmp_path):
    attempts = []

    def connect(account):
        attempts.append(account)
        raise runner.MessageChannelUnavailable("down")

    now = [1000.0]
    stop, thread, result = run_in_thread(
        tmp_path,
        environ={"COOKIES_STR": "unb=1"},
        report_interval=0.01,
        reply_bot_factory=lambda: object(),
        connect=connect,
        clock=lambda: now[0],
    )
    assert wait_until(lambda: report_state(tmp_path) == "connection_error")
    assert read_activity(paths_of(tmp_path).bot_activity_file)["code"] == "channel_unavailable"
    time.sleep(0.1)
    assert len(attempts) == 1, "the next attempt waits for the retry pause"
    now[0] += runner.retry_pause(1)
    assert wait_until(lambda: len(attempts) == 2)
    stop.set()
    thread.join(5)
    assert attempts == ["unb=1", "unb=1"]
    assert result["code"] == runner.EXIT_STOPPED


def test_a_reachable_channel_is_reported_as_running(tmp_path):
    stop, thread, _ = run_in_thread(
        tmp_path, environ={"COOKIES_STR": "x"}, report_interval=0.01,
        reply_bot_factory=lambda: object(), connect=lambda account: None,
    )
    assert wait_until(lambda: report_state(tmp_path) == "running")
    stop.set()
    thread.join(5)


def test_an_unusable_model_configuration_ends_the_bot_with_its_reason(tmp_path):
    def refuse():
        raise ValueError("API_KEY is not set")

    _, thread, result = run_in_thread(tmp_path, environ={}, reply_bot_factory=refuse)
    thread.join(5)
    assert result["code"] == runner.EXIT_MODEL_CONFIG
    report = read_activity(paths_of(tmp_path).bot_activity_file)
    assert report["state"] == "exited"
    assert report["code"] == "model_config_invalid"
    assert report["message"] == runner.MESSAGE_MODEL_CONFIG + "API_KEY is not set"
    assert not paths_of(tmp_path).service_pid_file.exists()


@pytest.mark.parametrize(("attempt", "pause"), [(0, 5.0), (1, 5.0), (2, 15.0), (3, 30.0), (4, 60.0), (99, 60.0)])
def test_retry_pauses_grow_to_a_minute(attempt, pause):
    assert runner.retry_pause(attempt) == pause
