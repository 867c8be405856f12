"""The product's processes: the one liveness check, children tied to their
owner (real processes), the bot lock of a data folder."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from conftest import wait_until

from services.bot_activity import EXIT_ANOTHER_BOT, BotLock, bot_lock_held, read_pid_file
from reply.bot_runner import run_bot
from services.bot_service import BotService
from utils import processes
from utils.runtime_paths import get_runtime_paths
from utils.processes import EXIT_OWNER_GONE, TIE_TO_OWNER, process_alive, start_owned, terminate_gracefully

PANEL = Path(__file__).resolve().parents[2]
posix_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux process tree")


def a_zombie() -> tuple[subprocess.Popen, int]:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    # ended but not collected: os.waitid with WNOWAIT leaves it a zombie
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    return child, child.pid


def a_finished_process() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    "case, expected",
    [
        ("this process", True),
        ("a finished process", False),
        ("a zombie", False),
        ("pid 0", False),
        ("a negative pid", False),
        ("True", False),
        ("a pid beyond 32 bits", False),
    ],
)
def test_process_alive_answers_for_every_kind_of_pid(case, expected):
    zombie = None
    pid = {
        "this process": lambda: os.getpid(),
        "a finished process": a_finished_process,
        "pid 0": lambda: 0,
        "a negative pid": lambda: -1,
        "True": lambda: True,
        "a pid beyond 32 bits": lambda: 2**32 + os.getpid(),
    }.get(case)
    if case == "a zombie":
        zombie, value = a_zombie()
    else:
        value = pid()
    try:
        assert process_alive(value) is expected
    finally:
        if zombie is not None:
            zombie.wait()


OWNER = r"""
import logging, sys, threading, time
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
sys.path.insert(0, sys.argv[1])
from utils.processes import start_owned
started = []
# started from a thread that ends at once: the child must not go with the thread
thread = threading.Thread(target=lambda: started.append(start_owned(
    [sys.executable, "-c", "import time; time.sleep(60)"], role="helper", owner="test owner")))
thread.start()
thread.join()
print(started[0].pid, flush=True)
if sys.argv[2] == "exit":
    time.sleep(0.5)
    sys.exit(0)
