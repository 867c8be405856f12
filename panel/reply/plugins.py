"""Which store implementations the bot uses.

Each factory below returns the implementation of one interface of
``reply.sources``, built from the area that keeps the store: reply rules,
the knowledge base, prompt templates with the item data, business alerts.
"""

from __future__ import annotations

from collections.abc import Mapping

from reply.sources import AlertSink, KnowledgeSource, PromptSource, ReplyRuleSource, ReplySources
from storage.database import Database


def rule_source(database: Database, environ: Mapping[str, str]) -> ReplyRuleSource:
    from services.reply_rules import SqliteReplyRules

    return SqliteReplyRules(database)


def knowledge_source(database: Database, environ: Mapping[str, str]) -> KnowledgeSource:
    from services.kb.retrieval import KnowledgeBaseSource

    return KnowledgeBaseSource(database, environ)


def prompt_source(database: Database, environ: Mapping[str, str]) -> PromptSource:
    from services.items import ItemService
    from services.prompts import TemplatePrompts, templates_folder

    return TemplatePrompts(templates_folder(database), ItemService(database, keep_read_connections=True).item_data)


def alert_sink(database: Database, environ: Mapping[str, str]) -> AlertSink:
    from reply.business_alerts import BusinessAlertSink
    from storage.conversations import ConversationStore

    return BusinessAlertSink(database, emit=ConversationStore(database).emit)


def build_sources(database: Database, environ: Mapping[str, str]) -> ReplySources:
    """The stores of one bot process, built once at its start."""
    return ReplySources(
        rules=rule_source(database, environ),
        knowledge=knowledge_source(database, environ),
        prompts=prompt_source(database, environ),
        alerts=alert_sink(database, environ),
    )
