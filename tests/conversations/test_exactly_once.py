"""Exactly one reply per buyer message across crashes: a short busy stretch of
trading through real processes (the demo marketplace, the bot, the panel, a
fake model with a realistic spread of answer times), with two SIGKILLs at
random moments (the bot, then the demo marketplace or the panel). Afterwards
every buyer message the marketplace holds has exactly one reply or was
visibly handed over to the seller, none twice, none lost; no command is left
in the queue; the chat history the workbench shows is the marketplace's.

KORVEL_EXACTLY_ONCE_SEED repeats a run (the seed is printed)."""

from __future__ import annotations

import json
import os
import random
import signal
import sqlite3
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import DEMO_ITEM, ConversationStack, wait_for  # noqa: E402
from fake_model_server import FakeModelServer, echo, hang  # noqa: E402
from reply_ledger import count_replies, database_rows, open_work, settle_state  # noqa: E402

BUYERS = 10
MESSAGES_PER_BUYER = 4
TRAFFIC_SECONDS = 36.0


class Traffic:
    """Buyers writing on threads; a write the marketplace did not answer
    (it is down for a moment) is tried again, as a buyer's app does."""

    def __init__(self, stack: ConversationStack, chance: random.Random) -> None:
        self.stack = stack
        self.chance = chance
        self.retries = 0
        self.errors: list[str] = []
        self._threads = []

    def start(self) -> None:
        for index in range(BUYERS):
            pauses = [self.chance.uniform(0.5, TRAFFIC_SECONDS / MESSAGES_PER_BUYER) for _ in range(MESSAGES_PER_BUYER)]
            thread = threading.Thread(target=self._buyer, args=(f"buyer-once-{index}", pauses), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _post(self, path: str, body: dict) -> None:
        deadline = time.monotonic() + 40
        while True:
            try:
                with httpx.Client(base_url=self.stack.market_url, timeout=5, trust_env=False) as client:
                    client.post(path, json=body).raise_for_status()
                return
            except httpx.HTTPError as error:
                self.retries += 1
                if time.monotonic() > deadline:
                    self.errors.append(f"{path}: {error}")
                    return
                time.sleep(0.3)

    def _buyer(self, buyer_id: str, pauses: list[float]) -> None:
        for number, pause in enumerate(pauses, 1):
            time.sleep(pause)
            self._post("/api/driver/messages", {"buyer_id": buyer_id, "item_id": DEMO_ITEM, "content": f"{buyer_id} 第{number}句"})

    def pay(self, buyer_id: str) -> None:
        self._post("/api/driver/orders", {"buyer_id": buyer_id, "item_id": DEMO_ITEM})

    def join(self) -> None:
        for thread in self._threads:
            thread.join(TRAFFIC_SECONDS + 60)


def buyer_ids() -> list[str]:
    return [f"buyer-once-{index}" for index in range(BUYERS)]


def database(stack: ConversationStack) -> Path:
    return stack.user_data / "data" / "panel.db"


def rows(stack: ConversationStack, sql: str, *parameters):
    return database_rows(database(stack), sql, *parameters)


@pytest.fixture
def stack(tmp_path):
    model = FakeModelServer()
    model.start()
    model.set_default(echo(delay=0.4, spread=0.7))
    try:
        with ConversationStack(tmp_path, model=model, settings={"KORVEL_BOT_RESTART_PAUSES": "0.5,1"}) as running:
            running.start_bot()
            yield running
    finally:
        model.stop()



def kill_bot(stack: ConversationStack) -> int:
    pid = wait_for(stack.bot_pid_file, 20, what="a running bot")
    os.kill(pid, signal.SIGKILL)
    return pid


def test_every_buyer_message_gets_one_reply_or_a_visible_hand_over_across_two_kills(stack):
    seed = int(os.environ.get("KORVEL_EXACTLY_ONCE_SEED", str(random.randrange(1 << 30))))
    print(f"exactly-once seed {seed}")
    chance = random.Random(seed)
    traffic = Traffic(stack, chance)
    started = time.monotonic()
    traffic.start()

    # the seller takes one conversation over for a while and writes by hand
    time.sleep(chance.uniform(3, 6))
    taken = stack.conversation_of("buyer-once-0")["conversation_id"]
    stack.command_done(stack.command(taken, "takeover"))
    send = stack.command(taken, "send", content="人工：稍等，我来看看")

    # first kill: the bot, while replies are on their way
    time.sleep(chance.uniform(2, 8))
    killed_bot = kill_bot(stack)
    back = wait_for(lambda: (lambda pid: pid if pid and pid != killed_bot else None)(stack.bot_pid_file()), 20,
                    what="the bot restarted by the panel")
    assert back != killed_bot
    stack.command_done(stack.command(taken, "release"), timeout=20)
    traffic.pay("buyer-once-1")

    # second kill: the demo marketplace or the panel
    time.sleep(chance.uniform(3, 10))
    second = chance.choice(["market", "panel"])
    if second == "market":
        os.kill(stack.market_pid(), signal.SIGKILL)
        wait_for(stack._market_up, 20, what="the demo marketplace started again by the panel")
    else:
        stack.kill_panel()
        wait_for(lambda: not stack._market_up(), 10, what="the demo marketplace ending with its panel")
        stack.start_panel()
        wait_for(lambda: stack.status().get("service_ready"), 60, what="the reception after the panel's restart")
    print(f"kills: bot {killed_bot}, then {second}")

    traffic.join()
    assert not traffic.errors, traffic.errors[:3]
    wait_for(lambda: settle_state(database(stack), stack.market, buyer_ids()), 45, interval=0.3,
             what="every buyer message answered or handed over")
    print(f"traffic took {time.monotonic() - started:.1f} s, {traffic.retries} writes retried")

    # the count rule, from the marketplace's own records; the chat history is the marketplace's
    ledger = count_replies(database(stack), stack.market, buyer_ids(),
                           panel_history=lambda conversation: stack.history(conversation)["messages"])
    print("outcomes:", dict(ledger.outcomes))
    assert ledger.problems == []
    assert ledger.buyer_messages >= BUYERS * MESSAGES_PER_BUYER
    assert ledger.replies_per_message[1] >= 1 and ledger.replies_in_market == ledger.outcomes["replied"]

    # nothing stuck in the command queue, the seller's send went out once
    assert stack.command_done(send)["status"] == "success"
    assert open_work(database(stack)) == {"pending": 0, "planned": 0, "commands": 0}


def insert(stack: ConversationStack, sql: str, *parameters) -> int:
    connection = sqlite3.connect(database(stack), timeout=10)
    try:
        with connection:
            return connection.execute(sql, parameters).lastrowid
    finally:
        connection.close()


def test_a_reply_decided_before_a_crash_goes_out_once_and_a_late_message_is_handed_over(stack):
    stack.model.set_default(echo())
    stack.buyer_says("buyer-left", "第一句")
    stack.wait_for_buyer_view("buyer-left", lambda m: len([x for x in m if x["role"] == "seller"]) == 1)
    conversation = stack.conversation_of("buyer-left")["conversation_id"]

    # the model is thinking about the next message when the bot dies ...
    asked = len(stack.model.requests)
    stack.model.when("第二句", hang(30), times=1)
    stack.buyer_says("buyer-left", "第二句")
    stack.model.wait_for_requests(asked + 1)
    first = kill_bot(stack)
    # ... having decided its reply and sent it: the marketplace holds it, the database only the decision
    waiting = rows(stack, "SELECT id FROM messages WHERE conversation_id = ? AND content = '第二句'", conversation)[0]["id"]
    insert(stack, "INSERT INTO outgoing_replies (client_id, message_id, conversation_id, content, source, created_at)"
                  " VALUES (?, ?, ?, '决定好的回复', 'model', ?)", f"r{waiting}", waiting, conversation, time.time())
    stack.market.post("/api/driver/seller_messages", json={
        "conversation_id": conversation, "content": "决定好的回复", "client_id": f"r{waiting}"}).raise_for_status()

    # the panel restarts the bot; it sends the decided text again, the marketplace knows the client id
    wait_for(lambda: (lambda pid: pid and pid != first)(stack.bot_pid_file()), 20, what="the restarted bot")
    wait_for(lambda: rows(stack, "SELECT reply_state FROM messages WHERE id = ?", waiting)[0]["reply_state"] == "replied",
             20, what="the decided reply recorded")
    seller = [m["content"] for m in stack.buyer_view("buyer-left") if m["role"] == "seller"]
    assert seller == ["AI回复：第一句", "决定好的回复"], "the decided reply reached the buyer once"
    shown = [m["content"] for m in stack.history(conversation)["messages"] if m["role"] == "assistant"]
    assert shown == ["AI回复：第一句", "决定好的回复"]
    assert not [r for r in stack.model.requests[asked + 1:] if r.last_user_text == "第二句"], "not decided again"
    assert open_work(database(stack))["planned"] == 0

    # a buyer message that waited longer than the bot may answer late: handed over, visibly
    late = insert(stack, "INSERT INTO messages (conversation_id, role, sender, content, ts, buyer_id, item_id, source,"
                         " external_id, reply_state) VALUES (?, 'user', 'buyer', '很久以前的一句', ?, 'buyer-left', ?, '',"
                         " 'm-late', 'pending')", conversation, time.time() - 1800, DEMO_ITEM)
    second = kill_bot(stack)
    wait_for(lambda: (lambda pid: pid and pid != second)(stack.bot_pid_file()), 20, what="the restarted bot")
    wait_for(lambda: rows(stack, "SELECT reply_state FROM messages WHERE id = ?", late)[0]["reply_state"] == "skipped",
             20, what="the late message handed over")
    assert rows(stack, "SELECT reply_detail FROM messages WHERE id = ?", late)[0]["reply_detail"] == "late"
    # the hand-over follows the expiry in the same resume step
    wait_for(lambda: rows(stack, "SELECT manual_mode FROM conversations WHERE conversation_id = ?", conversation)[0][0] == 1,
             10, what="the conversation handed to the seller")
    notices = [json.loads(row["payload"]) for row in rows(stack, "SELECT payload FROM bot_events ORDER BY id")]
    assert any(n.get("kind") == "late_hand_over" and "转为人工接待" in n.get("message", "") for n in notices)
    assert any(n.get("kind") == "bot_exited" for n in notices) and any(n.get("kind") == "bot_restarted" for n in notices)
