"""Mobile access: the tunnel client, the probe marker and the health route."""

from __future__ import annotations

import time

import pytest

from tunnel import manager as mobile_access
from utils.runtime_paths import get_runtime_paths
from tunnel.manager import MobileAccessError, MobileAccessManager, find_cloudflared, mobile_access_probe_id


@pytest.mark.parametrize(
    ("url", "marker"),
    [
        ("https://shop.example.com", True),
        ("  https://Shop.Example.com:443/ ", True),
        ("https://shop.example.com:8443/path", True),
        ("http://shop.example.com", False),
        ("https://", False),
        ("https://user:pw@shop.example.com", False),
        ("https://shop.example.com:99999", False),
        ("", False),
    ],
)
def test_probe_marker_needs_a_public_https_address(url, marker):
    assert bool(mobile_access_probe_id({"MOBILE_PUBLIC_URL": url})) is marker


def test_probe_marker_is_stable_per_address():
    first = mobile_access_probe_id({"MOBILE_PUBLIC_URL": "https://shop.example.com"})
    assert first == mobile_access_probe_id({"MOBILE_PUBLIC_URL": "https://SHOP.example.com/"})
    assert first != mobile_access_probe_id({"MOBILE_PUBLIC_URL": "https://other.example.com"})
    assert mobile_access_probe_id({}) == ""


@pytest.fixture
def fake_cloudflared(tmp_path, isolated_environ, monkeypatch):
    """An executable in the tunnel client's place that records how it was
    started and runs until it is stopped."""
    record = tmp_path / "cloudflared.args"
    tool = tmp_path / "bin" / "cloudflared"
    tool.parent.mkdir()
    tool.write_text(
        f'#!/bin/sh\nprintf "%s|" "$@" > "{record}"\nprintf "\\n%s" "$TUNNEL_TOKEN" >> "{record}"\n'
        'echo "tunnel client started"\nexec sleep 60\n',
        encoding="utf-8",
    )
    tool.chmod(0o755)
    monkeypatch.setenv("KORVEL_CLOUDFLARED", str(tool))
    return tool, record


def test_find_cloudflared_takes_the_shipped_tool_and_never_downloads(fake_cloudflared, monkeypatch, tmp_path):
    tool, _ = fake_cloudflared
    assert find_cloudflared(install=False) == str(tool)
    monkeypatch.setenv("KORVEL_CLOUDFLARED", str(tmp_path / "absent"))
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(mobile_access, "_bundled_tool_folders", lambda: [tmp_path / "empty"])
    assert find_cloudflared(install=True) is None
    assert not (tmp_path / "absent").exists()


def test_manager_runs_the_tunnel_with_the_token_out_of_sight_and_stops_it(fake_cloudflared):
    _, record = fake_cloudflared
    manager = MobileAccessManager()
    status = manager.start("secret-token", public_url="https://shop.example.com/")
    assert status.running and status.public_url == "https://shop.example.com"
    deadline = time.monotonic() + 5
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    arguments, token = record.read_text(encoding="utf-8").split("\n")
    assert arguments == "tunnel|--no-autoupdate|run|"
    assert token == "secret-token"

    # its output reaches the mobile access log (through the panel, rotated by size)
    log = get_runtime_paths().mobile_access_log_file
    deadline = time.monotonic() + 5
    while "tunnel client started" not in (log.read_text("utf-8") if log.exists() else "") and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "tunnel client started" in log.read_text("utf-8")

    manager.stop()
    assert manager.status().running is False
    manager.stop()  # stopping twice is harmless


def test_manager_refuses_to_start_without_token_or_tool(isolated_environ, monkeypatch, tmp_path):
    manager = MobileAccessManager()
    with pytest.raises(MobileAccessError, match="token"):
        manager.start("  ")
    monkeypatch.setattr(mobile_access, "find_cloudflared", lambda install=False: None)
    with pytest.raises(MobileAccessError, match="missing"):
        manager.start("token")
    manager.stop()


def test_health_route_is_public_and_reports_the_marker_of_the_configured_address(start_panel):
    panel = start_panel(MOBILE_PUBLIC_URL="https://shop.example.com")
    with panel.client() as client:
        response = client.get("/api/mobile-access/health")
    assert response.status_code == 200
    assert response.json() == {
        "ok": True,
        "probe_id": mobile_access_probe_id({"MOBILE_PUBLIC_URL": "https://shop.example.com"}),
    }


def test_the_public_address_opens_in_the_sellers_browser_and_the_stable_origin_is_news_only_to_a_phone(
    start_panel, fake_cloudflared, tmp_path
):
    tool, _ = fake_cloudflared
    opened = tmp_path / "opened.txt"
    recorder = tmp_path / "browser.sh"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n', encoding="utf-8")
    recorder.chmod(0o755)
    panel = start_panel(KORVEL_CLOUDFLARED=str(tool), MOBILE_TUNNEL_TOKEN="secret-token",
                        MOBILE_PUBLIC_URL="https://shop.example.com", BROWSER=f"{recorder} %s")
    with panel.client() as client:
        assert panel.login(client).status_code == 200
        # nothing to open while the tunnel is down
        closed = client.post("/api/mobile-access/open").json()
        assert (closed["success"], closed["code"]) == (False, "not_running")
        assert client.post("/api/mobile-access/start").json()["success"] is True
        try:
            local = client.get("/api/mobile-access/status").json()
            # a browser on this computer (loopback) has no use for the stable origin
            assert (local["public_url"], local["stable_url"], local["is_remote"]) == ("https://shop.example.com", "", False)
            through_tunnel = client.get("/api/mobile-access/status", headers={"cf-connecting-ip": "203.0.113.9"}).json()
            assert (through_tunnel["stable_url"], through_tunnel["is_remote"], through_tunnel["can_manage"]) == (
                "https://shop.example.com", True, False)
            # the tunnel's own address only, in the browser BROWSER names; never from a phone
            answer = client.post("/api/mobile-access/open", json={"url": "https://evil.example"}).json()
            assert answer == {**answer, "success": True, "message": "已在浏览器中打开手机地址。"}
            deadline = time.monotonic() + 5
            while not opened.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert opened.read_text(encoding="utf-8").split() == ["https://shop.example.com"]
            refused = client.post("/api/mobile-access/open", headers={"cf-connecting-ip": "203.0.113.9"})
            assert refused.status_code == 403
        finally:
            client.post("/api/mobile-access/stop")
