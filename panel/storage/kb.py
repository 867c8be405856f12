"""Tables of the knowledge base, one set of rows per marketplace account
(``account_scope``): question-and-answer pairs with their full-text index,
the tone profile, facts with revisions, the compiled style text, the order
message, price-list versions and the background jobs that use the model.

Every write that replaces a list runs in one transaction: a failed save
leaves the previous rows in place.

Full-text search: buyers write Chinese without spaces. Questions are cut
into words with jieba (Debian's python3-jieba) and indexed with FTS5's
unicode61 tokenizer over the spaced words; a buyer message is cut the same
way and matches any of its words that is not a bare particle. (On the
project's Chinese test set this answers far better than the trigram
tokenizer, which misses short paraphrases such as 包邮不 for 可以包邮吗: see
bench/kb_retrieval.) Without jieba, words fall back to character bigrams.
"""

from __future__ import annotations

import json
import logging
import re
import sqlite3
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

from storage.database import Database, ThreadReaders

PUNCTUATION = re.compile(r"[\s\u3000-\u303f\uff00-\uffef!-/:-@\[-`{-~]+")
# what a search may hold at most: a buyer message is short, the rest is noise
MAX_SEARCH_CHARS = 2000

log = logging.getLogger("korvel.kb")


@dataclass(frozen=True)
class Pair:
    id: int
    q: str
    a: str
    domain: str
    priority: float

    def to_json(self) -> dict[str, Any]:
        return {"id": self.id, "q": self.q, "a": self.a, "domain": self.domain, "priority": self.priority}


@dataclass(frozen=True)
class SearchHit:
    pair: Pair
    rank: float


def plain_text(text: str) -> str:
    """The text with every character that is not printable text (control and
    format characters such as NUL or bidirectional marks, unpaired
    surrogates, private-use and unassigned code points) turned into a blank.
    Whatever a buyer writes, what reaches a full-text query is words."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() or ch in "\n\t" else " " for ch in text)


def search_text(text: str) -> str:
    """The text the index holds for a question or answer: printable text
    only (``plain_text``), lower case, runs of punctuation and space folded
    to one space."""
    return PUNCTUATION.sub(" ", plain_text(text[:MAX_SEARCH_CHARS * 2]).lower()).strip()


# particles and fillers that say nothing about what a buyer asks
STOP_WORDS = frozenset("吗 呢 吧 啊 呀 么 嘛 的 了 哦 噢 哈 亲 你 我 您 请问 一下 这个 那个 可以 能 是 有 不 没 在".split())

# words of second-hand trade that jieba's general word list cuts apart
SHOP_WORDS = ("包邮 邮费 运费 到付 顺丰 面交 验货 成色 几成新 全新 闲置 拍下 秒发 发货 退货 退款 换货 议价 砍价 "
              "小刀 保修 发票 配件 原装 国行 港版 划痕 磕碰 拆修 二手 自提 同城 直拍 改价").split()

# marks an index term that is a character pair, not a word (letters only:
# the tokenizer splits at anything else)
PAIR_MARK = "bg"
STOP_CHARS = frozenset("吗呢吧啊呀么嘛的了哦噢哈亲你我您")

_jieba = None
_jieba_lock = threading.Lock()


def _cutter():
    """jieba's search-mode cutter, loaded once (its dictionary takes a moment); None without jieba."""
    global _jieba
    if _jieba is None:
        with _jieba_lock:
            if _jieba is None:
                try:
                    import jieba

                    jieba.setLogLevel(60)
                    jieba.initialize()
                    for word in SHOP_WORDS:
                        jieba.add_word(word, freq=20000)
                    _jieba = jieba.cut_for_search
                except ImportError:
                    _jieba = False
    return _jieba or None


def scope_tag(scope: str) -> str:
    """The scope as one index term (letters and digits only)."""
    return "s" + "".join(ch for ch in scope if ch.isascii() and ch.isalnum()) + "x"


_warm_up_started = False


def warm_up() -> None:
    """Loads the word list ahead of the first search."""
    _cutter()


