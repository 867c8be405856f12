"""The settings the developer view's form edits: field descriptions, groups
and the current values as the template may show them."""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

API_KEY_PLACEHOLDER = "默认使用通义千问,apikey通过百炼模型平台获取"
REPLY_STYLE_PRESETS = ("保持原样", "老练Korvel卖家", "亲切店主", "专业稳重")
STORED_SECRET_MARK = "********"

GROUPS: list[dict[str, str]] = [
    {"key": "model", "title": "AI 模型服务", "desc": "客服回复使用的大模型，支持 OpenAI 兼容接口。"},
    {"key": "reception", "title": "接待", "desc": "人工接管与自动接待的行为。"},
]

FIELDS: list[dict[str, Any]] = [
    {"key": "API_KEY", "label": "模型 API Key", "type": "password", "required": True, "group": "model",
     "placeholder": API_KEY_PLACEHOLDER},
    {"key": "MODEL_BASE_URL", "label": "模型服务地址", "type": "url", "group": "model",
     "placeholder": "https://dashscope.aliyuncs.com/compatible-mode/v1", "help": "OpenAI 兼容的 /v1 接口地址。"},
    {"key": "MODEL_NAME", "label": "模型名称", "type": "text", "group": "model", "placeholder": "qwen-plus"},
    {"key": "MANUAL_MODE_TIMEOUT", "label": "人工接管超时（秒）", "type": "number", "group": "reception",
     "min": 0, "help": "人工接管后，超过这个时间会自动恢复 AI 接待；0 表示不自动恢复。"},
    {"key": "AI_TEMPERATURE", "label": "回复随机性", "type": "range", "min": 0.0, "max": 1.5, "step": 0.05,
     "default": 0.4, "group": "ai"},
    {"key": "AI_MAX_TOKENS", "label": "回复长度上限", "type": "number", "min": 50, "max": 1000, "group": "ai"},
    {"key": "REPLY_STYLE_PRESET", "label": "回复风格", "type": "select", "options": list(REPLY_STYLE_PRESETS),
     "group": "ai"},
    {"key": "REPLY_STYLE_EXTRA", "label": "语气补充", "type": "textarea", "rows": 3, "group": "ai"},
    {"key": "CUSTOM_SYSTEM_PROMPT", "label": "补充 Prompt", "type": "textarea", "rows": 6, "group": "ai"},
]

SECRET_KEYS = frozenset(field["key"] for field in FIELDS if field["type"] == "password")
# Multi-line values are kept on one line of .env: a backslash escapes "\\n"
# (line break), "\\q" (double quote), "\\a" (single quote) and itself, so the
# value survives the file's trimming of white space and quotes.
MULTILINE_KEYS = frozenset(field["key"] for field in FIELDS if field["type"] == "textarea")


def encode_multiline(value: str) -> str:
    text = value.replace("\r\n", "\n").replace("\\", "\\\\").replace("\n", "\\n")
    return text.replace('"', "\\q").replace("'", "\\a")


_ESCAPES = {"n": "\n", "q": '"', "a": "'"}


def decode_multiline(value: str) -> str:
    out, index = [], 0
    while index < len(value):
        char = value[index]
        if char == "\\" and index + 1 < len(value):
            following = value[index + 1]
            out.append(_ESCAPES.get(following, following))
            index += 2
            continue
        out.append(char)
        index += 1
    return "".join(out)


def current_values(environ: Mapping[str, str] | None = None) -> dict[str, str]:
    """The form's values; a stored secret is only marked as present, never returned."""
    env = os.environ if environ is None else environ
    values: dict[str, str] = {}
    for field in FIELDS:
        value = env.get(field["key"], "")
        if field["key"] in SECRET_KEYS:
            value = STORED_SECRET_MARK if value.strip() and value.strip() != API_KEY_PLACEHOLDER else ""
        elif field["key"] in MULTILINE_KEYS:
            value = decode_multiline(value)
        values[field["key"]] = value
    return values


def _number(raw: str | None, default: float, low: float, high: float) -> float:
    try:
        value = float(raw) if raw not in (None, "") else default
    except ValueError:
        return default
    return value if low <= value <= high else default


def tuning_summary(environ: Mapping[str, str] | None = None) -> dict[str, Any]:
    """The AI tuning values the workbench frame shows."""
    env = os.environ if environ is None else environ
    preset = env.get("REPLY_STYLE_PRESET", "").strip()
    return {
        "REPLY_STYLE_PRESET": preset if preset in REPLY_STYLE_PRESETS else "保持原样",
        "AI_TEMPERATURE": _number(env.get("AI_TEMPERATURE"), 0.4, 0.0, 1.5),
        "AI_MAX_TOKENS": int(_number(env.get("AI_MAX_TOKENS"), 500, 50, 1000)),
    }


def api_key_stored(environ: Mapping[str, str] | None = None) -> bool:
    """A usable model key is stored (its value never leaves the panel)."""
    env = os.environ if environ is None else environ
    value = env.get("API_KEY", "").strip()
    return bool(value) and value != API_KEY_PLACEHOLDER and "apikey通过" not in value


def wizard_model_values(environ: Mapping[str, str] | None = None) -> dict[str, str]:
    """The model address and name that the setup wizard starts from."""
    env = os.environ if environ is None else environ
    return {"base_url": env.get("MODEL_BASE_URL", "").strip(), "model_name": env.get("MODEL_NAME", "").strip()}
