"""Which marketplace account the knowledge base is working for.

The workbench and the bot must agree on it: the page writes into the scope
of the account the seller authorised and chose, and the bot reads the scope
of the account its marketplace connection runs under. Both derive it from
the marketplace's account id, so the scope is one function of that id.
"""

from __future__ import annotations

import hashlib
import logging

log = logging.getLogger("korvel.panel.kb")


def scope_for_account(account_id: str) -> str:
    """The scope of one marketplace account id ("" for no account)."""
    account_id = (account_id or "").strip()
    if not account_id:
        return ""
    return "acct-" + hashlib.sha256(f"korvel-kb\n{account_id}".encode("utf-8")).hexdigest()[:16]


def current_account_id() -> str:
    """The marketplace account id the bot connects with: the authorised
    account the seller chose, else the demo shop in demo mode, else ""."""
    from marketplace.accounts import current_authorisation
    from panel_settings import get_settings
    from utils.runtime_paths import get_runtime_paths

    try:
        authorisation = current_authorisation(get_settings(), get_runtime_paths().root)
    except Exception as error:  # no database or settings yet: no account
        log.warning("the current marketplace account cannot be read: %s", type(error).__name__)
        return ""
    return authorisation.account_id if authorisation is not None else ""


def current_scope() -> str:
    return scope_for_account(current_account_id())
