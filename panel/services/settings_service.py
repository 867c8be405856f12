"""Rules of the settings tab: the summary, the reception habits, saving the
settings form into ``.env``, the model connection test and the
configuration self-check."""

from __future__ import annotations

import logging
import math
import os
import re
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlsplit


from panel_settings import DEFAULT_MODEL_BASE_URL, DEFAULT_MODEL_NAME, get_settings
from services import accounts
from services.bot_restart import restart_if_running
from services.settings_form import (
    API_KEY_PLACEHOLDER,
    FIELDS,
    MULTILINE_KEYS as MULTILINE_SETTINGS,
    REPLY_STYLE_PRESETS,
    STORED_SECRET_MARK,
    decode_multiline,
    encode_multiline,
)
from storage import settings_area
from utils.env_file import EnvFileError, update_env_file
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.settings")

AUTO_START_PREFERENCE = "auto_start_reception"
MANUAL_TIMEOUT_SETTING = "MANUAL_MODE_TIMEOUT"
MANUAL_TIMEOUT_CHOICES_HOURS = (0.5, 1.0, 2.0, 4.0)
DEFAULT_MANUAL_TIMEOUT_HOURS = 1.0

# Settings the bot reads: a change restarts a running bot.
BOT_SETTINGS = frozenset(
    {
        "API_KEY",
        "MODEL_BASE_URL",
        "MODEL_NAME",
        "MANUAL_MODE_TIMEOUT",
        "AI_TEMPERATURE",
        "AI_MAX_TOKENS",
        "REPLY_STYLE_PRESET",
        "REPLY_STYLE_EXTRA",
        "CUSTOM_SYSTEM_PROMPT",
    }
)

MODEL_TEST_TIMEOUT_SECONDS = 5.0
CHECK_CONFIG_BUDGET_SECONDS = 6.0


def setting_text(name: str, environ: Mapping[str, str] | None = None) -> str:
    """A setting's value as its reader wants it (multi-line ones decoded)."""
    env = os.environ if environ is None else environ
    value = env.get(name, "")
    return decode_multiline(value) if name in MULTILINE_SETTINGS else value


# -- summary and preferences ----------------------------------------------------


def manual_timeout_hours(environ: Mapping[str, str] | None = None) -> float:
    env = os.environ if environ is None else environ
    try:
        seconds = float(env.get(MANUAL_TIMEOUT_SETTING, "") or DEFAULT_MANUAL_TIMEOUT_HOURS * 3600)
    except ValueError:
        return DEFAULT_MANUAL_TIMEOUT_HOURS
    return round(seconds / 3600, 2) if seconds > 0 else 0.0


def auto_start_reception() -> bool:
    return settings_area.read_preferences().get(AUTO_START_PREFERENCE, "") == "true"


def settings_summary(user_email: str) -> dict[str, Any]:
    from services.phone_notify import notification_summary

    settings = get_settings()
    current = accounts.current_account()
    return {
        "success": True,
        "korvel": {
            "user_id": current.user_id if current else "",
            "display_name": current.display_name if current else "",
            "authorized": accounts.account_authorized(),
            "verified_at": current.verified_at if current else None,
        },
        "app_account": {"email": user_email or settings.admin_login_email},
        "preferences": {
            "auto_start_reception": auto_start_reception(),
            "manual_timeout_hours": manual_timeout_hours(),
        },
        "version": {"version": settings.app_version, "commit": os.environ.get("KORVEL_APP_COMMIT", "").strip()},
        "phone_notifications": notification_summary(),
    }


def save_preferences(raw: Mapping[str, Any]) -> dict[str, Any]:
    errors: dict[str, str] = {}
    auto = raw.get("auto_start_reception")
    if not isinstance(auto, bool):
        errors["auto_start_reception"] = "请选择开启或关闭。"
    hours = raw.get("manual_timeout_hours")
    if isinstance(hours, bool) or not isinstance(hours, (int, float)) or float(hours) not in MANUAL_TIMEOUT_CHOICES_HOURS:
        errors["manual_timeout_hours"] = "请选择 0.5、1、2 或 4 小时。"
    if errors:
        return {"success": False, "message": "习惯设置有误，请检查后重试。", "errors": errors}
    settings_area.write_preferences({AUTO_START_PREFERENCE: "true" if auto else "false"})
    seconds = str(int(float(hours) * 3600))
    changed = os.environ.get(MANUAL_TIMEOUT_SETTING, "") != seconds
    write_settings({MANUAL_TIMEOUT_SETTING: seconds})
    if changed:
        restart_if_running()
    return {"success": True, "message": "习惯设置已保存。"}


# -- the seller's preferences: reception habits and the order message -------------
# The order message lives in the knowledge base of the current account.

