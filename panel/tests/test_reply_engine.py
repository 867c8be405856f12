"""The reply engine's steps and the model client's time-out and retries."""

from __future__ import annotations

import asyncio
import sys
from dataclasses import replace
from pathlib import Path

import pytest

from reply.model_client import AsyncModelClient, ModelConfig, ModelServiceError
from panel_settings import get_reply_settings
from reply.engine import HAND_OVER, REPLY, SILENT, ReplyEngine, build_messages
from reply.sources import (
    HistoryTurn,
    ItemData,
    KnowledgeResult,
    PromptParts,
    QAPair,
    ReplyContext,
    ReplySources,
    RuleMatch,
)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from fake_model_server import FakeModelServer, close, error, hang, malformed, text  # noqa: E402

CONTEXT = ReplyContext(
    account_id="shop", conversation_id="c1", buyer_id="b1", buyer_name="小明", item_id="i1", content="能便宜吗",
    ts=1000.0, history=(HistoryTurn("user", "在吗", 990.0), HistoryTurn("assistant", "在的", 991.0),
                        HistoryTurn("system", "买家已下单", 992.0)),
)


class Rules:
    def __init__(self, verdict=None, fail=False):
        self.verdict, self.fail, self.asked = verdict, fail, 0

    def match(self, context):
        self.asked += 1
        if self.fail:
            raise RuntimeError("rule store broken")
        return self.verdict


class Knowledge:
    def __init__(self, result=KnowledgeResult()):
        self.result, self.asked = result, 0

    def retrieve(self, context):
        self.asked += 1
        return self.result


class Alerts:
    def __init__(self):
        self.alerts = []

    def notify(self, alert):
        self.alerts.append(alert)


class Model:
    def __init__(self, answer="模型的回答", fail=None):
        self.answer, self.fail, self.calls = answer, fail, []

    async def __call__(self, messages, temperature, max_tokens):
        self.calls.append((messages, temperature, max_tokens))
        if self.fail:
            raise self.fail
        return self.answer


def engine(rules=None, knowledge=None, model=None, prompts=None, **settings):
    alerts = Alerts()
    sources = ReplySources(rules=rules or Rules(), knowledge=knowledge or Knowledge(), alerts=alerts)
    if prompts is not None:
        sources.prompts = prompts
    values = {"AI_TEMPERATURE": "0.7", "AI_MAX_TOKENS": "300", **settings}
    return ReplyEngine(sources, get_reply_settings(values), model or Model()), alerts


def decide(reply_engine, **state):
    state = {"manual_mode": False, "auto_reply_blocked": False, **state}
    return asyncio.run(reply_engine.decide(CONTEXT, **state))


@pytest.mark.parametrize(
    ("state", "rules", "knowledge", "expected"),
    [
        ({"manual_mode": True}, RuleMatch("reply", "r1", "规则回复"), KnowledgeResult(), (SILENT, "", "", "manual_mode")),
        ({"auto_reply_blocked": True, "blocked_reason": "paid_completed"}, None, KnowledgeResult(),
         (SILENT, "", "", "paid_completed")),
        ({}, RuleMatch("reply", "r1", " 规则回复 "), KnowledgeResult(direct_answer="知识库"), (REPLY, "规则回复", "rule", "rule:r1")),
        ({}, RuleMatch("no_reply", "r2"), KnowledgeResult(direct_answer="知识库"), (SILENT, "", "", "rule:r2")),
        ({}, RuleMatch("manual", "r3"), KnowledgeResult(), (HAND_OVER, "", "", "rule:r3")),
        ({}, None, KnowledgeResult(direct_answer="包邮", answer_id="qa7"), (REPLY, "包邮", "knowledge", "qa7")),
        ({}, RuleMatch("reply", "r4", "  "), KnowledgeResult(), (REPLY, "模型的回答", "model", "")),
        ({}, None, KnowledgeResult(), (REPLY, "模型的回答", "model", "")),
    ],
)
def test_the_steps_decide_in_order(state, rules, knowledge, expected):
    model = Model()
    reply_engine, _ = engine(Rules(rules), Knowledge(knowledge), model)
    decision = decide(reply_engine, **state)
    assert (decision.action, decision.text, decision.source, decision.reason) == expected
    assert bool(model.calls) == (expected[2] == "model")


def test_a_broken_store_counts_as_nothing_found():
    reply_engine, _ = engine(Rules(fail=True))
    assert decide(reply_engine).source == "model"


