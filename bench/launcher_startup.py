"""Launcher start to first healthy answer, for a first start (fresh user-data
root: settings file and database are created) and a repeat start."""

from __future__ import annotations

import http.client
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAUNCHER = ROOT / "launcher" / "operator_desktop.py"
PYTHON = ROOT / ".venv" / "bin" / "python"


def healthy() -> bool:
    connection = http.client.HTTPConnection("127.0.0.1", 8765, timeout=1.0)
    try:
        connection.request("GET", "/api/runtime/startup-health")
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


def one_start(user_data: Path) -> float:
    environment = {"KORVEL_USER_DATA_DIR": str(user_data), "PATH": "/usr/bin:/bin", "PYTHONUNBUFFERED": "1"}
    started = time.perf_counter()
    process = subprocess.Popen(
        [str(PYTHON), str(LAUNCHER), "--daemon"], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        while not healthy():
            if process.poll() is not None:
                raise RuntimeError(f"launcher exited with {process.returncode}")
            if time.perf_counter() - started > 30:
                raise RuntimeError("panel not healthy after 30 s")
            time.sleep(0.005)
        elapsed = time.perf_counter() - started
        (user_data / "supervisor" / "shutdown_requested").touch()
        process.wait(timeout=10)
        return elapsed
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
    for label, samples in (("first start (fresh user-data root)", first), ("repeat start", repeat)):
        shown = ", ".join(f"{value * 1000:.0f}" for value in samples)
        print(f"launcher start -> first 200, {label}: median {statistics.median(samples) * 1000:.0f} ms  [{shown}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