HABIT_FIELDS = ("auto_start_reception", "manual_timeout_hours")
ORDER_FIELDS = ("post_order_reply_enabled", "post_order_reply_template")


def preferences() -> dict[str, Any]:
    from services.kb.content import order_preferences
    from services.kb.scope import current_scope

    habits = {"auto_start_reception": auto_start_reception(), "manual_timeout_hours": manual_timeout_hours()}
    order = order_preferences(current_scope())
    return {"success": True, **habits, **order, "preferences": {**habits, **order}}


def save_all_preferences(raw: Mapping[str, Any]) -> dict[str, Any]:
    """Saves the habits, the order message or both, as the body holds them."""
    from services.kb.content import save_order_preferences

    if not any(name in raw for name in ORDER_FIELDS):
        return save_preferences(raw)
    saved = save_order_preferences(raw)
    if any(name in raw for name in HABIT_FIELDS):
        habits = save_preferences(raw)
        if not habits["success"]:
            return habits
    return {**saved, "preferences": preferences()["preferences"]}


# -- the settings form ----------------------------------------------------------

_MODEL_NAME_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._:/@+-]{0,127}$")
_FIELD_BY_KEY = {field["key"]: field for field in FIELDS}


def _number(text: str, *, integer: bool) -> float | None:
    try:
        value = int(text) if integer else float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def validate_form(form: Mapping[str, str], environ: Mapping[str, str] | None = None) -> tuple[dict[str, str], dict[str, str]]:
    """The values to write and the errors, both keyed by setting name. Only
    the form's own settings are looked at; anything else in the post is
    ignored and never written."""
    env = os.environ if environ is None else environ
    values: dict[str, str] = {}
    errors: dict[str, str] = {}
    for key, field in _FIELD_BY_KEY.items():
        if key not in form:
            continue
        raw = form[key]
        text = raw.strip() if field["type"] != "textarea" else raw.replace("\r\n", "\n").strip()
        if key == "API_KEY":
            if text in ("", STORED_SECRET_MARK):
                if not env.get("API_KEY", "").strip() or env.get("API_KEY", "").strip() == API_KEY_PLACEHOLDER:
                    errors[key] = "请填写模型 API Key。"
                continue  # keep the stored key
            if text == API_KEY_PLACEHOLDER or "apikey通过" in text:
                errors[key] = "请填写真实的 API Key，而不是提示文字。"
            elif len(text) > 512:
                errors[key] = "API Key 过长（最多 512 个字符）。"
            elif any(ch.isspace() for ch in text) or not text.isprintable():
                errors[key] = "API Key 不能包含空格或换行。"
            elif text[0] in "\"'" or text[-1] in "\"'":
                errors[key] = "API Key 不能以引号开头或结尾。"
            else:
                values[key] = text
        elif key == "MODEL_BASE_URL":
            if not text:
                values[key] = ""
                continue
            parts = urlsplit(text)
            if len(text) > 2048:
                errors[key] = "地址过长（最多 2048 个字符）。"
            elif parts.scheme not in ("http", "https") or not parts.hostname or any(ch.isspace() for ch in text):
                errors[key] = "请填写 http:// 或 https:// 开头的完整地址。"
            elif parts.username or parts.password:
                errors[key] = "地址中不能包含用户名或密码。"
            else:
                values[key] = text.rstrip("/")
        elif key == "MODEL_NAME":
            if text and not _MODEL_NAME_PATTERN.match(text):
                errors[key] = "模型名称只能包含字母、数字和 . _ : / @ + -，最多 128 个字符。"
            else:
                values[key] = text
        elif key == "MANUAL_MODE_TIMEOUT":
            number = _number(text, integer=True) if text else 0
            if number is None:
                errors[key] = "请填写整数秒数。"
            elif not 0 <= number <= 7 * 24 * 3600:
                errors[key] = "请填写 0 到 604800 之间的秒数（最长 7 天）。"
            else:
                values[key] = str(number)
        elif key == "AI_TEMPERATURE":
            number = _number(text, integer=False) if text else 0.4
            if number is None or not 0 <= number <= 1.5:
                errors[key] = "请填写 0 到 1.5 之间的数字。"
            else:
                values[key] = f"{number:g}"
        elif key == "AI_MAX_TOKENS":
            number = _number(text, integer=True) if text else 500
            if number is None or not 50 <= number <= 1000:
                errors[key] = "请填写 50 到 1000 之间的整数。"
            else:
                values[key] = str(number)
        elif key == "REPLY_STYLE_PRESET":
            if text and text not in REPLY_STYLE_PRESETS:
                errors[key] = "请从列表中选择回复风格。"
            else:
                values[key] = text
        elif field["type"] == "textarea":
            limit = 4000 if key == "CUSTOM_SYSTEM_PROMPT" else 500
            if len(text) > limit:
                errors[key] = f"内容过长（最多 {limit} 个字符）。"
            elif any(not (ch.isprintable() or ch in "\n\t") for ch in text):
                errors[key] = "内容包含无法保存的控制字符。"
            else:
                values[key] = encode_multiline(text)
        else:  # pragma: no cover - every field of the form has its rule above
            errors[key] = "无法识别的设置。"
    return values, errors


