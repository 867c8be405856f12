"""The whole conversation chain as real processes, for tests and benchmarks.

A fake model (``fake_model_server``), the panel (``control_panel.py`` on a
free port, its own user-data root) with ``KORVEL_MARKETPLACE=demo``, so that
the panel starts the demo marketplace and the bot connects to it, and a
logged-in HTTP client::

    with ConversationStack(tmp_path) as stack:
        stack.start_bot()
        stack.buyer_says("b1", "item-camera", "在吗")
        stack.wait_for_buyer_view("b1", lambda messages: len(messages) == 2)

Run as a program it starts the stack, prints one JSON line (``panel_url``,
``market_url``, ``model_base_url``, ``model_control_url``, ``email``,
``password``, ``user_data``) and keeps it up until its standard input closes
or it gets SIGTERM; node and browser tests use it that way::

    python tests/support/conversation_stack.py [--no-bot] [--no-authorise] [--setting NAME=VALUE ...]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import httpx

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
PANEL_ROOT = REPO_ROOT / "panel"
sys.path.insert(0, str(HERE))

from fake_model_server import FakeModelServer  # noqa: E402
from ports import free_port  # noqa: E402

if str(PANEL_ROOT) not in sys.path:
    sys.path.append(str(PANEL_ROOT))
from utils.processes import process_alive  # noqa: E402  (the product's own check)

DEMO_ITEM = "item-camera"
CLEARED_SETTINGS = ("ADMIN_MASTER_KEY", "ADMIN_LOGIN_EMAIL", "PANEL_SESSION_SECRET", "API_KEY", "MODEL_BASE_URL",
                    "MODEL_NAME", "COOKIES_STR", "MOBILE_PUBLIC_URL", "PANEL_UI_MODE")


def wait_for(condition: Callable[[], Any], timeout: float = 15.0, interval: float = 0.05, what: str = "condition") -> Any:
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not reached within {timeout} s")
        time.sleep(interval)


def read_env_file(path: Path) -> dict[str, str]:
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if "=" in line and not line.lstrip().startswith("#"):
            name, value = line.split("=", 1)
            values[name.strip()] = value.strip().strip('"').strip("'")
    return values


def authorise_demo_shop(client: httpx.Client, market_url: str, account_id: str = "shop-demo", timeout: float = 15.0) -> None:
    """Authorises the demo shop the way a seller does, through the signed-in
    panel ``client``: the workbench's QR session, the phone page opened (the
    scan) and confirmed, then applied."""
    started = client.post("/api/qr_login/start", json={"force_new": True}).json()
    assert started.get("success"), started
    session = started["qr_url"].rstrip("/").rsplit("/", 1)[-1]
    with httpx.Client(trust_env=False, timeout=5) as phone:
        phone.get(started["qr_url"]).raise_for_status()
        phone.post(f"{market_url}/api/qr/sessions/{session}/confirm", json={"account_id": account_id}).raise_for_status()
    wait_for(
        lambda: client.get("/api/qr_login/status", params={"session_id": started["session_id"]}).json()["status"] == "success",
        timeout, what="QR authorisation confirmed",
    )
    applied = client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()
    assert applied.get("success"), applied


class ConversationStack:
    def __init__(self, root: Path, *, settings: dict[str, str] | None = None, model: FakeModelServer | None = None,
                 authorise: bool = True) -> None:
        """``authorise`` False: the shop is left unauthorised, as on a first run."""
        self.root = Path(root)
        self.authorise = authorise
        self.user_data = self.root / "user-data"
        self.market_port = free_port()
        self.model = model or FakeModelServer()
        self._own_model = model is None
        self.settings = {
            "KORVEL_MARKETPLACE": "demo",
            "KORVEL_DEMO_MARKET_PORT": str(self.market_port),
            "API_KEY": "test-model-key",
            "MODEL_NAME": "fake-model",
            "MODEL_TIMEOUT_SECONDS": "2",
            "MODEL_RETRIES": "1",
            # a short quiet time before each reply keeps the suites fast
            # (the product's default is tested on its own)
            "REPLY_QUIET_SECONDS": "0.3",
            **(settings or {}),
        }
        self.panel: subprocess.Popen | None = None
        self.panel_url = ""
        self.client: httpx.Client | None = None
        self.market = httpx.Client(base_url=self.market_url, timeout=10, trust_env=False)

    # -- life ------------------------------------------------------------------------

    @property
    def market_url(self) -> str:
        return f"http://127.0.0.1:{self.market_port}"

    def __enter__(self) -> "ConversationStack":
        self.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def start(self) -> None:
        self.model.start()
        self.start_panel()
        # the chain's shop is authorised as a seller does it, by the QR flow
        wait_for(self._market_up, 30, what="demo marketplace")
        if self.authorise:
            self.authorise_shop()

    def _environment(self) -> dict[str, str]:
        environment = {
            name: value for name, value in os.environ.items()
            if not name.startswith("KORVEL_") and name not in CLEARED_SETTINGS
        }
        environment.update(self.settings)
        environment.update({
            "KORVEL_USER_DATA_DIR": str(self.user_data),
            "MODEL_BASE_URL": self.model.base_url,
            "PYTHONUNBUFFERED": "1",
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        return environment

    def start_panel(self) -> None:
        self.panel = subprocess.Popen(
            [sys.executable, str(PANEL_ROOT / "control_panel.py"), "--port", "0"],
            env=self._environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        line = self.panel.stdout.readline().strip()
        if not line.startswith("Panel listening on "):
            self.panel.kill()
            raise RuntimeError(f"the panel did not start: {line!r}")
        self.panel_url = line.removeprefix("Panel listening on ").rstrip("/")
        threading.Thread(target=self.panel.stdout.read, daemon=True).start()
        if self.client is not None:
            self.client.close()
        # Like the panel's own pages: its origin on every request, the
        # session's request token after the login.
        self.client = httpx.Client(
            base_url=self.panel_url, timeout=10, trust_env=False, headers={"Origin": self.panel_url}
        )
        wait_for(self._panel_healthy, what="panel health")
        settings = read_env_file(self.user_data / ".env")
        self.email, self.password = settings["ADMIN_LOGIN_EMAIL"], settings["ADMIN_MASTER_KEY"]
        answer = self.client.post("/api/login", data={"email": self.email, "password": self.password, "next": "/"})
        answer.raise_for_status()
        self.client.headers["X-Korvel-Token"] = answer.json()["request_token"]
        wait_for(self._market_up, what="demo marketplace")

    def _panel_healthy(self) -> bool:
        try:
            return self.client.get("/api/runtime/startup-health").status_code == 200
        except httpx.TransportError:
            return False

    def _market_up(self) -> bool:
        try:
            return self.market.get("/healthz").status_code == 200
        except httpx.TransportError:
            return False

    def market_pid(self) -> int:
        """The demo marketplace the panel started (its child running ``-m demo_market``)."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                command = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            if parent == self.panel.pid and b"demo_market" in command:
                return int(entry.name)
        raise AssertionError("the demo marketplace process was not found")

    def kill_panel(self) -> None:
        """``kill -9`` of the panel (its bot and demo marketplace end with it)."""
        assert self.panel is not None
        self.panel.kill()
        self.panel.wait()

    def stop(self) -> None:
        if self.client is not None and self.panel is not None and self.panel.poll() is None:
            try:
                self.client.post("/api/stop", timeout=20)
            except httpx.HTTPError:
                pass
        if self.panel is not None and self.panel.poll() is None:
            self.panel.terminate()
            try:
                self.panel.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.panel.kill()
                self.panel.wait()
        pid = self.bot_pid_file()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.client is not None:
            self.client.close()
        self.market.close()
        if self._own_model:
            self.model.stop()

    # -- the bot -----------------------------------------------------------------------

    def status(self) -> dict[str, Any]:
        return self.client.get("/api/status").json()

    def authorise_shop(self, account_id: str = "shop-demo", timeout: float = 15.0) -> None:
        authorise_demo_shop(self.client, self.market_url, account_id, timeout)

    def start_bot(self, timeout: float = 20.0) -> int:
        if not self.status().get("korvel_authorization_ready"):
            self.authorise_shop()
        answer = self.client.post("/api/start").json()
        assert answer.get("success"), answer
        status = wait_for(lambda: (lambda s: s if s.get("service_ready") else None)(self.status()), timeout,
                          what="bot connected")
        return int(status["pid"])

    def bot_pid_file(self) -> int | None:
        try:
            return int((self.user_data / "logs" / "service.pid").read_text().strip())
        except (OSError, ValueError):
            return None

    def kill_bot(self) -> None:
        """``kill -9`` of the bot."""
        pid = self.status()["pid"]
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not self.status()["process_running"], what="bot gone")

    # -- buyers ------------------------------------------------------------------------

    def buyer_says(self, buyer_id: str, content: str, item_id: str = DEMO_ITEM) -> dict[str, Any]:
        answer = self.market.post("/api/driver/messages", json={"buyer_id": buyer_id, "item_id": item_id, "content": content})
        answer.raise_for_status()
        return answer.json()

    def buyer_pays(self, buyer_id: str, item_id: str = DEMO_ITEM) -> dict[str, Any]:
        answer = self.market.post("/api/driver/orders", json={"buyer_id": buyer_id, "item_id": item_id})
        answer.raise_for_status()
        return answer.json()

    def buyer_view(self, buyer_id: str) -> list[dict[str, Any]]:
        return self.market.get(f"/api/driver/conversations/{buyer_id}").json()["messages"]

    def wait_for_buyer_view(self, buyer_id: str, condition: Callable[[list[dict[str, Any]]], bool], timeout: float = 15.0):
        return wait_for(lambda: (lambda m: m if condition(m) else None)(self.buyer_view(buyer_id)), timeout,
                        what=f"buyer {buyer_id}'s conversation")

    # -- the panel's view --------------------------------------------------------------

    def conversations(self) -> list[dict[str, Any]]:
        return self.client.get("/api/conversations", params={"limit": 200}).json()["conversations"]

    def conversation_of(self, buyer_id: str) -> dict[str, Any]:
        return wait_for(lambda: next((c for c in self.conversations() if c["user_id"] == buyer_id), None),
                        what=f"conversation of {buyer_id}")

    def history(self, conversation_id: str) -> dict[str, Any]:
        return self.client.get(f"/api/conversations/{conversation_id}/history").json()

    def command(self, conversation_id: str, action: str, **form: str) -> int:
        answer = self.client.post(f"/api/conv/{conversation_id}/{action}", data=form or None).json()
        assert answer["success"], answer
        return answer["command_id"]

    def command_done(self, command_id: int, timeout: float = 10.0) -> dict[str, Any]:
        def finished():
            command = self.client.get(f"/api/commands/{command_id}/status").json()["command"]
            return command if command["status"] in ("success", "failed") else None

        return wait_for(finished, timeout, what=f"command {command_id}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run panel, bot, demo marketplace and fake model for a test.")
    parser.add_argument("--root", default=None, help="folder for the user data (default: a new temporary one)")
    parser.add_argument("--no-bot", action="store_true", help="do not start the bot")
    parser.add_argument("--no-authorise", action="store_true",
                        help="leave the shop unauthorised, as on a first run (implies --no-bot)")
    parser.add_argument("--setting", action="append", default=[], help="NAME=VALUE for the panel's environment")
    arguments = parser.parse_args(argv)
    import tempfile

    root = Path(arguments.root) if arguments.root else Path(tempfile.mkdtemp(prefix="korvel-stack-"))
    settings = dict(item.split("=", 1) for item in arguments.setting)
    stack = ConversationStack(root, settings=settings, authorise=not arguments.no_authorise)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    try:
        stack.start()
        if not arguments.no_bot and not arguments.no_authorise:
            stack.start_bot()
        print(json.dumps({
            "panel_url": stack.panel_url, "market_url": stack.market_url, "model_base_url": stack.model.base_url,
            "model_control_url": stack.model.control_url, "email": stack.email, "password": stack.password,
            "user_data": str(stack.user_data),
        }), flush=True)
        def watch_stdin() -> None:
            while sys.stdin.buffer.read1(4096):
                pass
            stopping.set()

        threading.Thread(target=watch_stdin, daemon=True).start()
        stopping.wait()
    finally:
        stack.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
