"""What the panel and the bot load before they need it: the panel's
application imports no HTTP client, QR, YAML, pattern or template library at
start, and the word list of the knowledge base (tens of MiB) is loaded only
where pairs are to be looked up. Each case runs in a fresh interpreter, as
the processes start."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

PANEL_ROOT = Path(__file__).resolve().parents[2]

LATE_LIBRARIES = ("httpx", "segno", "yaml", "regex", "jinja2", "jieba")


def run_fresh(code: str, tmp_path: Path) -> dict:
    environment = {"PATH": "/usr/bin:/bin", "KORVEL_USER_DATA_DIR": str(tmp_path / "data"), "HOME": str(tmp_path)}
    result = subprocess.run([sys.executable, "-c", code], cwd=PANEL_ROOT, env=environment, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_the_panel_application_starts_without_the_libraries_of_later_requests(tmp_path):
    loaded = run_fresh(
        "import json, sys, panel_app\n"
        f"print(json.dumps([name for name in {LATE_LIBRARIES!r} if name in sys.modules]))\n",
        tmp_path,
    )
    assert loaded == []


LOOKUP = """
import json, sys
from pathlib import Path
from reply.sources import ReplyContext
from services.kb.retrieval import KnowledgeBaseSource
from services.kb.scope import scope_for_account
from storage.database import Database
from storage.kb import KnowledgeStore, Pair
from storage.migration import migrate_database

database = Database(Path(sys.argv[1] if len(sys.argv) > 1 else "{folder}") / "kb.db")
migrate_database(database)
if {with_pairs}:
    KnowledgeStore(database).replace_pairs(scope_for_account("shop-a"), [Pair(1, "包邮吗", "包邮的", "sales_service", 0.0)])
source = KnowledgeBaseSource(database, {{"RAG_TOP_K": "3"}})
result = source.retrieve(ReplyContext("shop-a", "c1", "b1", "", "", "这个包邮吗", 0.0))
import threading
for thread in threading.enumerate():
    if thread is not threading.current_thread() and thread.daemon:
        thread.join(60)
print(json.dumps({{"jieba": "jieba" in sys.modules, "pairs": [pair.question for pair in result.pairs]}}))
"""


@pytest.mark.parametrize(("with_pairs", "expected"), [
    (False, {"jieba": False, "pairs": []}),
    (True, {"jieba": True, "pairs": ["包邮吗"]}),
])
def test_the_bot_loads_the_word_list_only_when_there_are_pairs_to_look_up(tmp_path, with_pairs, expected):
    pytest.importorskip("jieba")
    assert run_fresh(LOOKUP.format(folder=tmp_path, with_pairs=with_pairs), tmp_path) == expected
