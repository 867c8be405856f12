"""The update hand-off end to end: an installation of the current build runs
the real shell, launcher and panel; a newer build's package is staged the
way the panel stages it; the panel's page calls update_and_exit through the
bridge; the shell hands over to the Linux update helper and exits 0, the
panel stops, the helper installs the new build and starts it, and the new
shell reaches the workbench."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from desktop_session import DesktopSession, wait_until
from ports import free_port
from web_inspector import PageInspector

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORVEL_BUILD_DIR", REPO / "build" / "native"))
TITLE = "Tarnbo · 自动客服工作台"
WORKBENCH = "http://127.0.0.1:8765/"
HEALTH_URL = "http://127.0.0.1:8765/api/runtime/startup-health"


def make_package(version: str, output: Path, build: Path = BUILD) -> dict:
    done = subprocess.run([str(REPO / "tools" / "make-update-package"), "--build", str(build), "--version", version,
                           "--output", str(output), "--json"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def newer_build(folder: Path, version: str) -> Path:
    """The build output as the next release would have it: the same files,
    with the panel reporting the new version."""
    shell = folder / "shell"
    shell.mkdir(parents=True)
    shutil.copy2(BUILD / "shell" / "korvel_operator", shell / "korvel_operator")
    for entry in ("KorvelOperator", "panel", "web", "demo_market"):
        shutil.copytree(BUILD / "shell" / entry, shell / entry, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
    settings = shell / "panel" / "panel_settings.py"
    text = settings.read_text("utf-8")
    assert 'DEFAULT_APP_VERSION = "0.1.36"' in text
    settings.write_text(text.replace('DEFAULT_APP_VERSION = "0.1.36"', f'DEFAULT_APP_VERSION = "{version}"'), "utf-8")
    return folder


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def health_version() -> str | None:
    """The version the panel reports once it can serve the workbench."""
    try:
        with urllib.request.urlopen(HEALTH_URL, timeout=1.0) as answer:
            return json.loads(answer.read()).get("version") if answer.status == 200 else None
    except (OSError, ValueError):
        return None


class Installation:
    """korvel_operator installed from a package into a folder of its own, as a
    user's installation is, with the user-data root of the desktop session."""

    def __init__(self, desktop: DesktopSession, folder: Path):
        self.desktop = desktop
        self.folder = folder
        self.data = desktop.data_root
        self.staging = self.data / "staging"
        self.inspector = PageInspector(free_port())
        self.shells: list[subprocess.Popen] = []
        self.others: list[int] = []  # processes that the test did not start itself

    def install(self, package: Path):
        self.folder.mkdir(parents=True)
        subprocess.run(["tar", "-x", "-z", "-f", str(package), "-C", str(self.folder)], check=True, timeout=120)

    def start(self) -> subprocess.Popen:
        # The window signs in to the panel by itself, so it lands on the workbench.
        env = {**self.desktop.base_env(), "KORVEL_USER_DATA_DIR": str(self.data), "KORVEL_DESKTOP_LOGIN_VERIFY": "1",
               **self.inspector.env()}
        with open(self.desktop.tmp / "installed-shell.stderr", "wb") as err:
            proc = subprocess.Popen([str(self.folder / "korvel_operator")], env=env, stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err, cwd=self.desktop.tmp)
        self.shells.append(proc)
        return proc

    def stage(self, package: dict, **overrides) -> dict:
        self.staging.mkdir(parents=True, exist_ok=True)
        request = {"status": "ready", "version": package["version"], "package_path": package["path"],
                   "package_size": package["size"], "package_sha256": package["sha256"],
                   "request_id": "upd-" + package["version"], **overrides}
        (self.staging / "windows_update_request.json").write_text(json.dumps(request), "utf-8")
        return request

    def heartbeat(self) -> dict:
        try:
            return json.loads((self.data / "supervisor" / "supervisor_heartbeat.json").read_text("utf-8"))
        except (OSError, ValueError):
            return {}

    def call_from_page(self, command: str, timeout: float):
        self.inspector.start_invoke(command)
        return wait_until(self.inspector.outcome, timeout, interval=0.3, what=f"the page's {command} outcome")

    def stop_all(self):
        for proc in self.shells:
            if proc.poll() is None:
                self.others.append(proc.pid)
        for pid in self.others:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        for pid in self.others:
            while alive(pid) and time.monotonic() < deadline:
                time.sleep(0.2)
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        for proc in self.shells:
            proc.wait(10)


