"""A seller's journeys in the real desktop window (the shell from the build
folder with the runtime assembled beside it, KORVEL_MARKETPLACE=demo, a fake
model).

The first run, clicked through in the window on a fresh data folder: the
setup wizard's AI check, its QR step with the demo shop's phone page opened
by the panel in the system browser (a recorder named by BROWSER) and
confirmed there as a phone does, the reception started from the wizard, a
question added to the knowledge base, and a buyer answered from it without
the model, the answer shown in the window's conversations.

Then the authorisation ended: the demo shop authorised, the reception on, a
buyer answered; the marketplace ends the authorisation and the window's
status card and the tray say so within a few seconds, and a new scan brings
the reception back."""

from __future__ import annotations

import signal
from contextlib import closing
from pathlib import Path
import time

import httpx

from conversation_stack import authorise_demo_shop, read_env_file, wait_for
from desktop_session import wait_until
from fake_model_server import FakeModelServer, text
from ports import free_port
from test_demo_marketplace import BUYER_PAGE, answers
from test_supervision import data_root, wait_running
from test_tray_state import wait_for_tooltip
from web_inspector import PageInspector, WindowPage

PANEL = "http://127.0.0.1:8765"
MARKET = BUYER_PAGE.rstrip("/")
TITLE = "Tarnbo · 自动客服工作台"


def start_demo_desktop(desktop, model: FakeModelServer, **extra_env: str):
    """The product as a seller starts it from the build folder, with the demo
    marketplace and the fake model; returns once the panel and the
    marketplace answer."""
    shell = desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, KORVEL_MARKETPLACE="demo",
                                API_KEY="desktop-journey-key", MODEL_BASE_URL=model.base_url,
                                MODEL_NAME="fake-model", REPLY_QUIET_SECONDS="0.3", **extra_env)
    wait_running(desktop, shell)
    wait_until(lambda: answers(BUYER_PAGE + "healthz"), 30, interval=0.2, what="the demo marketplace")
    return shell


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


def browser_recorder(folder: Path) -> tuple[str, Path]:
    """The seller's "system browser": a BROWSER setting whose command writes
    each address it is asked to open into a file, one a line."""
    recorder, opened = folder / "browser.sh", folder / "opened.txt"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    recorder.chmod(0o755)
    return f"{recorder} %s", opened


def opened_pages(opened: Path) -> list[str]:
    return opened.read_text("utf-8").split() if opened.exists() else []


def confirm_on_phone(url: str) -> None:
    """What the demo marketplace's phone page does for a seller who opens it
    and taps "确认授权" with the shop it offers."""
    assert url.startswith(f"{MARKET}/qr/"), url
    session = url.rstrip("/").rsplit("/", 1)[-1]
    with httpx.Client(base_url=MARKET, timeout=10, trust_env=False) as phone:
        assert "确认授权" in phone.get(url).text
        view = phone.get(f"/api/qr/sessions/{session}/phone").json()
        assert view["status"] in ("waiting", "scanned"), view
        confirmed = phone.post(f"/api/qr/sessions/{session}/confirm", json={"account_id": view["default_account_id"]})
        assert confirmed.json()["status"] == "confirmed", confirmed.text


# what the wizard shows, for the errors of the waits on it
WIZARD_STATE = ("(() => { const w = document.getElementById('setup-wizard');"
                " return w && {step: w.dataset.step, hidden: w.hidden, text: w.innerText}; })()")


def text_of(selector: str) -> str:
    """A page expression: the text of the element `selector` names ('' when none)."""
    return f"((document.querySelector({selector!r}) || {{}}).textContent || '').trim()"


