"""Logs that last: the bot's and the demo marketplace's log files rotate by
size with a bounded number of parts, what bypasses logging follows the
current file, old bot logs are pruned, and the diagnostics bundle takes the
newest file."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
import zipfile
import io
from types import SimpleNamespace

import pytest

from conftest import PANEL_ROOT
from limits import BOT_LOG_FILES_KEPT

# A process that logs through the handler under test, with a small size, and
# writes past logging to its standard error (like a crash's traceback).
WRITER = textwrap.dedent(
    """
    import logging, os, sys
    sys.path[:0] = [{panel!r}, {root!r}]
    path, kind = sys.argv[1], sys.argv[2]
    stream = open(path, "ab")
    os.dup2(stream.fileno(), 1)
    os.dup2(stream.fileno(), 2)
    if kind == "bot":
        from utils.log_files import FollowingRotatingFileHandler
        handler = FollowingRotatingFileHandler(path, max_bytes=20000, backups=2)
    else:
        from demo_market.__main__ import RotatingLog
        handler = RotatingLog(path)
        handler.maxBytes = 20000
    logging.basicConfig(level=logging.INFO, handlers=[handler])
    for number in range(3000):
        logging.info("line %05d %s", number, "x" * 40)
    sys.stderr.write("after logging: the last word\\n")
    sys.stderr.flush()
    """
)


@pytest.mark.parametrize("kind", ["bot", "demo_market"])
def test_a_log_rotates_by_size_keeps_a_bounded_number_of_parts_and_stderr_follows(tmp_path, kind):
    script = tmp_path / "writer.py"
    script.write_text(WRITER.format(panel=str(PANEL_ROOT), root=str(PANEL_ROOT.parent)))
    path = tmp_path / "logs" / f"{kind}.log"
    path.parent.mkdir()
    subprocess.run([sys.executable, str(script), str(path), kind], check=True, timeout=60)
    parts = sorted(path.parent.iterdir())
    # ~200 KB written: the current file and two older parts, none much over the size
    assert [p.name for p in parts] == [f"{kind}.log", f"{kind}.log.1", f"{kind}.log.2"]
    assert all(p.stat().st_size <= 20000 + 200 for p in parts), [(p.name, p.stat().st_size) for p in parts]
    newest = path.read_text(encoding="utf-8")
    assert "line 02999" in newest and newest.rstrip().endswith("after logging: the last word")


def test_a_bot_start_keeps_only_the_newest_bot_logs(tmp_path):
    from services.bot_service import BotService

    logs = tmp_path / "logs"
    logs.mkdir()
    for number in range(BOT_LOG_FILES_KEPT + 5):
        old = logs / f"bot_20260101_0000{number:02d}.log"
        old.write_text("old run\n")
        (logs / (old.name + ".1")).write_text("older part\n")
        os.utime(old, (1_000_000 + number, 1_000_000 + number))
    (logs / "panel.log").write_text("not a bot log\n")
    paths = SimpleNamespace(logs_dir=logs, service_pid_file=logs / "service.pid", supervisor_dir=tmp_path / "supervisor",
                            bot_activity_file=tmp_path / "supervisor" / "bot_activity.json")
    service = BotService(paths, lambda: [sys.executable, "-c", "pass"], restart_pauses=(60,))
    try:
        answer = service.start()
        assert answer["success"]
        time.sleep(0.5)
    finally:
        service.stop()
    bot_logs = sorted(p.name for p in logs.glob("bot_*.log"))
    assert len(bot_logs) == BOT_LOG_FILES_KEPT
    assert "bot_20260101_000000.log" not in bot_logs and "bot_20260101_000014.log" in bot_logs
    assert not (logs / "bot_20260101_000000.log.1").exists()
    assert (logs / "panel.log").exists()


def test_the_diagnostics_bundle_takes_the_newest_part_of_a_rotated_log(isolated_environ):
    from services import diagnostics
    from utils.runtime_paths import get_runtime_paths

    logs = isolated_environ / "logs"
    logs.mkdir(parents=True)
    now = time.time()
    for name, text, age in (("panel.log.2", "oldest part\n", 300), ("panel.log.1", "older part\n", 200),
                            ("panel.log", "the newest lines\n", 0)):
        (logs / name).write_text(text)
        os.utime(logs / name, (now - age, now - age))
    bundle = zipfile.ZipFile(io.BytesIO(diagnostics.build_bundle(get_runtime_paths(), "0.1.36")))
    names = [name for name in bundle.namelist() if name.startswith("logs/panel.log")]
    assert names[0] == "logs/panel.log"
    assert bundle.read("logs/panel.log") == b"the newest lines\n"


def test_a_child_programs_output_is_pumped_into_a_rotating_log(tmp_path):
    from utils.log_files import pump_to_rotating_file

    log = tmp_path / "logs" / "mobile_access.log"
    log.parent.mkdir()
    # 3000 lines of about 100 bytes, one of them not UTF-8
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import sys\n"
         "for n in range(3000):\n"
         "    sys.stdout.buffer.write(b'line %05d ' % n + b'x' * 88 + (b'\\xff' if n == 7 else b'') + b'\\n')\n"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pump = pump_to_rotating_file(child.stdout, log, max_bytes=20000, backups=2)
    assert child.wait(30) == 0
    pump.join(30)
    assert not pump.is_alive()
    parts = sorted(log.parent.iterdir())
    assert [part.name for part in parts] == ["mobile_access.log", "mobile_access.log.1", "mobile_access.log.2"]
    assert all(part.stat().st_size <= 20000 + 200 for part in parts)
    assert log.read_text("utf-8").rstrip("\n").endswith("line 02999 " + "x" * 88)


@pytest.mark.parametrize("size, rolled", [(0, False), (19999, False), (20000, True)])
def test_a_log_written_now_and_then_rolls_over_at_its_size(tmp_path, size, rolled):
    from utils.log_files import roll_over_if_large

    log = tmp_path / "launcher_error.log"
    log.write_bytes(b"x" * size)
    (tmp_path / "launcher_error.log.1").write_bytes(b"older")
    (tmp_path / "launcher_error.log.2").write_bytes(b"oldest")
    assert roll_over_if_large(log, max_bytes=20000, backups=2) is rolled
    if rolled:
        assert not log.exists()
        assert (tmp_path / "launcher_error.log.1").stat().st_size == size
        assert (tmp_path / "launcher_error.log.2").read_bytes() == b"older"
        assert not (tmp_path / "launcher_error.log.3").exists()
    else:
        assert log.stat().st_size == size
    assert roll_over_if_large(tmp_path / "absent.log") is False
