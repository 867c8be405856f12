"""The facts behind the workbench's states, read from the real stores of a
prepared user-data root: the customer task list, the account the bot saw the
marketplace end (and the new scan that keeps its authorisation), the tray's
facts and the token lifetime of the self-check."""

from __future__ import annotations

import json
import os
import time

import pytest


@pytest.fixture
def runtime(isolated_environ):
    os.environ["KORVEL_MARKETPLACE"] = "demo"
    from runtime_setup import prepare_runtime

    prepare_runtime()
    return isolated_environ


def test_the_task_list_follows_the_knowledge_base_and_the_items(runtime):
    from services import accounts
    from services.kb.scope import current_scope
    from services.workbench_status import onboarding
    from storage.database import get_database
    from storage.items import ItemStore
    from storage.kb import KnowledgeStore, Pair

    assert onboarding(False) == {"cookie_ok": False, "kb_ok": False, "items_count": 0, "items_filled": False}
    accounts.save_authorization("shop-demo", "演示小店", "token-a", endpoint="http://127.0.0.1:1")
    database = get_database()
    items = ItemStore(database)
    items.merge_market_items([{"item_id": f"item-{n}", "title": f"商品{n}", "first_pic_url": "", "original_price": 10.0,
                               "status": "onsale"} for n in range(3)], time.time())
    assert onboarding(True) == {"cookie_ok": True, "kb_ok": False, "items_count": 3, "items_filled": False}
    KnowledgeStore(database).replace_pairs(current_scope(), [Pair(1, "能包邮吗", "包邮", "sales_service", 0.0)])
    items.save_seller_fields("item-1", {"floor_price": 8.0, "condition": "", "shipping": "", "selling_points": [],
                                        "faqs": []}, time.time())
    assert onboarding(True) == {"cookie_ok": True, "kb_ok": True, "items_count": 3, "items_filled": True}
    # emptied again: the task is open again
    KnowledgeStore(database).replace_pairs(current_scope(), [])
    assert onboarding(True)["kb_ok"] is False


def test_an_authorisation_the_bot_saw_end_is_marked_until_the_next_scan(runtime):
    from services import accounts
    from services.conversations import store
    from services.notices.desktop_link import desktop_facts
    from services.workbench_status import account_authorized

    accounts.save_authorization("shop-demo", "演示小店", "token-a", endpoint="http://127.0.0.1:1")
    assert accounts.mark_expired_from_bot_state() is False  # the bot recorded nothing
    ended_at = time.time()
    store().put_state("authorization", {"expired": True, "at": ended_at, "account_id": "shop-demo"})
    assert accounts.mark_expired_from_bot_state() is True
    assert accounts.mark_expired_from_bot_state() is False  # marked once
    assert [(a["user_id"], a["status"]) for a in accounts.list_accounts()] == [("shop-demo", "expired")]
    assert account_authorized() is False and accounts.current_account_expired() is True
    facts = desktop_facts()
    assert (facts["authorization_ended"], facts["reception_running"]) == (True, False)

    # the seller scans again: the new authorisation stays valid although the
    # bot's record of the end is still there
    time.sleep(0.01)
    saved = accounts.save_authorization("shop-demo", "演示小店", "token-b", endpoint="http://127.0.0.1:1")
    assert saved.replaced_token is True
    assert accounts.mark_expired_from_bot_state() is False
    assert account_authorized() is True and desktop_facts()["authorization_ended"] is False
    # an end recorded for another shop marks nothing of this one
    store().put_state("authorization", {"expired": True, "at": time.time() + 1, "account_id": "shop-second"})
    assert accounts.mark_expired_from_bot_state() is False
    assert json.dumps(accounts.list_accounts()).count('"valid"') == 1


@pytest.mark.parametrize(("expires_in", "text"), [
    (None, "未知（Korvel未告知授权的有效期）"),
    (3 * 86400 + 5 * 3600 + 60, "3 天 5 小时"),
    (-10, "0 天 0 小时"),
])
def test_the_token_lifetime_is_what_the_marketplace_said(expires_in, text):
    from services.settings_service import token_lifetime_text

    now = 1_800_000_000.0
    assert token_lifetime_text(None if expires_in is None else now + expires_in, now) == text


def test_the_token_lifetime_the_marketplace_said_is_kept_with_the_account(runtime):
    from services import accounts

    row = accounts.save_authorization("shop-demo", "演示小店", "token-a", token_expires_at=1_900_000_000.0).row
    assert accounts.token_expires_at(row.account_hash) == 1_900_000_000.0
    accounts.save_authorization("shop-demo", "演示小店", "token-b")
    assert accounts.token_expires_at(row.account_hash) is None
