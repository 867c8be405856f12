"""tools/linux_update_helper.sh, run the way the shell runs it: a completed
hand-off request, a staged .tar.gz, an installation folder with a stand-in
shell, and two sleeping processes in the roles of the shell and the panel."""

from __future__ import annotations

import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

HELPER = Path(__file__).resolve().parents[2] / "tools" / "linux_update_helper.sh"

# The shell of an installation: records that it was started, where, and in
# which session, then ends.
STAND_IN_SHELL = """#!/bin/sh
printf '%s %s %s\\n' "$VERSION_MARK" "$(pwd)" "$(cut -d' ' -f6 /proc/$$/stat)" >> "$STARTS"
"""


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def make_package(path: Path, version: str, files: dict[str, str], with_shell: bool = True):
    with tarfile.open(path, "w:gz") as tar:
        def add(name: str, text: str, mode: int = 0o644):
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
        add("build_info.json", json.dumps({"version": version}))
        if with_shell:
            add("korvel_operator", STAND_IN_SHELL.replace("$VERSION_MARK", version), 0o755)
        for name, text in files.items():
            add(name, text)


class HealthEndpoint:
    """The panel's health check as the new version's panel answers it:
    ``status`` and ``version`` can be changed while it runs."""

    def __init__(self):
        endpoint = self
        self.status, self.version, self.asked = 200, "0.1.37", 0

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                endpoint.asked += 1
                body = json.dumps({"status": "ok" if endpoint.status == 200 else "starting",
                                   "version": endpoint.version}).encode()
                self.send_response(endpoint.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/runtime/startup-health"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Handoff:
    def __init__(self, root: Path):
        self.root = root
        self.health = HealthEndpoint()
        self.data = root / "data"
        self.staging = self.data / "staging"
        self.staging.mkdir(parents=True)
        (self.data / "logs").mkdir()
        self.install = root / "apps" / "Tarnbo"
        (self.install / "KorvelOperator").mkdir(parents=True)
        (self.install / "korvel_operator").write_text(STAND_IN_SHELL.replace("$VERSION_MARK", "0.1.36"))
        (self.install / "korvel_operator").chmod(0o755)
        (self.install / "KorvelOperator" / "operator_desktop.py").write_text("# old runtime\n")
        self.starts = root / "starts.txt"
        self.package = self.staging / "tarnbo-0.1.37.tar.gz"
        make_package(self.package, "0.1.37", {"KorvelOperator/operator_desktop.py": "# new runtime\n"})
        self.shell = subprocess.Popen(["sleep", "60"])
        self.panel = subprocess.Popen(["sleep", "60"])
        self.copy = self.staging / ".linux_update_helper-4242.sh"
        shutil.copy(HELPER, self.copy)
        self.request_path = self.staging / "windows_update_request.json"
        self.request = {
            "status": "ready", "version": "0.1.37", "package_path": str(self.package),
            "package_size": self.package.stat().st_size,
            "package_sha256": hashlib.sha256(self.package.read_bytes()).hexdigest(),
            "request_id": "r-42", "handoff_status": "ready",
            "shell_path": str(self.install / "korvel_operator"), "install_dir": str(self.install),
            "shell_pid": self.shell.pid, "panel_pid": self.panel.pid, "helper_path": str(self.copy),
            "log_path": str(self.data / "logs" / "supervisor.log"), "handoff_at": time.time(),
        }
        self.helper = None

    @property
    def ack(self) -> Path:
        return self.staging / "windows_update_ack.json"

    @property
    def result(self) -> dict:
        return json.loads((self.staging / "update_helper_result.json").read_text("utf-8"))

    def helper_log(self) -> str:
        path = self.data / "logs" / "linux_update_helper.log"
        return path.read_text("utf-8") if path.exists() else ""

    def start(self, *args: str, request_text: str | None = None, **env: str):
        if request_text is None:
            request_text = json.dumps(self.request, ensure_ascii=False)
        self.request_path.write_text(request_text, "utf-8")
        self.helper = subprocess.Popen(
            ["/bin/sh", str(self.copy), *(args or ("-RequestPath", str(self.request_path)))],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "STARTS": str(self.starts), "KORVEL_UPDATE_HEALTH_URL": self.health.url, **env},
            start_new_session=True)
        return self.helper

    def end_shell_and_panel(self):
        for proc in (self.shell, self.panel):
            proc.send_signal(signal.SIGTERM)
            proc.wait(5)

    def starts_seen(self) -> list[list[str]]:
        return [line.split() for line in self.starts.read_text().splitlines()] if self.starts.exists() else []

    def close(self):
        for proc in (self.shell, self.panel, self.helper):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait(5)
        self.health.close()


