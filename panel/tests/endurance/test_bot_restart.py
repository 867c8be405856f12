"""The bot service restarts a bot that ended without being told to: real
processes standing in for the bot, real signals, real files."""

from __future__ import annotations

import os
import signal
import sys
import textwrap
import time
from types import SimpleNamespace

import pytest

from conftest import wait_until
from services.bot_activity import read_activity, read_pid_file
from services.bot_service import BotService, restart_pauses_setting

# A stand-in for the bot: records its id, reports itself, ends cleanly on
# SIGTERM; with an argument it reports that argument as the reason it ended
# and exits with code 1 at once.
FAKE_BOT = textwrap.dedent(
    """
    import json, os, signal, sys, time
    logs, supervisor = sys.argv[1], sys.argv[2]
    code = sys.argv[3] if len(sys.argv) > 3 else ""
    def report(state, code=""):
        path = os.path.join(supervisor, "bot_activity.json")
        with open(path + ".tmp", "w") as handle:
            json.dump({"pid": os.getpid(), "state": state, "code": code, "message": "",
                       "active_sessions": 0, "busy_until": None, "ts": time.time()}, handle)
        os.replace(path + ".tmp", path)
    with open(os.path.join(logs, "service.pid"), "w") as handle:
        handle.write(f"{os.getpid()}\\n")
    if code:
        report("exited", code)
        sys.exit(1)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    report("running")
    while not stopping:
        time.sleep(0.05)
    report("stopped")
    sys.exit(0)
    """
)


class Announcements(list):
    def __call__(self, kind, message, level):
        self.append((kind, message, level))

    def kinds(self):
        return [kind for kind, _, _ in self]


@pytest.fixture
def make_service(tmp_path):
    services = []

    def make(*, pauses=(0.3, 0.6), per_hour=6, code="", wanted=True):
        logs, supervisor = tmp_path / "logs", tmp_path / "supervisor"
        logs.mkdir(exist_ok=True)
        supervisor.mkdir(exist_ok=True)
        script = tmp_path / "fake_bot.py"
        script.write_text(FAKE_BOT)
        announcements = Announcements()
        command = [sys.executable, str(script), str(logs), str(supervisor)] + ([code] if code else [])
        paths = SimpleNamespace(logs_dir=logs, service_pid_file=logs / "service.pid", supervisor_dir=supervisor,
                                bot_activity_file=supervisor / "bot_activity.json")
        service = BotService(
            paths, lambda: command, stop_grace=5, restart_pauses=pauses, restarts_per_hour=per_hour,
            announce=announcements, wanted_file=(tmp_path / "data" / "reception_on") if wanted else None,
        )
        services.append(service)
        return service, announcements

    yield make
    for service in services:
        service.stop()


def running_pid(service):
    snapshot = service.snapshot()
    return snapshot["pid"] if snapshot["process_running"] else None


def test_a_killed_bot_comes_back_after_a_pause_and_the_seller_is_told(make_service):
    service, announcements = make_service(pauses=(0.8, 1.6))
    first = service.start()["pid"]
    assert wait_until(lambda: read_pid_file(service.pid_file) == first)
    os.kill(first, signal.SIGKILL)

    # meanwhile the status says a restart is coming, with the reason the bot ended
    pending = wait_until(lambda: (lambda s: s if s["service_health"]["state"] == "restarting" else None)(service.snapshot()), 5)
    assert pending["process_running"] is False and pending["restart"]["state"] == "pending"
    assert "自动重启" in pending["service_health"]["message"]
    assert pending["last_exit"]["exit_code"] == -signal.SIGKILL
    assert announcements.kinds() == ["bot_exited"] and announcements[0][2] == "warning"

    second = wait_until(lambda: running_pid(service), 10)
    assert second and second != first
    assert wait_until(lambda: "bot_restarted" in announcements.kinds(), 5)
    assert service.snapshot()["restart"] is None


def test_the_pause_grows_and_the_restarts_per_hour_are_capped(make_service):
    service, announcements = make_service(pauses=(0.2, 0.6, 1.2), per_hour=3)
    pid = service.start()["pid"]
    seen = []
    for _ in range(3):
        wait_until(lambda: read_pid_file(service.pid_file) == pid)
        killed_at = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        new = wait_until(lambda: (lambda p: p if p and p != pid else None)(running_pid(service)), 10)
        seen.append(time.monotonic() - killed_at)
        pid = new
    # each pause longer than the one before
    assert seen[0] >= 0.2 and seen[1] >= 0.6 and seen[2] >= 1.2, seen
    wait_until(lambda: read_pid_file(service.pid_file) == pid)
    os.kill(pid, signal.SIGKILL)
    given_up = wait_until(lambda: "bot_restart_given_up" in announcements.kinds(), 5)
    assert given_up
    time.sleep(1.5)
    snapshot = service.snapshot()
    assert snapshot["process_running"] is False and snapshot["restart"]["state"] == "given_up"
    assert snapshot["service_health"]["state"] == "exited" and "停止自动重启" in snapshot["service_health"]["message"]
    # the seller's start is always possible and starts the count of pauses over
    assert service.start()["status"] == "started"
    assert service.snapshot()["restart"] is None


