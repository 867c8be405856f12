"""Knowledge base figures: retrieval time with 20 000 pairs, the time to save
a 5 000-pair list, and the retrieval quality on the Chinese test set
(bench/data/kb_retrieval_zh.json) for the index the product uses (jieba words
and character pairs with FTS5's unicode61 tokenizer) and, for comparison,
FTS5's trigram tokenizer, which needs no word list."""

from __future__ import annotations

import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "panel"))

from reply.sources import ReplyContext  # noqa: E402
from services.kb import content as kb_service  # noqa: E402
from services.kb.retrieval import KnowledgeBaseSource, similarity  # noqa: E402
from services.kb.scope import scope_for_account  # noqa: E402
from storage.database import Database  # noqa: E402
from storage.kb import KnowledgeStore, Pair, search_text  # noqa: E402
from storage.migration import migrate_database  # noqa: E402

ACCOUNT = "bench-shop"
TEST_SET = ROOT / "bench" / "data" / "kb_retrieval_zh.json"

SUBJECTS = ["相机", "镜头", "手机", "耳机", "平板", "键盘", "显示器", "自行车", "书", "衣服", "鞋", "手表", "音箱", "游戏机", "电脑"]
TOPICS = ["包邮", "发货", "便宜", "成色", "电池", "发票", "验货", "退货", "配件", "保修", "面交", "划痕", "尺码", "内存", "快递"]
ASKS = ["吗", "怎么样", "多少", "可以吗", "有没有", "能不能", "是不是", "几天"]


def synthetic_pairs(count: int, seed: int = 7) -> list[Pair]:
    rng = random.Random(seed)
    pairs = []
    for index in range(1, count + 1):
        q = f"{rng.choice(SUBJECTS)}{rng.choice(TOPICS)}{rng.choice(ASKS)}{index}号"
        a = f"{rng.choice(TOPICS)}的说明{index}：" + "".join(rng.choice("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严")
                                 for _ in range(18))
        pairs.append(Pair(index, q, a, "sales_service" if index % 3 else "product", 0.0))
    return pairs


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def fresh_database(folder: Path, name: str) -> Database:
    database = Database(folder / name)
    migrate_database(database)
    return database


def bench_retrieval(folder: Path) -> None:
    database = fresh_database(folder, "retrieval.db")
    store = KnowledgeStore(database)
    scope = scope_for_account(ACCOUNT)
    store.replace_pairs(scope, synthetic_pairs(20_000))
    source = KnowledgeBaseSource(database, {"RAG_TOP_K": "3"})
    rng = random.Random(11)
    messages = [f"{rng.choice(SUBJECTS)}{rng.choice(TOPICS)}{rng.choice(ASKS)}？请问一下" for _ in range(400)]
    for message in messages[:20]:  # warm the page cache
        source.retrieve(ReplyContext(ACCOUNT, "c", "b", "", "", message, 0.0))
    timings, cpu = [], []
    for message in messages:
        start, start_cpu = time.perf_counter(), time.process_time()
        source.retrieve(ReplyContext(ACCOUNT, "c", "b", "", "", message, 0.0))
        cpu.append((time.process_time() - start_cpu) * 1000)
        timings.append((time.perf_counter() - start) * 1000)
    print(f"retrieval, 20 000 pairs stored, {len(messages)} buyer messages (whole knowledge lookup of one reply):")
    print(f"  wall p50 {statistics.median(timings):.2f} ms   p90 {percentile(timings, 0.9):.2f} ms   max {max(timings):.2f} ms   (goal: p50 <= 5 ms)")
    print(f"  CPU  p50 {statistics.median(cpu):.2f} ms   p90 {percentile(cpu, 0.9):.2f} ms   (this process's own CPU time)")


