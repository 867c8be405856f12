"""Phone notifications through the WxPusher service.

The service address is the setting ``WXPUSHER_BASE_URL`` and the
application's token the setting ``WXPUSHER_APP_TOKEN`` (a secret: it goes
only to the service). Without both, notifications run in dry-run mode: they
are recorded in the log and nothing is sent ("local" mode).

A phone is bound by scanning a QR code in the WxPusher app; the panel polls
the service for the scan at most every ``WXPUSHER_POLL_INTERVAL_SECONDS``
(default 10) and answers an earlier poll with 429 and ``retry_after_seconds``.

The bot calls ``notify(kind, text)`` for the alerts that ask for a phone
notification: a model failure, a paid order, a risk pause.
"""

from __future__ import annotations

import logging
import os
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Any


from storage import settings_area
from storage.settings_area import EndpointRow

log = logging.getLogger("korvel.panel.notify")

DEFAULT_POLL_INTERVAL_SECONDS = 10.0
BINDING_VALID_SECONDS = 1800
CALL_TIMEOUT_SECONDS = 5.0
SERVICE_OK = 1000

KIND_MODEL_FAILURE = "model_failure"
KIND_PAID_ORDER = "paid_order"
KIND_RISK_PAUSE = "risk_pause"
KIND_BOT_EXIT = "bot_exit"
NOTIFY_KINDS = {
    KIND_BOT_EXIT: "客服进程意外退出",
    KIND_MODEL_FAILURE: "AI 回复失败",
    KIND_PAID_ORDER: "买家已付款",
    KIND_RISK_PAUSE: "安全验证暂停",
}

SERVICE_ERROR_MESSAGE = "WxPusher 服务暂时不可用，请稍后重试。"


class NotifyError(Exception):
    pass


def service_config() -> tuple[str, str] | None:
    base = os.environ.get("WXPUSHER_BASE_URL", "").strip().rstrip("/")
    token = os.environ.get("WXPUSHER_APP_TOKEN", "").strip()
    return (base, token) if base and token else None


def poll_interval() -> float:
    try:
        value = float(os.environ.get("WXPUSHER_POLL_INTERVAL_SECONDS", "") or DEFAULT_POLL_INTERVAL_SECONDS)
    except ValueError:
        return DEFAULT_POLL_INTERVAL_SECONDS
    return value if value > 0 else DEFAULT_POLL_INTERVAL_SECONDS


def mask_uid(uid: str) -> str:
    return f"WxPusher 手机 ···{uid[-4:]}" if len(uid) >= 4 else "WxPusher 手机"


def _service_call(method: str, path: str, *, json: dict | None = None, params: dict | None = None) -> httpx.Response:
    import httpx
    config = service_config()
    if config is None:
        raise NotifyError("not configured")
    base, _ = config
    try:
        with httpx.Client(base_url=base, timeout=CALL_TIMEOUT_SECONDS, trust_env=False) as client:
            return client.request(method, path, json=json, params=params)
    except httpx.HTTPError as error:
        raise NotifyError(SERVICE_ERROR_MESSAGE) from error


def _service_data(response: httpx.Response) -> Any:
    try:
        body = response.json()
    except ValueError as error:
        raise NotifyError(SERVICE_ERROR_MESSAGE) from error
    if response.status_code != 200 or not isinstance(body, dict) or body.get("code") != SERVICE_OK:
        message = body.get("msg") if isinstance(body, dict) else ""
        raise NotifyError(str(message or SERVICE_ERROR_MESSAGE))
    return body.get("data")


def notification_summary() -> dict[str, Any]:
    endpoints = settings_area.list_endpoints()
    return {"configured": bool(endpoints), "recipient_count": len(endpoints), "mode": "cloud" if service_config() else "local"}


def status() -> dict[str, Any]:
    endpoints = settings_area.list_endpoints()
    return {
        "success": True,
        "mode": "cloud" if service_config() else "local",
        "notification": {"configured": bool(endpoints), "recipient_count": len(endpoints)},
        "endpoints": [
            {"endpoint_id": row.endpoint_id, "target_masked": row.target_masked, "verified_at": row.verified_at}
            for row in endpoints
        ],
    }


