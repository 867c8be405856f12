"""No process of the product outlives the one that owns it.

The real shell from the build folder with the demo marketplace and a fake
model: the shell owns the launcher (which hosts the panel), the panel owns
the bot and the demo marketplace. For each way a process can end (SIGKILL,
SIGTERM, a normal exit) one desktop session ends, in turn, the bot, the demo
marketplace, the launcher and the shell. After each end no process of the
product from before remains except those the survivor legitimately keeps or
restarts, and once the runtime is back exactly one bot answers each buyer
message."""

from __future__ import annotations

import os
import signal
import sys
import time
from pathlib import Path

import httpx
import pytest

from desktop_session import DesktopSession, ShellRun, wait_until
from test_supervision import alive, data_root, launchers_of, product_processes, start_product, wait_running

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from conversation_stack import authorise_demo_shop  # noqa: E402
from fake_model_server import FakeModelServer  # noqa: E402

PANEL = "http://127.0.0.1:8765"
MARKET = "http://127.0.0.1:8766"
ITEM = "item-camera"


def environ_of(pid: int) -> dict[str, str]:
    try:
        raw = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return {}
    return dict(entry.decode("utf-8", "replace").partition("=")[::2] for entry in raw.split(b"\0") if b"=" in entry)


def processes_in_role(desktop: DesktopSession, role: str) -> list[int]:
    """Live processes of this session that the product started as ``role``."""
    return [pid for pid in product_processes(desktop) if environ_of(pid).get("KORVEL_PROCESS_ROLE") == role]


class Product:
    """The seller's side over loopback: sign in, authorise the demo shop,
    start the reception; and the buyer's, through the marketplace's driver API."""

    def __init__(self, desktop: DesktopSession, how: str):
        self.desktop = desktop
        self.how = how
        self.model = FakeModelServer().start()
        self.market = httpx.Client(base_url=MARKET, timeout=10, trust_env=False)
        self.client: httpx.Client | None = None
        self.shell: ShellRun | None = None
        self.said = 0

    def start_shell(self) -> int:
        self.shell = start_product_with(self.desktop, self.model)
        launcher = wait_running(self.desktop, self.shell)
        self.sign_in()
        wait_until(self.market_up, 30, interval=0.2, what="the demo marketplace")
        return launcher

    def market_up(self) -> bool:
        try:
            return self.market.get("/healthz").status_code == 200
        except httpx.TransportError:
            return False

    def sign_in(self):
        settings = dict(
            line.split("=", 1) for line in (data_root(self.desktop) / ".env").read_text().splitlines() if "=" in line
        )
        if self.client is not None:
            self.client.close()
        self.client = httpx.Client(base_url=PANEL, timeout=20, trust_env=False, headers={"Origin": PANEL})
        answer = self.client.post(
            "/api/login", data={"email": settings["ADMIN_LOGIN_EMAIL"], "password": settings["ADMIN_MASTER_KEY"]}
        )
        answer.raise_for_status()
        self.client.headers["X-Korvel-Token"] = answer.json()["request_token"]

    def status(self) -> dict:
        return self.client.get("/api/status").json()

    def start_bot(self) -> int:
        if not self.status().get("korvel_authorization_ready"):
            authorise_demo_shop(self.client, MARKET)
        answer = self.client.post("/api/start").json()
        assert answer.get("success"), answer
        status = wait_until(lambda: (lambda s: s if s.get("service_ready") else None)(self.status()), 30,
                            what="the bot to connect")
        return int(status["pid"])

    def exactly_one_answer(self):
        """A buyer message gets exactly one answer, and one bot runs."""
        self.said += 1
        text = f"{self.how} 第{self.said}句"
        buyer = f"buyer-{self.how.lower().replace(' ', '-')}"
        self.market.post("/api/driver/messages", json={"buyer_id": buyer, "item_id": ITEM, "content": text}) \
            .raise_for_status()

        def answers():
            messages = self.market.get(f"/api/driver/conversations/{buyer}").json()["messages"]
            return [m for m in messages if m.get("content") == f"AI回复：{text}"]

        wait_until(answers, 20, interval=0.1, what=f"the answer to {text!r}")
        time.sleep(2.0)  # a second bot would answer within this time too
        assert len(answers()) == 1, answers()
        assert len(processes_in_role(self.desktop, "bot")) == 1, processes_in_role(self.desktop, "bot")

    def close(self):
        if self.client is not None:
            self.client.close()
        self.market.close()
        self.model.stop()


