"""The stores the reply engine reads, as plug-in interfaces.

The bot answers each buyer message in fixed steps (see ``reply.engine``):
a conversation taken over by hand or whose automatic reception ended gets no
automatic reply; otherwise the keyword reply rules are asked first, then the
knowledge base, and only then the model, whose prompt is assembled from the
prompt source and what the knowledge base retrieved.

The engine never reads the rule, knowledge or prompt tables itself. It talks
to them through the three interfaces below, so that each store lives with its
own workbench area and plugs in here:

``ReplyRuleSource``   keyword reply rules: match a buyer message to a fixed
                      reply, to "no reply" or to "hand over to a person".
``KnowledgeSource``   the knowledge base: a direct answer when one fits,
                      else question-and-answer pairs, facts and prompt parts
                      that go into the model's prompt.
``PromptSource``      system prompt templates, the reply style (tone) and
                      the data of the item the buyer asks about.

``AlertSink`` receives what the bot wants the seller to notice (a model
failure, a rule that hands the conversation to a person, messages that alert
rules may watch).

Contract for every implementation:

- Methods are plain synchronous calls. The engine calls them from a worker
  thread, never from the bot's event loop, so they may read SQLite or files;
  they should answer within a few milliseconds and must not call the network
  (the model is the engine's business).
- They are called concurrently for different conversations: keep no
  per-call state on the instance, open a connection per call (as
  ``storage.database.Database`` does) or guard shared state with a lock.
- An exception is logged by the engine and never stops the reply. For the
  rules and the prompt source it counts as "nothing found"; a knowledge base
  that raises may have lost the seller's must-not rules, so the model is not
  asked and the buyer gets the holding text. Returning ``None`` / empty
  results is the normal "nothing here".
- ``ReplyContext.account_id`` scopes everything to the marketplace account
  (shop) the message arrived on; ``item_id`` may be empty.

To plug in a store, implement the interface and return it from
``reply.plugins.build_sources``; the empty implementations below are the
defaults until then and are what a fresh installation behaves like.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Literal, Protocol, runtime_checkable

RuleAction = Literal["reply", "no_reply", "manual"]


@dataclass(frozen=True)
class HistoryTurn:
    """One earlier message of the conversation, oldest first in a history.

    ``role`` is "user" (the buyer), "assistant" (the shop: the AI or the
    seller by hand) or "system"."""

    role: str
    content: str
    ts: float


@dataclass(frozen=True)
class ReplyContext:
    """What the engine knows about the buyer message it is answering."""

    account_id: str
    conversation_id: str
    buyer_id: str
    buyer_name: str
    item_id: str
    content: str
    ts: float
    # earlier turns of this conversation (at most the last few dozen), oldest first
    history: Sequence[HistoryTurn] = ()


@dataclass(frozen=True)
class RuleMatch:
    """A keyword rule's verdict on a message.

    ``action`` "reply": send ``reply`` (non-empty) and stop.
    ``action`` "no_reply": send nothing and stop; the message stays unanswered
    on purpose (the engine records ``rule_id`` as the reason).
    ``action`` "manual": send nothing, put the conversation into take-over
    (as if the seller had clicked take-over) and alert the seller.
    ``rule_id`` names the rule for the record and for hit counting."""

    action: RuleAction
    rule_id: str
    reply: str = ""


@runtime_checkable
class ReplyRuleSource(Protocol):
    def match(self, context: ReplyContext) -> RuleMatch | None:
        """The first matching enabled rule (by the store's priority order,
        honouring its scope, item and per-buyer cooldown), or None.

        A match is also a hit: the source records the hit count and the
        cooldown start itself when it returns a match."""
        ...


@dataclass(frozen=True)
class QAPair:
    """A question-and-answer pair from the knowledge base; ``score`` is the
    source's own relevance in [0, 1]."""

    question: str
    answer: str
    score: float
    pair_id: str = ""


