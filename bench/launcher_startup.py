"""Launcher start to first healthy answer, for a first start (fresh user-data
root: settings file and database are created) and a repeat start; then the
sign-in page's first answer (templates loaded) and the launcher's memory
(its panel runs inside it) a moment after the start."""

from __future__ import annotations

import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAUNCHER = ROOT / "launcher" / "operator_desktop.py"
PYTHON = ROOT / ".venv" / "bin" / "python"


SETTLE_SECONDS = 10.0


def answers(path: str = "/api/runtime/startup-health") -> bool:
    connection = http.client.HTTPConnection("127.0.0.1", 8765, timeout=5.0)
    try:
        connection.request("GET", path)
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


def pss_mib(pid: int) -> float:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return float("nan")


def one_start(user_data: Path) -> tuple[float, float, float, float]:
    """Seconds to the first healthy answer and to the sign-in page's first
    answer, the launcher's PSS in MiB SETTLE_SECONDS after the start, and its
    CPU seconds until the first healthy answer (steadier than the wall time on
    a busy machine)."""
    environment = {"KORVEL_USER_DATA_DIR": str(user_data), "PATH": "/usr/bin:/bin", "PYTHONUNBUFFERED": "1"}
    started = time.perf_counter()
    process = subprocess.Popen(
        [str(PYTHON), str(LAUNCHER), "--daemon"], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        while not answers():
            if process.poll() is not None:
                raise RuntimeError(f"launcher exited with {process.returncode}")
            if time.perf_counter() - started > 30:
                raise RuntimeError("panel not healthy after 30 s")
            time.sleep(0.005)
        elapsed = time.perf_counter() - started
        cpu = cpu_seconds(process.pid)
        if not answers("/login"):
            raise RuntimeError("the sign-in page did not answer")
        page = time.perf_counter() - started
        time.sleep(max(0.0, SETTLE_SECONDS - (time.perf_counter() - started)))
        memory = pss_mib(process.pid)
        (user_data / "supervisor" / "shutdown_requested").touch()
        process.wait(timeout=10)
        return elapsed, page, memory, cpu
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main() -> int:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    first, repeat = [], []
    with tempfile.TemporaryDirectory() as scratch:
        for index in range(runs):
            user_data = Path(scratch) / f"run-{index}"
            first.append(one_start(user_data))
            repeat.append(one_start(user_data))
    for label, runs_of in (("first start (fresh user-data root)", first), ("repeat start", repeat)):
        for what, index in (("first 200 of the health gate", 0), ("first 200 of the sign-in page", 1),
                            ("launcher CPU until the health gate's first 200", 3)):
            samples = [run[index] for run in runs_of]
            shown = ", ".join(f"{value * 1000:.0f}" for value in samples)
            print(f"launcher start -> {what}, {label}: median {statistics.median(samples) * 1000:.0f} ms  [{shown}]")
        memory = statistics.median(run[2] for run in runs_of)
        print(f"launcher (with its panel) PSS {SETTLE_SECONDS:.0f} s after the start, {label}: median {memory:.1f} MiB"
              " (goal <= 60 MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
