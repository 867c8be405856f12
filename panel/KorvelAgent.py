"""The auto-reply bot's model client.

``KorvelReplyBot`` talks to an OpenAI-compatible chat-completions service
(``MODEL_BASE_URL``, ``API_KEY``, ``MODEL_NAME``). Constructing it checks the
configuration and prepares the HTTP client; no request is sent until a reply
is asked for.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from urllib.parse import urlsplit

import httpx

from panel_settings import DEFAULT_MODEL_NAME

REQUEST_TIMEOUT_SECONDS = 30.0
DEFAULT_SYSTEM_PROMPT = (
    "你是二手交易平台卖家的客服助手。用简短、友好、真实的中文回复买家，"
    "不编造商品信息；不确定时请买家稍等，由卖家亲自回复。"
)


class BotConfigurationError(ValueError):
    """The bot's settings are not usable; the text says what to fix."""


class ModelServiceError(RuntimeError):
    """The model service did not give a usable answer."""


def _model_base_url(raw: str) -> str:
    value = raw.strip()
    if not value:
        raise BotConfigurationError("MODEL_BASE_URL is not set; enter the model service address in the settings")
    parts = urlsplit(value)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise BotConfigurationError(f"MODEL_BASE_URL must be an http or https address, not {value!r}")
    return value.rstrip("/")


class KorvelReplyBot:
    def __init__(
        self,
        settings: Mapping[str, str] | None = None,
        *,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        env = os.environ if settings is None else settings
        api_key = env.get("API_KEY", "").strip()
        if not api_key:
            raise BotConfigurationError("API_KEY is not set; enter the model service key in the settings")
        self.base_url = _model_base_url(env.get("MODEL_BASE_URL", ""))
        self.model = env.get("MODEL_NAME", "").strip() or DEFAULT_MODEL_NAME
        self.system_prompt = env.get("BOT_SYSTEM_PROMPT", "").strip() or DEFAULT_SYSTEM_PROMPT
        self._client = httpx.Client(
            base_url=self.base_url + "/",
            headers={"Authorization": f"Bearer {api_key}"},
            timeout=REQUEST_TIMEOUT_SECONDS,
            transport=transport,
        )

    def close(self) -> None:
        self._client.close()

    def __enter__(self) -> "KorvelReplyBot":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def complete(
        self,
        messages: Sequence[Mapping[str, str]],
        *,
        temperature: float = 0.4,
        max_tokens: int = 500,
    ) -> str:
        """One chat completion; returns the assistant's text."""
        payload = {
            "model": self.model,
            "messages": [dict(message) for message in messages],
            "temperature": temperature,
            "max_tokens": max_tokens,
        }
        try:
            response = self._client.post("chat/completions", json=payload)
        except httpx.HTTPError as error:
            raise ModelServiceError(f"model service unreachable: {error}") from error
        if response.status_code != 200:
            raise ModelServiceError(f"model service answered HTTP {response.status_code}")
        try:
            content = response.json()["choices"][0]["message"]["content"]
        except (ValueError, KeyError, IndexError, TypeError) as error:
            raise ModelServiceError("model service answer has no reply text") from error
        if not isinstance(content, str):
            raise ModelServiceError("model service answer has no reply text")
        return content.strip()

    def generate_reply(
        self,
        buyer_message: str,
        history: Sequence[Mapping[str, str]] = (),
        *,
        temperature: float = 0.4,
        max_tokens: int = 500,
    ) -> str:
        """A reply to the buyer's latest message, given the earlier turns
        (``role`` "user" for the buyer, "assistant" for the shop)."""
        messages = [{"role": "system", "content": self.system_prompt}, *history]
        messages.append({"role": "user", "content": buyer_message})
        return self.complete(messages, temperature=temperature, max_tokens=max_tokens)