@dataclass
class Binding:
    session_id: str
    code: str
    qr_url: str
    expires_at: float
    status: str = "waiting"
    last_service_poll: float = 0.0


class BindingSessions:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._sessions: dict[str, Binding] = {}

    def start(self) -> dict[str, Any]:
        config = service_config()
        if config is None:
            return {"success": False, "code": "not_configured", "message": "当前为本地模式，暂不支持云端绑定手机提醒。"}
        _, token = config
        try:
            data = _service_data(
                _service_call("POST", "/api/fun/create/qrcode", json={"appToken": token, "extra": "tarnbo", "validTime": BINDING_VALID_SECONDS})
            )
        except NotifyError as error:
            return {"success": False, "code": "service_error", "message": str(error)}
        if not isinstance(data, dict) or not data.get("code") or not data.get("url"):
            return {"success": False, "code": "service_error", "message": SERVICE_ERROR_MESSAGE}
        expires = data.get("expires")
        expires_at = float(expires) / 1000 if isinstance(expires, (int, float)) and expires > 1e11 else time.time() + BINDING_VALID_SECONDS
        binding = Binding(secrets.token_urlsafe(12), str(data["code"]), str(data["url"]), expires_at)
        with self._lock:
            self._sessions = {k: v for k, v in self._sessions.items() if v.expires_at > time.time() - 3600}
            self._sessions[binding.session_id] = binding
        return {"success": True, "binding": self._describe(binding)}

    def _describe(self, binding: Binding, retry_after: float | None = None) -> dict[str, Any]:
        return {
            "session_id": binding.session_id,
            "qr_url": binding.qr_url,
            "expires_at": binding.expires_at,
            "status": binding.status,
            "retry_after_seconds": int(round(retry_after if retry_after is not None else poll_interval())),
        }

    def poll(self, session_id: str) -> tuple[int, dict[str, Any]]:
        with self._lock:
            binding = self._sessions.get(session_id or "")
        if binding is None:
            return 404, {"success": False, "code": "not_found", "message": "绑定会话不存在，请重新生成二维码。"}
        if binding.status in ("bound", "expired"):
            return 200, {"success": True, "binding": self._describe(binding)}
        now = time.time()
        if now >= binding.expires_at:
            binding.status = "expired"
            return 200, {"success": True, "binding": self._describe(binding)}
        wait = binding.last_service_poll + poll_interval() - now
        if wait > 0:
            return 429, {"success": False, "code": "too_early", "message": "请稍后再查询绑定状态。", "binding": self._describe(binding, wait), "retry_after_seconds": int(wait + 0.999)}
        binding.last_service_poll = now
        try:
            response = _service_call("GET", "/api/fun/scan-qrcode-uid", params={"code": binding.code})
        except NotifyError as error:
            return 502, {"success": False, "code": "service_error", "message": str(error)}
        if response.status_code == 429:
            retry = response.headers.get("retry-after", "")
            seconds = float(retry) if retry.replace(".", "", 1).isdigit() else poll_interval()
            binding.last_service_poll = now + max(0.0, seconds - poll_interval())
            return 429, {"success": False, "code": "rate_limited", "message": "请稍后再查询绑定状态。", "binding": self._describe(binding, seconds), "retry_after_seconds": int(seconds + 0.999)}
        try:
            uid = _service_data(response)
        except NotifyError:
            uid = None
            if response.status_code >= 500:
                return 502, {"success": False, "code": "service_error", "message": SERVICE_ERROR_MESSAGE}
        if isinstance(uid, str) and uid:
            settings_area.add_endpoint(EndpointRow(secrets.token_hex(8), uid, mask_uid(uid), None))
            binding.status = "bound"
            log.info("a phone was bound for notifications")
        return 200, {"success": True, "binding": self._describe(binding)}


binding_sessions = BindingSessions()


def _send(uids: list[str], text: str) -> None:
    config = service_config()
    assert config is not None
    _, token = config
    _service_data(_service_call("POST", "/api/send/message", json={"appToken": token, "content": text, "contentType": 1, "uids": uids}))