def write_settings(values: Mapping[str, str]) -> None:
    """Writes settings into .env (atomically; the other lines stay as they
    are) and then into this process's environment."""
    if not values:
        return
    update_env_file(get_runtime_paths().env_file, values)
    for name, value in values.items():
        os.environ[name] = value


def save_config(form: Mapping[str, str]) -> tuple[int, dict[str, Any]]:
    values, errors = validate_form(form)
    if errors:
        return 400, {
            "success": False,
            "code": "invalid_fields",
            "message": f"有 {len(errors)} 项设置需要修改，请查看标红的字段。",
            "errors": errors,
        }
    changed = {name: value for name, value in values.items() if os.environ.get(name, "") != value}
    try:
        write_settings(changed)
    except (OSError, EnvFileError) as error:
        log.error("saving the settings failed: %s", type(error).__name__)
        return 500, {"success": False, "code": "write_failed", "message": "配置保存失败，原有配置未改动，请检查磁盘空间或权限后重试。"}
    restarted = False
    if BOT_SETTINGS & changed.keys():
        _, restarted = restart_if_running()
    message = "配置已保存。" if not restarted else "配置已保存，客服服务已按新配置重新启动。"
    log.info("settings saved: %s", ", ".join(sorted(changed)) or "nothing changed")
    return 200, {"success": True, "message": message, "warning_code": "", "changed": sorted(changed), "restarted": restarted}


# -- model connection test ---------------------------------------------------------


STORED_KEY_OTHER_ADDRESS_MESSAGE = "要测试新的模型服务地址，请同时填写这个地址的 API Key；已保存的 API Key 只会发往已保存的地址。"


def same_model_address(left: str, right: str) -> bool:
    """Both addresses name the same service: scheme, host, port and path,
    ignoring case of scheme and host and a trailing slash."""

    def parts(url: str) -> tuple:
        split = urlsplit(url.strip())
        try:
            port = split.port
        except ValueError:
            return ("invalid", url)
        default = {"http": 80, "https": 443}.get(split.scheme.lower())
        return (split.scheme.lower(), (split.hostname or "").lower(), port or default, split.path.rstrip("/"), split.query)

    return parts(left) == parts(right)


def _model_base(url: str) -> str:
    return (url.strip() or DEFAULT_MODEL_BASE_URL).rstrip("/")


def test_model_connection(api_key: str, base_url: str, model_name: str, *, timeout: float = MODEL_TEST_TIMEOUT_SECONDS) -> dict[str, Any]:
    """One real call to the OpenAI-compatible service: the model list, and a
    one-token chat completion when the list is not offered. ``api_key`` empty
    uses the stored key, and then only with the stored address: the stored
    key never goes to an address the seller has not saved."""
    import httpx
    key = api_key.strip()
    stored_key = not key or key == STORED_SECRET_MARK
    if stored_key:
        key = os.environ.get("API_KEY", "").strip()
    if not key or key == API_KEY_PLACEHOLDER:
        return {"success": False, "message": "请先填写 API Key。", "result": {"note": "API Key 为空"}}
    base = _model_base(base_url)
    if stored_key and not same_model_address(base, _model_base(os.environ.get("MODEL_BASE_URL", ""))):
        return {
            "success": False,
            "code": "key_for_new_address",
            "message": STORED_KEY_OTHER_ADDRESS_MESSAGE,
            "result": {"note": "已保存的 API Key 只发往已保存的模型服务地址"},
        }
    parts = urlsplit(base)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return {"success": False, "message": "模型服务地址无效。", "result": {"note": "请填写 http:// 或 https:// 开头的地址"}}
    model = model_name.strip() or os.environ.get("MODEL_NAME", "").strip() or DEFAULT_MODEL_NAME
    headers = {"Authorization": f"Bearer {key}"}
    started = time.monotonic()
    deadline = started + timeout
    available: list[str] = []
    try:
        with httpx.Client(base_url=base + "/", headers=headers, timeout=timeout, trust_env=False) as client:
            response = client.get("models")
            if response.status_code in (401, 403):
                return _model_failure(started, "API Key 无效或没有权限（HTTP %d）。" % response.status_code)
            if response.status_code == 200:
                try:
                    data = response.json().get("data") or []
                    available = [str(item.get("id")) for item in data if isinstance(item, dict) and item.get("id")]
                except (ValueError, AttributeError):
                    available = []
            if not available:
                remaining = max(0.5, deadline - time.monotonic())
                reply = client.post(
                    "chat/completions",
                    json={"model": model, "messages": [{"role": "user", "content": "ping"}], "max_tokens": 1},
                    timeout=remaining,
                )
                if reply.status_code in (401, 403):
                    return _model_failure(started, "API Key 无效或没有权限（HTTP %d）。" % reply.status_code)
                if reply.status_code != 200:
                    return _model_failure(started, "模型服务返回错误（HTTP %d）。" % reply.status_code)
    except httpx.TimeoutException:
        return _model_failure(started, f"模型服务在 {timeout:g} 秒内没有应答。")
    except httpx.HTTPError as error:
        return _model_failure(started, "无法连接模型服务：" + _network_reason(error))
    latency = int((time.monotonic() - started) * 1000)
    note = "连接正常"
    if available and model not in available:
        note = f"连接正常，但模型 {model} 不在可用列表中"
    return {
        "success": True,
        "message": "模型连接测试成功。",
        "result": {"latency_ms": latency, "available_models": available[:50], "note": note, "model": model},
    }


