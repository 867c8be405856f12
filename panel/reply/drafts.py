"""The AI draft for a conversation the seller has taken over: what the bot
would answer to the buyer's latest message (reply rules, knowledge base,
model, with the bot's own prompt and the conversation so far), handed to the
page to put into the input box. Nothing is sent, no rule's hit is counted,
no alert is raised and the take-over stays as it is."""

from __future__ import annotations

import logging
import os
from typing import Any

from http_edge.refusal import Refusal
from services.conversations import MESSAGE_UNKNOWN_CONVERSATION, check_id, store

log = logging.getLogger("korvel.panel.drafts")

MESSAGE_NOT_TAKEN_OVER = "只有已接管的会话才能生成 AI 草稿，请先接管这个会话。"
MESSAGE_NO_BUYER_MESSAGE = "这个会话还没有买家消息，暂时无法生成草稿。"
MESSAGE_MODEL_NOT_CONFIGURED = "AI 模型还没有配置好，无法生成草稿。请先在设置中填写模型服务，或直接手动回复。"
MESSAGE_MODEL_FAILED = "AI 草稿生成失败：模型暂时没有给出可用回复，请稍后重试或直接手动回复。"
MESSAGE_READY = "AI 草稿已放入输入框，请修改后再发送。"


class DraftRefused(Refusal):
    """A draft the panel will not make; the answer carries an empty ``draft``."""

    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message, status=status, code=code)

    def to_json(self) -> dict[str, Any]:
        return {**super().to_json(), "draft": ""}


class PeekingRules:
    """The bot's rules, matched without claiming a hit or a cooldown."""

    def __init__(self, rules) -> None:
        self._rules = rules

    def match(self, context):
        peek = getattr(self._rules, "peek", None)
        return peek(context) if peek is not None else None


def draft_context(conversation_id: str):
    """The conversation as the bot sees its latest buyer message."""
    from reply.bot_session import HISTORY_TURNS
    from reply.sources import HistoryTurn, ReplyContext

    conversations = store()
    state = conversations.state(check_id(conversation_id))
    if state is None:
        raise DraftRefused(404, "unknown_conversation", MESSAGE_UNKNOWN_CONVERSATION)
    if not state.manual_mode:
        raise DraftRefused(409, "not_taken_over", MESSAGE_NOT_TAKEN_OVER)
    message = conversations.latest_buyer_message(conversation_id)
    if message is None:
        raise DraftRefused(409, "no_buyer_message", MESSAGE_NO_BUYER_MESSAGE)
    turns = conversations.recent_turns(conversation_id, message.id, HISTORY_TURNS)
    return ReplyContext(
        account_id=state.account_id, conversation_id=state.conversation_id, buyer_id=state.buyer_id,
        buyer_name=state.buyer_name, item_id=state.item_id, content=message.content, ts=message.ts,
        history=tuple(HistoryTurn(turn.role, turn.content, turn.ts) for turn in turns),
    )


async def make_draft(conversation_id: str) -> dict[str, Any]:
    """``{"success": True, "draft": text, "source": ...}``; raises DraftRefused."""
    from reply.model_client import AsyncModelClient, BotConfigurationError, ModelConfig
    from panel_settings import get_reply_settings
    from reply.engine import ModelFailure, ReplyEngine
    from reply.plugins import knowledge_source, prompt_source, rule_source
    from reply.sources import ReplySources
    from storage.database import get_database

    context = draft_context(conversation_id)
    env = dict(os.environ)
    database = get_database()
    settings = get_reply_settings(env)
    sources = ReplySources(
        rules=PeekingRules(rule_source(database, env)),
        knowledge=knowledge_source(database, env),
        prompts=prompt_source(database, env),
    )
    model = None
    try:
        model = AsyncModelClient(ModelConfig.from_settings(env), timeout=settings.model_timeout,
                                 retries=settings.model_retries)
    except BotConfigurationError:
        model = None

    async def complete(messages, temperature, max_tokens):
        return await model.complete(messages, temperature=temperature, max_tokens=max_tokens)

    engine = ReplyEngine(sources, settings, complete if model is not None else None)
    try:
        decision = await engine.draft(context)
    except ModelFailure as error:
        if model is None:
            raise DraftRefused(409, "model_not_configured", MESSAGE_MODEL_NOT_CONFIGURED) from None
        log.warning("draft for conversation %s: the model failed: %s", conversation_id, error)
        raise DraftRefused(502, "model_failed", MESSAGE_MODEL_FAILED) from None
    finally:
        if model is not None:
            await model.aclose()
    return {"success": True, "draft": decision.text, "source": decision.source, "message": MESSAGE_READY}
