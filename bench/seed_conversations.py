"""Fills a user-data root's database with conversations for the benchmarks:

    seed_conversations.py USER_DATA_DIR CONVERSATIONS MESSAGES
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conversation_queries import fill  # noqa: E402

if __name__ == "__main__":
    target = Path(sys.argv[1]) / "data" / "panel.db"
    target.parent.mkdir(parents=True, exist_ok=True)
    seconds = fill(target, int(sys.argv[2]), int(sys.argv[3]))
    print(f"seeded {sys.argv[2]} conversations, {sys.argv[3]} messages in {seconds:.1f} s", file=sys.stderr)
