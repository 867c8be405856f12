"""The workbench's own update path end to end, with the real shell under
Xvfb: a signed feed on loopback publishes a newer build; the workbench in the
desktop window finds it and asks (the seller accepts the confirmation with
the keyboard); the panel downloads, verifies and stages it; the page calls
update_and_exit; the Linux update helper installs it and starts the new
shell. A build whose panel never becomes healthy is rolled back by the
helper, which starts the old installation again and says so in the last
result; the next good build then installs.

And the developer console's four actions against the real shell's request
poller: each request gets the shell's answer, which the console reports."""

from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from desktop_session import DesktopSession, wait_until
from test_update_handoff import TITLE, Installation, alive, health_version, make_package, newer_build

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from update_feed import FeedServer, entry_for, new_signing_key, public_key_text  # noqa: E402

PANEL = "http://127.0.0.1:8765"
PLATFORM = "linux-" + os.uname().machine


def read_env(path: Path) -> dict[str, str]:
    values = {}
    for line in path.read_text("utf-8").splitlines():
        name, _, value = line.partition("=")
        if name.strip() and not name.startswith("#"):
            values.setdefault(name.strip(), value.strip())
    return values


@contextlib.contextmanager
def signed_in(data_root: Path):
    """A client of the panel on its fixed address, signed in as the
    administrator, sending the panel's origin and the session's token."""
    settings = read_env(data_root / ".env")
    with httpx.Client(base_url=PANEL, trust_env=False, timeout=30, headers={"Origin": PANEL}) as client:
        answer = client.post("/api/login", files={"email": (None, settings["ADMIN_LOGIN_EMAIL"]),
                                                  "password": (None, settings["ADMIN_MASTER_KEY"]),
                                                  "next": (None, "/")})
        assert answer.status_code == 200, answer.text
        client.headers["X-Korvel-Token"] = answer.json()["request_token"]
        yield client


def panel_healthy() -> bool:
    try:
        return httpx.get(PANEL + "/api/runtime/startup-health", timeout=1, trust_env=False).status_code == 200
    except httpx.HTTPError:
        return False


def wait_for_result(data_root: Path, request_id: str) -> dict:
    path = data_root / "supervisor" / "action_results" / f"{request_id}.json"
    wait_until(path.exists, 20, interval=0.2, what=f"the shell's result for {request_id}")
    return json.loads(path.read_text("utf-8"))


@pytest.fixture
def feed(tmp_path):
    server = FeedServer(tmp_path / "feed")
    server.key = new_signing_key()
    yield server
    server.close()


def small_package(path: Path, version: str):
    import io
    import tarfile

    with tarfile.open(path, "w:gz") as tar:
        for name, data in {"build_info.json": json.dumps({"version": version}).encode(),
                           "korvel_operator": b"#!/bin/sh\n", "panel/panel_app.py": b"# panel\n"}.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))