class BrokenKnowledge:
    def retrieve(self, context):
        raise RuntimeError("database is locked")


@pytest.mark.parametrize(("settings", "action", "text"), [
    ({}, REPLY, "亲，稍等一下哦，马上为您回复～"),
    ({"MODEL_FAILURE_SILENT": "1"}, SILENT, ""),
])
def test_an_unreadable_knowledge_base_never_asks_the_model_without_the_must_not_rules(settings, action, text):
    model = Model()
    reply_engine, alerts = engine(knowledge=BrokenKnowledge(), model=model, **settings)
    decision = decide(reply_engine)
    assert (decision.action, decision.text, decision.reason) == (action, text, "knowledge_failed")
    assert model.calls == []
    [alert] = alerts.alerts
    assert alert.kind == "model_failed" and alert.level == "critical" and "禁止回复规则" in alert.message


def test_the_model_gate_can_refuse_a_call():
    model = Model()
    reply_engine, _ = engine(model=model)
    asked = []
    reply_engine.model_gate = lambda context: asked.append(context.buyer_id) or False
    decision = decide(reply_engine)
    assert (decision.action, decision.reason, asked, model.calls) == (SILENT, "model_call_limit", ["b1"], [])


def test_a_manual_rule_alerts_the_seller():
    reply_engine, alerts = engine(Rules(RuleMatch("manual", "r9")))
    decide(reply_engine)
    assert [(a.kind, a.detail["rule_id"]) for a in alerts.alerts] == [("manual_rule", "r9")]


@pytest.mark.parametrize(
    ("settings", "expected"),
    [({}, (REPLY, "亲，稍等一下哦，马上为您回复～", "fallback")),
     ({"MODEL_FAILURE_REPLY": "稍等，老板马上来"}, (REPLY, "稍等，老板马上来", "fallback")),
     ({"MODEL_FAILURE_SILENT": "1"}, (SILENT, "", ""))],
)
def test_a_model_failure_gives_the_holding_text_or_silence_and_an_alert(settings, expected):
    reply_engine, alerts = engine(model=Model(fail=ModelServiceError("model service answered HTTP 503")), **settings)
    decision = decide(reply_engine)
    assert (decision.action, decision.text, decision.source) == expected
    assert decision.model_error == "model service answered HTTP 503"
    [alert] = alerts.alerts
    assert (alert.kind, alert.level, alert.detail["error"]) == ("model_failed", "critical", "model service answered HTTP 503")


def test_the_prompt_carries_style_item_knowledge_and_history():
    settings = get_reply_settings({"REPLY_STYLE_PRESET": "亲切店主", "REPLY_STYLE_EXTRA": "多用语气词",
                                   "CUSTOM_SYSTEM_PROMPT": "不要承诺包邮"})
    knowledge = KnowledgeResult(pairs=(QAPair("能刀吗", "小刀可以", 0.9),), facts=("周日不发货",), prompt_parts=("附加说明",))
    item = ItemData("i1", title="胶片相机", price=680.0, floor_price=600.0, condition="九成新", faqs=(("有盒吗", "有"),))
    messages = build_messages(CONTEXT, PromptParts(extra=("店铺只卖正品",)), knowledge, settings, item)
    system = messages[0]["content"]
    for expected in ("亲切的小店店主", "多用语气词", "不要承诺包邮", "店铺只卖正品", "胶片相机", "¥680.00",
                     "¥600.00", "九成新", "有盒吗", "周日不发货", "问：能刀吗\n答：小刀可以", "附加说明"):
        assert expected in system
    assert messages[1:] == [
        {"role": "user", "content": "在吗"}, {"role": "assistant", "content": "在的"},
        {"role": "user", "content": "能便宜吗"},
    ], "system notes of the history stay out; the buyer's message comes last"


def test_the_plain_preset_adds_no_style_and_a_prompt_source_replaces_the_base():
    settings = get_reply_settings({"REPLY_STYLE_PRESET": "保持原样", "REPLY_STYLE_EXTRA": "被忽略"})
    messages = build_messages(CONTEXT, PromptParts(system_prompt="自定义模板"), KnowledgeResult(), settings, None)
    assert messages[0]["content"] == "自定义模板"


def test_temperature_and_length_reach_the_model():
    model = Model()
    reply_engine, _ = engine(model=model)
    decide(reply_engine)
    assert model.calls[0][1:] == (0.7, 300)


# -- the model client ----------------------------------------------------------------


@pytest.fixture
def fake_model():
    with FakeModelServer() as server:
        yield server