def warm_up_in_background() -> None:
    """Starts ``warm_up`` on a worker thread, once per process."""
    global _warm_up_started
    with _jieba_lock:
        if _warm_up_started or _jieba is not None:
            return
        _warm_up_started = True
    threading.Thread(target=warm_up, name="kb-words", daemon=True).start()


def words(text: str) -> list[str]:
    compact = search_text(text)
    cut = _cutter()
    if cut is not None:
        return [word for word in cut(compact) if word.strip()]
    found = []
    for chunk in compact.split(" "):
        found += [chunk[i:i + 2] for i in range(max(1, len(chunk) - 1))] if chunk else []
    return found


def bigrams_of(text: str) -> list[str]:
    found = []
    for chunk in search_text(text).split(" "):
        found += [chunk[i:i + 2] for i in range(len(chunk) - 1)]
    return found


def index_text(text: str) -> str:
    """What the index holds for a question: its words, and its character
    pairs marked with PAIR_MARK so that a word cut differently in the
    buyer's message (包邮 in 包邮到新疆) still meets it."""
    return " ".join(words(text) + [PAIR_MARK + pair for pair in dict.fromkeys(bigrams_of(text))])


def scoped_terms(scope: str, spaced_words: str) -> str:
    """The index terms of one question: each word prefixed with the scope's
    tag, so that every term's list of rows holds only that account's pairs
    and a lookup never reads another account's rows."""
    tag = scope_tag(scope)
    return " ".join(tag + word for word in spaced_words.split(" ") if word)


def match_query(text: str, scope: str, limit: int = 24, *, every: bool = False) -> str:
    """An FTS5 query matching any (with ``every``: all) meaningful words of
    the text in the scope ("" when it has none)."""
    found = list(dict.fromkeys(words(text)))
    meaningful = [word for word in found if word not in STOP_WORDS] or found
    tag = scope_tag(scope)
    if every:
        return " AND ".join('"' + (tag + word).replace('"', '""') + '"' for word in meaningful[:limit])
    terms = meaningful[:limit] + [PAIR_MARK + pair for pair in dict.fromkeys(bigrams_of(text)) if not set(pair) <= STOP_CHARS][:limit]
    return " OR ".join('"' + (tag + term).replace('"', '""') + '"' for term in terms)


