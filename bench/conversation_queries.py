"""List and history queries on a large store, and the memory of the chain.

Fills a fresh user-data root with 10 000 conversations and 1 000 000 messages
(KORVEL_BENCH_CONVERSATIONS, KORVEL_BENCH_MESSAGES), starts the real panel
with the demo marketplace and the bot on it, then times over HTTP (keep-alive,
as the page does):

- GET /api/conversations?limit=50
- GET /api/conversations/<id>/history (a random conversation each time)

and the same two queries in-process (the storage layer alone). Last, the
proportional memory (PSS) of panel, bot and demo marketplace with that data
loaded and the list and histories read."""

from __future__ import annotations

import os
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import ConversationStack, ModelProcess, percentile, print_memory  # noqa: E402

from storage.conversations import ConversationStore  # noqa: E402
from storage.database import Database  # noqa: E402
from storage.migration import migrate_database  # noqa: E402

CONVERSATIONS = int(os.environ.get("KORVEL_BENCH_CONVERSATIONS", "10000"))
MESSAGES = int(os.environ.get("KORVEL_BENCH_MESSAGES", "1000000"))
REQUESTS = int(os.environ.get("KORVEL_BENCH_REQUESTS", "300"))
TEXTS = ["在吗", "这个还在吗？能便宜点吗", "包邮吗", "亲，在的，今天下单明天发货", "成色怎么样，有没有划痕",
         "九成新，没有划痕，功能都正常", "好的我拍了", "已发货，请注意查收"]


def fill(path: Path, conversations: int, messages: int) -> float:
    started = time.perf_counter()
    database = Database(path)
    migrate_database(database)
    per = max(1, messages // conversations)
    now = time.time()
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("PRAGMA synchronous = OFF")
    connection.execute("BEGIN")
    for index in range(conversations):
        cid = f"conv-{index:06d}"
        base = now - (conversations - index) * 30
        rows = []
        for number in range(per):
            buyer = number % 2 == 0
            rows.append((cid, "user" if buyer else "assistant", "buyer" if buyer else "ai", random.choice(TEXTS),
                         base + number, f"buyer-{index}", f"item-{index % 40}", "", f"m{index}-{number}",
                         "replied" if buyer else ""))
        connection.executemany(
            "INSERT INTO messages (conversation_id, role, sender, content, ts, buyer_id, item_id, source, external_id,"
            " reply_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        last = rows[-1]
        connection.execute(
            "INSERT INTO conversations (conversation_id, account_id, buyer_id, buyer_name, item_id, item_name,"
            " last_content, last_role, last_ts, buyer_messages, created_at, updated_at)"
            " VALUES (?, 'shop-demo', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (cid, f"buyer-{index}", f"买家{index}", f"item-{index % 40}", f"商品 {index % 40}", last[3],
             "assistant", last[4], (per + 1) // 2, base, last[4]))
    connection.execute("COMMIT")
    connection.execute("ANALYZE")
    connection.close()
    return time.perf_counter() - started


def timed(call, count: int) -> list[float]:
    samples = []
    for _ in range(count):
        started = time.perf_counter()
        call()
        samples.append(time.perf_counter() - started)
    return samples


def report(label: str, samples: list[float]) -> None:
    print(f"  {label:<44} p50 {percentile(samples, 0.5) * 1000:6.2f} ms  p99 {percentile(samples, 0.99) * 1000:6.2f} ms")


def main() -> int:
    root = Path(tempfile.mkdtemp(prefix="korvel-bench-queries-"))
    database_path = root / "user-data" / "data" / "panel.db"
    database_path.parent.mkdir(parents=True)
    seconds = fill(database_path, CONVERSATIONS, MESSAGES)
    size = database_path.stat().st_size / 2**20
    print(f"store: {CONVERSATIONS} conversations, {MESSAGES} messages, {size:.0f} MiB, filled in {seconds:.0f} s")

    store = ConversationStore(Database(database_path), persistent=True)
    ids = [f"conv-{index:06d}" for index in range(CONVERSATIONS)]
    print("in-process (storage layer):")
    report("list, 50 newest", timed(lambda: store.list_conversations(50), REQUESTS))
    report("history of a random conversation (≤200)", timed(lambda: store.history(random.choice(ids), 200), REQUESTS))
    store.close()

    model = ModelProcess()
    try:
        with ConversationStack(root, model=model) as stack:
            stack.start_bot()
            client = stack.client
            client.get("/api/conversations", params={"limit": 50}).raise_for_status()
            print("over HTTP (panel, keep-alive):")
            report("GET /api/conversations?limit=50", timed(
                lambda: client.get("/api/conversations", params={"limit": 50}).raise_for_status(), REQUESTS))
            report("GET /api/conversations/<id>/history", timed(
                lambda: client.get(f"/api/conversations/{random.choice(ids)}/history").raise_for_status(), REQUESTS))
            print("  goal: p50 ≤ 20 ms each")
            print("memory with that data loaded:")
            print_memory(stack)
    finally:
        model.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