@dataclass(frozen=True)
class KnowledgeResult:
    """What the knowledge base has for one message.

    ``direct_answer``: when set (non-empty), the engine sends it to the buyer
    as it stands and does not ask the model; use it only for a confident
    match. ``answer_id`` names its source for the record.
    ``pairs``, ``facts`` and ``prompt_parts`` go into the model's prompt when
    there is no direct answer: pairs as reference answers, facts (price list,
    shop facts, tone samples...) as plain lines, prompt parts appended to the
    system prompt as they stand."""

    direct_answer: str = ""
    answer_id: str = ""
    pairs: Sequence[QAPair] = ()
    facts: Sequence[str] = ()
    prompt_parts: Sequence[str] = ()


@runtime_checkable
class KnowledgeSource(Protocol):
    def retrieve(self, context: ReplyContext) -> KnowledgeResult:
        """Knowledge for this message, scoped to ``context.account_id`` (and
        to ``context.item_id`` where the store keeps item-specific entries)."""
        ...


@dataclass(frozen=True)
class ItemData:
    """The seller's data of one item, as far as it is known."""

    item_id: str
    title: str = ""
    price: float | None = None
    floor_price: float | None = None  # only a value above 0 counts as set
    condition: str = ""
    shipping: str = ""
    selling_points: Sequence[str] = ()
    faqs: Sequence[tuple[str, str]] = ()  # (question, answer)


@dataclass(frozen=True)
class PromptParts:
    """The model prompt's building blocks.

    ``system_prompt``: the base template (empty: the engine's built-in one).
    ``style``: the reply style / tone instruction, already resolved from the
    preset and its extra text (empty: none). ``extra``: further instructions
    such as the seller's custom prompt. ``item``: the item the buyer asks
    about, when known."""

    system_prompt: str = ""
    style: str = ""
    extra: Sequence[str] = ()
    item: ItemData | None = None


@runtime_checkable
class PromptSource(Protocol):
    def prompt_parts(self, context: ReplyContext) -> PromptParts:
        """The prompt parts for this message (templates may depend on the
        item or the account)."""
        ...


@dataclass(frozen=True)
class BotAlert:
    """Something the seller should notice.

    ``kind``: "model_failed" (the model gave no usable answer), "manual_rule"
    (a rule handed a conversation to a person), "buyer_message" (every buyer
    message, for alert rules that watch buyers), "assistant_message" (every
    automatic reply, for alert rules that watch the shop's side).
    ``level``: "normal" or "critical"."""

    kind: str
    message: str
    account_id: str = ""
    conversation_id: str = ""
    buyer_id: str = ""
    item_id: str = ""
    content: str = ""
    level: str = "normal"
    ts: float = 0.0
    detail: dict = field(default_factory=dict)


@runtime_checkable
class AlertSink(Protocol):
    def notify(self, alert: BotAlert) -> None:
        """Takes one alert; must not block (queue slow delivery such as a
        notification channel yourself)."""
        ...


# -- empty implementations: what a fresh installation has ---------------------


class NoReplyRules:
    """No keyword rules: never matches."""

    def match(self, context: ReplyContext) -> RuleMatch | None:
        return None


class NoKnowledge:
    """An empty knowledge base: nothing to add."""

    def retrieve(self, context: ReplyContext) -> KnowledgeResult:
        return KnowledgeResult()


class DefaultPrompts:
    """No templates, no style, no item data: the engine's built-in prompt."""

    def prompt_parts(self, context: ReplyContext) -> PromptParts:
        return PromptParts()


class DiscardAlerts:
    """Alerts nobody watches."""

    def notify(self, alert: BotAlert) -> None:
        return None


@dataclass
class ReplySources:
    """The stores one bot process reads."""

    rules: ReplyRuleSource = field(default_factory=NoReplyRules)
    knowledge: KnowledgeSource = field(default_factory=NoKnowledge)
    prompts: PromptSource = field(default_factory=DefaultPrompts)
    alerts: AlertSink = field(default_factory=DiscardAlerts)