@pytest.mark.parametrize(
    "how",
    ["seller_stop", "clean_signal", "settings_unusable", "stop_during_pause"],
)
def test_no_restart_for_a_bot_told_to_stop_or_one_that_would_fail_again(make_service, how):
    service, announcements = make_service(pauses=(0.3,), code="model_config_invalid" if how == "settings_unusable" else "")
    started = service.start()
    pid = started["pid"]
    if how == "settings_unusable":
        wait_until(lambda: service.snapshot()["last_exit"], 5)
    else:
        assert wait_until(lambda: read_pid_file(service.pid_file) == pid)
    if how == "seller_stop":
        assert service.stop()["status"] == "stopped"
    elif how == "clean_signal":
        os.kill(pid, signal.SIGTERM)  # asked to stop by someone else: it ends cleanly
        wait_until(lambda: not service.snapshot()["process_running"], 5)
    elif how == "stop_during_pause":
        os.kill(pid, signal.SIGKILL)
        assert wait_until(lambda: service.snapshot()["restart"], 5)
        service.stop()
    time.sleep(1.0)
    snapshot = service.snapshot()
    assert snapshot["process_running"] is False, how
    assert snapshot["restart"] is None
    assert "bot_restarted" not in announcements.kinds()


def test_a_reception_left_on_by_a_crashed_panel_comes_back_with_the_next_panel(make_service, tmp_path):
    service, _ = make_service(pauses=(60,))  # this panel "crashes" before its own restart
    pid = service.start()["pid"]
    assert (tmp_path / "data" / "reception_on").exists()
    wait_until(lambda: read_pid_file(service.pid_file) == pid)
    # the panel dies without stopping its bot, and the bot goes too
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not service.snapshot()["process_running"] and service.snapshot()["restart"], 5)
    service._cancel_restart()
    successor, announcements = make_service()
    answer = successor.resume_if_wanted()
    assert answer and answer["status"] == "started"
    assert announcements.kinds() == ["bot_restarted"]
    # a reception the seller stopped stays off
    successor.stop()
    assert not (tmp_path / "data" / "reception_on").exists()
    assert make_service()[0].resume_if_wanted() is None


def test_an_adopted_bot_that_dies_is_restarted_too(make_service):
    first, _ = make_service()
    pid = first.start()["pid"]
    wait_until(lambda: read_pid_file(first.pid_file) == pid)
    # the bot has said it runs (what a new panel recognises it by)
    wait_until(lambda: (read_activity(first.activity_file) or {}).get("pid") == pid)
    # a new panel (the old one is gone without stopping it) adopts the running bot
    second, announcements = make_service()
    second.adopt_now()
    assert second.snapshot()["pid"] == pid
    first._run.stop_requested = True  # the old panel is gone: it takes no part any more
    os.kill(pid, signal.SIGKILL)
    back = wait_until(lambda: (lambda p: p if p and p != pid else None)(running_pid(second)), 10)
    assert back
    # the notice follows the start
    assert wait_until(lambda: announcements.kinds()[:2] == ["bot_exited", "bot_restarted"], 5), announcements.kinds()


@pytest.mark.parametrize(
    "raw, expected",
    [("", None), ("0.5, 1,2", (0.5, 1.0, 2.0)), ("x", None), ("-1", None), ("99999", None)],
)
def test_restart_pauses_setting(raw, expected):
    from services.bot_service import RESTART_PAUSES_SECONDS

    assert restart_pauses_setting({"KORVEL_BOT_RESTART_PAUSES": raw}) == (expected or RESTART_PAUSES_SECONDS)


@pytest.mark.parametrize(
    "reason, after_quit, comes_back",
    [
        ("quit", False, False),         # the product quit: the reception stays off ...
        ("quit", True, True),           # ... unless the seller chose to start it with the product
        ("interrupted", False, True),   # the shell died: the reception comes back
        ("seller", True, False),        # the seller stopped it: it stays off
    ],
)
def test_what_a_stop_means_for_the_next_start(make_service, tmp_path, reason, after_quit, comes_back):
    service, _ = make_service()
    pid = service.start()["pid"]
    wait_until(lambda: read_pid_file(service.pid_file) == pid)
    assert service.stop(reason=reason)["status"] == "stopped"
    successor, _ = make_service()
    answer = successor.resume_if_wanted(after_quit=after_quit)
    assert (answer is not None and answer["status"] == "started") is comes_back
