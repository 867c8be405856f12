"""What the bot takes from the knowledge base for one buyer message.

- Pairs: the buyer's message is looked up in the full-text index of the
  account's questions (``RAG_TOP_K`` best, ``RAG_ENABLED`` turns the lookup
  off). A pair whose question says the same as the message (character-bigram
  similarity of at least ``RAG_DIRECT_SCORE``, default 0.8) is sent as it
  stands, without the model; the others go into the prompt as reference
  answers. Pairs of the ``forbidden`` domain are never sent or offered as
  answers: they become rules of what the bot must not say.
- Confirmed facts (never drafts or revoked ones) and the approved price list
  go into the prompt as shop facts; the compiled style text and the tone
  summary with a few samples as prompt parts.
- The order message, for the bot's order event.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Mapping

from panel_settings import get_knowledge_settings
from reply.sources import KnowledgeResult, QAPair, ReplyContext
from services.kb.scope import scope_for_account
from storage.database import Database
from storage.kb import KnowledgeStore, search_text, warm_up

log = logging.getLogger("korvel.kb")

FORBIDDEN_LIMIT = 30
RANK_WEIGHT = 0.3
TONE_SAMPLES = 6
CANDIDATES_PER_SLOT = 4


def bigrams(text: str) -> set[str]:
    compact = search_text(text).replace(" ", "")
    if len(compact) < 2:
        return {compact} if compact else set()
    return {compact[i:i + 2] for i in range(len(compact) - 1)}


def similarity(a: str, b: str) -> float:
    """Dice coefficient of the two texts' character bigrams, in [0, 1]."""
    left, right = bigrams(a), bigrams(b)
    if not left or not right:
        return 0.0
    return 2 * len(left & right) / (len(left) + len(right))


def fact_line(fact: dict) -> str:
    content = fact.get("content") or {}
    parts = [fact.get("title", "")]
    amount = content.get("amount", content.get("price"))
    if amount not in (None, ""):
        parts.append(f"¥{amount}{content.get('unit') or '元'}")
    if content.get("conditions"):
        parts.append(f"适用条件: {content['conditions']}")
    rule = content.get("rule") or content.get("text") or content.get("description")
    if rule:
        parts.append(str(rule))
    return "；".join(p for p in parts if p)


class KnowledgeBaseSource:
    """The ``KnowledgeSource`` of the reply engine over the knowledge store."""

    def __init__(self, database: Database, environ: Mapping[str, str] | None = None) -> None:
        settings = get_knowledge_settings(environ)
        self.store = KnowledgeStore(database, keep_read_connections=True)
        self.enabled = settings.enabled
        self.top_k = settings.top_k
        self.direct_score = settings.direct_score
        threading.Thread(target=self._warm_up, name="kb-pairs", daemon=True).start()

    def _warm_up(self) -> None:
        """The word list (tens of MiB) is loaded ahead of the first buyer
        message only when some account has pairs to look up."""
        try:
            if self.store.has_pairs():
                warm_up()
        except Exception:
            log.exception("the knowledge base's word list could not be loaded ahead")

    def retrieve(self, context: ReplyContext) -> KnowledgeResult:
        scope = scope_for_account(context.account_id)
        if not scope:
            return KnowledgeResult()
        material = self.store.reply_material(
            scope, context.content if self.enabled else "", self.top_k * CANDIDATES_PER_SLOT, FORBIDDEN_LIMIT)
        pairs: list[QAPair] = []
        direct = ""
        direct_id = ""
        scored = []
        hits = material["hits"]
        for position, hit in enumerate(hits):
            if hit.pair.domain == "forbidden":
                continue
            score = similarity(context.content, hit.pair.q)
            # the index's own order counts too: bm25 weighs rare shared words
            order_bonus = RANK_WEIGHT * (1 - position / len(hits))
            scored.append((score + order_bonus + (0.05 if hit.pair.priority > 0 else 0.0), score, hit.pair))
        scored.sort(key=lambda entry: entry[0], reverse=True)
        for _, score, pair in scored[: self.top_k]:
            pairs.append(QAPair(pair.q, pair.a, round(score, 3), str(pair.id)))
        if scored and scored[0][1] >= self.direct_score:
            direct, direct_id = scored[0][2].a, f"kb:{scored[0][2].id}"

        facts = [fact_line(f) for f in material["facts"]
                 if f["scope"] == "global" or f["scope"] == f"item:{context.item_id}"]
        for item in material["price_items"]:
            line = f"核准报价：{item['name']} ¥{item['price']}{item.get('unit') or '元'}"
            if item.get("conditions"):
                line += f"（{item['conditions']}）"
            facts.append(line)

        parts: list[str] = []
        forbidden = material["forbidden"]
        if forbidden:
            parts.append(
                "风险回复（必须遵守，不得违反）：\n"
                + "\n".join(f"- 买家问到“{p.q}”时，只能这样回应：{p.a}" for p in forbidden)
            )
        compiled = material["compiled_prompt"] if isinstance(material["compiled_prompt"], str) else ""
        if compiled.strip():
            parts.append("卖家的沟通风格与习惯：\n" + compiled.strip())
        style = material["style_profile"] if isinstance(material["style_profile"], dict) else {}
        summary = (style.get("summary") or "").strip() if isinstance(style.get("summary"), str) else ""
        examples = [e for e in (style.get("examples") or []) if isinstance(e, dict) and e.get("seller")]
        if summary or examples:
            lines = ["卖家的语气（照着这个语气回复）："]
            if summary:
                lines.append(summary)
            for example in examples[:TONE_SAMPLES]:
                buyer = example.get("buyer") or ""
                lines.append(f"示例 买家：{buyer} → 卖家：{example['seller']}" if buyer else f"示例 卖家：{example['seller']}")
            parts.append("\n".join(lines))

        if direct:
            return KnowledgeResult(direct_answer=direct, answer_id=direct_id, pairs=pairs, facts=facts, prompt_parts=parts)
        return KnowledgeResult(pairs=pairs, facts=facts, prompt_parts=parts)

    def order_message(self, account_id: str) -> str:
        """The text to send when a buyer places an order, or "" when switched off."""
        scope = scope_for_account(account_id)
        if not scope:
            return ""
        raw = self.store.get_value(scope, "order_message", {}) or {}
        if not isinstance(raw, dict) or raw.get("post_order_reply_enabled") is False:
            return ""
        return (raw.get("post_order_reply_template") or "").strip()
