"""The status snapshots (``GET /api/status``) that the page's node tests read,
recorded from a real panel: the conversation chain of
``conversation_stack`` in three states (bot stopped, bot receiving, shop
paused by the marketplace's risk control).

    python tests/support/status_snapshots.py

rewrites ``web/tests/support/status_snapshots.json``;
``tests/conversations/test_status_snapshot.py`` records again and fails when
the panel's answer no longer has the recorded file's shape, so the file
cannot go stale.
"""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from conversation_stack import REPO_ROOT, ConversationStack, wait_for  # noqa: E402

FIXTURE = REPO_ROOT / "web" / "tests" / "support" / "status_snapshots.json"
STATES = ("stopped", "receiving", "risk_paused")
RISK_MESSAGE = "检测到异常操作，消息功能已暂停。"


def record(stack: ConversationStack) -> dict[str, dict[str, Any]]:
    """The snapshot of each state, in the order of ``STATES``; the bot is
    started and the shop paused on the way."""
    snapshots = {"stopped": stack.status()}
    stack.start_bot()
    snapshots["receiving"] = stack.status()
    stack.market.post("/api/driver/risk", json={"action": "pause", "message": RISK_MESSAGE}).raise_for_status()
    snapshots["risk_paused"] = wait_for(
        lambda: (lambda s: s if s["service_health"]["state"] == "risk_paused" and s["risk_state"]["paused"] else None)(
            stack.status()),
        20, what="risk pause in the snapshot")
    return snapshots


def shape(value: Any) -> Any:
    """A value's structure: objects by key, every other value by its JSON type."""
    if isinstance(value, dict):
        return {key: shape(item) for key, item in value.items()}
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, list):
        return "array"
    return "null" if value is None else type(value).__name__


def without_machine_paths(snapshots: dict[str, Any], stack: ConversationStack) -> dict[str, Any]:
    """The recording with this run's user-data root and ports replaced by
    placeholders, so that a new recording differs only where the panel changed."""
    text = json.dumps(snapshots, ensure_ascii=False, indent=2)
    text = text.replace(str(stack.user_data), "<user-data>").replace(sys.executable, "<python>")
    text = text.replace(f":{stack.market_port}", ":<market-port>")
    return json.loads(text)


def main() -> int:
    with tempfile.TemporaryDirectory() as root, ConversationStack(Path(root)) as stack:
        snapshots = without_machine_paths(record(stack), stack)
    FIXTURE.write_text(json.dumps(snapshots, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    print(f"wrote {FIXTURE.relative_to(REPO_ROOT)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
