"""The seller's authorised marketplace accounts.

Each authorisation gives an access token, a secret: tokens are kept in
``secrets/marketplace_tokens.json`` under the user-data root (folder 0700,
file 0600, replaced atomically), never in the database, a log line or an
answer to a page. The database keeps the accounts' public part (user id,
name, status, time of authorisation); the preference ``current_account``
names the account the bot uses.

The bot reads its account with ``current_account()``.
"""

from __future__ import annotations

import hashlib
import json
import logging
import os
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from storage import settings_area
from storage.settings_area import AccountRow
from utils.atomic_file import write_text_atomically
from utils.runtime_paths import get_runtime_paths

log = logging.getLogger("korvel.panel.accounts")

CURRENT_ACCOUNT_PREFERENCE = "current_account"
STATUS_VALID = "valid"
STATUS_EXPIRED = "expired"
DEFAULT_DISPLAY_NAME = "Korvel账号"
LEGACY_ACCOUNT_SETTING = "COOKIES_STR"

_lock = threading.Lock()


@dataclass(frozen=True)
class CurrentAccount:
    account_hash: str
    user_id: str
    display_name: str
    token: str = field(repr=False)
    verified_at: float | None = None
    marketplace: str = "demo"
    endpoint: str = ""


def account_hash_for(user_id: str) -> str:
    return hashlib.sha256(f"korvel-account\n{user_id}".encode("utf-8")).hexdigest()[:16]


def token_file() -> Path:
    return get_runtime_paths().marketplace_tokens_file


def _read_tokens() -> dict[str, str]:
    try:
        data = json.loads(token_file().read_text(encoding="utf-8"))
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        log.error("the marketplace token file cannot be read (%s); accounts need a new authorisation", type(error).__name__)
        return {}
    tokens = data.get("tokens") if isinstance(data, dict) else None
    return {str(k): str(v) for k, v in tokens.items()} if isinstance(tokens, dict) else {}


def _write_tokens(tokens: dict[str, str]) -> None:
    path = token_file()
    path.parent.mkdir(parents=True, exist_ok=True)
    if hasattr(os, "chmod"):
        os.chmod(path.parent, 0o700)
    write_text_atomically(path, json.dumps({"tokens": tokens}, ensure_ascii=False), 0o600)


def _current_hash() -> str:
    return settings_area.read_preferences().get(CURRENT_ACCOUNT_PREFERENCE, "")


TOKEN_EXPIRES_PREFERENCE = "account_token_expires:{account_hash}"


@dataclass(frozen=True)
class SavedAuthorization:
    row: AccountRow
    replaced_token: bool  # an earlier token of this account was thrown away


def save_authorization(user_id: str, display_name: str, token: str, *, endpoint: str = "", marketplace: str = "demo",
                       token_expires_at: float | None = None) -> SavedAuthorization:
    """Stores a new authorisation and makes its account the current one.
    ``token_expires_at``: when the token ends, when the marketplace said so."""
    account_hash = account_hash_for(user_id)
    row = AccountRow(
        account_hash=account_hash,
        user_id=user_id,
        display_name=(display_name or "").strip()[:64] or DEFAULT_DISPLAY_NAME,
        status=STATUS_VALID,
        verified_at=time.time(),
    )
    with _lock:
        tokens = _read_tokens()
        replaced = bool(tokens.get(account_hash)) and tokens[account_hash] != token
        tokens[account_hash] = token
        _write_tokens(tokens)
        settings_area.write_preferences({
            f"account_endpoint:{account_hash}": f"{marketplace} {endpoint}".strip(),
            TOKEN_EXPIRES_PREFERENCE.format(account_hash=account_hash):
                "" if token_expires_at is None else repr(float(token_expires_at)),
        })
        settings_area.upsert_account(row)
        settings_area.write_preferences({CURRENT_ACCOUNT_PREFERENCE: account_hash})
    log.info("marketplace account %s authorised", account_hash)
    return SavedAuthorization(row, replaced)


def token_expires_at(account_hash: str) -> float | None:
    """When the account's token ends as the marketplace said it, or None."""
    raw = settings_area.read_preferences().get(TOKEN_EXPIRES_PREFERENCE.format(account_hash=account_hash), "")
    try:
        return float(raw) if raw else None
    except ValueError:
        return None


