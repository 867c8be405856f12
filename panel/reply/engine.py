"""The decision, per buyer message, of what the shop answers.

Steps, in order; the first that decides ends the walk:

1. the conversation is taken over by hand → no automatic reply;
2. its automatic reception ended (the buyer paid, or the seller ended it) →
   no automatic reply;
3. a keyword reply rule matches → its fixed reply, no reply, or a hand-over
   to a person;
4. the knowledge base has a direct answer → that answer;
5. the model, with the system prompt, the reply style, the item's data, what
   the knowledge base retrieved and the conversation so far. When the model
   gives no usable answer the buyer gets a short holding text (or nothing,
   by setting) and the seller an alert. The same happens, without asking the
   model, when the knowledge base could not be read: its must-not rules bind
   every model reply, so the model is never asked without them.

The engine decides; the bot session stores and sends.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass

from panel_settings import ReplySettings
from services.items import SAFE_PRICE_REPLY, undercuts_floor
from reply.sources import (
    BotAlert,
    DefaultPrompts,
    ItemData,
    KnowledgeResult,
    PromptParts,
    ReplyContext,
    ReplySources,
    NoKnowledge,
    NoReplyRules,
    RuleMatch,
)

log = logging.getLogger("korvel.bot.reply")

DEFAULT_SYSTEM_PROMPT = (
    "你是二手交易平台卖家的客服助手。用简短、友好、真实的中文回复买家，"
    "不编造商品信息；不确定时请买家稍等，由卖家亲自回复。"
)

STYLE_PRESETS = {
    "保持原样": "",
    "老练Korvel卖家": "像经验丰富的二手卖家那样回复：简短直接、口语化，熟练回答成色、价格和发货问题，不卑不亢。",
    "亲切店主": "像亲切的小店店主那样回复：热情礼貌，可以称呼买家“亲”，语气温和耐心。",
    "专业稳重": "专业稳重地回复：措辞准确、条理清楚，不用表情和夸张的语气词。",
}

# decisions
REPLY = "reply"        # send ``text``
SILENT = "silent"      # send nothing
HAND_OVER = "manual"   # send nothing, take the conversation over

MESSAGE_MODEL_FAILED = "AI 模型暂时没有给出可用回复，已向买家发送暂候语。"
MESSAGE_MODEL_FAILED_SILENT = "AI 模型暂时没有给出可用回复，这条买家消息尚未回复。"
MESSAGE_MANUAL_RULE = "买家消息触发了转人工规则，会话已转为人工接管。"
MESSAGE_KNOWLEDGE_FAILED = "知识库暂时无法读取（含禁止回复规则），AI 没有回复，已向买家发送暂候语。"
MESSAGE_KNOWLEDGE_FAILED_SILENT = "知识库暂时无法读取（含禁止回复规则），AI 没有回复，这条买家消息尚未回复。"

HISTORY_TURNS = 20
_EMPTY_STORES = (NoReplyRules, NoKnowledge, DefaultPrompts)


@dataclass(frozen=True)
class Decision:
    action: str
    text: str = ""
    source: str = ""     # "rule", "knowledge", "model", "fallback" for replies
    reason: str = ""     # why nothing is sent, or the rule / answer id
    model_error: str = ""


class ModelFailure(Exception):
    pass


# what ``_ask`` returns for a store call that raised
FAILED = object()


Complete = Callable[[Sequence[dict], float, int], Awaitable[str]]


def style_instruction(preset: str, extra: str) -> str:
    base = STYLE_PRESETS.get(preset, "")
    if not base:
        return ""
    return f"{base}\n{extra}".strip() if extra else base


def _price(value: float | None) -> str:
    return f"¥{value:.2f}" if value is not None else ""


def item_lines(item: ItemData) -> list[str]:
    lines = [f"商品编号：{item.item_id}"]
    if item.title:
        lines.append(f"商品标题：{item.title}")
    if item.price is not None:
        lines.append(f"标价：{_price(item.price)}")
    if item.floor_price is not None and item.floor_price > 0:
        lines.append(f"最低可接受价格（不要主动透露）：{_price(item.floor_price)}")
    if item.condition:
        lines.append(f"成色：{item.condition}")
    if item.shipping:
        lines.append(f"发货：{item.shipping}")
    if item.selling_points:
        lines.append("卖点：" + "；".join(item.selling_points))
    for question, answer in item.faqs:
        lines.append(f"常见问题：{question} —— {answer}")
    return lines


def build_messages(
    context: ReplyContext,
    parts: PromptParts,
    knowledge: KnowledgeResult,
    settings: ReplySettings,
    item: ItemData | None,
) -> list[dict[str, str]]:
    """The chat-completions messages for one buyer message."""
    sections = [parts.system_prompt.strip() or DEFAULT_SYSTEM_PROMPT]
    style = parts.style.strip() or style_instruction(settings.style_preset, settings.style_extra)
    if style:
        sections.append("回复风格：" + style)
    extras = [text.strip() for text in parts.extra if text and text.strip()]
    if settings.custom_system_prompt:
        extras.append(settings.custom_system_prompt)
    sections.extend(extras)
    item = parts.item or item
    if item is not None:
        sections.append("买家正在咨询的商品：\n" + "\n".join(item_lines(item)))
    if knowledge.facts:
        sections.append("店铺资料：\n" + "\n".join(f"- {fact}" for fact in knowledge.facts if fact))
    if knowledge.pairs:
        sections.append(
            "参考问答（意思相符时按它回答）：\n"
            + "\n".join(f"问：{pair.question}\n答：{pair.answer}" for pair in knowledge.pairs)
        )
    sections.extend(part.strip() for part in knowledge.prompt_parts if part and part.strip())
    messages = [{"role": "system", "content": "\n\n".join(sections)}]
    for turn in list(context.history)[-HISTORY_TURNS:]:
        if turn.role in ("user", "assistant") and turn.content:
            messages.append({"role": turn.role, "content": turn.content})
    messages.append({"role": "user", "content": context.content})
    return messages


class ReplyEngine:
    def __init__(
        self,
        sources: ReplySources,
        settings: ReplySettings,
        complete: Complete | None,
        *,
        item_data: Callable[[str], Awaitable[ItemData | None]] | None = None,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.sources = sources
        self.settings = settings
        self._complete = complete
        self._item_data = item_data
        self._clock = clock
        # asked right before each model call; False: the call is not made
        # (the bot's limits per buyer and shop, which alert the seller themselves)
        self.model_gate: Callable[[ReplyContext], bool] | None = None

    @staticmethod
    def _ask(what: str, function, *args):
        """One store call; its failure is logged and answered with ``FAILED``."""
        try:
            return function(*args)
        except Exception:
            log.exception("%s failed", what)
            return FAILED

    def _consult(self, context: ReplyContext) -> tuple[RuleMatch | None, KnowledgeResult | None, PromptParts | None]:
        """The stores, in order, as far as they are needed (on a worker thread)."""
        match = self._ask("reply rules", self.sources.rules.match, context)
        if match is FAILED:  # no rule then: the knowledge base and the model answer
            match = None
        if match is not None and match.action in ("reply", "no_reply", "manual") and (
            match.action != "reply" or match.reply.strip()
        ):
            return match, None, None
        knowledge = self._ask("knowledge base", self.sources.knowledge.retrieve, context)
        if knowledge is FAILED:
            return match, FAILED, None
        if knowledge is not None and knowledge.direct_answer.strip():
            return match, knowledge, None
        parts = self._ask("prompt source", self.sources.prompts.prompt_parts, context)
        return match, knowledge, None if parts is FAILED else parts

    async def _consult_stores(self, context: ReplyContext):
        # The built-in empty stores answer at once; real ones may read SQLite
        # or files, so they run on a worker thread, all three in one trip.
        if all(type(store) in _EMPTY_STORES for store in (self.sources.rules, self.sources.knowledge, self.sources.prompts)):
            return self._consult(context)
        return await asyncio.to_thread(self._consult, context)

    def alert(self, alert: BotAlert) -> None:
        try:
            self.sources.alerts.notify(alert)
        except Exception:
            log.exception("alert sink failed")

    async def decide(
        self,
        context: ReplyContext,
        *,
        manual_mode: bool,
        auto_reply_blocked: bool,
        blocked_reason: str = "",
    ) -> Decision:
        if manual_mode:
            return Decision(SILENT, reason="manual_mode")
        if auto_reply_blocked:
            return Decision(SILENT, reason=blocked_reason or "auto_reply_blocked")

        match, knowledge, parts = await self._consult_stores(context)
        if match is not None:
            if match.action == "reply" and match.reply.strip():
                return Decision(REPLY, match.reply.strip(), "rule", reason=f"rule:{match.rule_id}")
            if match.action == "no_reply":
                return Decision(SILENT, reason=f"rule:{match.rule_id}")
            if match.action == "manual":
                self.alert(
                    BotAlert(
                        "manual_rule", MESSAGE_MANUAL_RULE, context.account_id, context.conversation_id,
                        context.buyer_id, context.item_id, context.content, ts=self._clock(),
                        detail={"rule_id": match.rule_id},
                    )
                )
                return Decision(HAND_OVER, reason=f"rule:{match.rule_id}")
            log.warning("rule %s gave an unusable verdict %r; ignoring it", match.rule_id, match.action)

        if knowledge is FAILED:
            # without the seller's must-not rules the model is not asked
            return self._fall_back(context, "knowledge_failed", "knowledge base unreadable",
                                   MESSAGE_KNOWLEDGE_FAILED_SILENT, MESSAGE_KNOWLEDGE_FAILED)
        knowledge = knowledge or KnowledgeResult()
        if knowledge.direct_answer.strip():
            return Decision(REPLY, knowledge.direct_answer.strip(), "knowledge", reason=knowledge.answer_id)

        parts = parts or PromptParts()
        if self.model_gate is not None and not self.model_gate(context):
            return Decision(SILENT, reason="model_call_limit")
        try:
            text, item = await self._model_answer(context, parts, knowledge)
        except Exception as error:  # every model problem ends here, never in the bot
            detail = str(error) or error.__class__.__name__
            log.warning("model failed for conversation %s: %s", context.conversation_id, detail)
            return self._fall_back(context, "model_failed", detail, MESSAGE_MODEL_FAILED_SILENT, MESSAGE_MODEL_FAILED)
        return self._checked_model_reply(context, text, item)

    async def _model_answer(
        self, context: ReplyContext, parts: PromptParts, knowledge: KnowledgeResult
    ) -> tuple[str, ItemData | None]:
        """The model's answer with the bot's prompt, and the item it was about."""
        item = None
        if parts.item is None and context.item_id and self._item_data is not None:
            try:
                item = await self._item_data(context.item_id)
            except Exception:
                log.exception("item data for %s unavailable", context.item_id)
        messages = build_messages(context, parts, knowledge, self.settings, item)
        if self._complete is None:
            raise ModelFailure("no model configured")
        text = await self._complete(messages, self.settings.temperature, self.settings.max_tokens)
        return text, parts.item or item

    def _checked_model_reply(self, context: ReplyContext, text: str, item: ItemData | None) -> Decision:
        if item is not None and undercuts_floor(text, item.floor_price, item.price):
            log.info("model reply for conversation %s offered less than the floor price; safe reply sent instead",
                     context.conversation_id)
            return Decision(REPLY, SAFE_PRICE_REPLY, "fallback", reason="floor_price")
        return Decision(REPLY, text, "model")

    def _fall_back(self, context: ReplyContext, reason: str, detail: str, silent_message: str, message: str) -> Decision:
        """No usable model reply: the seller is alerted, the buyer gets the
        holding text (or nothing, by setting)."""
        silent = self.settings.holding_silent
        self.alert(
            BotAlert(
                "model_failed", silent_message if silent else message,
                context.account_id, context.conversation_id, context.buyer_id, context.item_id,
                context.content, level="critical", ts=self._clock(), detail={"error": detail},
            )
        )
        if silent:
            return Decision(SILENT, reason=reason, model_error=detail)
        return Decision(REPLY, self.settings.holding_reply, "fallback", reason=reason, model_error=detail)

    async def draft(self, context: ReplyContext) -> Decision:
        """What the bot would answer to the conversation's buyer message, as a
        draft for the seller who has taken it over: a reply rule's text, the
        knowledge base's answer or the model's, with the same prompt. Rules
        that send nothing or hand over are passed by (the seller asked for a
        text); nothing is sent, no alert is raised, the take-over stays.
        Raises ModelFailure when the model is needed and gives no answer
        ("no model configured" without one)."""
        match, knowledge, parts = await self._consult_stores(context)
        if match is not None and match.action == "reply" and match.reply.strip():
            return Decision(REPLY, match.reply.strip(), "rule", reason=f"rule:{match.rule_id}")
        if knowledge is None:
            knowledge = await asyncio.to_thread(self._ask, "knowledge base", self.sources.knowledge.retrieve, context)
        if knowledge is FAILED:
            # without the seller's must-not rules the model is not asked
            raise ModelFailure("knowledge base unreadable")
        knowledge = knowledge or KnowledgeResult()
        if knowledge.direct_answer.strip():
            return Decision(REPLY, knowledge.direct_answer.strip(), "knowledge", reason=knowledge.answer_id)
        if parts is None:
            parts = await asyncio.to_thread(self._ask, "prompt source", self.sources.prompts.prompt_parts, context)
        try:
            text, item = await self._model_answer(context, PromptParts() if parts in (None, FAILED) else parts, knowledge)
        except ModelFailure:
            raise
        except Exception as error:
            raise ModelFailure(str(error) or error.__class__.__name__) from error
        if not text.strip():
            raise ModelFailure("empty answer")
        return self._checked_model_reply(context, text.strip(), item)