@pytest.fixture
def installation(desktop, tmp_path):
    base = make_package("0.1.36", tmp_path / "tarnbo-0.1.36.tar.gz")
    inst = Installation(desktop, desktop.tmp / "apps" / "Tarnbo")
    inst.install(Path(base["path"]))
    yield inst
    inst.stop_all()


def wait_for_workbench(inst: Installation, timeout: float = 90):
    def on_workbench():
        location = inst.inspector.location()
        return location if location == WORKBENCH else None
    return wait_until(on_workbench, timeout, interval=0.5, what="the window on the panel's workbench")


def test_update_installs_the_newer_build_and_starts_it(desktop, installation, tmp_path):
    inst = installation
    newer = make_package("0.1.37", inst.staging / "tarnbo-0.1.37-linux.tar.gz", newer_build(tmp_path / "next", "0.1.37"))
    shell = inst.start()
    window = desktop.screen.wait_for_window(TITLE, shell.pid, timeout=60)
    wait_for_workbench(inst)
    launcher_pid = wait_until(lambda: inst.heartbeat().get("child_pid"), 30, what="the panel runtime in the heartbeat")
    assert health_version() == "0.1.36"
    desktop.screen.screenshot("update_1_workbench_before")

    # A package whose size does not match is refused; everything keeps running.
    inst.stage(newer, package_size=newer["size"] + 1)
    outcome = inst.call_from_page("update_and_exit", 20)
    assert outcome == {"ok": False, "error": "更新包大小校验失败。"}
    assert shell.poll() is None and alive(launcher_pid) and health_version() == "0.1.36"
    assert desktop.screen.is_viewable(window)

    # The staged package as the panel writes it: handed over, the shell ends.
    inst.stage(newer)
    inst.inspector.start_invoke("update_and_exit")
    assert shell.wait(60) == 0
    assert not alive(launcher_pid), "the panel runtime stopped with the shell"
    request = json.loads((inst.staging / "windows_update_request.json").read_text("utf-8"))
    assert request["handoff_status"] == "ready" and request["shell_pid"] == shell.pid
    assert request["install_dir"] == str(inst.folder) and request["panel_pid"] == launcher_pid
    log = (inst.data / "logs" / "supervisor.log").read_text("utf-8")
    assert "] update helper confirmed ready with PID " in log
    assert "update-and-exit completed; exiting Tarnbo shell" in log

    # The helper installs the new build and starts its shell.
    helper_log = inst.data / "logs" / "linux_update_helper.log"
    started = wait_until(lambda: re.search(r"started \S+/korvel_operator with PID (\d+)",
                                           helper_log.read_text("utf-8") if helper_log.exists() else ""),
                         60, what="the helper to start the new shell")
    new_pid = int(started.group(1))
    inst.others.append(new_pid)
    # The helper reports once the new version has passed its health check.
    result_path = inst.staging / "update_helper_result.json"
    result = wait_until(lambda: result_path.exists() and json.loads(result_path.read_text("utf-8")), 120,
                        interval=0.3, what="the helper's result")
    assert result["success"] is True and result["version"] == "0.1.37" and result["request_id"] == "upd-0.1.37"
    assert json.loads((inst.folder / "build_info.json").read_text("utf-8"))["version"] == "0.1.37"
    assert sorted(p.name for p in inst.folder.parent.iterdir()) == ["Tarnbo"]
    desktop.screen.screenshot("update_2_handed_over")

    # The new shell reaches the workbench with a panel of its own.
    new_window = desktop.screen.wait_for_window(TITLE, new_pid, timeout=60)
    wait_for_workbench(inst)
    new_launcher = wait_until(lambda: inst.heartbeat().get("pid") == new_pid and inst.heartbeat().get("child_pid"),
                              60, what="the new shell's panel runtime")
    inst.others.append(new_launcher)
    assert inst.heartbeat()["status"] == "running"
    assert health_version() == "0.1.37"
    assert desktop.screen.is_viewable(new_window)
    desktop.screen.screenshot("update_3_new_build_workbench")
