"""The workbench login beyond the administrator key: a password the seller
sets for phones and other browsers (kept only as a salted scrypt digest),
and one-time sign-in links (a random token, used once, valid for minutes;
the database keeps only its digest)."""

from __future__ import annotations

import hashlib
import hmac
import secrets
from collections.abc import Callable
from typing import Any

from storage import settings_area
from storage.settings_area import PasswordRow

SCHEME = "scrypt-n16384-r8-p1"
MIN_PASSWORD_LENGTH = 8
MAX_PASSWORD_LENGTH = 128
ONE_TIME_LINK_SECONDS = 10 * 60
ONE_TIME_LINK_PATH = "/login/once"


def _digest(password: str, salt: bytes) -> str:
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=16384, r=8, p=1, dklen=32).hex()


def password_is_set(email: str) -> bool:
    return settings_area.read_password(email) is not None


def verify_password(email: str, password: str) -> bool:
    row = settings_area.read_password(email)
    if row is None or row.scheme != SCHEME or not password:
        return False
    return hmac.compare_digest(_digest(password, bytes.fromhex(row.salt)), row.digest)


def password_problem(new_password: str) -> str:
    if len(new_password) < MIN_PASSWORD_LENGTH:
        return f"新密码至少需要 {MIN_PASSWORD_LENGTH} 个字符。"
    if len(new_password) > MAX_PASSWORD_LENGTH:
        return f"新密码最多 {MAX_PASSWORD_LENGTH} 个字符。"
    if new_password.strip() != new_password:
        return "新密码不能以空格开头或结尾。"
    if any(not ch.isprintable() for ch in new_password):
        return "新密码不能包含控制字符。"
    return ""


def set_password(email: str, new_password: str) -> None:
    salt = secrets.token_bytes(16)
    settings_area.write_password(PasswordRow(email=email, scheme=SCHEME, salt=salt.hex(), digest=_digest(new_password, salt)))


def change_password(email: str, current: Any, new: Any, current_is_valid: Callable[[str], bool]) -> dict[str, Any]:
    """Sets the workbench password of ``email`` after ``current_is_valid``
    accepted the current password (or the administrator key); the answer
    names the fields that are wrong."""
    errors: dict[str, str] = {}
    if not isinstance(current, str) or not current:
        errors["current_password"] = "请输入当前密码或管理员密钥。"
    if not isinstance(new, str) or not new:
        errors["new_password"] = "请输入新密码。"
    elif problem := password_problem(new):
        errors["new_password"] = problem
    if not errors and not current_is_valid(current):
        errors["current_password"] = "当前密码或管理员密钥不正确。"
    if errors:
        return {"success": False, "message": "密码未修改，请检查标红的字段。", "errors": errors}
    set_password(email, new)
    return {"success": True, "message": "登录密码已设置。在手机或其他浏览器上用这个密码登录。"}


def _link_digest(token: str) -> str:
    return hashlib.sha256(f"one-time-login\n{token}".encode("utf-8")).hexdigest()


def create_one_time_link(next_path: str = "/", lifetime_seconds: float = ONE_TIME_LINK_SECONDS) -> str:
    """The path of a new one-time sign-in link."""
    token = secrets.token_urlsafe(32)
    settings_area.store_one_time_login(_link_digest(token), next_path, lifetime_seconds)
    return f"{ONE_TIME_LINK_PATH}?token={token}"


def consume_one_time_link(token: str) -> str | None:
    """The page to open when the token is valid (and now used up), else None."""
    if not token or len(token) > 128:
        return None
    return settings_area.consume_one_time_login(_link_digest(token))
