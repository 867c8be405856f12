"""A day of trading without a person watching (see bench/soak and bench/README.md).

The whole product as a seller runs it: the shell under Xvfb with its window on
the workbench (signed in by itself), the launcher and panel it supervises, the
bot, the demo marketplace, and a fake model whose answer times spread like a
real one's. Simulated buyers write on a trading day's pattern (a quiet night,
a late-morning and an evening peak) compressed in time; the seller takes
conversations over and releases them, buyers order and pay, the marketplace
pauses the shop for a slider verification, the authorisation ends and is
renewed. With --kills, the bot, the panel (its launcher), the demo
marketplace or the shell are killed with SIGKILL at random moments (the shell
is started again as a user would).

It prints per simulated hour and at the end: messages in, replies out,
hand-overs, replies per buyer message, reply latency p50/p99, RSS/PSS and open
descriptors of each process, database and log sizes, and the error lines of
the logs. Figures, not a test.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import signal
import sys
import threading
import time
import urllib.request
from collections import Counter, defaultdict
from pathlib import Path

import httpx

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "tests" / "system"))

from bench_support import ModelProcess, percentile, pss_kib, rss_kib  # noqa: E402
from conversation_stack import ConversationStack, read_env_file, wait_for  # noqa: E402
from reply_ledger import VISIBLE_HAND_OVER, count_replies, open_work, settle_state  # noqa: E402

ITEMS = ("item-camera", "item-headphones", "item-bike", "item-console", "item-books")
QUESTIONS = ("在吗", "还有货吗", "能便宜点吗", "包邮吗", "什么时候发货", "成色怎么样", "可以小刀吗", "有发票吗",
             "能当面交易吗", "支持验货吗", "好的谢谢", "我再考虑一下")
# relative share of a day's messages in each hour: quiet night, late-morning and evening peaks
HOURLY = (0.2, 0.1, 0.05, 0.05, 0.05, 0.1, 0.3, 0.6, 1.0, 1.6, 2.2, 2.4, 1.8, 1.4, 1.5, 1.6, 1.5, 1.4, 1.6, 2.0,
          2.6, 2.8, 2.0, 0.9)
MESSAGES_PER_BUYER_PER_DAY = 12
# the seller's and the marketplace's moments, by simulated hour
TAKE_OVER_HOURS = (9, 14, 19)
ORDER_HOURS = {10: True, 11: False, 13: True, 16: True, 20: False, 21: True}  # hour -> paid
RISK_PAUSE_HOUR = 15
AUTHORISATION_END_HOUR = 18
PANEL = "http://127.0.0.1:8765"


class Model:
    """The fake model as a process, answering with a realistic spread of delays."""

    def __init__(self, median: float, spread: float) -> None:
        self.process = ModelProcess()
        self.base_url = self.process.base_url
        answer = json.dumps({"type": "echo", "delay": median, "spread": spread}).encode()
        request = urllib.request.Request(self.process.control_url + "/default", data=answer, method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=5).read()

    @property
    def pid(self) -> int:
        return self.process.process.pid

    def start(self) -> "Model":
        return self

    def stop(self) -> None:
        self.process.stop()


class DesktopStack(ConversationStack):
    """The product started by the shell under Xvfb, as a user starts it; the
    workbench stays open in its window. The panel is on 127.0.0.1:8765 (the
    benchmark runs in a private network namespace)."""

    def __init__(self, build: Path, model: Model) -> None:
        from desktop_session import DesktopSession
        from test_supervision import data_root

        self.desktop = DesktopSession(build / "shell" / "korvel_operator", build / "test-artifacts", tray="sni")
        root = data_root(self.desktop)
        super().__init__(self.desktop.tmp / "unused", model=model)
        self.user_data = root
        self.shell = None

    def _write_settings(self) -> None:
        self.user_data.mkdir(parents=True, exist_ok=True)
        env = self.user_data / ".env"
        existing = env.read_text(encoding="utf-8") if env.exists() else ""
        lines = [line for line in existing.splitlines() if not line.startswith(("API_KEY=", "MODEL_", "KORVEL_"))]
        lines += ["API_KEY=soak-model-key", f"MODEL_BASE_URL={self.model.base_url}", "MODEL_NAME=fake-model",
                  "MODEL_TIMEOUT_SECONDS=15", "MODEL_RETRIES=1"]
        env.write_text("\n".join(lines) + "\n", encoding="utf-8")

    def start(self) -> None:
        self._write_settings()
        self.start_shell()
        wait_for(self._market_up, 60, what="demo marketplace")
        self.authorise_shop()

    def start_shell(self) -> None:
        # as a user starts it (no user-data or resource folder given), with the demo marketplace chosen
        self.shell = self.desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None,
                                              KORVEL_MARKETPLACE="demo", KORVEL_DEMO_MARKET_PORT=str(self.market_port))
        self.panel_url = PANEL
        wait_for(self._panel_up, 90, interval=0.3, what="the panel under the shell")
        self._log_in()
        window = self.desktop.screen.wait_for_window("Tarnbo · 自动客服工作台", self.shell.pid, timeout=60)
        self.desktop.screen.wait_for_page_text(window, "今日消息", timeout=90)

    def _panel_up(self) -> bool:
        try:
            with urllib.request.urlopen(PANEL + "/api/runtime/startup-health", timeout=1) as answer:
                return answer.status == 200
        except OSError:
            return False

    def _log_in(self) -> None:
        if self.client is not None:
            self.client.close()
        self.client = httpx.Client(base_url=PANEL, timeout=15, trust_env=False, headers={"Origin": PANEL})
        settings = read_env_file(self.user_data / ".env")
        self.email, self.password = settings["ADMIN_LOGIN_EMAIL"], settings["ADMIN_MASTER_KEY"]
        deadline = time.monotonic() + 60
        while True:  # a panel just started may still drop a connection
            try:
                answer = self.client.post("/api/login", data={"email": self.email, "password": self.password, "next": "/"})
                answer.raise_for_status()
                break
            except httpx.HTTPError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(1)
        self.client.headers["X-Korvel-Token"] = answer.json()["request_token"]

    def start_panel(self) -> None:
        """After the launcher died: the shell starts it again; log in anew."""
        wait_for(self._panel_up, 90, interval=0.3, what="the panel restarted by the shell")
        self._log_in()

    def processes(self) -> dict[str, int]:
        found = {"shell": self.shell.pid}
        for pid in descendants(self.shell.pid):
            name = comm(pid)
            line = command_line(pid)
            if name.startswith("WebKit"):
                found[name] = pid
            elif "operator_desktop.py" in line:
                found["launcher + panel"] = pid
            elif "demo_market" in line:
                found["demo marketplace"] = pid
            elif line.endswith("main.py") or " --bot" in line:
                found["bot"] = pid
        bot = self.bot_pid_file()
        if bot and "bot" not in found:
            found["bot"] = bot
        return found

    def stop(self) -> None:
        try:
            if self.shell is not None and self.shell.running():
                self.shell.proc.send_signal(signal.SIGTERM)
                self.shell.wait(40)
        except Exception:
            pass
        if self.client is not None:
            self.client.close()
        self.market.close()
        self.desktop.close()


class ChainStack(ConversationStack):
    """Without a built shell: the panel, bot and demo marketplace as the panel
    starts them (no window; a live event connection stands in for it)."""

    def processes(self) -> dict[str, int]:
        found = {"panel": self.panel.pid}
        for pid in descendants(self.panel.pid):
            if "demo_market" in command_line(pid):
                found["demo marketplace"] = pid
        bot = self.bot_pid_file()
        if bot:
            found["bot"] = bot
        return found


def descendants(pid: int) -> list[int]:
    found = []
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found
    for task in tasks:
        try:
            children = [int(child) for child in (task / "children").read_text().split()]
        except OSError:
            continue
        for child in children:
            found += [child, *descendants(child)]
    return found


def comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def command_line(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def open_descriptors(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def folder_size(path: Path, pattern: str = "*") -> int:
    total = 0
    for entry in path.glob(pattern):
        try:
            total += entry.stat().st_size
        except OSError:
            pass
    return total


class Buyers:
    """Simulated buyers: their messages go out on a few sender threads; a write
    the marketplace cannot take at that moment (it is down) is tried again."""

    def __init__(self, stack, count: int, chance: random.Random) -> None:
        self.stack = stack
        self.ids = [f"soak-buyer-{index:02d}" for index in range(count)]
        self.item = {buyer: chance.choice(ITEMS) for buyer in self.ids}
        self.chance = chance
        self.sent = Counter()  # simulated hour -> buyer messages the marketplace took
        self.sent_ids: dict[int, list[str]] = defaultdict(list)
        self.retries = 0
        self.failed: list[str] = []
        self._lock = threading.Lock()
        self._numbers = Counter()

    def write(self, buyer: str, hour: int) -> None:
        with self._lock:
            self._numbers[buyer] += 1
            number = self._numbers[buyer]
        text = f"{self.chance.choice(QUESTIONS)}（{number}）"
        answer = self._post("/api/driver/messages", {"buyer_id": buyer, "item_id": self.item[buyer], "content": text})
        if answer is not None:
            with self._lock:
                self.sent[hour] += 1
                self.sent_ids[hour].append(answer["message_id"])

    def order(self, buyer: str, paid: bool) -> None:
        self._post("/api/driver/orders", {"buyer_id": buyer, "item_id": self.item[buyer], "pay": paid})

    def _post(self, path: str, body: dict):
        deadline = time.monotonic() + 120
        while True:
            try:
                answer = httpx.post(self.stack.market_url + path, json=body, timeout=10, trust_env=False)
                if answer.status_code < 500:
                    answer.raise_for_status()
                    return answer.json()
            except httpx.HTTPError:
                pass
            with self._lock:
                self.retries += 1
            if time.monotonic() > deadline:
                self.failed.append(path)
                return None
            time.sleep(0.5)


class LiveWorkbench:
    """Without the shell's window: the workbench's live connection, kept open."""

    def __init__(self, stack) -> None:
        self.stack = stack
        self.frames = 0
        self.reconnects = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import asyncio

        import websockets

        async def listen():
            while not self._stop.is_set():
                try:
                    cookie = "; ".join(f"{n}={v}" for n, v in self.stack.client.cookies.items())
                    url = self.stack.panel_url.replace("http://", "ws://") + "/ws/events"
                    async with websockets.connect(url, extra_headers={"Cookie": cookie, "Origin": self.stack.panel_url}) as socket:
                        while not self._stop.is_set():
                            try:
                                await asyncio.wait_for(socket.recv(), 1.0)
                                self.frames += 1
                            except asyncio.TimeoutError:
                                continue
                except Exception:
                    self.reconnects += 1
                    await asyncio.sleep(3)

        asyncio.run(listen())

    def close(self) -> None:
        self._stop.set()


class Killer:
    """SIGKILLs at random moments; the shell is started again as a user would,
    the panel of a chain without shell too (the shell does it otherwise)."""

    def __init__(self, stack, chance: random.Random, mean_seconds: float, desktop: bool) -> None:
        self.stack = stack
        self.chance = chance
        self.mean = mean_seconds
        self.desktop = desktop
        self.done = Counter()
        self.launcher_kills = 0
        self.next_at = time.monotonic() + chance.expovariate(1 / mean_seconds)

    def maybe(self) -> str | None:
        if time.monotonic() < self.next_at:
            return None
        self.next_at = time.monotonic() + self.chance.expovariate(1 / self.mean)
        victims = ["bot", "bot", "market", "panel"] + (["shell"] if self.desktop else [])
        victim = self.chance.choice(victims)
        if victim == "panel" and self.desktop and self.launcher_kills >= 4:
            victim = "shell"  # the shell starts its runtime at most five times a run
        processes = self.stack.processes()
        try:
            if victim == "bot":
                pid = processes.get("bot")
                if not pid:
                    return None
                os.kill(pid, signal.SIGKILL)
            elif victim == "market":
                pid = processes.get("demo marketplace")
                if not pid:
                    return None
                os.kill(pid, signal.SIGKILL)
                wait_for(self.stack._market_up, 60, interval=0.3, what="the demo marketplace back")
            elif victim == "panel":
                if self.desktop:
                    os.kill(processes["launcher + panel"], signal.SIGKILL)
                    self.launcher_kills += 1
                    self.stack.start_panel()
                else:
                    self.stack.kill_panel()
                    self.stack.start_panel()
                wait_for(self.stack._market_up, 60, interval=0.3, what="the demo marketplace back")
            else:
                os.kill(self.stack.shell.pid, signal.SIGKILL)
                self.stack.shell.wait(10)
                time.sleep(1)
                self.stack.start_shell()
                self.launcher_kills = 0
                wait_for(self.stack._market_up, 60, interval=0.3, what="the demo marketplace back")
        except (ProcessLookupError, KeyError, TimeoutError) as problem:
            print(f"  kill of the {victim} did not go as planned: {problem!r}")
            return None
        self.done[victim] += 1
        return victim


def error_lines(logs: Path) -> dict[str, list[str]]:
    """Lines of the product's logs that a person would have to read: ERROR,
    CRITICAL and tracebacks (first of each kind, by file)."""
    found: dict[str, list[str]] = {}
    for path in sorted(logs.glob("*.log*")):
        try:
            text = path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        lines = [line for line in text.splitlines() if " ERROR " in line or " CRITICAL " in line or line.startswith("Traceback")]
        if lines:
            found[path.name] = lines
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description="Soak: a compressed trading day of the whole product.")
    parser.add_argument("build", nargs="?", default=str(REPO / "build" / "native"))
    parser.add_argument("--day-minutes", type=float, default=float(os.environ.get("KORVEL_SOAK_DAY_MINUTES", "20")),
                        help="real minutes for one simulated day (default 20; 1440 is real time)")
    parser.add_argument("--hours", type=int, default=int(os.environ.get("KORVEL_SOAK_HOURS", "24")),
                        help="simulated hours to run (default 24: the whole day)")
    parser.add_argument("--buyers", type=int, default=50)
    parser.add_argument("--kills", action="store_true", default=os.environ.get("KORVEL_SOAK_KILLS") == "1",
                        help="SIGKILL the bot, panel, demo marketplace or shell at random moments")
    parser.add_argument("--kill-every", type=float, default=None,
                        help="mean real seconds between kills (default: about every 3 simulated hours)")
    parser.add_argument("--no-shell", action="store_true", help="without the desktop shell (no build needed)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--model-median", type=float, default=1.2, help="median model answer time in seconds")
    arguments = parser.parse_args()

    seed = arguments.seed if arguments.seed is not None else random.randrange(1 << 30)
    chance = random.Random(seed)
    hour_seconds = arguments.day_minutes * 60 / 24
    build = Path(arguments.build).resolve()
    desktop = not arguments.no_shell and (build / "shell" / "korvel_operator").exists()
    print(f"soak: seed {seed}, {arguments.buyers} buyers, {arguments.hours} simulated hours of "
          f"{hour_seconds:.1f} s each, kills {'on' if arguments.kills else 'off'}, "
          f"{'shell under Xvfb' if desktop else 'panel without shell'}; load average {os.getloadavg()[0]:.1f}")

    model = Model(arguments.model_median, 0.6)
    if desktop:
        stack = DesktopStack(build, model)
    else:
        stack = ChainStack(Path(os.environ.get("TMPDIR", "/tmp")) / f"korvel-soak-{os.getpid()}", model=model,
                           settings={"MODEL_TIMEOUT_SECONDS": "15"})
    live = None
    try:
        stack.start()
        stack.start_bot(timeout=60)
        if not desktop:
            live = LiveWorkbench(stack)
        buyers = Buyers(stack, arguments.buyers, chance)
        killer = Killer(stack, chance, arguments.kill_every or hour_seconds * 3, desktop) if arguments.kills else None
        database = stack.user_data / "data" / "panel.db"
        per_hour: list[dict] = []
        previous = Counter()
        releases: list[tuple[float, str]] = []
        started = time.monotonic()
        for hour in range(arguments.hours):
            simulated = hour % 24
            hour_end = started + (hour + 1) * hour_seconds
            rate = MESSAGES_PER_BUYER_PER_DAY * HOURLY[simulated] / sum(HOURLY)  # messages per buyer this hour
            moments = sorted(
                (started + hour * hour_seconds + chance.uniform(0, hour_seconds), buyer)
                for buyer in buyers.ids for _ in range(poisson(chance, rate))
            )
            actions = hour_actions(simulated, hour_seconds, started + hour * hour_seconds, chance)
            kills = []
            threads = []
            for moment, buyer in moments:
                wait_until_moment(moment, releases, stack, actions, buyers, killer, kills)
                thread = threading.Thread(target=buyers.write, args=(buyer, hour), daemon=True)
                thread.start()
                threads.append(thread)
            wait_until_moment(hour_end, releases, stack, actions, buyers, killer, kills)
            for thread in threads:
                thread.join(1)
            per_hour.append(report_hour(hour, stack, buyers, database, previous, kills))
        print("traffic done; settling…")
        try:
            wait_for(lambda: settle_state(database, stack.market, buyers.ids), 180, interval=1,
                     what="every buyer message answered or handed over")
        except TimeoutError as problem:
            print(f"  not settled: {problem}; open work {open_work(database)}")
        final_report(stack, buyers, database, per_hour, killer, live)
    finally:
        if live is not None:
            live.close()
        stack.stop()
    return 0


def poisson(chance: random.Random, mean: float) -> int:
    limit, product, count = math.exp(-mean), chance.random(), 0
    while product > limit:
        product *= chance.random()
        count += 1
    return count


def hour_actions(hour: int, hour_seconds: float, start: float, chance: random.Random) -> list[tuple[float, str, object]]:
    actions = []
    if hour in TAKE_OVER_HOURS:
        actions.append((start + hour_seconds * 0.3, "take_over", None))
    if hour in ORDER_HOURS:
        actions.append((start + hour_seconds * chance.uniform(0.1, 0.9), "order", ORDER_HOURS[hour]))
    if hour == RISK_PAUSE_HOUR:
        actions.append((start + hour_seconds * 0.2, "risk_pause", None))
        actions.append((start + hour_seconds * 0.5, "slider", None))
    if hour == AUTHORISATION_END_HOUR:
        actions.append((start + hour_seconds * 0.2, "authorisation_ends", None))
        actions.append((start + hour_seconds * 0.4, "authorisation_renewed", None))
    return sorted(actions, key=lambda action: action[0])


def wait_until_moment(moment, releases, stack, actions, buyers, killer, kills) -> None:
    while True:
        now = time.monotonic()
        while actions and actions[0][0] <= now:
            _, kind, detail = actions.pop(0)
            try:
                act(kind, detail, stack, buyers, releases)
            except Exception as problem:  # a figure run goes on; the problem is shown
                print(f"  {kind} failed: {problem!r}")
        for due, conversation in [entry for entry in releases if entry[0] <= now]:
            releases.remove((due, conversation))
            try:
                stack.command(conversation, "release")
            except Exception as problem:
                print(f"  release failed: {problem!r}")
        if killer is not None:
            victim = killer.maybe()
            if victim:
                kills.append(victim)
        if now >= moment:
            return
        time.sleep(min(0.2, moment - now))


def act(kind, detail, stack, buyers, releases) -> None:
    if kind == "take_over":
        conversations = [c for c in stack.conversations() if not c.get("manual_mode")]
        if conversations:
            conversation = conversations[0]["conversation_id"]
            stack.command(conversation, "takeover")
            stack.command(conversation, "send", content="您好，我是店主，我来为您处理。")
            releases.append((time.monotonic() + 20, conversation))
    elif kind == "order":
        buyers.order(random.choice(buyers.ids), bool(detail))
    elif kind == "risk_pause":
        stack.market.post("/api/driver/risk", json={"action": "pause", "message": "检测到异常操作，消息功能已暂停。"}).raise_for_status()
    elif kind == "slider":
        challenge = stack.market.post("/api/driver/captcha", json={"expires_in": 300}).json()
        stack.market.post(f"/api/driver/captcha/{challenge['challenge_id']}/solve", json={"outcome": "complete"}).raise_for_status()
    elif kind == "authorisation_ends":
        stack.market.post("/api/driver/auth/expire", json={}).raise_for_status()
    elif kind == "authorisation_renewed":
        stack.authorise_shop(timeout=60)
        answer = stack.client.post("/api/start").json()
        if not answer.get("success"):
            print(f"  start after renewal: {answer}")


def memory_rows(stack) -> list[tuple[str, int, int, int, int]]:
    rows = []
    for name, pid in sorted(stack.processes().items()):
        rows.append((name, pid, pss_kib(pid), rss_kib(pid), open_descriptors(pid)))
    model = stack.model.pid
    rows.append(("fake model", model, pss_kib(model), rss_kib(model), open_descriptors(model)))
    return rows


def report_hour(hour, stack, buyers, database, previous, kills) -> dict:
    ledger = count_replies(database, stack.market, buyers.ids)
    replied = ledger.outcomes["replied"]
    handed = sum(count for outcome, count in ledger.outcomes.items() if outcome in VISIBLE_HAND_OVER)
    latencies = [ledger.latencies[m] for m in buyers.sent_ids[hour] if m in ledger.latencies]
    rows = memory_rows(stack)
    logs = stack.user_data / "logs"
    db_bytes = folder_size(database.parent, "panel.db*")
    log_bytes = folder_size(logs)
    print(f"hour {hour:02d}: in {buyers.sent[hour]:4d}  replies {replied - previous['replied']:4d}"
          f"  hand-overs {handed - previous['handed']:3d}  p50 {percentile(latencies, 0.5):5.2f} s"
          f"  p99 {percentile(latencies, 0.99):5.2f} s  db {db_bytes / 1024:7.0f} KiB  logs {log_bytes / 1024:6.0f} KiB"
          + (f"  killed: {', '.join(kills)}" if kills else ""))
    for name, pid, pss, rss, fds in rows:
        print(f"    {name:<22} pid {pid:<7} PSS {pss / 1024:6.1f} MiB  RSS {rss / 1024:6.1f} MiB  fds {fds}")
    previous["replied"], previous["handed"] = replied, handed
    return {"hour": hour, "memory": {name: pss for name, _, pss, _, _ in rows},
            "fds": {name: fds for name, _, _, _, fds in rows}, "latencies": latencies}


def final_report(stack, buyers, database, per_hour, killer, live) -> None:
    ledger = count_replies(database, stack.market, buyers.ids,
                           panel_history=lambda conversation: stack.history(conversation)["messages"])
    latencies = list(ledger.latencies.values())
    print("\n== the day")
    print(f"buyer messages {ledger.buyer_messages}, replies {ledger.outcomes['replied']},"
          f" handed over {ledger.buyer_messages - ledger.outcomes['replied']} ({dict(ledger.outcomes)})")
    print(f"replies per buyer message: {dict(sorted(ledger.replies_per_message.items()))}"
          f"  (replies in the marketplace {ledger.replies_in_market})")
    print(f"reply latency p50 {percentile(latencies, 0.5):.2f} s, p99 {percentile(latencies, 0.99):.2f} s (real seconds)")
    print(f"open work at the end: {open_work(database)}; writes retried {buyers.retries}, lost {len(buyers.failed)}")
    if killer is not None:
        print(f"kills: {dict(killer.done)}")
    if live is not None:
        print(f"live connection: {live.frames} events, {live.reconnects} reconnects")
    print("count rule:", "holds" if not ledger.problems else f"BROKEN ({len(ledger.problems)} problems)")
    for problem in ledger.problems[:10]:
        print(f"  {problem}")
    if len(per_hour) >= 3:
        second, last = per_hour[1], per_hour[-1]
        print(f"memory and descriptors, simulated hour 2 → hour {last['hour'] + 1} (goal: growth under 5 %):")
        for name in sorted(set(second["memory"]) & set(last["memory"])):
            before, after = second["memory"][name], last["memory"][name]
            growth = (after - before) / before * 100 if before else float("nan")
            print(f"  {name:<22} PSS {before / 1024:6.1f} → {after / 1024:6.1f} MiB ({growth:+.1f} %)"
                  f"  fds {second['fds'][name]} → {last['fds'][name]}")
    logs = stack.user_data / "logs"
    print("log files:")
    for path in sorted(logs.iterdir()):
        print(f"  {path.name:<36} {path.stat().st_size / 1024:8.0f} KiB")
    print(f"database: {folder_size(database.parent, 'panel.db*') / 1024:.0f} KiB")
    errors = error_lines(logs)
    print("error lines in the logs:", "none" if not errors else "")
    for name, lines in errors.items():
        print(f"  {name}: {len(lines)}")
        for line in list(dict.fromkeys(line[24:160] for line in lines))[:4]:
            print(f"    {line}")


if __name__ == "__main__":
    sys.exit(main())