def _network_reason(error: httpx.HTTPError) -> str:
    import httpx
    if isinstance(error, httpx.ConnectError):
        return "连接被拒绝或地址无法解析。"
    return "网络错误。"


def _model_failure(started: float, note: str) -> dict[str, Any]:
    return {
        "success": False,
        "message": "模型连接测试失败，请检查配置后重试。",
        "result": {"latency_ms": int((time.monotonic() - started) * 1000), "available_models": [], "note": note},
    }


# -- configuration self-check --------------------------------------------------------


TOKEN_LIFETIME_UNKNOWN = "未知（Korvel未告知授权的有效期）"


def token_lifetime_text(expires_at: float | None, now: float | None = None) -> str:
    """What is left of the token's lifetime, as the marketplace said it."""
    if expires_at is None:
        return TOKEN_LIFETIME_UNKNOWN
    remaining = max(0.0, expires_at - (time.time() if now is None else now))
    return f"{int(remaining // 86400)} 天 {int(remaining % 86400 // 3600)} 小时"


def check_config() -> dict[str, Any]:
    """Every section of the self-check; the model call is the only slow part
    and is bounded so that the whole check ends within six seconds."""
    started = time.monotonic()
    env = os.environ
    issues = []
    key = env.get("API_KEY", "").strip()
    if not key or key == API_KEY_PLACEHOLDER:
        issues.append("未填写模型 API Key")
    if not accounts.account_authorized():
        issues.append("Korvel店铺未授权")
    base = env.get("MODEL_BASE_URL", "").strip()
    if base and urlsplit(base).scheme not in ("http", "https"):
        issues.append("模型服务地址无效")

    current = accounts.current_account()
    if current is not None:
        cookies = {"ok": True, "note": "已找到当前授权账号的登录凭证", "has_unb": True, "unb": current.user_id, "length": len(current.token)}
    elif env.get("COOKIES_STR", "").strip():
        raw = env["COOKIES_STR"]
        match = re.search(r"(?:^|;)\s*unb=([^;]+)", raw)
        cookies = {"ok": bool(match), "note": "使用设置文件中手动填写的登录凭证", "has_unb": bool(match), "unb": match.group(1) if match else "", "length": len(raw)}
    else:
        cookies = {"ok": False, "note": "尚未扫码授权", "has_unb": False}

    if current is not None:
        token_cache = {"valid": True, "severity": "ok", "device_id": current.account_hash, "unb": current.user_id,
                       "expires_in_human": token_lifetime_text(accounts.token_expires_at(current.account_hash))}
    else:
        token_cache = {"valid": False, "severity": "info"}

    budget = max(1.0, CHECK_CONFIG_BUDGET_SECONDS - 0.5 - (time.monotonic() - started))
    model_name = env.get("MODEL_NAME", "").strip() or DEFAULT_MODEL_NAME
    model_base = _model_base(base)
    if not key or key == API_KEY_PLACEHOLDER:
        model_api = {"ok": False, "note": "未填写 API Key，跳过连通性检测", "base_url": model_base, "model": model_name}
    else:
        outcome = test_model_connection("", model_base, model_name, timeout=min(MODEL_TEST_TIMEOUT_SECONDS, budget))
        result = outcome.get("result") or {}
        listed = result.get("available_models") or []
        model_api = {
            "ok": bool(outcome.get("success")),
            "note": result.get("note", ""),
            "base_url": model_base,
            "model": model_name,
            "model_in_list": (model_name in listed) if listed else True,
            "available_models": listed[:20],
            "latency_ms": result.get("latency_ms"),
        }
    return {
        "success": True,
        "config": {"ok": not issues, "issues": issues},
        "cookies": cookies,
        "token_cache": token_cache,
        "model_api": model_api,
        "elapsed_ms": int((time.monotonic() - started) * 1000),
    }