@pytest.fixture
def handoff(tmp_path):
    h = Handoff(tmp_path)
    yield h
    h.close()


def test_installs_the_package_and_starts_the_new_shell(handoff):
    started = time.monotonic()
    helper = handoff.start()
    wait_for(handoff.ack.exists, 5, "the acknowledgement")
    assert time.monotonic() - started < 1.0, "the acknowledgement comes within a second"
    assert json.loads(handoff.ack.read_text("utf-8")) == {"status": "ready", "request_id": "r-42"}
    assert helper.poll() is None, "the helper waits for the shell and the panel"
    time.sleep(0.5)
    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# old runtime\n"

    handoff.end_shell_and_panel()
    assert helper.wait(15) == 0, handoff.helper_log()

    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# new runtime\n"
    assert json.loads((handoff.install / "build_info.json").read_text())["version"] == "0.1.37"
    assert sorted(p.name for p in handoff.install.parent.iterdir()) == ["Tarnbo"], "no folder left beside it"
    wait_for(lambda: handoff.starts_seen(), 5, "the new shell")
    version, cwd, session = handoff.starts_seen()[0]
    assert version == "0.1.37"
    assert cwd == os.environ.get("HOME", "/")
    assert session != str(os.getsid(0)), "the new shell runs in a session of its own"

    result = handoff.result
    assert result["success"] is True and result["request_id"] == "r-42" and result["version"] == "0.1.37"
    assert result["message"] == f"installed version 0.1.37 into {handoff.install}"
    assert abs(result["finished_at"] - time.time()) < 60
    supervisor_log = (handoff.data / "logs" / "supervisor.log").read_text("utf-8").splitlines()
    assert [line.split("] ", 1)[1] for line in supervisor_log] == [
        f"linux update helper {helper.pid} took over request r-42",
        f"linux update helper: installed version 0.1.37 into {handoff.install}",
    ]
    assert "the shell and the panel runtime have ended" in handoff.helper_log()


def test_request_with_byte_order_marks_and_without_request_id(handoff):
    del handoff.request["request_id"]
    helper = handoff.start(request_text="\ufeff\ufeff" + json.dumps(handoff.request))
    wait_for(handoff.ack.exists, 5, "the acknowledgement")
    assert json.loads(handoff.ack.read_text("utf-8")) == {"status": "ready", "request_id": ""}
    handoff.end_shell_and_panel()
    assert helper.wait(15) == 0, handoff.helper_log()