def test_first_run_in_the_desktop_window_from_the_wizard_to_a_knowledge_base_answer(desktop):
    model = FakeModelServer()
    model.start()
    inspector = PageInspector(free_port())
    browser, opened = browser_recorder(desktop.tmp)
    try:
        shell = start_demo_desktop(desktop, model, BROWSER=browser, **inspector.env())
        window = desktop.screen.wait_for_window(TITLE, shell.pid, timeout=60)
        item = desktop.host.wait_for_items(1)[0]
        page = WindowPage(inspector, desktop.screen, window)
        page.wait("document.body.classList.contains('is-ready') && Boolean(document.getElementById('setup-wizard'))", 60,
                  what="the workbench in the window")

        # a fresh data folder: the wizard greets the seller on its first step
        assert "先确认 AI 服务已经准备好。" in desktop.screen.wait_for_page_text(window, "欢迎使用Tarnbo", timeout=20)
        desktop.screen.deselect(window)
        assert page.value("document.getElementById('setup-wizard').dataset.step") == "1"
        page.click("#wizard-check-ai")
        page.wait(text_of("#wizard-status-1") + " === 'AI 服务已准备好，可以继续扫码授权。'", 10, what="the AI check",
                  show=WIZARD_STATE)

        # step 2: the QR code, and the demo shop's phone page opened on this computer
        page.wait("document.getElementById('setup-wizard').dataset.step === '2'", 5, what="the wizard's step 2", show=WIZARD_STATE)
        page.click("#btn-scan-login-wizard")
        page.wait("(() => { const i = document.querySelector('#qr-panel-wizard .qr-panel__image');"
                  " return i && !i.hidden && i.src.startsWith('data:image/'); })()", 10, what="the QR code", show=WIZARD_STATE)
        assert page.value(text_of("#qr-panel-wizard .qr-panel__phone-page")) == "在本机打开演示手机页"
        assert opened_pages(opened) == []
        page.click("#qr-panel-wizard .qr-panel__phone-page")
        phone_url = wait_until(lambda: opened_pages(opened), 10, what="the phone page opened in the browser")[0]
        confirm_on_phone(phone_url)
        page.wait("document.getElementById('setup-wizard').dataset.step === '3'", 15, what="the wizard's step 3", show=WIZARD_STATE)
        assert page.value(text_of("#qr-panel-wizard .qr-panel__lines")).startswith("授权成功！新授权已生效。")
        assert opened_pages(opened) == [phone_url], "the panel opened the phone page once"

        # step 3: the reception on, the wizard done
        page.click("#wizard-start")
        page.wait(text_of("#status-label") + " === '客服接待中'", 30, what="the reception")
        page.wait("document.getElementById('setup-wizard').hidden", 5, what="the wizard to close")
        wait_for_tooltip(desktop, item, "Tarnbo · 自动接待运行中", timeout=10)

        # the seller adds a question and its answer to the knowledge base
        page.value("performance.clearResourceTimings(); 'cleared'")
        page.click('[data-tab="kb"]')
        page.wait("performance.getEntriesByType('resource')"
                  ".some((e) => e.name.endsWith('/api/kb') && e.responseEnd > 0)",
                  10, what="the knowledge base tab to load what is stored")
        page.click("#kb-add")
        page.wait("document.getElementById('kb-pair-dialog').open", 5, what="the question dialog")
        page.value("document.getElementById('kb-pair-q').value = '能包邮吗';"
                   " document.getElementById('kb-pair-a').value = '江浙沪包邮，其他地区补10元运费。'; 'typed'")
        page.click("#kb-pair-ok")
        page.wait("!document.getElementById('kb-pair-dialog').open && !document.getElementById('kb-unsaved').hidden",
                  5, what="the new pair, not yet saved")
        page.click("#kb-save")
        page.wait("document.getElementById('kb-unsaved').hidden", 10, what="the knowledge base saved")

        # a buyer asks: the knowledge base answers, the model is not asked
        asked = len(model.requests)
        with httpx.Client(base_url=MARKET, timeout=10, trust_env=False) as market:
            market.post("/api/driver/messages", json={"buyer_id": "first-buyer", "item_id": "item-camera",
                                                      "content": "能包邮吗"}).raise_for_status()
            reply = wait_for(lambda: buyer_reply(market, "first-buyer", "能包邮吗"), 20, what="the first answer")
        assert reply == "江浙沪包邮，其他地区补10元运费。"
        assert len(model.requests) == asked, "the knowledge base answered without the model"

        # the seller sees the conversation and its answer in the window
        page.click('[data-tab="chat"]')
        page.wait("document.getElementById('chat-list').innerText.includes('江浙沪包邮，其他地区补10元运费。')", 15,
                  what="the answer in the window's conversation list")
        shell.proc.send_signal(signal.SIGTERM)
        assert shell.wait(25) == 0, shell.stderr()
    finally:
        model.stop()


def test_the_authorisation_ends_in_the_desktop_window_and_a_new_scan_brings_the_reception_back(desktop):
    model = FakeModelServer()
    model.start()
    try:
        model.when("在吗", text("在的，欢迎光临"))
        shell = start_demo_desktop(desktop, model)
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
