"""Mobile access: the workbench reached from a phone through a tunnel.

The tunnel client ``cloudflared`` ships with the runtime; it is never
downloaded. ``mobile_access_manager`` runs it and stops it. A tunnel is
checked by fetching ``<public address>/api/mobile-access/health``, which
answers with the probe id of the address, proving the request reached this
panel and not some other service.
"""

from __future__ import annotations

import hashlib
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit

from utils.log_files import pump_to_rotating_file
from utils.processes import start_owned, terminate_gracefully
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.mobile_access")

CLOUDFLARED_NAME = "cloudflared.exe" if os.name == "nt" else "cloudflared"
STOP_GRACE_SECONDS = 5.0


def _bundled_tool_folders() -> list[Path]:
    panel_root = Path(__file__).resolve().parent.parent
    folders = [panel_root / "bin", panel_root.parent / "bin", panel_root.parent]
    bundle = getattr(sys, "_MEIPASS", None)
    if bundle:
        folders[:0] = [Path(bundle) / "bin", Path(bundle)]
    if getattr(sys, "frozen", False):
        folders.insert(0, Path(sys.executable).resolve().parent)
    return folders


def find_cloudflared(install: bool = False) -> str | None:
    """Path of the tunnel client shipped with the runtime, or None.

    ``KORVEL_CLOUDFLARED`` may name the file explicitly. Outside Windows a
    ``cloudflared`` on the PATH is also accepted. Nothing is ever downloaded,
    whatever ``install`` says: the client must come with the runtime.
    """
    if install:
        log.info("cloudflared is not downloaded at run time; looking for the bundled copy only")
    explicit = os.environ.get("KORVEL_CLOUDFLARED", "").strip()
    candidates = [Path(explicit)] if explicit else []
    candidates += [folder / CLOUDFLARED_NAME for folder in _bundled_tool_folders()]
    for candidate in candidates:
        if candidate.is_file() and (os.name == "nt" or os.access(candidate, os.X_OK)):
            return str(candidate)
    if os.name != "nt":
        return shutil.which(CLOUDFLARED_NAME)
    return None


def normalized_public_url(value: str) -> str:
    """The public address as ``https://host[:port]`` or "" when it is not a
    usable HTTPS address."""
    text = (value or "").strip()
    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        return ""
    if parts.scheme.lower() != "https" or not parts.hostname or parts.username or parts.password:
        return ""
    host = parts.hostname.lower()
    if ":" in host:
        host = f"[{host}]"
    return f"https://{host}" + (f":{port}" if port and port != 443 else "")


def mobile_access_probe_id(settings: Mapping[str, str]) -> str:
    """Marker that the health endpoint reports for the configured public
    address; "" when no marker can be made (no usable HTTPS address)."""
    public_url = normalized_public_url(settings.get("MOBILE_PUBLIC_URL", ""))
    if not public_url:
        return ""
    return hashlib.sha256(f"korvel-mobile-health\n{public_url}".encode("utf-8")).hexdigest()[:24]


@dataclass(frozen=True)
class MobileAccessStatus:
    running: bool
    pid: int | None
    public_url: str


class MobileAccessError(Exception):
    pass


class MobileAccessManager:
    """Owns the tunnel client process of this panel."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._process: subprocess.Popen | None = None
        self._public_url = ""

    def start(self, tunnel_token: str, public_url: str = "") -> MobileAccessStatus:
        if not tunnel_token.strip():
            raise MobileAccessError("tunnel token is empty")
        executable = find_cloudflared(install=False)
        if executable is None:
            raise MobileAccessError(f"bundled {CLOUDFLARED_NAME} is missing")
        with self._lock:
            if self._process is not None and self._process.poll() is None:
                return self._status_locked()
            paths = get_runtime_paths()
            paths.logs_dir.mkdir(parents=True, exist_ok=True)
            environment = dict(os.environ)
            # The token is a secret: it goes through the environment, where
            # cloudflared reads it, never onto the command line.
            environment["TUNNEL_TOKEN"] = tunnel_token.strip()
            # Killed outright with its owner: its own graceful stop waits
            # for open connections, for half a minute by default. Its output
            # goes through the panel into the log, rotated by size: a tunnel
            # may run for weeks.
            self._process = start_owned(
                [executable, "tunnel", "--no-autoupdate", "run"],
                role="tunnel client",
                owner="panel",
                death_signal=getattr(signal, "SIGKILL", signal.SIGTERM),
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            pump_to_rotating_file(self._process.stdout, paths.mobile_access_log_file)
            self._public_url = normalized_public_url(public_url)
            return self._status_locked()

    def stop(self) -> None:
        """Stops the tunnel client if it runs; waits briefly, then kills it."""
        with self._lock:
            process, self._process = self._process, None
        if process is not None:
            terminate_gracefully(process, STOP_GRACE_SECONDS)

    def status(self) -> MobileAccessStatus:
        with self._lock:
            return self._status_locked()

    def _status_locked(self) -> MobileAccessStatus:
        running = self._process is not None and self._process.poll() is None
        return MobileAccessStatus(
            running=running,
            pid=self._process.pid if running and self._process else None,
            public_url=self._public_url,
        )


mobile_access_manager = MobileAccessManager()
