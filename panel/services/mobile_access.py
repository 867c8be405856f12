"""Mobile access as the settings tab shows it: the tunnel client's state, its
start and stop, and the check that the public address reaches this panel.

The tunnel client comes with the runtime (``find_cloudflared(install=False)``);
the tunnel's token is the setting ``MOBILE_TUNNEL_TOKEN`` (a secret) and its
fixed public address ``MOBILE_PUBLIC_URL``.
"""

from __future__ import annotations

import io
import logging
import os
import threading
import time
from typing import Any
from urllib.parse import urlsplit


from tunnel.manager import (
    MobileAccessError,
    find_cloudflared,
    mobile_access_manager,
    mobile_access_probe_id,
    normalized_public_url,
)

log = logging.getLogger("korvel.panel.mobile_access")

PROBE_INTERVAL_SECONDS = 10.0
PROBE_TIMEOUT_SECONDS = 4.0

CLIENT_MISSING_MESSAGE = "这台电脑缺少手机通道组件（cloudflared），暂时无法开启手机访问。请重新安装本软件或联系维护者。"
NOT_CONFIGURED_MESSAGE = "手机通道尚未配置固定地址，请联系维护者完成配置。"
STARTED_MESSAGE = "已开启固定手机地址，首次扫码后以后直接刷新即可。"
STOPPED_MESSAGE = "手机访问已关闭。"
OPENED_MESSAGE = "已在浏览器中打开手机地址。"
NOT_RUNNING_MESSAGE = "手机访问未开启，没有可打开的地址。"
NO_BROWSER_MESSAGE = "无法打开浏览器，请复制链接后在浏览器中打开。"


class _Probe:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.url = ""
        self.ok = False
        self.checked_at = 0.0
        self.running = False

    def result(self, public_url: str) -> bool:
        with self.lock:
            if self.url != public_url:
                self.url, self.ok, self.checked_at = public_url, False, 0.0
            due = not self.running and time.monotonic() - self.checked_at >= PROBE_INTERVAL_SECONDS
            if due:
                self.running = True
            ok = self.ok
        if due:
            threading.Thread(target=self._check, args=(public_url,), name="mobile-probe", daemon=True).start()
        return ok

    def _check(self, public_url: str) -> None:
        import httpx
        ok = False
        expected = mobile_access_probe_id({"MOBILE_PUBLIC_URL": public_url})
        try:
            with httpx.Client(timeout=PROBE_TIMEOUT_SECONDS, trust_env=False) as client:
                answer = client.get(public_url + "/api/mobile-access/health")
            ok = answer.status_code == 200 and expected != "" and answer.json().get("probe_id") == expected
        except (httpx.HTTPError, ValueError, AttributeError):
            ok = False
        with self.lock:
            if self.url == public_url:
                self.ok, self.checked_at = ok, time.monotonic()
            self.running = False

    def reset(self) -> None:
        with self.lock:
            self.ok, self.checked_at = False, 0.0


_probe = _Probe()


def _configuration() -> tuple[str, str]:
    return os.environ.get("MOBILE_TUNNEL_TOKEN", "").strip(), normalized_public_url(os.environ.get("MOBILE_PUBLIC_URL", ""))


def status(*, can_manage: bool, is_remote: bool) -> dict[str, Any]:
    token, public_url = _configuration()
    client = find_cloudflared(install=False)
    tunnel = mobile_access_manager.status()
    answer: dict[str, Any] = {
        "success": True,
        "process_running": tunnel.running,
        "public_probe_ok": False,
        "public_url": public_url if tunnel.running else "",
        # the stable origin is news only to a page opened through it (a phone);
        # a browser on this computer reaches the panel over loopback
        "stable_url": public_url if is_remote else "",
        "stable_configured": bool(token and public_url),
        "error": "",
        "message": "",
        "can_manage": can_manage,
        "is_remote": is_remote,
        "mode": "tunnel" if client else "unavailable",
        "client_available": client is not None,
    }
    if client is None and not tunnel.running:
        answer["message"] = CLIENT_MISSING_MESSAGE
    if tunnel.running and public_url:
        answer["public_probe_ok"] = _probe.result(public_url)
    return answer


def start() -> dict[str, Any]:
    token, public_url = _configuration()
    if find_cloudflared(install=False) is None:
        return {"success": False, "code": "tunnel_client_missing", "message": CLIENT_MISSING_MESSAGE}
    if not token or not public_url:
        return {"success": False, "code": "not_configured", "message": NOT_CONFIGURED_MESSAGE}
    try:
        mobile_access_manager.start(token, public_url)
    except (MobileAccessError, OSError) as error:
        log.error("mobile access did not start: %s", error)
        return {"success": False, "code": "start_failed", "message": "手机访问开启失败，请检查网络后重试。"}
    _probe.reset()
    return {"success": True, "message": STARTED_MESSAGE}


def stop() -> dict[str, Any]:
    mobile_access_manager.stop()
    _probe.reset()
    return {"success": True, "message": STOPPED_MESSAGE}


def qr_png(value: str) -> bytes | None:
    """A PNG QR code of an http(s) address; None for anything else."""
    import segno
    text = (value or "").strip()
    parts = urlsplit(text)
    if len(text) > 512 or parts.scheme not in ("http", "https") or not parts.hostname:
        return None
    buffer = io.BytesIO()
    segno.make(text, error="m").save(buffer, kind="png", scale=6, border=2)
    return buffer.getvalue()


def open_public_url() -> dict[str, Any]:
    """Opens the tunnel's public address in the seller's browser on this
    computer (the desktop window cannot open windows). Only that address,
    never one a request names."""
    from services.notices.verification import open_in_browser

    _, public_url = _configuration()
    if not public_url or not mobile_access_manager.status().running:
        return {"success": False, "code": "not_running", "message": NOT_RUNNING_MESSAGE}
    if not open_in_browser(public_url):
        return {"success": False, "code": "no_browser", "message": NO_BROWSER_MESSAGE}
    return {"success": True, "message": OPENED_MESSAGE}