def start_product_with(desktop: DesktopSession, model: FakeModelServer) -> ShellRun:
    return start_product_env(desktop, KORVEL_MARKETPLACE="demo", API_KEY="test-model-key",
                             MODEL_BASE_URL=model.base_url, MODEL_NAME="fake-model", MODEL_TIMEOUT_SECONDS="5")


def start_product_env(desktop: DesktopSession, **env: str) -> ShellRun:
    return desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, **env)


def end(pid: int, how: str, normal):
    """Ends ``pid`` the way of this case; ``normal`` performs its normal exit."""
    if how == "SIGKILL":
        signal_number = signal.SIGKILL
    elif how == "SIGTERM":
        signal_number = signal.SIGTERM
    else:
        normal()
        return
    os.kill(pid, signal_number)


def gone(pids: list[int]) -> bool:
    return not any(alive(pid) for pid in pids)


@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM", "normal exit"])
def test_no_process_outlives_its_owner(desktop: DesktopSession, how: str):
    product = Product(desktop, how)
    try:
        launcher = product.start_shell()
        shell = product.shell
        market = processes_in_role(desktop, "demo marketplace")
        assert len(market) == 1, market
        bot = product.start_bot()
        assert processes_in_role(desktop, "bot") == [bot]
        product.exactly_one_answer()

        # The bot ends: nothing below it; the panel starts exactly one new bot.
        end(bot, how, lambda: product.client.post("/api/stop").raise_for_status())
        wait_until(lambda: gone([bot]), 15, what="the bot to end")
        assert alive(launcher) and alive(market[0]) and shell.running()
        bot = product.start_bot()
        product.exactly_one_answer()

        # The demo marketplace ends: the bot and the panel are not its children and stay.
        end(market[0], how, lambda: os.kill(market[0], signal.SIGINT))
        wait_until(lambda: gone(market), 15, what="the demo marketplace to end")
        assert alive(bot) and alive(launcher) and shell.running()

        # The launcher (the panel's host) ends: its bot goes with it, the shell
        # starts one new launcher, which starts its demo marketplace again.
        marker = data_root(desktop) / "supervisor" / "shutdown_requested"
        end(launcher, how, lambda: marker.write_text("shutdown\n"))
        wait_until(lambda: gone([launcher, bot]), 10, interval=0.05, what="the launcher and its bot to end")
        launcher = wait_until(lambda: [p for p in launchers_of(shell.pid) if p != launcher], 15,
                              what="the shell to start a new launcher")[0]
        wait_running(desktop, shell)
        product.sign_in()
        wait_until(product.market_up, 30, interval=0.2, what="the new demo marketplace")
        market = processes_in_role(desktop, "demo marketplace")
        assert len(market) == 1, market
        # a launcher that died without being told to leaves the reception on,
        # so its successor may already have started a bot: never the old one,
        # and never more than one
        old_bot = bot
        assert old_bot not in processes_in_role(desktop, "bot"), "no bot from before"
        bot = product.start_bot()
        assert processes_in_role(desktop, "bot") == [bot]
        product.exactly_one_answer()

        # The shell ends: everything below it ends, whatever the way.
        before = product_processes(desktop)
        assert {shell.pid, launcher, bot, *market} <= set(before)
        if how == "normal exit":
            item = desktop.host.wait_for_items(1)[0]
            desktop.host.click_menu_item(item, "退出程序")
        else:
            shell.proc.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM)
        shell.wait(30)
        wait_until(lambda: gone(before), 15, interval=0.05, what="every process of the product to end")

        # A new shell: exactly one bot answers.
        product.start_shell()
        product.start_bot()
        product.exactly_one_answer()
        product.shell.proc.send_signal(signal.SIGTERM)
        assert product.shell.wait(30) == 0
        wait_until(lambda: not product_processes(desktop), 15, what="every process of the product to end")
    finally:
        product.close()