def test_console_actions_are_answered_by_the_shells_poller(desktop, feed):
    small_package(feed.folder / "tarnbo-0.1.37.tar.gz", "0.1.37")
    feed.publish({PLATFORM: entry_for(feed.folder / "tarnbo-0.1.37.tar.gz", "0.1.37")}, feed.key)
    shell = desktop.start_shell(KORVEL_RESOURCE_DIR=None, PANEL_UI_MODE="developer", KORVEL_DESKTOP_LOGIN_VERIFY="1",
                                APP_UPDATE_FEED_URL=feed.url(), APP_UPDATE_PUBLIC_KEY=public_key_text(feed.key))
    wait_until(panel_healthy, 60, interval=0.3, what="the panel of the built runtime")
    data = desktop.data_root
    with signed_in(data) as client:
        status = client.get("/api/runtime/desktop-status").json()
        assert status["app_mode"] == "desktop"
        def running_heartbeat():
            beat = client.get("/api/runtime/desktop-status").json()["supervisor_heartbeat"]
            return beat if beat and beat.get("status") == "running" else None
        beat = wait_until(running_heartbeat, 20, interval=0.5, what="the shell's heartbeat")
        assert beat["pid"] == shell.pid
        assert client.post("/api/app-update/install").json()["handoff_required"] is True

        prepared = client.post("/api/runtime/update/prepare").json()
        assert prepared["success"] is True, prepared
        # A second action while the shell has not answered is refused.
        refused = client.post("/api/runtime/update/install-staged")
        assert refused.status_code == 409 and refused.json()["code"] == "operation_locked"
        result = wait_for_result(data, prepared["request_id"])
        assert result["status"] == "success", result
        assert [s["step"] for s in result["steps"]][-4:] == ["apply_update_planned", "apply_update_skipped_dry_run",
                                                              "planned_release", "write_result"]
        shown = client.get("/api/runtime/desktop-status").json()
        assert shown["last_action_result"]["request_id"] == prepared["request_id"]
        assert shown["last_action_result"]["status"] == "success"
        assert shown["desktop_update_flow"]["state"] == "prepared"

        installed = client.post("/api/runtime/update/install-staged").json()
        assert installed["success"] is True, installed
        switched = client.post("/api/runtime/update/switch-installed").json()
        assert switched["success"] is True, switched
        result = wait_for_result(data, switched["request_id"])
        assert result["status"] == "success", result
        assert result["steps"][6]["detail"] == "Successfully activated version 0.1.37 in current.json (dry-run)"
        shown = client.get("/api/runtime/desktop-status").json()
        assert shown["last_action_result"]["action"] == "switch_version"
        assert shown["desktop_update_flow"]["operation_lock"]["finished"] is True

        reconciled = client.post("/api/runtime/operation-lock/reconcile").json()
        assert reconciled["cleared"] is True, reconciled
        assert not (data / "supervisor" / "operation_lock.json").exists()

    desktop.screen.screenshot("desktop_console_actions_done")
    shell.proc.terminate()
    assert shell.wait(30) == 0


class FeedInstallation(Installation):
    """An installation whose shell (and so its panel and update helper) gets
    the feed's settings in its environment."""

    def __init__(self, desktop: DesktopSession, folder: Path, env: dict[str, str]):
        super().__init__(desktop, folder)
        self.env = env

    def start(self) -> subprocess.Popen:
        env = {**self.desktop.base_env(), "KORVEL_USER_DATA_DIR": str(self.data), "KORVEL_DESKTOP_LOGIN_VERIFY": "1",
               **self.inspector.env(), **self.env}
        with open(self.desktop.tmp / f"installed-shell-{len(self.shells)}.stderr", "wb") as err:
            proc = subprocess.Popen([str(self.folder / "korvel_operator")], env=env, stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err, cwd=self.desktop.tmp)
        self.shells.append(proc)
        return proc


def accept_the_update_prompt(desktop: DesktopSession, window, feed: FeedServer, package: str):
    """The workbench checks 1.2 s after it loads and asks; the seller
    confirms with Return until the panel starts downloading the package."""
    def downloading():
        if any(path == package for path, _ in feed.requests):
            return True
        try:
            desktop.screen.xdotool("windowfocus", "--sync", window.id)
            desktop.screen.xdotool("key", "Return")
        except subprocess.CalledProcessError:
            pass
        return False
    wait_until(downloading, 60, interval=1.0, what=f"the panel to download {package}")


def shells_started_by_the_helper(inst: Installation) -> list[int]:
    log = inst.data / "logs" / "linux_update_helper.log"
    lines = log.read_text("utf-8").splitlines() if log.exists() else []
    return [int(line.rsplit(" ", 1)[1]) for line in lines if "/korvel_operator with PID " in line and "] started " in line]


def next_helper_shell(inst: Installation, seen: int) -> int:
    """The process id of the next shell the helper starts after `seen` earlier ones."""
    started = wait_until(lambda: len(shells_started_by_the_helper(inst)) > seen and shells_started_by_the_helper(inst),
                         120, interval=0.3, what="the update helper to start a shell")
    pid = started[seen]
    inst.others.append(pid)
    return pid


