"""Drives the chat tab in WebKitGTK, the desktop shell's web engine on Linux.

Usage: webkit_chat_probe.py PANEL_URL EMAIL PASSWORD MARKET_URL  (with DISPLAY set)

Signs in, opens the chat tab, lets a buyer write on the demo marketplace
(through its driver API), waits for the conversation and the AI's reply to
arrive live, takes the conversation over and sends a reply by hand. Prints
one JSON line {"steps": [...], "errors": [...], "failed": ...}.
"""

from __future__ import annotations

import json
import sys
import threading
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from webkit_probe import Probe  # noqa: E402

BUYER = "webkit-buyer"
SELLER_TEXT = "WebKit 人工回复"


def buyer_says(market_url: str, content: str) -> None:
    body = json.dumps({"buyer_id": BUYER, "item_id": "item-camera", "content": content}).encode()
    request = urllib.request.Request(market_url.rstrip("/") + "/api/driver/messages", data=body,
                                     headers={"Content-Type": "application/json"})
    threading.Thread(target=lambda: urllib.request.urlopen(request, timeout=10).read(), daemon=True).start()


class ChatProbe(Probe):
    def __init__(self, url: str, email: str, password: str, market_url: str) -> None:
        super().__init__(url, email, password)
        self.market_url = market_url

        def write() -> str:
            buyer_says(self.market_url, "WebKit 里能看到吗")
            return ""

        # the base probe's first steps (sign in, frame ready), then the chat tab's
        sign_in = [step for step in self.plan if step[0] == "login page"]
        self.plan = [
            *sign_in,
            ("workbench ready", "document.body.classList.contains('is-ready')", "window.korvelWorkbench.switchTab('chat')"),
            ("live connected", "document.getElementById('chat-live-status').textContent.trim() === '实时连接正常'", write),
            ("conversation listed",
             f"Array.from(document.querySelectorAll('.chat-list__title')).some((n) => n.textContent === '{BUYER}')",
             "document.querySelector('.chat-list__item').click()"),
            ("reply shown",
             "Array.from(document.querySelectorAll('#chat-messages .chat-message--ai'))"
             ".some((n) => n.textContent.includes('AI回复：WebKit 里能看到吗'))",
             "document.getElementById('btn-takeover').click()"),
            ("taken over", "document.getElementById('chat-tag').textContent.trim() === '人工接管中'",
             f"document.getElementById('chat-input').value = {json.dumps(SELLER_TEXT)};"
             "document.getElementById('btn-send').click()"),
            ("sent by hand",
             "Array.from(document.querySelectorAll('#chat-messages .chat-message--seller'))"
             f".some((n) => n.textContent.includes({json.dumps(SELLER_TEXT)}) && n.textContent.includes('人工（面板）'))",
             None),
        ]


if __name__ == "__main__":
    sys.exit(ChatProbe(*sys.argv[1:5]).run())
