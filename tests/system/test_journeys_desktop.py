"""A seller's journeys in the real desktop window (the shell from the build
folder with the runtime assembled beside it, KORVEL_MARKETPLACE=demo, a fake
model): the demo shop authorised as a seller does it, the reception on, a
buyer answered; then the marketplace ends the authorisation and the window's
status card and the tray say so within a few seconds, and a new scan brings
the reception back."""

from __future__ import annotations

import signal
from contextlib import closing
import time

import httpx

from conversation_stack import authorise_demo_shop, read_env_file, wait_for
from desktop_session import wait_until
from fake_model_server import FakeModelServer, text
from test_demo_marketplace import BUYER_PAGE, answers
from test_supervision import data_root, wait_running
from test_tray_state import wait_for_tooltip

PANEL = "http://127.0.0.1:8765"
MARKET = BUYER_PAGE.rstrip("/")
TITLE = "Tarnbo · 自动客服工作台"


def signed_in_client(desktop) -> httpx.Client:
    settings = read_env_file(data_root(desktop) / ".env")
    client = httpx.Client(base_url=PANEL, timeout=10, trust_env=False, headers={"Origin": PANEL})
    answer = client.post("/api/login", data={"email": settings["ADMIN_LOGIN_EMAIL"],
                                              "password": settings["ADMIN_MASTER_KEY"], "next": "/"})
    answer.raise_for_status()
    client.headers["X-Korvel-Token"] = answer.json()["request_token"]
    return client


def buyer_reply(market: httpx.Client, buyer: str, asked: str) -> str | None:
    messages = market.get(f"/api/driver/conversations/{buyer}").json()["messages"]
    index = next((i for i, message in enumerate(messages) if message["role"] == "buyer" and message["content"] == asked), -1)
    return next((message["content"] for message in messages[index + 1:] if message["role"] == "seller"), None) \
        if index >= 0 else None


def test_the_authorisation_ends_in_the_desktop_window_and_a_new_scan_brings_the_reception_back(desktop):
    model = FakeModelServer()
    model.start()
    try:
        model.when("在吗", text("在的，欢迎光临"))
        shell = desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, KORVEL_MARKETPLACE="demo",
                                    API_KEY="desktop-journey-key", MODEL_BASE_URL=model.base_url,
                                    MODEL_NAME="fake-model", REPLY_QUIET_SECONDS="0.3")
        wait_running(desktop, shell)
        wait_until(lambda: answers(BUYER_PAGE + "healthz"), 30, interval=0.2, what="the demo marketplace")
        window = desktop.screen.wait_for_window(TITLE, shell.pid, timeout=60)
        item = desktop.host.wait_for_items(1)[0]
        with closing(signed_in_client(desktop)) as client, httpx.Client(base_url=MARKET, timeout=10, trust_env=False) as market:
            # first run: the seller authorises the demo shop and starts the reception
            desktop.screen.wait_for_page_text(window, "授权失效", timeout=60)
            authorise_demo_shop(client, MARKET)
            assert client.post("/api/start").json()["success"]
            wait_for(lambda: client.get("/api/status").json()["service_ready"], 30, what="the reception")
            desktop.screen.wait_for_page_text(window, "客服接待中", timeout=20)
            wait_for_tooltip(desktop, item, "Tarnbo · 自动接待运行中", timeout=10)
            market.post("/api/driver/messages", json={"buyer_id": "desk-buyer", "item_id": "item-camera",
                                                      "content": "在吗"}).raise_for_status()
            assert wait_for(lambda: buyer_reply(market, "desk-buyer", "在吗"), 20, what="the first answer") == "在的，欢迎光临"

            # the marketplace ends the authorisation: window and tray agree within a few seconds
            market.post("/api/driver/auth/expire", json={"account_id": "shop-demo"}).raise_for_status()
            ended = time.monotonic()
            page = desktop.screen.wait_for_page_text(window, "授权失效", timeout=10)
            assert "重新扫码授权" in page
            wait_for_tooltip(desktop, item, "Tarnbo · Korvel授权已失效，请重新扫码授权", timeout=10)
            assert time.monotonic() - ended < 12
            desktop.screen.deselect(window)

            # a new scan: the reception comes back, also in the tray
            authorise_demo_shop(client, MARKET)
            wait_for(lambda: client.get("/api/status").json()["service_ready"], 30, what="the reception after the scan")
            wait_for_tooltip(desktop, item, "Tarnbo · 自动接待运行中", timeout=10)
        shell.proc.send_signal(signal.SIGTERM)
        assert shell.wait(25) == 0, shell.stderr()
    finally:
        model.stop()
