"""Prompt templates: text files in the ``prompts`` folder of the user-data
root, edited in the workbench and read by the bot for every model call.

``default_prompt.txt`` is the system prompt; ``price_prompt.txt`` joins it
when the buyer talks about the price and ``tech_prompt.txt`` when the buyer
asks about specifications or use. A template name must be a plain file name
ending in ".txt": nothing is ever read or written outside the folder.
"""

from __future__ import annotations

import datetime
import re
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

from http_edge.refusal import Refusal
from reply.sources import PromptParts, ReplyContext
from utils.atomic_file import write_text_atomically

MAX_TEMPLATE_BYTES = 64 * 1024
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,79}\.txt")
SYSTEM_TEMPLATE = "default_prompt.txt"
PRICE_TEMPLATE = "price_prompt.txt"
TECH_TEMPLATE = "tech_prompt.txt"
PRICE_WORDS = re.compile(r"价|便宜|优惠|少点|少一点|刀|包邮|多少钱|最低|砍")
TECH_WORDS = re.compile(r"参数|型号|规格|尺寸|配置|内存|电池|续航|怎么用|使用|兼容|材质|功率")

DEFAULT_TEMPLATES = {
    SYSTEM_TEMPLATE: (
        "你是二手交易平台卖家的客服助手。用简短、友好、真实的中文回复买家，"
        "不编造商品信息；不确定时请买家稍等，由卖家亲自回复。\n"
    ),
    PRICE_TEMPLATE: (
        "买家在议价时：先说明商品的优点和成色，再给出合理的小幅优惠；"
        "绝不答应低于最低可接受价格的出价，也不要主动透露最低价。\n"
    ),
    TECH_TEMPLATE: "买家询问参数或用法时：只根据商品资料回答，资料里没有的内容请买家稍等卖家确认。\n",
    "classify_prompt.txt": "把买家消息归为以下一类：议价、询问商品、物流发货、售后、闲聊、其他。只输出类别名称。\n",
}


def templates_folder(database: Any = None) -> Path:
    """The templates folder: ``prompts`` in the user-data root (next to the
    database's ``data`` folder when a database is given)."""
    if database is not None and getattr(database, "path", None) is not None:
        return Path(database.path).parent.parent / "prompts"
    from utils.runtime_paths import get_runtime_paths

    return get_runtime_paths().root / "prompts"


class TemplateError(Refusal):
    code = "template_invalid"

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(message, status=status)


def template_path(folder: Path, name: Any) -> Path:
    """The file of a template name, or ``TemplateError`` for anything that is
    not a plain ".txt" file name inside the folder."""
    if not isinstance(name, str) or not NAME_PATTERN.fullmatch(name):
        raise TemplateError("模板名称无效：只能使用字母、数字、下划线和短横线，并以 .txt 结尾")
    path = folder / name
    if path.parent.resolve() != folder.resolve() or (path.exists() and (path.is_symlink() or not path.is_file())):
        raise TemplateError("模板名称无效")
    return path


def _modified(path: Path) -> str:
    stamp = path.stat().st_mtime
    return datetime.datetime.fromtimestamp(stamp).strftime("%Y-%m-%d %H:%M:%S")


class PromptTemplates:
    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)

    def ensure_defaults(self) -> None:
        """A fresh installation gets the built-in templates to start from."""
        if self.folder.exists():
            return
        self.folder.mkdir(parents=True, exist_ok=True)
        for name, text in DEFAULT_TEMPLATES.items():
            write_text_atomically(self.folder / name, text)

    def list(self) -> list[dict[str, Any]]:
        self.ensure_defaults()
        prompts = []
        for path in sorted(self.folder.iterdir()):
            if path.is_symlink() or not path.is_file() or not NAME_PATTERN.fullmatch(path.name):
                continue
            prompts.append({"name": path.name, "size": path.stat().st_size, "modified": _modified(path)})
        return prompts

    def get(self, name: Any) -> dict[str, Any]:
        self.ensure_defaults()
        path = template_path(self.folder, name)
        if not path.is_file():
            raise TemplateError("模板不存在", 404)
        data = path.read_bytes()[:MAX_TEMPLATE_BYTES]
        return {"name": name, "content": data.decode("utf-8", errors="replace"), "size": path.stat().st_size,
                "modified": _modified(path)}

    def save(self, name: Any, content: Any) -> dict[str, Any]:
        path = template_path(self.folder, name)
        if not isinstance(content, str):
            raise TemplateError("模板内容格式不正确")
        content = content.replace("\r\n", "\n")
        if len(content.encode("utf-8")) > MAX_TEMPLATE_BYTES:
            raise TemplateError(f"模板内容过长（最多 {MAX_TEMPLATE_BYTES // 1024} KB）")
        if "\x00" in content:
            raise TemplateError("模板内容包含无效字符")
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
            write_text_atomically(path, content)
            return {"size": path.stat().st_size, "modified": _modified(path)}
        except OSError:
            raise TemplateError("模板文件写入失败", 500) from None

    def read_text(self, name: str) -> str:
        path = self.folder / name
        try:
            if path.is_symlink() or not path.is_file():
                return ""
            return path.read_bytes()[:MAX_TEMPLATE_BYTES].decode("utf-8", errors="replace").strip()
        except OSError:
            return ""


class TemplatePrompts:
    """The reply engine's prompt source: the templates as they are on disk at
    the time of each model call (cached by modification time), and the
    seller's data of the item the buyer asks about."""

    def __init__(self, folder: Path, item_data: Callable[[str], Any] | None = None) -> None:
        self.templates = PromptTemplates(folder)
        self._item_data = item_data
        self._lock = threading.Lock()
        self._cache: dict[str, tuple[tuple, str]] = {}

    def _text(self, name: str) -> str:
        path = self.templates.folder / name
        try:
            stat = path.stat()
            key = (stat.st_mtime_ns, stat.st_size)
        except OSError:
            return ""
        with self._lock:
            cached = self._cache.get(name)
            if cached and cached[0] == key:
                return cached[1]
        text = self.templates.read_text(name)
        with self._lock:
            self._cache[name] = (key, text)
        return text

    def prompt_parts(self, context: ReplyContext) -> PromptParts:
        extra = []
        if PRICE_WORDS.search(context.content):
            extra.append(self._text(PRICE_TEMPLATE))
        if TECH_WORDS.search(context.content):
            extra.append(self._text(TECH_TEMPLATE))
        item = self._item_data(context.item_id) if self._item_data and context.item_id else None
        return PromptParts(system_prompt=self._text(SYSTEM_TEMPLATE), extra=tuple(t for t in extra if t), item=item)