def list_accounts() -> list[dict]:
    """The accounts as a page may see them: no token."""
    current = _current_hash()
    tokens = _read_tokens()
    result = []
    for row in settings_area.list_accounts():
        status = row.status if row.account_hash in tokens else STATUS_EXPIRED
        result.append(
            {
                "account_hash": row.account_hash,
                "display_name": row.display_name or DEFAULT_DISPLAY_NAME,
                "user_id": row.user_id,
                "status": status,
                "current": row.account_hash == current,
                "verified_at": row.verified_at,
            }
        )
    return result


def current_account() -> CurrentAccount | None:
    """The account the bot uses, with its token; None when none is selected
    or its token is gone."""
    preferences = settings_area.read_preferences()
    current = preferences.get(CURRENT_ACCOUNT_PREFERENCE, "")
    if not current:
        return None
    token = _read_tokens().get(current)
    if not token:
        return None
    marketplace, _, endpoint = preferences.get(f"account_endpoint:{current}", "demo").partition(" ")
    for row in settings_area.list_accounts():
        if row.account_hash == current and row.status == STATUS_VALID:
            return CurrentAccount(row.account_hash, row.user_id, row.display_name, token, row.verified_at, marketplace, endpoint)
    return None


def switch_account(account_hash: str) -> AccountRow | None:
    """Makes a valid stored account the current one; None when there is no such account."""
    tokens = _read_tokens()
    for row in settings_area.list_accounts():
        if row.account_hash == account_hash and row.status == STATUS_VALID and account_hash in tokens:
            settings_area.write_preferences({CURRENT_ACCOUNT_PREFERENCE: account_hash})
            log.info("switched to marketplace account %s", account_hash)
            return row
    return None


def logout_current() -> bool:
    """The bot uses no account any more; the account stays in the list."""
    had = bool(_current_hash())
    settings_area.write_preferences({CURRENT_ACCOUNT_PREFERENCE: ""})
    return had




def mark_expired_as_reported(account_id: str, expired_at: float) -> bool:
    """The marketplace ended the authorisation of ``account_id`` at
    ``expired_at`` (as the bot learned it): each valid account of that id
    authorised before that moment is marked expired. An authorisation saved
    after it (the seller scanned again) stays valid. True when one was marked."""
    if not account_id:
        return False
    marked = False
    with _lock:
        for row in settings_area.list_accounts():
            if row.user_id != account_id or row.status != STATUS_VALID:
                continue
            if row.verified_at is not None and row.verified_at >= expired_at:
                continue
            settings_area.upsert_account(
                AccountRow(row.account_hash, row.user_id, row.display_name, STATUS_EXPIRED, row.verified_at)
            )
            log.warning("marketplace account %s: the marketplace ended its authorisation", row.account_hash)
            marked = True
    return marked


def mark_expired_from_bot_state() -> bool:
    """Marks the account whose end the bot recorded in its state
    (``authorization`` in ``bot_state``: expired, at, account_id)."""
    from services.conversations import store

    state = store().get_state("authorization") or {}
    if not isinstance(state, dict) or state.get("expired") is not True:
        return False
    at = state.get("at")
    if not isinstance(at, (int, float)) or isinstance(at, bool):
        return False
    return mark_expired_as_reported(str(state.get("account_id") or ""), float(at))


def current_account_expired() -> bool:
    """The account the seller chose has been marked expired (the marketplace
    ended its authorisation) and nobody has scanned again since."""
    current = _current_hash()
    if not current:
        return False
    return any(row.account_hash == current and row.status == STATUS_EXPIRED for row in settings_area.list_accounts())


def account_authorized(environ=None) -> bool:
    """A marketplace account is ready for the bot: the current authorised
    account, or a login string entered by hand in the settings file."""
    env = os.environ if environ is None else environ
    try:
        if current_account() is not None:
            return True
    except Exception as error:  # a database that cannot be read counts as no account
        log.warning("accounts cannot be read: %s", type(error).__name__)
    return bool(env.get(LEGACY_ACCOUNT_SETTING, "").strip())