def bench_save(folder: Path) -> None:
    database = fresh_database(folder, "save.db")
    store = KnowledgeStore(database)
    scope = scope_for_account(ACCOUNT)
    raw = [pair.to_json() for pair in synthetic_pairs(5_000, seed=3)]

    cpu = []

    def save(items) -> float:
        start, start_cpu = time.perf_counter(), time.process_time()
        store.replace_pairs(scope, kb_service.validate_pairs(items))
        cpu.append((time.process_time() - start_cpu) * 1000)
        return (time.perf_counter() - start) * 1000

    first = save(raw)
    edits = []
    for round_ in range(5):
        # the seller's usual save: a few dozen pairs edited, added or moved
        for item in raw[round_ * 40:(round_ + 1) * 40]:
            item["q"] = item["q"] + "呢"
        raw = raw[7:] + raw[:7]
        edits.append(save(raw))
    print("saving a 5 000-pair list (checks + one transaction replacing rows and index):")
    print(f"  list with 40 edited questions: wall median {statistics.median(edits):.0f} ms   max {max(edits):.0f} ms"
          f"   CPU median {statistics.median(cpu[1:]):.0f} ms   (goal: <= 500 ms)")
    print(f"  first save, every question new (all cut into words): {first:.0f} ms")


def quality(rank) -> tuple[float, float, float]:
    """Top-1 accuracy, recall at 3 and mean reciprocal rank over the test set."""
    data = json.loads(TEST_SET.read_text(encoding="utf-8"))
    top1 = top3 = reciprocal = 0.0
    for query in data["queries"]:
        ranked = rank(query["text"])
        if ranked[:1] == [query["pair"]]:
            top1 += 1
        if query["pair"] in ranked[:3]:
            top3 += 1
        if query["pair"] in ranked:
            reciprocal += 1 / (ranked.index(query["pair"]) + 1)
    n = len(data["queries"])
    return top1 / n, top3 / n, reciprocal / n


def bench_quality(folder: Path) -> None:
    data = json.loads(TEST_SET.read_text(encoding="utf-8"))
    pairs = [Pair(p["id"], p["q"], p["a"], "sales_service", 0.0) for p in data["pairs"]]
    database = fresh_database(folder, "quality.db")
    store = KnowledgeStore(database)
    scope = scope_for_account(ACCOUNT)
    store.replace_pairs(scope, pairs)
    source = KnowledgeBaseSource(database, {"RAG_TOP_K": "3"})

    def product(text: str) -> list[int]:
        result = source.retrieve(ReplyContext(ACCOUNT, "c", "b", "", "", text, 0.0))
        return [int(pair.pair_id) for pair in result.pairs]

    def jieba_only(text: str) -> list[int]:
        return [hit.pair.id for hit in store.search(scope, text, 3)]

    rows = [("words+pairs, bm25 order + bigram re-rank (product)", quality(product)),
            ("words+pairs (jieba, unicode61), bm25 order only", quality(jieba_only))]

    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE VIRTUAL TABLE t USING fts5(q, pair_id UNINDEXED, tokenize = 'trigram')")
    connection.executemany("INSERT INTO t (q, pair_id) VALUES (?, ?)", [(search_text(p.q), p.id) for p in pairs])
    by_id = {p.id: p for p in pairs}

    def trigram_search(text: str, rerank: bool) -> list[int]:
        grams = []
        for chunk in search_text(text).split(" "):
            grams += [chunk[i:i + 3] for i in range(max(0, len(chunk) - 2))]
        if not grams:
            return []
        query = " OR ".join('"' + g.replace('"', '""') + '"' for g in dict.fromkeys(grams))
        found = [row[0] for row in connection.execute("SELECT pair_id FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 12", (query,))]
        if rerank:
            found.sort(key=lambda pid: similarity(text, by_id[pid].q), reverse=True)
        return found[:3]

    rows.append(("trigram + bigram re-rank", quality(lambda t: trigram_search(t, True))))
    rows.append(("trigram, bm25 order only", quality(lambda t: trigram_search(t, False))))

    print(f"retrieval quality on the Chinese test set ({len(data['queries'])} buyer questions, {len(pairs)} pairs):")
    for name, (top1, top3, mrr) in rows:
        print(f"  {name:50s} top-1 {top1:6.1%}   recall@3 {top3:6.1%}   MRR {mrr:.3f}")


def main() -> int:
    load = os.getloadavg()[0]
    print(f"load average {load:.1f} on {os.cpu_count()} cores: wall times on a busy machine include waiting for a core;"
          " the CPU times show the work itself")
    with tempfile.TemporaryDirectory(prefix="kb-bench-") as folder:
        bench_quality(Path(folder))
        bench_save(Path(folder))
        bench_retrieval(Path(folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