class KnowledgeStore:
    def __init__(self, database: Database, *, keep_read_connections: bool = False) -> None:
        """``keep_read_connections``: the bot's lookups keep one read
        connection per worker thread, so SQLite's page cache (the index's
        pages above all) stays warm between buyer messages."""
        self.database = database
        self._reader = ThreadReaders(database, keep=keep_read_connections).reader

    # -- pairs -------------------------------------------------------------------

    def has_pairs(self, scope: str | None = None) -> bool:
        """Whether the scope (any scope without one) holds a pair."""
        with self._reader() as connection:
            return self._has_pairs(connection, scope)

    @staticmethod
    def _has_pairs(connection: sqlite3.Connection, scope: str | None) -> bool:
        if scope is None:
            return connection.execute("SELECT 1 FROM kb_pairs LIMIT 1").fetchone() is not None
        return connection.execute(
            "SELECT 1 FROM kb_pairs WHERE account_scope = ? LIMIT 1", (scope,)).fetchone() is not None

    def pairs(self, scope: str) -> list[Pair]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? ORDER BY position, id",
                (scope,),
            ).fetchall()
        return [Pair(row["id"], row["q"], row["a"], row["domain"], row["priority"]) for row in rows]

    def has_content(self, scope: str) -> bool:
        """The scope holds a question-and-answer pair or a confirmed fact."""
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT EXISTS (SELECT 1 FROM kb_pairs WHERE account_scope = ?)"
                " OR EXISTS (SELECT 1 FROM kb_facts WHERE account_scope = ? AND status = 'confirmed') AS present",
                (scope, scope),
            ).fetchone()
        return bool(row["present"])

    def pairs_in_domain(self, scope: str, domain: str, limit: int) -> list[Pair]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? AND domain = ?"
                " ORDER BY priority DESC, position LIMIT ?",
                (scope, domain, limit),
            ).fetchall()
        return [Pair(row["id"], row["q"], row["a"], row["domain"], row["priority"]) for row in rows]

    @staticmethod
    def _insert_pairs(connection: sqlite3.Connection, scope: str, pairs: Sequence[Pair], start: int, known: dict[str, str]) -> None:
        rows = []
        for index, pair in enumerate(pairs):
            spaced = known.get(pair.q)
            if spaced is None:
                spaced = known[pair.q] = index_text(pair.q)
            rows.append((scope, pair.id, pair.q, pair.a, pair.domain, pair.priority, start + index, spaced))
        connection.executemany(
            "INSERT INTO kb_pairs (account_scope, id, q, a, domain, priority, position, words) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            rows,
        )
        connection.executemany(
            "INSERT INTO kb_pairs_fts (q, account_scope, pair_id) VALUES (?, ?, ?)",
            [(scoped_terms(scope, row[7]), scope, row[1]) for row in rows],
        )

    @classmethod
    def _write_pairs(cls, connection: sqlite3.Connection, scope: str, pairs: Sequence[Pair]) -> None:
        # questions already stored keep their words: only new ones are cut again
        known = {row["q"]: row["words"] for row in connection.execute(
            "SELECT q, words FROM kb_pairs WHERE account_scope = ?", (scope,))}
        connection.execute("DELETE FROM kb_pairs WHERE account_scope = ?", (scope,))
        connection.execute("DELETE FROM kb_pairs_fts WHERE account_scope = ?", (scope,))
        cls._insert_pairs(connection, scope, pairs, 0, known)

    def replace_pairs(self, scope: str, pairs: Sequence[Pair], *, backup: bool = False) -> None:
        """Replaces the scope's pairs in one transaction; with ``backup`` the
        previous list is kept as the scope's local backup first."""
        with self.database.transaction() as connection:
            if backup:
                rows = connection.execute(
                    "SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? ORDER BY position",
                    (scope,),
                ).fetchall()
                self._put_value(connection, scope, "pairs_backup", [dict(row) for row in rows])
            self._write_pairs(connection, scope, pairs)

    def search(self, scope: str, text: str, limit: int, connection: sqlite3.Connection | None = None) -> list[SearchHit]:
        """Pairs whose question shares words with the text, best first (bm25)."""
        query = match_query(text, scope)
        if not query:
            return []
        if connection is None:
            with self.database.connect() as own:
                return self.search(scope, text, limit, own)
        # Questions holding every word of the message come first; ranking them
        # is cheap because few rows hold them all. Only when they are too few
        # are questions holding any of the words ranked as well.
        sql = "SELECT pair_id, rank FROM kb_pairs_fts WHERE kb_pairs_fts MATCH ? ORDER BY rank LIMIT ?"
        ranked = connection.execute(sql, (match_query(text, scope, every=True), limit)).fetchall()
        if len(ranked) < limit:
            seen = {row["pair_id"] for row in ranked}
            ranked += [row for row in connection.execute(sql, (query, limit)).fetchall() if row["pair_id"] not in seen]
            ranked = ranked[:limit]
        if not ranked:
            return []
        order = {row["pair_id"]: index for index, row in enumerate(ranked)}
        marks = ", ".join("?" * len(order))
        rows = connection.execute(
            f"SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? AND id IN ({marks})",
            (scope, *order),
        ).fetchall()
        rows = sorted(rows, key=lambda row: order[row["id"]])
        return [SearchHit(Pair(row["id"], row["q"], row["a"], row["domain"], row["priority"]), order[row["id"]]) for row in rows]

    def reply_material(self, scope: str, text: str, limit: int, forbidden_limit: int) -> dict[str, Any]:
        """Everything one reply reads, over one connection: the best pairs for
        the text, the confirmed facts, the active price list, the forbidden
        domain's pairs, the compiled style text and the tone profile."""
        with self._reader() as connection:
            hits: list[SearchHit] = []
            # without pairs there is nothing to look up: the word list is not even loaded
            if text.strip() and self._has_pairs(connection, scope):
                # The lookup of pairs is the only step the buyer's text reaches;
                # should it fail all the same, the seller's must-not rules, facts
                # and tone below are still read and go into the prompt.
                try:
                    hits = self.search(scope, text[:MAX_SEARCH_CHARS], limit, connection)
                except (sqlite3.Error, ValueError) as error:
                    log.warning("knowledge search failed for a buyer message (%s); answering without reference pairs",
                                error)
            facts = [_fact(row) for row in connection.execute(
                "SELECT fact_id, revision, title, scope, fact_type, status, content, updated_at FROM kb_facts"
                " WHERE account_scope = ? AND status = 'confirmed' ORDER BY fact_id", (scope,))]
            forbidden = [Pair(row["id"], row["q"], row["a"], row["domain"], row["priority"]) for row in connection.execute(
                "SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? AND domain = 'forbidden'"
                " ORDER BY priority DESC, position LIMIT ?", (scope, forbidden_limit))]
            price = connection.execute(
                "SELECT items FROM kb_price_lists WHERE account_scope = ? ORDER BY version DESC LIMIT 1", (scope,)
            ).fetchone()
            values = {row["key"]: row["value"] for row in connection.execute(
                "SELECT key, value FROM kb_values WHERE account_scope = ? AND key IN ('compiled_prompt', 'style_profile')",
                (scope,))}
        decoded = {}
        for key, raw in values.items():
            try:
                decoded[key] = json.loads(raw)
            except ValueError:
                decoded[key] = None
        return {
            "hits": hits,
            "facts": facts,
            "forbidden": forbidden,
            "price_items": json.loads(price["items"]) if price else [],
            "compiled_prompt": decoded.get("compiled_prompt") or "",
            "style_profile": decoded.get("style_profile") or {},
        }

    # -- small documents (tone profile, compiled prompt, order message, backups) --

    @staticmethod
    def _put_value(connection: sqlite3.Connection, scope: str, key: str, value: Any) -> None:
        connection.execute(
            "INSERT INTO kb_values (account_scope, key, value, updated_at) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (account_scope, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
            (scope, key, json.dumps(value, ensure_ascii=False), time.time()),
        )

    def put_value(self, scope: str, key: str, value: Any) -> None:
        with self.database.transaction() as connection:
            self._put_value(connection, scope, key, value)

    def get_value(self, scope: str, key: str, default: Any = None) -> Any:
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT value FROM kb_values WHERE account_scope = ? AND key = ?", (scope, key)
            ).fetchone()
        if row is None:
            return default
        try:
            return json.loads(row["value"])
        except ValueError:
            return default

    def replace_learned(self, scope: str, pairs: Sequence[Pair], style: dict[str, Any]) -> None:
        """An import: pairs and tone profile together, the old pairs kept as backup."""
        with self.database.transaction() as connection:
            rows = connection.execute(
                "SELECT id, q, a, domain, priority FROM kb_pairs WHERE account_scope = ? ORDER BY position", (scope,)
            ).fetchall()
            self._put_value(connection, scope, "pairs_backup", [dict(row) for row in rows])
            self._write_pairs(connection, scope, pairs)
            self._put_value(connection, scope, "style_profile", style)

    def append_learned(self, scope: str, pairs: Sequence[Pair], style: dict[str, Any] | None) -> None:
        with self.database.transaction() as connection:
            row = connection.execute(
                "SELECT COALESCE(MAX(position), -1) AS last FROM kb_pairs WHERE account_scope = ?", (scope,)
            ).fetchone()
            self._insert_pairs(connection, scope, pairs, row["last"] + 1, {})
            if style is not None:
                self._put_value(connection, scope, "style_profile", style)

    # -- facts ---------------------------------------------------------------------

    def facts(self, scope: str, statuses: Iterable[str] | None = None) -> list[dict[str, Any]]:
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT fact_id, revision, title, scope, fact_type, status, content, updated_at FROM kb_facts"
                " WHERE account_scope = ? ORDER BY fact_id",
                (scope,),
            ).fetchall()
        wanted = set(statuses) if statuses is not None else None
        return [_fact(row) for row in rows if wanted is None or row["status"] in wanted]

    def fact(self, scope: str, fact_id: int) -> dict[str, Any] | None:
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT fact_id, revision, title, scope, fact_type, status, content, updated_at FROM kb_facts"
                " WHERE account_scope = ? AND fact_id = ?",
                (scope, fact_id),
            ).fetchone()
        return _fact(row) if row else None

    def facts_revision(self, scope: str) -> int:
        return int(self.get_value(scope, "facts_revision", 0) or 0)

    def insert_fact(self, scope: str, fact: dict[str, Any], connection: sqlite3.Connection | None = None) -> int:
        def write(conn: sqlite3.Connection) -> int:
            cursor = conn.execute(
                "INSERT INTO kb_facts (account_scope, revision, title, scope, fact_type, status, content, updated_at)"
                " VALUES (?, 1, ?, ?, ?, ?, ?, ?)",
                (scope, fact["title"], fact["scope"], fact["fact_type"], fact["status"],
                 json.dumps(fact["content"], ensure_ascii=False), time.time()),
            )
            self._bump_facts(conn, scope)
            return int(cursor.lastrowid)

        if connection is not None:
            return write(connection)
        with self.database.transaction() as conn:
            return write(conn)

    def update_fact(self, scope: str, fact_id: int, expected_revision: int, changes: dict[str, Any]) -> dict[str, Any] | None:
        """Writes the changes when the fact still has ``expected_revision``;
        returns the new fact, or None when the revision moved on (or the fact is gone)."""
        sets = []
        values: list[Any] = []
        for name in ("title", "scope", "fact_type", "status"):
            if name in changes:
                sets.append(f"{name} = ?")
                values.append(changes[name])
        if "content" in changes:
            sets.append("content = ?")
            values.append(json.dumps(changes["content"], ensure_ascii=False))
        sets += ["revision = revision + 1", "updated_at = ?"]
        values.append(time.time())
        with self.database.transaction() as connection:
            cursor = connection.execute(
                f"UPDATE kb_facts SET {', '.join(sets)} WHERE account_scope = ? AND fact_id = ? AND revision = ?",
                (*values, scope, fact_id, expected_revision),
            )
            if cursor.rowcount != 1:
                return None
            self._bump_facts(connection, scope)
            row = connection.execute(
                "SELECT fact_id, revision, title, scope, fact_type, status, content, updated_at FROM kb_facts"
                " WHERE account_scope = ? AND fact_id = ?",
                (scope, fact_id),
            ).fetchone()
        return _fact(row)

    def replace_draft_facts(self, scope: str, facts: Sequence[dict[str, Any]], compiled_prompt: str | None) -> None:
        """A synthesis result: earlier drafts give way to the new ones."""
        with self.database.transaction() as connection:
            connection.execute("DELETE FROM kb_facts WHERE account_scope = ? AND status = 'draft'", (scope,))
            for fact in facts:
                self.insert_fact(scope, fact, connection)
            if compiled_prompt is not None:
                self._put_value(connection, scope, "compiled_prompt", compiled_prompt)
            self._bump_facts(connection, scope)

    def _bump_facts(self, connection: sqlite3.Connection, scope: str) -> None:
        row = connection.execute(
            "SELECT value FROM kb_values WHERE account_scope = ? AND key = 'facts_revision'", (scope,)
        ).fetchone()
        self._put_value(connection, scope, "facts_revision", (int(row["value"]) if row else 0) + 1)

    # -- price lists -----------------------------------------------------------------

    def active_price_list(self, scope: str) -> dict[str, Any] | None:
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT version, raw_text, items, summary, created_at FROM kb_price_lists"
                " WHERE account_scope = ? ORDER BY version DESC LIMIT 1",
                (scope,),
            ).fetchone()
        if row is None:
            return None
        return {"version": row["version"], "raw_text": row["raw_text"], "items": json.loads(row["items"]),
                "summary": row["summary"], "created_at": row["created_at"]}

    def add_price_list(self, scope: str, raw_text: str, items: list[dict[str, Any]], summary: str) -> int:
        with self.database.transaction() as connection:
            row = connection.execute(
                "SELECT COALESCE(MAX(version), 0) AS last FROM kb_price_lists WHERE account_scope = ?", (scope,)
            ).fetchone()
            version = row["last"] + 1
            connection.execute(
                "INSERT INTO kb_price_lists (account_scope, version, raw_text, items, summary, created_at)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                (scope, version, raw_text, json.dumps(items, ensure_ascii=False), summary, time.time()),
            )
        return version

    # -- jobs ------------------------------------------------------------------------

    def create_job(self, job_id: str, scope: str, kind: str, params: dict[str, Any]) -> None:
        now = time.time()
        with self.database.transaction() as connection:
            connection.execute(
                "INSERT INTO kb_jobs (job_id, account_scope, kind, status, params, progress, result, error_code,"
                " error_message, created_at, updated_at) VALUES (?, ?, ?, 'pending', ?, '{}', '{}', '', '', ?, ?)",
                (job_id, scope, kind, json.dumps(params, ensure_ascii=False), now, now),
            )

    def update_job(self, job_id: str, **fields: Any) -> None:
        sets, values = [], []
        for name, value in fields.items():
            if name not in ("status", "progress", "result", "error_code", "error_message"):
                raise ValueError(name)
            sets.append(f"{name} = ?")
            values.append(json.dumps(value, ensure_ascii=False) if name in ("progress", "result") else value)
        sets.append("updated_at = ?")
        values.append(time.time())
        with self.database.transaction() as connection:
            connection.execute(f"UPDATE kb_jobs SET {', '.join(sets)} WHERE job_id = ?", (*values, job_id))

    def job(self, job_id: str) -> dict[str, Any] | None:
        with self.database.connect() as connection:
            row = connection.execute("SELECT * FROM kb_jobs WHERE job_id = ?", (job_id,)).fetchone()
        return _job(row) if row else None

    def latest_job(self, scope: str, kind: str) -> dict[str, Any] | None:
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT * FROM kb_jobs WHERE account_scope = ? AND kind = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
                (scope, kind),
            ).fetchone()
        return _job(row) if row else None

    def supersede_jobs(self, scope: str, kind: str, keep: str) -> None:
        with self.database.transaction() as connection:
            connection.execute(
                "UPDATE kb_jobs SET status = 'superseded', updated_at = ? WHERE account_scope = ? AND kind = ?"
                " AND job_id != ? AND status IN ('pending', 'running')",
                (time.time(), scope, kind, keep),
            )

    def fail_unfinished_jobs(self, error_code: str, message: str) -> int:
        """Jobs of an earlier process that never finished."""
        with self.database.transaction() as connection:
            cursor = connection.execute(
                "UPDATE kb_jobs SET status = 'failed', error_code = ?, error_message = ?, updated_at = ?"
                " WHERE status IN ('pending', 'running')",
                (error_code, message, time.time()),
            )
        return cursor.rowcount


def _fact(row: sqlite3.Row) -> dict[str, Any]:
    try:
        content = json.loads(row["content"])
    except ValueError:
        content = {}
    return {
        "fact_id": row["fact_id"],
        "id": row["fact_id"],
        "revision": row["revision"],
        "title": row["title"],
        "scope": row["scope"],
        "fact_type": row["fact_type"],
        "status": row["status"],
        "content": content if isinstance(content, dict) else {},
        "updated_at": row["updated_at"],
    }


def _job(row: sqlite3.Row) -> dict[str, Any]:
    return {
        "job_id": row["job_id"],
        "account_scope": row["account_scope"],
        "kind": row["kind"],
        "status": row["status"],
        "params": json.loads(row["params"] or "{}"),
        "progress": json.loads(row["progress"] or "{}"),
        "result": json.loads(row["result"] or "{}"),
        "error_code": row["error_code"],
        "error_message": row["error_message"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
    }