def send_test(endpoint_id: str, message: str) -> tuple[int, dict[str, Any]]:
    endpoints = settings_area.list_endpoints()
    target = next((row for row in endpoints if row.endpoint_id == endpoint_id), None) if endpoint_id else (endpoints[0] if endpoints else None)
    text = (message or "").strip()[:500] or "如果看到这条消息，说明Tarnbo手机提醒已绑定成功。"
    if service_config() is None:
        log.info("phone notification test (dry run)")
        return 200, {"success": True, "dry_run": True, "message": "测试已记录（当前为演练模式）。"}
    if target is None:
        return 404, {"success": False, "dry_run": False, "message": "还没有绑定手机，请先绑定。"}
    try:
        _send([target.uid], text)
    except NotifyError as error:
        return 502, {"success": False, "dry_run": False, "message": str(error)}
    settings_area.mark_endpoint_verified(target.endpoint_id)
    return 200, {"success": True, "dry_run": False, "message": "测试提醒已发出，请查看 WxPusher App。"}


def delete_endpoint(endpoint_id: str) -> bool:
    return settings_area.delete_endpoint(endpoint_id)


def notify(kind: str, text: str) -> dict[str, Any]:
    """Sends a phone notification to every bound phone. Never raises: a
    failure is logged and reported in the answer. Dry run without a service."""
    title = NOTIFY_KINDS.get(kind)
    if title is None:
        raise ValueError(f"unknown notification kind {kind!r}")
    content = f"【Tarnbo · {title}】{(text or '').strip()[:400]}"
    try:
        endpoints = settings_area.list_endpoints()
    except Exception as error:
        log.warning("phone notification %s not sent: bound phones cannot be read (%s)", kind, type(error).__name__)
        return {"success": False, "dry_run": False, "sent": 0}
    if service_config() is None:
        log.info("phone notification %s (dry run, %d bound phones)", kind, len(endpoints))
        return {"success": True, "dry_run": True, "sent": 0}
    if not endpoints:
        return {"success": True, "dry_run": False, "sent": 0}
    try:
        _send([row.uid for row in endpoints], content)
    except NotifyError as error:
        log.warning("phone notification %s failed: %s", kind, error)
        return {"success": False, "dry_run": False, "sent": 0}
    log.info("phone notification %s sent to %d phones", kind, len(endpoints))
    return {"success": True, "dry_run": False, "sent": len(endpoints)}


# -- the bot's side ------------------------------------------------------------------

MODEL_FAILURE_GAP_SECONDS = 600.0
_last_sent: dict[str, float] = {}
_last_sent_lock = threading.Lock()


def notify_in_background(kind: str, text: str, *, min_gap: float = 0.0) -> bool:
    """``notify`` on a thread of its own, so that the bot's loop never waits
    for the service; a kind sent less than ``min_gap`` seconds ago is skipped.
    Returns whether a notification was started."""
    now = time.monotonic()
    with _last_sent_lock:
        if min_gap and now - _last_sent.get(kind, float("-inf")) < min_gap:
            return False
        _last_sent[kind] = now
    threading.Thread(target=notify, args=(kind, text), name=f"notify-{kind}", daemon=True).start()
    return True


class PhoneAlerts:
    """Alert sink of the bot: a model failure becomes a phone notification
    (at most one every ten minutes)."""

    def notify(self, alert) -> None:
        if getattr(alert, "kind", "") == "model_failed":
            notify_in_background(KIND_MODEL_FAILURE, getattr(alert, "message", ""), min_gap=MODEL_FAILURE_GAP_SECONDS)


class NotifyingConnector:
    """Wraps the bot's marketplace connector: a paid order sends a phone
    notification as its event passes; everything else is the connector's."""

    def __init__(self, connector) -> None:
        self._connector = connector

    def __getattr__(self, name: str):
        return getattr(self._connector, name)

    async def events(self):
        from marketplace.connector import OrderEvent

        async for event in self._connector.events():
            if isinstance(event, OrderEvent) and event.kind == "paid":
                item = getattr(event, "item_name", "") or getattr(event, "item_id", "")
                notify_in_background(KIND_PAID_ORDER, f"买家已付款{('：' + item) if item else ''}。请及时发货。")
            yield event
