"""Reply-rule matching and alert evaluation, per buyer message.

Reply rules: 2 000 enabled rules (KORVEL_BENCH_RULES), a mix of 70 %
"contains", 20 % "exact" and 10 % "regex", some for one item, in a fresh
database; each message goes through the bot's rule source exactly as the
reply engine calls it (the change check against the table, the walk in
priority order, the per-buyer cooldown and hit count when a rule matches).
Half of the messages hit a rule, half hit none (the whole list is walked).

Alerts: the built-in presets plus 200 rules (KORVEL_BENCH_ALERT_RULES) with
keywords and expressions; each buyer message is evaluated as the bot's alert
sink does (quiet hours, cooldown and daily limit in the database when a rule
fires).

Prints p50, p90 and p99 in milliseconds; goal p50 <= 2 ms for both."""

from __future__ import annotations

import os
import random
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "panel"))

from reply.sources import BotAlert, ReplyContext  # noqa: E402
from reply.business_alerts import AlertEvaluator  # noqa: E402
from services.alerts import PRESETS, AlertConfigStore  # noqa: E402
from services.reply_rules import ReplyRuleService, SqliteReplyRules  # noqa: E402
from storage.database import Database  # noqa: E402
from storage.migration import migrate_database  # noqa: E402

RULES = int(os.environ.get("KORVEL_BENCH_RULES", "2000"))
ALERT_RULES = int(os.environ.get("KORVEL_BENCH_ALERT_RULES", "200"))
MESSAGES = int(os.environ.get("KORVEL_BENCH_MESSAGES", "2000"))
WORDS = ["包邮", "便宜", "成色", "发货", "自提", "发票", "保修", "尺寸", "颜色", "电池", "镜头", "屏幕", "配件", "原装"]
FILLER = ["请问", "这个", "还在吗", "老板", "能不能", "一下", "今天", "谢谢", "好的", "可以吗"]


def percentiles(values: list[float]) -> str:
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000  # noqa: E731
    return f"p50 {pick(0.5):.3f} ms  p90 {pick(0.9):.3f} ms  p99 {pick(0.99):.3f} ms  (n={len(values)})"


def database(folder: Path) -> Database:
    db = Database(folder / "data" / "panel.db")
    db.path.parent.mkdir(parents=True)
    migrate_database(db)
    with db.connect() as connection:
        connection.execute("PRAGMA journal_mode=WAL")
    return db


def bench_rules(folder: Path, rng: random.Random) -> None:
    db = database(folder)
    service = ReplyRuleService(db)
    started = time.perf_counter()
    for index in range(RULES):
        kind = rng.random()
        form = {"priority": str(rng.randint(0, 500)), "reply_text": f"回复 {index}", "cooldown_seconds": "60"}
        if rng.random() < 0.1:
            form |= {"scope": "item", "item_id": f"item-{index % 50}"}
        if kind < 0.7:
            form |= {"match_type": "contains", "pattern": f"暗号{index}号"}
        elif kind < 0.9:
            form |= {"match_type": "exact", "pattern": f"完全一致的句子{index}"}
        else:
            form |= {"match_type": "regex", "pattern": rf"(?:规则|rule)[-_ ]?{index}\b|{index}号?(?:货|件)$"}
        service.create(form)
    print(f"reply rules: {RULES} stored in {time.perf_counter() - started:.1f} s")
    source = SqliteReplyRules(db)
    timings, hits = [], 0
    for number in range(MESSAGES):
        words = " ".join(rng.choice(FILLER + WORDS) for _ in range(rng.randint(3, 12)))
        text = words + (f" 暗号{rng.randrange(int(RULES * 0.7))}号" if number % 2 else "")
        context = ReplyContext("shop", f"conv-{number % 300}", f"buyer-{number}", "", f"item-{number % 80}", text, 0.0)
        started = time.perf_counter()
        match = source.match(context)
        timings.append(time.perf_counter() - started)
        hits += match is not None
    print(f"reply rules, {RULES} rules, per message ({hits} of {MESSAGES} matched): {percentiles(timings)}")


def bench_alerts(folder: Path, rng: random.Random) -> None:
    db = database(folder)
    rules = [dict(preset) for preset in PRESETS]
    for index in range(ALERT_RULES):
        rule = {"name": f"rule_{index}", "title": f"提醒 {index}", "cooldown_seconds": 600,
                "level": "critical" if index % 5 == 0 else "normal",
                "keywords": [f"关键{index}", f"词组{index}甲", f"词组{index}乙"]}
        if index % 4 == 0:
            rule["regex_patterns"] = [rf"订单号?\s*[:：]?\s*{index}\d{{4}}"]
        rules.append(rule)
    AlertConfigStore(db).save({"global": {"quiet_hours": "", "daily_limit_per_rule": 1000}, "rules": rules}, time.time())
    evaluator = AlertEvaluator(db)
    samples = ["什么时候发货", "我已付款了", "在吗", "能便宜点吗", "加我微信 abcdef", "这个成色怎么样，有没有划痕"]
    timings, fired = [], 0
    for number in range(MESSAGES):
        text = " ".join(rng.choice(FILLER + WORDS) for _ in range(rng.randint(3, 12)))
        if number % 3 == 0:
            text += rng.choice(samples)
        if number % 7 == 0:
            text += f" 关键{rng.randrange(ALERT_RULES)}"
        alert = BotAlert("buyer_message", "", "shop", f"conv-{number}", f"buyer-{number}", "item-1", text, ts=time.time())
        started = time.perf_counter()
        fired += len(evaluator.fire(alert))
        timings.append(time.perf_counter() - started)
    print(f"alerts, {len(PRESETS)} presets + {ALERT_RULES} rules, per buyer message ({fired} fired): {percentiles(timings)}")


def main() -> int:
    rng = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="korvel-rules-bench-") as folder:
        bench_rules(Path(folder) / "rules", rng)
        bench_alerts(Path(folder) / "alerts", rng)
    print("goals: p50 <= 2 ms per message for both")
    return 0


if __name__ == "__main__":
    sys.exit(main())