time.sleep(60)
"""


@posix_only
@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM", "normal exit"])
def test_a_child_ends_with_its_owner_however_the_owner_ends(how):
    owner = subprocess.Popen([sys.executable, "-c", OWNER, str(PANEL), "exit" if how == "normal exit" else "wait"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        child = int(owner.stdout.readline())
        time.sleep(0.3)
        assert process_alive(child), "the thread that asked for the start has ended, the child runs on"
        environ = Path(f"/proc/{child}/environ").read_bytes().split(b"\0")
        assert b"KORVEL_PROCESS_ROLE=helper" in environ and f"KORVEL_OWNER_PID={owner.pid}".encode() in environ
        if how != "normal exit":
            owner.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM)
        owner.wait(10)
        assert wait_until(lambda: not process_alive(child), 5), "the child outlived its owner"
        assert f"helper started with pid {child} (owner: test owner, pid {owner.pid})" in owner.stderr.read()
    finally:
        owner.kill()
        owner.wait()


@posix_only
def test_a_child_whose_owner_is_already_gone_does_not_run(tmp_path):
    mark = tmp_path / "ran"
    done = subprocess.run(
        [sys.executable, "-I", "-S", "-c", TIE_TO_OWNER, str(os.getpid() + 1_000_000), "15", "touch", str(mark)],
        timeout=30,
    )
    assert done.returncode == EXIT_OWNER_GONE
    assert not mark.exists()


@posix_only
def test_stopping_a_child_ends_its_whole_process_group(tmp_path):
    pids = tmp_path / "pids"
    child = start_owned(["sh", "-c", f"sleep 60 & echo $! > {pids}; trap '' TERM; sleep 60"], role="grouped",
                        owner="test")
    assert wait_until(lambda: pids.exists() and pids.read_text().strip())
    grandchild = int(pids.read_text())
    assert os.getpgid(child.pid) == child.pid and os.getpgid(grandchild) == child.pid
    assert {"role": "grouped", "pid": child.pid} in processes.owned_children()
    terminate_gracefully(child, 1.0)
    assert child.returncode is not None
    assert wait_until(lambda: not process_alive(grandchild), 5), "a process the child started outlived the stop"
    assert {"role": "grouped", "pid": child.pid} not in processes.owned_children()


def test_one_bot_per_data_folder(tmp_path):
    paths = get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)})
    logs, supervisor = paths.logs_dir, paths.supervisor_dir
    assert not bot_lock_held(supervisor)
    holder = BotLock(supervisor)
    assert holder.acquire()
    try:
        assert bot_lock_held(supervisor)
        started = time.monotonic()
        code = run_bot(paths, environ={}, reply_bot_factory=lambda: pytest.fail("must not start"))
        assert code == EXIT_ANOTHER_BOT
        assert time.monotonic() - started < 5
        assert read_pid_file(paths.service_pid_file) is None and not paths.bot_activity_file.exists(), "touches nothing"
    finally:
        holder.release()
    assert not bot_lock_held(supervisor)


LOCK_HOLDER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from services.bot_activity import BotLock
lock = BotLock(sys.argv[2])
print("held" if lock.acquire() else "refused", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM"])
def test_the_bot_lock_goes_with_its_holder(tmp_path, how):
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(PANEL), str(tmp_path)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        assert bot_lock_held(tmp_path)
        assert not BotLock(tmp_path).acquire()
        holder.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM)
        holder.wait(10)
        assert not bot_lock_held(tmp_path), "the system dropped the lock of the ended process"
    finally:
        holder.kill()
        holder.wait()


def test_starts_asked_for_by_many_threads_at_once_all_succeed(tmp_path):
    results: list[subprocess.Popen] = []
    threads = [threading.Thread(target=lambda: results.append(start_owned([sys.executable, "-c", "pass"],
                                                                          role="quick", owner="test")))
               for _ in range(5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 5 and all(process.wait(10) == 0 for process in results)


def test_the_panel_never_starts_a_second_bot_beside_a_running_one(tmp_path):
    paths = get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)})
    marker = tmp_path / "started"
    service = BotService(paths, lambda: ["touch", str(marker)])
    holder = BotLock(paths.supervisor_dir)  # a bot that this panel did not start (an older version's, say)
    assert holder.acquire()
    try:
        answer = service.start()
        assert (answer["success"], answer["status"]) == (True, "already_running")
        time.sleep(0.3)
        assert not marker.exists(), "no second bot was started"
    finally:
        holder.release()


@posix_only
def test_the_diagnostics_bundle_lists_the_running_processes(tmp_path, monkeypatch):
    import io
    import json
    import zipfile

    from services import diagnostics
    from utils.runtime_paths import get_runtime_paths

    root = tmp_path / "root"
    monkeypatch.setenv("KORVEL_USER_DATA_DIR", str(root))
    (root / "supervisor").mkdir(parents=True)
    (root / "logs").mkdir()
    shell = subprocess.Popen(["sleep", "60"])
    (root / "supervisor" / "supervisor_heartbeat.json").write_text(
        json.dumps({"pid": shell.pid, "child_pid": os.getpid(), "status": "running"}))
    child = start_owned(["sleep", "60"], role="demo marketplace", owner="panel",
                        env={**os.environ, "KORVEL_USER_DATA_DIR": str(root)})
    try:
        data = diagnostics.build_bundle(get_runtime_paths(), "0.1.36")
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            document = json.loads(archive.read("processes.json"))
            manifest = json.loads(archive.read("manifest.json"))
        listed = {(item["role"], item["pid"], item["running"]) for item in document["processes"]}
        assert {("shell", shell.pid, True), ("launcher", os.getpid(), True), ("panel", os.getpid(), True),
                ("demo marketplace", child.pid, True)} <= listed
        found = [item for item in document["started_by_the_product"] if item["pid"] == child.pid]
        assert found and found[0]["role"] == "demo marketplace" and found[0]["owner_pid"] == os.getpid()
        assert found[0]["owner_alive"] is True
        assert any(entry["name"] == "processes.json" for entry in manifest["entries"])
    finally:
        terminate_gracefully(child, 2)
        shell.kill()
        shell.wait()


@posix_only
def test_a_start_right_after_the_bot_died_starts_a_new_one(tmp_path):
    service = BotService(get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)}),
                         lambda: [sys.executable, "-c", "import time; time.sleep(60)"], stop_grace=2)
    first = service.start()
    assert first["status"] == "started"
    os.kill(first["pid"], signal.SIGKILL)
    assert wait_until(lambda: not process_alive(first["pid"]), 5)
    second = service.start()  # at once: the watch thread may still be collecting the first
    try:
        assert second["status"] == "started" and second["pid"] != first["pid"]
    finally:
        service.stop()
