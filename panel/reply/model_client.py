"""The auto-reply bot's model client.

``KorvelReplyBot`` talks to an OpenAI-compatible chat-completions service
(``MODEL_BASE_URL``, ``API_KEY``, ``MODEL_NAME``). Constructing it checks the
configuration and prepares the HTTP client; no request is sent until a reply
is asked for. ``AsyncModelClient`` is the same client for the bot's event
loop, with a time-out per request and bounded retries.
"""

from __future__ import annotations

import asyncio
import logging
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from urllib.parse import urlsplit

import httpx

from panel_settings import DEFAULT_MODEL_NAME

log = logging.getLogger("korvel.bot.model")

REQUEST_TIMEOUT_SECONDS = 30.0
# answers worth asking again: the service is overloaded or had a passing fault
RETRYABLE_STATUS = frozenset({408, 409, 425, 429, 500, 502, 503, 504})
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


@dataclass(frozen=True)
class ModelConfig:
    base_url: str
    model: str
    system_prompt: str
    api_key: str = field(repr=False)

    @staticmethod
    def from_settings(settings: Mapping[str, str] | None = None) -> "ModelConfig":
        """The model settings; raises ``BotConfigurationError`` saying what to fix."""
        env = os.environ if settings is None else settings
        api_key = env.get("API_KEY", "").strip()
        if not api_key:
            raise BotConfigurationError("API_KEY is not set; enter the model service key in the settings")
        return ModelConfig(
            base_url=_model_base_url(env.get("MODEL_BASE_URL", "")),
            model=env.get("MODEL_NAME", "").strip() or DEFAULT_MODEL_NAME,
            system_prompt=env.get("BOT_SYSTEM_PROMPT", "").strip() or DEFAULT_SYSTEM_PROMPT,
            api_key=api_key,
        )


def reply_text(response: httpx.Response) -> str:
    """The assistant's text of a chat-completions answer; raises
    ``ModelServiceError`` when the answer is not the protocol or empty."""
    if response.status_code != 200:
        raise ModelServiceError(f"model service answered HTTP {response.status_code}")
    try:
        content = response.json()["choices"][0]["message"]["content"]
    except (ValueError, KeyError, IndexError, TypeError) as error:
        raise ModelServiceError("model service answer has no reply text") from error
    if not isinstance(content, str) or not content.strip():
        raise ModelServiceError("model service answer has no reply text")
    return content.strip()


class KorvelReplyBot:
    def __init__(
        self,
        settings: Mapping[str, str] | None = None,
        *,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        config = ModelConfig.from_settings(settings)
        self.base_url = config.base_url
        self.model = config.model
        self.system_prompt = config.system_prompt
        self._client = httpx.Client(
            base_url=self.base_url + "/",
            headers={"Authorization": f"Bearer {config.api_key}"},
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
        return reply_text(response)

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


class AsyncModelClient:
    """Chat completions for the bot's event loop.

    One request waits at most ``timeout`` seconds; a request that timed out,
    could not connect, lost its connection or got a passing HTTP error
    (``RETRYABLE_STATUS``) is sent again up to ``retries`` times after a short
    pause. An answer that is not the protocol, or any other HTTP error, fails
    at once. Failures raise ``ModelServiceError``; the key never appears in
    its text."""

    def __init__(
        self,
        config: ModelConfig,
        *,
        timeout: float = REQUEST_TIMEOUT_SECONDS,
        retries: int = 2,
        retry_pause: float = 0.3,
        transport: httpx.AsyncBaseTransport | None = None,
    ) -> None:
        self.config = config
        self.retries = max(0, int(retries))
        self.retry_pause = retry_pause
        self._client = httpx.AsyncClient(
            base_url=config.base_url + "/",
            headers={"Authorization": f"Bearer {config.api_key}"},
            timeout=timeout,
            transport=transport,
            limits=httpx.Limits(max_connections=256, max_keepalive_connections=64),
        )

    async def aclose(self) -> None:
        await self._client.aclose()

    async def complete(
        self, messages: Sequence[Mapping[str, str]], *, temperature: float = 0.4, max_tokens: int = 500
    ) -> str:
        payload = {
            "model": self.config.model,
            "messages": [dict(message) for message in messages],
            "temperature": temperature,
            "max_tokens": max_tokens,
        }
        attempt = 0
        while True:
            attempt += 1
            try:
                response = await self._client.post("chat/completions", json=payload)
            except httpx.TimeoutException as error:
                problem = ModelServiceError("model service did not answer in time")
                retryable = True
                cause: BaseException = error
            except httpx.HTTPError as error:
                problem = ModelServiceError(f"model service unreachable: {error.__class__.__name__}")
                retryable = True
                cause = error
            else:
                if response.status_code == 200:
                    return reply_text(response)
                problem = ModelServiceError(f"model service answered HTTP {response.status_code}")
                retryable = response.status_code in RETRYABLE_STATUS
                cause = problem
            if not retryable or attempt > self.retries:
                raise problem from cause
            log.warning("model request failed (attempt %d of %d): %s", attempt, self.retries + 1, problem)
            await asyncio.sleep(self.retry_pause * attempt)