def complete(server, retries=2, timeout=5.0):
    async def run():
        client = AsyncModelClient(ModelConfig.from_settings({"API_KEY": "k", "MODEL_BASE_URL": server.base_url}),
                                  timeout=timeout, retries=retries, retry_pause=0.01)
        try:
            return await client.complete([{"role": "user", "content": "在吗"}], temperature=0.1, max_tokens=60)
        finally:
            await client.aclose()

    return asyncio.run(run())


@pytest.mark.parametrize(
    ("script", "retries", "outcome", "requests"),
    [
        ((text(" 在的 "),), 2, "在的", 1),
        ((error(503), error(429), text("第三次")), 2, "第三次", 3),
        ((error(503), error(503), error(503)), 2, "HTTP 503", 3),
        ((error(503),), 0, "HTTP 503", 1),
        ((error(400), text("不会用到")), 2, "HTTP 400", 1),
        ((error(401), text("不会用到")), 2, "HTTP 401", 1),
        ((malformed(),), 2, "no reply text", 1),
        ((malformed('{"choices": [{"message": {"content": ""}}]}'),), 2, "no reply text", 1),
        ((close(), text("重连后")), 2, "重连后", 2),
        ((hang(10), text("超时后")), 1, "超时后", 2),
        ((hang(10), hang(10)), 1, "did not answer in time", 2),
    ],
)
def test_retries_are_bounded_and_only_for_passing_faults(fake_model, script, retries, outcome, requests):
    fake_model.script(*script)
    try:
        result = complete(fake_model, retries=retries, timeout=0.3)
    except ModelServiceError as problem:
        result = str(problem)
        assert "k" not in result.split() and "Bearer" not in result
    assert outcome in result
    assert len(fake_model.requests) == requests
    body = fake_model.requests[0].body
    assert (body["temperature"], body["max_tokens"], body["messages"]) == (0.1, 60, [{"role": "user", "content": "在吗"}])


def test_settings_outside_their_range_fall_back_to_the_defaults():
    settings = get_reply_settings({"AI_TEMPERATURE": "9", "AI_MAX_TOKENS": "abc", "MODEL_RETRIES": "-1",
                                   "MANUAL_MODE_TIMEOUT": "0"})
    assert (settings.temperature, settings.max_tokens, settings.model_retries, settings.manual_mode_timeout) == (0.4, 500, 2, 0.0)
    assert replace(settings, holding_silent=True).holding_silent


# -- the seller's AI draft ------------------------------------------------------------


@pytest.mark.parametrize(
    ("rules", "knowledge", "model", "expected"),
    [
        (RuleMatch("reply", "r1", " 规则回复 "), KnowledgeResult(), Model(), ("规则回复", "rule")),
        # rules that would send nothing or hand over are passed by: the seller asked for a text
        (RuleMatch("no_reply", "r2"), KnowledgeResult(direct_answer="知识库"), Model(), ("知识库", "knowledge")),
        (RuleMatch("manual", "r3"), KnowledgeResult(), Model(), ("模型的回答", "model")),
        (None, KnowledgeResult(), Model(answer="  草稿  "), ("草稿", "model")),
        (None, KnowledgeResult(), Model(fail=RuntimeError("HTTP 500")), "model failure"),
        (None, KnowledgeResult(), Model(answer="   "), "model failure"),
    ],
)
def test_a_draft_is_the_bot_answer_without_alerts_even_while_taken_over(rules, knowledge, model, expected):
    from reply.engine import ModelFailure

    reply_engine, alerts = engine(Rules(rules), Knowledge(knowledge), model)
    if expected == "model failure":
        with pytest.raises(ModelFailure):
            asyncio.run(reply_engine.draft(CONTEXT))
    else:
        decision = asyncio.run(reply_engine.draft(CONTEXT))
        assert (decision.action, decision.text, decision.source) == (REPLY, *expected)
    assert alerts.alerts == [], "a draft raises no alert"
    if model.calls:
        messages = model.calls[-1][0]
        assert [(m["role"], m["content"]) for m in messages[1:]] == [("user", "在吗"), ("assistant", "在的"), ("user", "能便宜吗")]


def test_a_draft_without_a_model_says_so():
    from reply.engine import ModelFailure

    reply_engine = ReplyEngine(ReplySources(rules=Rules(), knowledge=Knowledge()), get_reply_settings({}), None)
    with pytest.raises(ModelFailure, match="no model configured"):
        asyncio.run(reply_engine.draft(CONTEXT))