@pytest.mark.parametrize("case, change, code, logged", [
    ("no request path", lambda h: ["-Other", "x"], 2, None),
    ("request missing", lambda h: h.request_path.rename(h.root / "gone.json"), 3, "cannot read the request"),
    ("request not handed over", lambda h: h.request.update(handoff_status="pending"), 3, "has not been handed over"),
    ("request is an array", lambda h: "[]", 3, "not a JSON object"),
    ("no shell pid", lambda h: h.request.pop("shell_pid"), 3, "the request has no shell_pid"),
    ("package missing", lambda h: h.package.unlink(), 4, "does not exist"),
    ("installation missing", lambda h: shutil.rmtree(h.install), 5, "does not exist"),
    ("installation path relative", lambda h: h.request.update(install_dir="apps/Tarnbo"), 5, "not an absolute path"),
    ("installed by dpkg",
     lambda h: (h.install / "KorvelOperator" / "install_source.json").write_text(
         '{"manager": "dpkg", "package": "tarnbo"}'),
     8, "is managed by the package manager dpkg ("),
    ("owner file beside the shell",
     lambda h: (h.install / "install_source.json").write_text('\ufeff{"manager": "dpkg"}', "utf-8"),
     8, "is managed by the package manager dpkg ("),
    ("owner file without a manager",
     lambda h: (h.install / "KorvelOperator" / "install_source.json").write_text('{"package": "tarnbo"}'),
     8, "is managed by an owner that cannot be told ("),
    ("owner file unreadable",
     lambda h: (h.install / "KorvelOperator" / "install_source.json").write_text("{"),
     8, "install_source.json cannot be read: "),
])
def test_refuses_before_acknowledging_with_an_exit_code(handoff, case, change, code, logged):
    handoff.request_path.write_text("{}")
    outcome = change(handoff)
    args = outcome if isinstance(outcome, list) else ()
    text = outcome if isinstance(outcome, str) else None
    if case == "request missing":
        helper = subprocess.Popen(["/bin/sh", str(handoff.copy), "-RequestPath", str(handoff.request_path)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        handoff.helper = helper
    else:
        helper = handoff.start(*args, request_text=text)
    assert helper.wait(10) == code
    assert not handoff.ack.exists()
    if logged:
        assert f"not taking over (exit code {code})" in handoff.helper_log()
        assert logged in handoff.helper_log()
    assert (handoff.install.exists() or case == "installation missing")
    assert handoff.shell.poll() is None and handoff.panel.poll() is None


@pytest.mark.parametrize("case, spoil, reason", [
    ("not a tar.gz", lambda h: h.package.write_bytes(b"not a package"), "cannot unpack the package"),
    ("no shell in the package",
     lambda h: make_package(h.package, "0.1.37", {"README": "x"}, with_shell=False),
     "the package does not hold the program korvel_operator"),
])
def test_a_package_that_cannot_be_installed_leaves_the_old_installation_and_starts_it(handoff, case, spoil, reason):
    spoil(handoff)
    handoff.request["package_sha256"] = hashlib.sha256(handoff.package.read_bytes()).hexdigest()
    helper = handoff.start()
    wait_for(handoff.ack.exists, 5, "the acknowledgement")
    handoff.end_shell_and_panel()
    assert helper.wait(15) == 1
    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# old runtime\n"
    assert sorted(p.name for p in handoff.install.parent.iterdir()) == ["Tarnbo"]
    assert handoff.result["success"] is False and reason in handoff.result["message"]
    wait_for(lambda: handoff.starts_seen(), 5, "the old shell")
    assert handoff.starts_seen()[0][0] == "0.1.36"


def test_a_package_changed_after_the_shell_checked_it_is_not_installed(handoff):
    helper = handoff.start()
    wait_for(handoff.ack.exists, 5, "the acknowledgement")
    make_package(handoff.package, "0.1.99", {"KorvelOperator/operator_desktop.py": "# other\n"})
    handoff.end_shell_and_panel()
    assert helper.wait(15) == 1
    assert "the package changed after it was verified" in handoff.result["message"]
    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# old runtime\n"


def test_a_shell_that_does_not_exit_stays_in_charge(handoff):
    helper = handoff.start(KORVEL_UPDATE_EXIT_LIMIT="1")
    assert helper.wait(10) == 1
    assert handoff.result["success"] is False
    assert handoff.result["message"] == "the desktop app did not exit within 1 seconds"
    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# old runtime\n"
    assert handoff.starts_seen() == [], "nothing is started while the shell runs"
    assert handoff.shell.poll() is None


@pytest.mark.parametrize("case, spoil", [
    ("the panel never answers 200", lambda h: setattr(h.health, "status", 503)),
    ("the old version answers", lambda h: setattr(h.health, "version", "0.1.36")),
])
def test_a_new_version_that_never_becomes_healthy_is_rolled_back(handoff, case, spoil):
    spoil(handoff)
    helper = handoff.start(KORVEL_UPDATE_HEALTH_LIMIT="1")
    wait_for(handoff.ack.exists, 5, "the acknowledgement")
    handoff.end_shell_and_panel()
    assert helper.wait(20) == 1, handoff.helper_log()
    assert handoff.health.asked >= 1
    assert (handoff.install / "KorvelOperator" / "operator_desktop.py").read_text() == "# old runtime\n"
    assert not (handoff.install / "build_info.json").exists()
    assert sorted(p.name for p in handoff.install.parent.iterdir()) == ["Tarnbo"], "nothing left beside it"
    result = handoff.result
    assert result["success"] is False and result["rolled_back"] is True and result["version"] == "0.1.37"
    assert result["message"] == ("version 0.1.37 did not become healthy within 1 seconds; "
                                 "the previous installation was restored")
    wait_for(lambda: len(handoff.starts_seen()) == 2, 5, "the old shell started again")
    assert [start[0] for start in handoff.starts_seen()] == ["0.1.37", "0.1.36"]
    supervisor_log = (handoff.data / "logs" / "supervisor.log").read_text("utf-8")
    assert "the previous installation was restored" in supervisor_log