def test_the_update_button_rolls_back_a_broken_build_and_installs_a_good_one(desktop, feed, tmp_path):
    base = make_package("0.1.36", tmp_path / "tarnbo-0.1.36.tar.gz")
    broken = newer_build(tmp_path / "broken", "0.1.37")
    runtime_routes = broken / "shell" / "panel" / "routers" / "runtime.py"
    text = runtime_routes.read_text("utf-8")
    assert 'if not getattr(request.app.state, "runtime_ready", False):' in text
    # The panel of this build never says it is ready.
    runtime_routes.write_text(text.replace('if not getattr(request.app.state, "runtime_ready", False):', "if True:"),
                              "utf-8")
    make_package("0.1.37", feed.folder / "tarnbo-0.1.37.tar.gz", broken)
    make_package("0.1.38", feed.folder / "tarnbo-0.1.38.tar.gz", newer_build(tmp_path / "good", "0.1.38"))
    feed.publish({PLATFORM: entry_for(feed.folder / "tarnbo-0.1.37.tar.gz", "0.1.37")}, feed.key)

    inst = FeedInstallation(desktop, desktop.tmp / "apps" / "Tarnbo", {
        "APP_UPDATE_FEED_URL": feed.url(), "APP_UPDATE_PUBLIC_KEY": public_key_text(feed.key),
        "KORVEL_UPDATE_HEALTH_LIMIT": "20"})
    inst.install(Path(base["path"]))
    try:
        shell = inst.start()
        window = desktop.screen.wait_for_window(TITLE, shell.pid, timeout=60)
        wait_until(lambda: health_version() == "0.1.36", 60, interval=0.3, what="the installed build's panel")

        # 1. the broken build: handed over, installed, never healthy, rolled back
        accept_the_update_prompt(desktop, window, feed, "tarnbo-0.1.37.tar.gz")
        assert shell.wait(90) == 0, "the shell handed over and ended"
        desktop.screen.screenshot("desktop_update_1_handed_over")
        broken_pid = next_helper_shell(inst, 0)
        # What the restored shell will find: the next, good build.
        feed.publish({PLATFORM: entry_for(feed.folder / "tarnbo-0.1.38.tar.gz", "0.1.38")}, feed.key)
        # the helper gives up on it, puts the old installation back and starts it
        result_path = inst.staging / "update_helper_result.json"
        result = wait_until(lambda: result_path.exists() and json.loads(result_path.read_text("utf-8")), 120,
                            interval=0.5, what="the helper's result")
        assert result["success"] is False and result["rolled_back"] is True and result["version"] == "0.1.37"
        assert "did not become healthy within 20 seconds" in result["message"]
        assert not alive(broken_pid)
        restored_pid = next_helper_shell(inst, 1)
        assert json.loads((inst.folder / "build_info.json").read_text("utf-8"))["version"] == "0.1.36"
        assert sorted(p.name for p in inst.folder.parent.iterdir()) == ["Tarnbo"]
        restored_window = desktop.screen.wait_for_window(TITLE, restored_pid, timeout=60)
        wait_until(lambda: health_version() == "0.1.36", 60, interval=0.3, what="the old build's panel again")
        with signed_in(inst.data) as client:
            last = client.get("/api/app-update/last-result").json()["result"]
        assert last["exists"] is True and last["success"] is False and last["rolled_back"] is True
        desktop.screen.screenshot("desktop_update_2_rolled_back")

        # 2. the next good build: installed, and its shell shows the workbench
        accept_the_update_prompt(desktop, restored_window, feed, "tarnbo-0.1.38.tar.gz")
        wait_until(lambda: not alive(restored_pid), 90, interval=0.3, what="the restored shell to hand over")
        new_pid = next_helper_shell(inst, 2)
        new_window = desktop.screen.wait_for_window(TITLE, new_pid, timeout=60)
        wait_until(lambda: health_version() == "0.1.38", 90, interval=0.3, what="the new build's panel")
        desktop.screen.wait_for_page_text(new_window, "首页", timeout=60)
        result = json.loads(result_path.read_text("utf-8"))
        assert result["success"] is True and result["version"] == "0.1.38", result
        assert json.loads((inst.folder / "build_info.json").read_text("utf-8"))["version"] == "0.1.38"
        assert desktop.screen.is_viewable(new_window)
        desktop.screen.screenshot("desktop_update_3_new_build")
    finally:
        inst.stop_all()
