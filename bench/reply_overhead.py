"""Reply overhead: a buyer's message written at the demo marketplace until the
bot's reply arrives back at the buyer (the buyer page's WebSocket), with the
fake model answering at once, for 1, 50 and 200 buyers chatting concurrently.

Each buyer writes, waits for the reply, then "thinks" for a random 2–6 s
(KORVEL_BENCH_THINK_SECONDS sets the mean) before writing again, like a person;
a single buyer writes again at once. A last round has all 200 buyers write at
the same instant (a burst), which measures the bot's queueing rather than its
overhead."""

from __future__ import annotations

import asyncio
import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import httpx
import websockets

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import (  # noqa: E402
    ConversationStack, ModelProcess, cpu_seconds, percentile, stack_processes, thread_cpu_seconds,
)

LEVELS = [int(x) for x in os.environ.get("KORVEL_BENCH_BUYERS", "1,50,200").split(",")]
ROUNDS = {1: 40, 50: 6, 200: 4}
FAILURES: list[str] = []
THINK = float(os.environ.get("KORVEL_BENCH_THINK_SECONDS", "4"))


async def buyer_run(client: httpx.AsyncClient, ws_base: str, buyer: str, rounds: int, samples: list[float],
                    start: asyncio.Event, think: float) -> None:
    async with websockets.connect(f"{ws_base}/buyer/ws?buyer_id={buyer}", max_size=None) as socket:
        await start.wait()
        if think:
            await asyncio.sleep(random.uniform(0, 2 * think))  # buyers do not start in step
        for round_number in range(rounds):
            if round_number and think:
                await asyncio.sleep(random.uniform(think / 2, think * 1.5))
            marker = f"{buyer}#{round_number}"
            started = time.perf_counter()
            try:
                response = await client.post("/api/driver/messages", json={"buyer_id": buyer, "item_id": "item-camera", "content": marker})
                response.raise_for_status()
                while True:
                    frame = json.loads(await asyncio.wait_for(socket.recv(), 60))
                    if frame.get("type") == "message" and frame.get("role") == "seller" and frame.get("content", "").endswith(marker):
                        break
            except (httpx.HTTPError, asyncio.TimeoutError) as error:
                FAILURES.append(f"{buyer}: {error.__class__.__name__}: {error}")
                continue
            samples.append(time.perf_counter() - started)


async def level(market_url: str, buyers: int, rounds: int, warm: bool = False, think: float = 0.0,
                tag: str = "") -> list[float]:
    samples: list[float] = []
    limits = httpx.Limits(max_connections=buyers + 5, max_keepalive_connections=buyers + 5)
    async with httpx.AsyncClient(base_url=market_url, limits=limits, timeout=60) as client:
        names = [f"bench-{buyers}{tag}-{index}{'-warm' if warm else ''}" for index in range(buyers)]
        for name in names:
            (await client.post("/api/driver/buyers", json={"buyer_id": name, "name": name})).raise_for_status()
        start = asyncio.Event()
        ws_base = market_url.replace("http://", "ws://")
        tasks = [asyncio.create_task(buyer_run(client, ws_base, name, rounds, samples, start, think)) for name in names]
        await asyncio.sleep(0.5)
        start.set()
        await asyncio.gather(*tasks)
    return samples


def main() -> int:
    model = ModelProcess()
    root = Path(tempfile.mkdtemp(prefix="korvel-bench-reply-"))
    # the bot's own overhead: no quiet time before a reply, and limits per
    # buyer and shop above what the rounds send
    settings = {"MODEL_TIMEOUT_SECONDS": "20", "REPLY_QUIET_SECONDS": "0", "BUYER_MODEL_CALL_LIMIT": "100000",
                "BUYER_REPLY_LIMIT": "100000", "SHOP_MODEL_CALL_LIMIT": "1000000", "SHOP_REPLY_LIMIT": "1000000"}
    try:
        with ConversationStack(root, model=model, settings=settings) as stack:
            stack.start_bot()
            asyncio.run(level(stack.market_url, 5, 3, warm=True))
            print("reply overhead: buyer message at the demo marketplace → reply at the buyer (fake model answers at once)")
            runs = [(buyers, ROUNDS.get(buyers, 4), THINK if buyers > 1 else 0.0, "") for buyers in LEVELS]
            runs.append((max(LEVELS), 1, 0.0, "-burst"))
            for buyers, rounds, think, tag in runs:
                processes = stack_processes(stack, model.process.pid)
                cpu_before = {name: cpu_seconds(pid) for name, pid in processes.items()}
                bot_pid = processes.get("bot", 0)
                threads_before = thread_cpu_seconds(bot_pid)
                started = time.perf_counter()
                samples = asyncio.run(level(stack.market_url, buyers, rounds, think=think, tag=tag))
                elapsed = time.perf_counter() - started
                cpu = {name: (cpu_seconds(pid) - cpu_before[name]) * 1000 / max(1, len(samples)) for name, pid in processes.items()}
                what = f"{buyers} buyers at once (burst)" if tag else f"{buyers} concurrent buyers"
                print(f"  {what:<28} {len(samples):>4} messages: "
                      f"p50 {percentile(samples, 0.50) * 1000:7.1f} ms  p99 {percentile(samples, 0.99) * 1000:7.1f} ms  "
                      f"max {max(samples, default=float('nan')) * 1000:7.1f} ms  ({len(samples) / elapsed:.1f} messages/s)")
                print("      CPU per reply: " + ", ".join(f"{name} {value:.1f} ms" for name, value in cpu.items()))
                threads = {tid: seconds - threads_before.get(tid, 0.0) for tid, seconds in thread_cpu_seconds(bot_pid).items()}
                loop = threads.pop(bot_pid, 0.0)
                per = 1000 / max(1, len(samples))
                print(f"      bot CPU per reply by thread: event loop {loop * per:.1f} ms, other threads "
                      f"{sum(threads.values()) * per:.1f} ms (busiest {max(threads.values(), default=0.0) * per:.1f} ms)")
                if FAILURES:
                    print(f"      {len(FAILURES)} messages failed, first: {FAILURES[0]}")
                    FAILURES.clear()
            print("  goal at 200 buyers: p50 ≤ 30 ms, p99 ≤ 150 ms")
    finally:
        model.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
