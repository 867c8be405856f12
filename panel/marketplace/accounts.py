"""Which marketplace account the bot connects with.

With ``KORVEL_MARKETPLACE=demo`` the panel starts the demo marketplace and
keeps the demo shop's authorisation in ``marketplace/demo_account.json``
under the user-data root (mode 0600: the token is a secret); the bot reads
it from there. Without the demo marketplace there is no authorisation this
runtime can use yet, and the bot reports that it cannot connect.
"""

from __future__ import annotations

import json
import logging
import secrets
from pathlib import Path

from marketplace.connector import MARKETPLACE_DEMO, Authorisation
from utils.atomic_file import write_text_atomically

log = logging.getLogger("korvel.bot.accounts")

DEMO_ACCOUNT_ID = "shop-demo"
DEMO_ACCOUNT_NAME = "演示小店"
DEMO_ACCOUNT_FILE = Path("marketplace") / "demo_account.json"


def demo_account_path(user_data_root: Path) -> Path:
    return Path(user_data_root) / DEMO_ACCOUNT_FILE


def ensure_demo_account(user_data_root: Path, endpoint: str) -> Authorisation:
    """The demo shop's authorisation, created with a new random token on
    first use; the endpoint is brought up to date (the port is a setting)."""
    path = demo_account_path(user_data_root)
    current = read_demo_account(user_data_root)
    token = current.token if current else secrets.token_urlsafe(32)
    authorisation = Authorisation(MARKETPLACE_DEMO, endpoint, DEMO_ACCOUNT_ID, token, DEMO_ACCOUNT_NAME)
    if current != authorisation:
        record = {
            "marketplace": MARKETPLACE_DEMO,
            "endpoint": endpoint,
            "account_id": DEMO_ACCOUNT_ID,
            "account_name": DEMO_ACCOUNT_NAME,
            "token": token,
        }
        write_text_atomically(path, json.dumps(record, ensure_ascii=False), mode=0o600)
    return authorisation


def read_demo_account(user_data_root: Path) -> Authorisation | None:
    path = demo_account_path(user_data_root)
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
        authorisation = Authorisation(
            str(record["marketplace"]),
            str(record["endpoint"]),
            str(record["account_id"]),
            str(record["token"]),
            str(record.get("account_name", "")),
        )
    except FileNotFoundError:
        return None
    except (OSError, ValueError, KeyError, TypeError) as error:
        log.warning("cannot read %s: %s", path, type(error).__name__)
        return None
    if not authorisation.token:
        return None
    return authorisation


def current_authorisation(settings, user_data_root: Path) -> Authorisation | None:
    """The authorisation the bot connects with, or None when there is none.

    ``settings`` is the panel's settings (``panel_settings.get_settings()``).
    The account the seller authorised and chose in the workbench comes first.
    """
    try:
        from services.accounts import current_account

        chosen = current_account()
    except Exception as error:  # no database yet: no account chosen
        log.warning("the authorised accounts cannot be read: %s", type(error).__name__)
        chosen = None
    if chosen is not None:
        endpoint = chosen.endpoint
        if chosen.marketplace == MARKETPLACE_DEMO and getattr(settings, "demo_marketplace", False):
            endpoint = settings.demo_market_url
        return Authorisation(chosen.marketplace, endpoint, chosen.user_id, chosen.token, chosen.display_name)
    if getattr(settings, "demo_marketplace", False):
        authorisation = read_demo_account(user_data_root)
        if authorisation is not None and authorisation.endpoint != settings.demo_market_url:
            authorisation = Authorisation(
                authorisation.marketplace,
                settings.demo_market_url,
                authorisation.account_id,
                authorisation.token,
                authorisation.account_name,
            )
        return authorisation
    return None

