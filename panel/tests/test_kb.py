"""The knowledge base over HTTP against the real panel (demo marketplace, so
the demo shop's account gives the scope) and a scripted fake model: pairs,
tone, facts with revisions, export and import, the model jobs and the order
message preferences."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import httpx
import pytest

from conftest import start_panel_server, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from fake_model_server import FakeModelServer, error, malformed, text  # noqa: E402
from ports import free_port  # noqa: E402


@pytest.fixture(scope="module")
def model():
    with FakeModelServer() as server:
        yield server


@pytest.fixture(scope="module")
def panel(tmp_path_factory, model):
    market_port = free_port()
    server = start_panel_server(
        tmp_path_factory.mktemp("kb") / "user-data",
        {"KORVEL_MARKETPLACE": "demo", "KORVEL_DEMO_MARKET_PORT": str(market_port),
         "API_KEY": "test-key", "MODEL_BASE_URL": model.base_url, "MODEL_NAME": "fake"},
    )
    server.market = f"http://127.0.0.1:{market_port}"
    client = server.client()
    assert server.login(client).status_code == 200
    assert wait_until(lambda: client.get("/api/kb").json()["account_scope"], 20)
    server.http = client
    yield server
    client.close()
    server.stop()


def scope_of(panel) -> str:
    return panel.http.get("/api/kb").json()["account_scope"]


def wait_job(get, done=("completed", "failed", "succeeded", "superseded")) -> dict:
    return wait_until(lambda: (lambda a: a if a.get("status", a.get("task", {}).get("status")) in done else None)(get()), 20)


def test_pairs_are_saved_whole_and_refused_whole(panel):
    http, scope = panel.http, scope_of(panel)
    pairs = [{"id": 3, "q": "包邮吗", "a": "江浙沪包邮", "domain": "sales_service", "priority": 0.05},
             {"q": "成色怎么样", "a": "九成新", "domain": "product", "priority": 0}]
    answer = http.post("/api/kb/save", json={"account_scope": scope, "kb": pairs}).json()
    assert answer["success"] and answer["message"] == "知识库保存成功，共 2 条，自动回复已同步使用。"
    # no cloud backup in this edition: none claimed to have succeeded, none failed
    assert answer["cloud_sync"] == {"ok": None, "enabled": False, "message": "未开启云端备份，知识库只保存在这台电脑上"}
    stored = http.get("/api/kb").json()["kb"]
    assert [(p["id"], p["q"], p["priority"]) for p in stored] == [(3, "包邮吗", 0.05), (4, "成色怎么样", 0)]

    bad_lists = [
        [{"q": "  ", "a": "x", "domain": "product"}],            # empty question
        [{"q": "x", "a": "", "domain": "product"}],              # empty answer
        [{"q": "x", "a": "y", "domain": "nowhere"}],             # unknown domain
        [{"id": 1, "q": "x", "a": "y"}, {"id": 1, "q": "z", "a": "w"}],  # duplicate id
        "not a list",
    ]
    for bad in [[*pairs, *b] if isinstance(b, list) else b for b in bad_lists]:
        refused = http.post("/api/kb/save", json={"account_scope": scope, "kb": bad})
        assert refused.status_code == 400 and not refused.json()["success"], bad
    assert http.get("/api/kb").json()["kb"] == stored

    stale = http.post("/api/kb/save", json={"account_scope": "acct-someone-else", "kb": []})
    assert stale.status_code == 409 and stale.json()["code"] == "account_scope_mismatch"
    assert http.post("/api/kb/save", content=b"{not json", headers={"content-type": "application/json"}).status_code == 400


def test_tone_profile_needs_seller_texts(panel):
    http, scope = panel.http, scope_of(panel)
    answer = http.post("/api/kb/style-profile/save", json={
        "account_scope": scope, "summary": " 亲切简短 ", "examples": [{"buyer": "", "seller": " 好的亲 "}]}).json()
    assert answer["style_profile"] == {"exists": True, "summary": "亲切简短", "examples": [{"buyer": "", "seller": "好的亲"}], "example_count": 1}
    refused = http.post("/api/kb/style-profile/save", json={"account_scope": scope, "summary": "", "examples": [{"buyer": "在吗", "seller": ""}]})
    assert refused.status_code == 400 and refused.json()["message"] == "卖家回复不能为空。"


def test_fact_revisions_conflicts_and_price_review(panel):
    http, scope = panel.http, scope_of(panel)
    created = http.post("/api/kb/facts/save", json={
        "account_scope": scope, "title": "正式课收费", "scope": "global", "fact_type": "price", "status": "confirmed",
        "content": {"amount": 120, "rule": "按小时计费"}}).json()
    fact = created["fact"]
    assert fact["revision"] == 1 and fact["content"] == {"amount": 120, "unit": "元/小时", "rule": "按小时计费"}

    base = {"account_scope": scope, "fact_id": fact["fact_id"], "title": "正式课收费", "scope": "global",
            "fact_type": "price", "status": "confirmed"}
    # only the conditions change: no review
    edited = http.post("/api/kb/facts/save", json={**base, "expected_revision": 1,
                       "content": {"amount": 120, "unit": "元/小时", "rule": "按小时计费", "conditions": "周末"}})
    assert edited.status_code == 200, edited.text
    # the amount changes with a rule text: 422 with the change in the detail
    review = http.post("/api/kb/facts/save", json={**base, "expected_revision": 2,
                       "content": {"amount": 150, "unit": "元/小时", "rule": "按小时计费"}})
    assert review.status_code == 422 and review.json()["code"] == "price_rule_review_required"
    assert review.json()["detail"] == "变更：【原报价: 120元/小时】➜ 【新报价: 150元/小时】"
    reviewed = http.post("/api/kb/facts/save", json={**base, "expected_revision": 2, "price_rule_reviewed": True,
                         "content": {"amount": 150, "unit": "元/小时", "rule": "按小时计费"}})
    assert reviewed.json()["fact"]["revision"] == 3
    # a second page still on revision 2: 409, nothing overwritten
    stale = http.post("/api/kb/facts/save", json={**base, "expected_revision": 2, "price_rule_reviewed": True,
                      "content": {"amount": 99, "unit": "元/小时", "rule": "x"}})
    assert stale.status_code == 409 and stale.json()["code"] == "revision_conflict"
    assert http.post("/api/kb/facts/revoke", json={"account_scope": scope, "fact_id": fact["fact_id"], "expected_revision": 2}).status_code == 409
    revoked = http.post("/api/kb/facts/revoke", json={"account_scope": scope, "fact_id": fact["fact_id"], "expected_revision": 3}).json()
    assert revoked["fact"]["status"] == "revoked"
    facts = http.get("/api/kb/facts", params={"account_scope": scope}).json()
    assert [f["content"]["amount"] for f in facts["facts"] if f["fact_id"] == fact["fact_id"]] == [150]
    for bad in ({"title": ""}, {"content": {"amount": -1}}, {"content": {"amount": "abc"}}, {"fact_type": "gossip"}, {"scope": "../x"}):
        answer = http.post("/api/kb/facts/save", json={"account_scope": scope, "title": "t", "fact_type": "rule", **bad})
        assert answer.status_code == 400, bad


def test_export_then_import_round_trip_and_refusals(panel):
    http, scope = panel.http, scope_of(panel)
    http.post("/api/kb/save", json={"account_scope": scope, "kb": [{"q": "发什么快递", "a": "顺丰", "domain": "sales_service"}]})
    exported = http.get("/api/kb/export", params={"account_scope": scope})
    assert "tarnbo-personal-kb.tbkb.json" in exported.headers["content-disposition"]
    pack = exported.json()
    assert pack["format"] == "tarnbo-personal-kb" and pack["version"] == 1
    assert set(pack) == {"format", "version", "exported_at", "kb", "style_profile"}  # no account or login data
    http.post("/api/kb/save", json={"account_scope": scope, "kb": []})

    refusals = [
        ({"account_scope": scope, "pack": {"format": "other", "version": 1}, "confirm_replace": True}, 400, "import_format"),
        ({"account_scope": scope, "pack": {**pack, "version": 99}, "confirm_replace": True}, 400, "import_version"),
        ({"account_scope": scope, "pack": {**pack, "kb": [{"q": "", "a": "x"}]}, "confirm_replace": True}, 400, "empty_question"),
        ({"account_scope": scope, "pack": pack}, 400, "confirm_required"),
        ({"account_scope": scope, "pack": {**pack, "padding": "x" * (11 * 1024 * 1024)}, "confirm_replace": True}, 413, "import_too_large"),
    ]
    for body, status, code in refusals:
        answer = http.post("/api/kb/import", json=body)
        assert (answer.status_code, answer.json()["code"]) == (status, code)
        assert http.get("/api/kb").json()["kb"] == []
    imported = http.post("/api/kb/import", json={"account_scope": scope, "pack": pack, "confirm_replace": True})
    assert imported.json()["success"]
    assert [(p["q"], p["a"]) for p in http.get("/api/kb").json()["kb"]] == [("发什么快递", "顺丰")]


def test_synthesis_job_stores_only_checked_output(panel, model):
    http, scope = panel.http, scope_of(panel)

    def run() -> dict:
        job = http.post("/api/kb/facts/synthesize", json={"account_scope": scope, "force": True}).json()
        return wait_job(lambda: http.get("/api/kb/facts/job-status", params={"account_scope": scope, "job_id": job["job_id"]}).json())

    before = http.get("/api/kb/facts", params={"account_scope": scope}).json()
    for answer, code in ((malformed("hello"), "model_output_invalid"),
                         (text('{"facts": [{"title": 5, "fact_type": "price"}]}'), "model_output_invalid"),
                         (text("随便聊聊，不给 JSON"), "model_output_invalid"),
                         (error(503), "model_unreachable")):
        model.reset()
        model.script(answer)
        status = run()
        assert (status["status"], status["error_code"]) == ("failed", code)
        after = http.get("/api/kb/facts", params={"account_scope": scope}).json()
        assert (after["facts"], after["compiled_prompt"]) == (before["facts"], before["compiled_prompt"])
    model.reset()

    model.script(text('```json\n{"facts": [{"title": "试听课", "fact_type": "price", "content": {"amount": 50, "unit": "元"}}],'
                      ' "compiled_prompt": "- 当买家砍价时礼貌拒绝\\n- 当买家催发货时先道歉"}\n```'))
    assert run()["status"] == "completed"
    facts = http.get("/api/kb/facts", params={"account_scope": scope}).json()
    assert [(f["title"], f["status"]) for f in facts["facts"] if f["status"] == "draft"] == [("试听课", "draft")]
    assert facts["meta"]["habits_count"] == 2


def test_price_list_parse_keeps_the_active_version_on_failure(panel, model):
    http = panel.http
    assert http.post("/api/pricing/catalog", json={"raw_text": "  "}).status_code == 400
    model.script(text('{"items": [{"name": "一对一正式课", "price": 120, "unit": "元/小时"}], "summary": "一条规格"}'))
    task = http.post("/api/pricing/catalog", json={"raw_text": "一对一正式课每小时120元"}).json()["task_id"]
    done = wait_job(lambda: http.get("/api/pricing/catalog/task", params={"task_id": task}).json()["task"])
    assert done["status"] == "succeeded" and done["result"]["version"] == 1
    # a price that is not in the text fails the source check
    model.script(text('{"items": [{"name": "一对一正式课", "price": 999}]}'))
    task = http.post("/api/pricing/catalog", json={"raw_text": "一对一正式课每小时130元"}).json()["task_id"]
    failed = wait_job(lambda: http.get("/api/pricing/catalog/task", params={"task_id": task}).json()["task"])
    assert failed["status"] == "failed" and failed["error_message"] == "解析结果未能通过来源校验，旧版本保持不变"
    catalog = http.get("/api/pricing/catalog").json()
    assert (catalog["version"], catalog["items"][0]["price"]) == (1, 120)
    assert http.get("/api/pricing/catalog/task", params={"task_id": "nope"}).status_code == 404


def test_history_learning_discovers_previews_and_commits(panel, model):
    http = panel.http
    assert http.post("/api/kb/history-learning/discover", json={"max_conversations": 200}).json()["success"]
    status = wait_until(lambda: (lambda s: s if s["status"] not in ("discovering",) else None)(http.get("/api/kb/history-learning/status").json()), 20)
    assert status["status"] == "awaiting_selection", status
    assert status["requested_max"] == 80 and status["conversations"]
    chosen = [c["id"] for c in status["conversations"]][:2]
    model.script(text(json.dumps({"candidates": [{"q": "能便宜点吗", "a": "已经是最低价啦"}],
                                  "style_profile": {"summary": "热情", "examples": [{"buyer": "在吗", "seller": "在的亲"}]}}, ensure_ascii=False)))
    assert http.post("/api/kb/history-learning/preview", json={"batch_id": status["batch_id"], "conversations": chosen}).json()["success"]
    done = wait_until(lambda: (lambda s: s if s["status"] in ("done", "failed") else None)(http.get("/api/kb/history-learning/status").json()), 20)
    assert done["status"] == "done" and done["conversations_scanned"] == len(chosen)
    assert [c["q"] for c in done["candidates"]] == ["能便宜点吗"]
    answer = http.post("/api/kb/history-learning/commit", json={
        "confirm": True, "batch_id": done["batch_id"], "candidates": [{"id": 1, "q": "能便宜点吗", "a": "最低价了哦"}],
        "include_style_profile": True}).json()
    assert answer["success"], answer
    kb = http.get("/api/kb").json()
    assert ("能便宜点吗", "最低价了哦", "takeover_learning") in [(p["q"], p["a"], p["domain"]) for p in kb["kb"]]
    assert {"buyer": "在吗", "seller": "在的亲"} in kb["style_profile"]["examples"]
    assert http.get("/api/kb/history-learning/status").json()["status"] == "idle"


def test_history_learning_reads_the_marketplace_or_says_why_it_cannot(panel):
    """Learning reads the marketplace's own history: the conversations carry
    the shop's side; a marketplace that drops the connection or answers
    garbage fails the step with a reason (the chats stored here are no stand-in
    for it), and one that ended the authorisation asks for a new scan."""
    http = panel.http
    kb_before = http.get("/api/kb").json()

    def driver(path: str, payload: dict) -> None:
        with httpx.Client(base_url=panel.market, trust_env=False, timeout=5) as market:
            assert market.post(path, json=payload).status_code == 200

    def discover() -> dict:
        answer = http.post("/api/kb/history-learning/discover", json={"max_conversations": 30}).json()
        if not answer["success"]:
            return answer
        return wait_until(lambda: (lambda s: s if s["status"] != "discovering" else None)(
            http.get("/api/kb/history-learning/status").json()), 20)

    status = discover()
    assert status["status"] == "awaiting_selection", status
    sides = {c["title"]: c["side"] for c in status["conversations"]}
    assert sides == {**sides, "小林": "selling", "阿杰": "selling", "木木": "selling", "二号小店": "buying"}

    for fault in ("drop", "garbage"):
        driver("/api/driver/faults", {"request": "history", "fault": fault})
        failed = discover()
        assert (failed["status"], failed["message"], failed["code"], failed["conversations"]) == (
            "failed", "暂时无法读取Korvel的聊天记录，请检查网络后重试。", "marketplace_unreachable", []), fault
        assert failed["next_step"] == ""
    # the connection the drop ended is not needed again: the next reading works
    assert discover()["status"] == "awaiting_selection"

    driver("/api/driver/auth/expire", {"account_id": "shop-demo"})
    expired = discover()
    assert (expired["status"], expired["next_step"], expired["message"]) == (
        "login_needed", "scan_login", "Korvel授权已失效，请重新扫码授权。"), expired
    assert http.get("/api/kb").json() == kb_before, "nothing stored changed"


def test_order_message_preferences(panel):
    http = panel.http
    refused = http.post("/api/settings/preferences", json={"post_order_reply_enabled": True, "post_order_reply_template": " "})
    assert refused.status_code == 400 and refused.json()["message"] == "请填写拍下后要发送的话术，或先关闭自动回复。"
    saved = http.post("/api/settings/preferences", json={"post_order_reply_enabled": True, "post_order_reply_template": "感谢下单，马上发货"}).json()
    assert saved["preferences"]["post_order_reply_template"] == "感谢下单，马上发货"
    current = http.get("/api/settings/preferences").json()
    assert current["preferences"]["post_order_reply_enabled"] is True and "auto_start_reception" in current


def test_knowledge_source_follows_rag_settings(tmp_path):
    from reply.sources import ReplyContext
    from services.kb.retrieval import KnowledgeBaseSource
    from services.kb.scope import scope_for_account
    from storage.database import Database
    from storage.kb import KnowledgeStore, Pair
    from storage.migration import migrate_database

    database = Database(tmp_path / "kb.db")
    migrate_database(database)
    scope = scope_for_account("shop-a")
    KnowledgeStore(database).replace_pairs(scope, [
        Pair(1, "可以包邮吗", "江浙沪包邮", "sales_service", 0.0),
        Pair(2, "包邮到新疆吗", "新疆补运费", "sales_service", 0.0),
        Pair(3, "能包邮到西藏吗", "西藏不发", "sales_service", 0.0),
        Pair(4, "可以私下转账包邮吗", "只走平台", "forbidden", 0.0),
    ])

    def ask(text, account="shop-a", **settings):
        return KnowledgeBaseSource(database, settings).retrieve(ReplyContext(account, "c", "b", "", "", text, 0.0))

    direct = ask("可以包邮吗？")
    assert direct.direct_answer == "江浙沪包邮" and len(direct.pairs) == 3
    assert all(pair.answer != "只走平台" for pair in direct.pairs)
    assert any("只走平台" in part for part in direct.prompt_parts)
    assert len(ask("包邮吗", RAG_TOP_K="1").pairs) == 1
    off = ask("可以包邮吗", RAG_ENABLED="0")
    assert (off.direct_answer, list(off.pairs)) == ("", [])
    assert list(ask("可以包邮吗", account="shop-b").pairs) == []  # another account's pairs never answer
