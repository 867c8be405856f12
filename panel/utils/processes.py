"""Child processes of the panel (the bot, the tunnel client)."""

from __future__ import annotations

import subprocess


def terminate_gracefully(process: subprocess.Popen, grace_seconds: float) -> None:
    """Asks the process to end (SIGTERM), and kills it when it is still
    running after ``grace_seconds``. A process that has ended is left alone."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace_seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=grace_seconds)
