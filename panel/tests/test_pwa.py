"""The installable app's files as the panel serves them, and the login page's
hint about the desktop's automatic login."""

from __future__ import annotations

import json
import re

import pytest

DESKTOP_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) KorvelDesktop/0.1.36"
PHONE_AGENT = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36"

AUTOMATIC = "桌面版打开时会自动登录，请稍候；如果一直停留在此页，请使用管理员邮箱和在「设置」页「工作台登录」中设置的密码登录（还没设置密码时用管理员密钥）。"
SWITCHED_OFF = "桌面版的自动登录已关闭，请使用管理员邮箱和在「设置」页「工作台登录」中设置的密码登录（还没设置密码时用管理员密钥）。"
ELSEWHERE = "在手机或其他浏览器上，请使用管理员邮箱和在「设置」页「工作台登录」中设置的密码登录（还没设置密码时用管理员密钥）。"


def test_manifest_is_public_with_its_type_and_revalidated(shared_panel):
    with shared_panel.client() as client:
        response = client.get("/manifest.webmanifest")
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/manifest+json"
    assert response.headers["cache-control"] == "no-cache"
    manifest = json.loads(response.text)
    assert manifest["name"] == "Tarnbo · 自动客服工作台"
    assert manifest["short_name"] == "Tarnbo"
    assert manifest["description"] == "Korvel卖家的 AI 自动客服工作台"
    assert (manifest["id"], manifest["start_url"], manifest["scope"]) == ("/", "/", "/")
    assert manifest["display"] == "standalone"
    assert manifest["display_override"] == ["window-controls-overlay", "standalone", "minimal-ui"]
    assert manifest["orientation"] == "any"
    assert manifest["background_color"] == manifest["theme_color"] == "#ffffff"
    assert manifest["lang"] == "zh-CN"
    assert manifest["categories"] == ["business", "productivity"]
    assert [(i["src"], i["sizes"], i["type"], i["purpose"]) for i in manifest["icons"]] == [
        ("/static/assets/app-icon-192.png", "192x192", "image/png", "any maskable"),
        ("/static/assets/app-icon-512.png", "512x512", "image/png", "any maskable"),
    ]
    assert [(s["name"], s["short_name"], s["url"], s["icons"][0]["src"]) for s in manifest["shortcuts"]] == [
        ("查看对话", "对话", "/?tab=chat", "/static/assets/app-icon-192.png"),
        ("工作台设置", "设置", "/?tab=settings", "/static/assets/app-icon-192.png"),
    ]


def test_icons_have_their_sizes(shared_panel):
    with shared_panel.client() as client:
        for path, size in (
            ("/static/assets/app-icon-192.png", 192),
            ("/static/assets/app-icon-512.png", 512),
            ("/static/assets/apple-touch-icon.png", 180),
        ):
            response = client.get(path)
            assert response.status_code == 200, path
            assert response.headers["content-type"] == "image/png"
            png = response.content
            assert png[:8] == b"\x89PNG\r\n\x1a\n"
            width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
            assert (width, height) == (size, size), path
            # Maskable and for iOS: the corners are painted, not transparent (RGBA, 8 bits).
            assert png[24:26] == b"\x08\x06"


def test_service_worker_is_never_taken_from_the_http_cache(shared_panel):
    with shared_panel.client() as client:
        response = client.get("/service-worker.js")
    assert response.status_code == 200
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"
    assert "no-store" in response.headers["cache-control"]
    assert response.headers["service-worker-allowed"] == "/"
    assert "const CACHE_NAME = 'korvel-pwa-v2';" in response.text


def test_offline_page_and_installer_need_no_login(shared_panel):
    with shared_panel.client() as client:
        offline = client.get("/static/offline.html")
        installer = client.get("/static/pwa.js")
    assert offline.status_code == 200 and "暂时连接不到桌面工作台" in offline.text
    assert installer.status_code == 200


def test_every_page_loads_the_installer(shared_panel):
    with shared_panel.client() as client:
        pages = {"/login": client.get("/login").text}
        shared_panel.login(client)
        pages["/"] = client.get("/").text
        pages["/operator"] = client.get("/operator").text
    for path, page in pages.items():
        assert re.search(r'<script type="module" src="/static/v/[^/"]+/pwa\.js">', page), path
        assert '<link rel="manifest" href="/manifest.webmanifest">' in page, path
        assert re.search(r"/static/v/[^/]+/assets/apple-touch-icon\.png", page), path


def hint_of(page: str) -> str:
    return page.split('id="login-hint">', 1)[1].split("</p>", 1)[0].strip()


@pytest.mark.parametrize(
    ("value", "enabled"),
    [("1", True), ("yes", True), ("true", True), ("", False), ("0", False), ("TRUE", False), ("on", False)],
)
def test_desktop_login_switch_follows_the_shell(value, enabled):
    from panel_settings import get_settings

    # the window signs itself in by default; with that switched off, only the
    # shell's login verification does
    assert get_settings({"KORVEL_DESKTOP_LOGIN_VERIFY": value}).desktop_login_enabled is True
    off = {"KORVEL_DESKTOP_LOGIN_VERIFY": value, "DESKTOP_AUTO_LOGIN": "0"}
    assert get_settings(off).desktop_login_enabled is enabled


def login_hints(panel, cases):
    with panel.client() as client:
        return [hint_of(client.get("/login", headers={"User-Agent": agent, **headers}).text) for agent, headers in cases]


TUNNEL = {"CF-Connecting-IP": "203.0.113.9"}


def test_login_hint_with_the_desktop_login_switched_on(start_panel):
    panel = start_panel(KORVEL_DESKTOP_LOGIN_VERIFY="1")
    cases = [(DESKTOP_AGENT, {}), (PHONE_AGENT, {}), (DESKTOP_AGENT, TUNNEL)]
    # through the mobile-access tunnel the desktop's name does not count
    assert login_hints(panel, cases) == [AUTOMATIC, ELSEWHERE, ELSEWHERE]


def test_login_hint_with_the_desktop_login_switched_off(start_panel):
    panel = start_panel(DESKTOP_AUTO_LOGIN="off")
    cases = [(DESKTOP_AGENT, {}), (PHONE_AGENT, {})]
    assert login_hints(panel, cases) == [SWITCHED_OFF, ELSEWHERE]
