"""Exactly one reply per buyer message across crashes: a short busy stretch of
trading through real processes (the demo marketplace, the bot, the panel, a
fake model with a realistic spread of answer times), with two SIGKILLs at
random moments (the bot, then the demo marketplace or the panel). Afterwards
every buyer message the marketplace holds has exactly one reply or was
visibly handed over to the seller, none twice, none lost; no command is left
in the queue; the chat history the workbench shows is the marketplace's.

KORVEL_EXACTLY_ONCE_SEED repeats a run (the seed is printed)."""

from __future__ import annotations

import os
import random
import signal
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import DEMO_ITEM, ConversationStack, wait_for  # noqa: E402
from fake_model_server import FakeModelServer, echo  # noqa: E402
from reply_ledger import count_replies, open_work, settle_state  # noqa: E402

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


def market_pid(stack: ConversationStack) -> int:
    """The demo marketplace: the panel's child running ``-m demo_market``."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        parent = int(stat[stat.rfind(")") + 2:].split()[1])
        if parent == stack.panel.pid and b"demo_market" in command:
            return int(entry.name)
    raise AssertionError("the demo marketplace process was not found")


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
        os.kill(market_pid(stack), signal.SIGKILL)
        wait_for(stack._market_up, 20, what="the demo marketplace started again by the panel")
    else:
        stack.kill_panel()
        wait_for(lambda: not stack._market_up(), 10, what="the demo marketplace ending with its panel")
        stack.start_panel()
        wait_for(lambda: stack.status().get("service_ready"), 30, what="the reception after the panel's restart")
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
