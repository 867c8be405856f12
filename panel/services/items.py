"""Items: the list the seller edits, the validation of an edit, the sync
from the marketplace connection and the item data the bot puts into the
prompt (and checks its replies against: never a price below the floor)."""

from __future__ import annotations

import asyncio
import logging
import math
import re
import time
import unicodedata
from collections.abc import Callable, Mapping
from typing import Any
from urllib.parse import urljoin

from http_edge.refusal import Refusal
from reply.sources import ItemData
from storage.database import Database
from storage.items import ItemStore

log = logging.getLogger("korvel.items")

MAX_TEXT = 200
MAX_POINT = 200
MAX_POINTS = 30
MAX_FAQS = 50
MAX_FAQ_TEXT = 1000
MAX_PRICE = 10_000_000
SYNC_TIMEOUT_SECONDS = 15.0

MESSAGE_SAVED = "商品底价与属性规则保存成功。"
MESSAGE_SYNCED = "已同步 {count} 件商品，本地填写的底价、卖点和常见问题已保留。"
MESSAGE_SYNC_UNAVAILABLE = (
    "Korvel商品自动同步暂时不可用，已保留本地商品资料。你可以先手动维护标题、底价和常见问题；稍后我们会用网页同步方式补齐。"
)
MESSAGE_RISK = "Korvel临时拒绝读取商品列表，请先在Korvel App 完成安全验证后再重试。"
MESSAGE_AUTH = "授权可能已失效，请重新扫码授权后再同步商品。"
MESSAGE_NO_AUTH = "还没有授权店铺，请先扫码授权后再同步商品。"


class ItemInputError(Refusal):
    code = "item_invalid"

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(message, status=status)


def _short_text(value: Any, name: str, limit: int) -> str:
    if value is None:
        return ""
    if not isinstance(value, str):
        raise ItemInputError(f"{name}格式不正确")
    value = value.strip()
    if len(value) > limit:
        raise ItemInputError(f"{name}最多 {limit} 个字符")
    return value


def validate_item(body: Any, current: Mapping[str, Any] | None) -> tuple[str, dict[str, Any]]:
    """(item_id, the seller's fields) of a posted item, or ``ItemInputError``."""
    if not isinstance(body, dict):
        raise ItemInputError("请求内容必须是 JSON 对象")
    item_id = body.get("item_id")
    if not isinstance(item_id, str) or not item_id.strip() or len(item_id) > 64:
        raise ItemInputError("商品 ID 不正确")
    floor = body.get("floor_price")
    if floor is not None and floor != "":
        if isinstance(floor, bool) or not isinstance(floor, (int, float, str)):
            raise ItemInputError("底价必须是数字")
        try:
            floor = float(floor)
        except ValueError:
            raise ItemInputError("底价必须是数字") from None
        if not math.isfinite(floor) or floor < 0 or floor > MAX_PRICE:
            raise ItemInputError("底价必须是 0 到 10000000 之间的数字")
        floor = round(floor, 2) if floor > 0 else None
    else:
        floor = None
    condition = body["condition"] if "condition" in body else (current or {}).get("condition", "")
    points_raw = body.get("selling_points", [])
    if not isinstance(points_raw, list):
        raise ItemInputError("卖点必须是列表")
    points: list[str] = []
    for point in points_raw:
        text = _short_text(point, "卖点", MAX_POINT)
        if text and text not in points:
            points.append(text)
    if len(points) > MAX_POINTS:
        raise ItemInputError(f"卖点最多 {MAX_POINTS} 条")
    faqs_raw = body.get("faqs", [])
    if not isinstance(faqs_raw, list):
        raise ItemInputError("常见问题必须是列表")
    faqs = []
    for pair in faqs_raw:
        if not isinstance(pair, dict):
            raise ItemInputError("常见问题格式不正确")
        question = _short_text(pair.get("q"), "问题", MAX_FAQ_TEXT)
        answer = _short_text(pair.get("a"), "回答", MAX_FAQ_TEXT)
        if question and answer:
            faqs.append({"q": question, "a": answer})
    if len(faqs) > MAX_FAQS:
        raise ItemInputError(f"常见问题最多 {MAX_FAQS} 组")
    return item_id.strip(), {
        "floor_price": floor,
        "condition": _short_text(condition, "成色", MAX_TEXT),
        "shipping": _short_text(body.get("shipping", ""), "发货方式", MAX_TEXT),
        "selling_points": points,
        "faqs": faqs,
    }


def market_item(item: Any, endpoint: str) -> dict[str, Any]:
    """A connector item as the fields the marketplace owns."""
    image = str(getattr(item, "image_url", "") or "")
    if image and not image.startswith(("http://", "https://", "data:")) and endpoint:
        image = urljoin(endpoint.rstrip("/") + "/", image.lstrip("/"))
    return {
        "item_id": str(item.item_id),
        "title": str(item.title or ""),
        "first_pic_url": image,
        "original_price": round(int(item.price_fen) / 100.0, 2),
        "status": str(getattr(item, "status", "") or ""),
    }


def sync_failure(code: str, message: str, error: str = "") -> dict[str, Any]:
    return {"success": False, "code": code, "message": message, "error": error or code}


class ItemService:
    def __init__(self, database: Database, clock: Callable[[], float] = time.time, *,
                 keep_read_connections: bool = False) -> None:
        self.store = ItemStore(database, keep_read_connections=keep_read_connections)
        self._clock = clock

    def list(self) -> list[dict[str, Any]]:
        return self.store.all()

    def save(self, body: Any) -> None:
        item_id = body.get("item_id") if isinstance(body, dict) else None
        current = self.store.get(item_id.strip()) if isinstance(item_id, str) else None
        item_id, fields = validate_item(body, current)
        if current is None:
            raise ItemInputError("商品不存在，请先同步商品列表", 404)
        self.store.save_seller_fields(item_id, fields, self._clock())

    async def sync_current_account(self) -> dict[str, Any]:
        """``sync`` over the connection of the account the settings choose."""
        from marketplace.accounts import current_authorisation
        from marketplace.connector import open_connector
        from panel_settings import get_settings
        from utils.runtime_paths import get_runtime_paths

        authorisation = current_authorisation(get_settings(), get_runtime_paths().root)
        return await self.sync(authorisation, open_connector)

    async def sync(self, authorisation: Any, open_connector: Callable[[Any], Any]) -> dict[str, Any]:
        """Lists the shop's items over the marketplace connection and merges them."""
        from marketplace.connector import AuthorisationInvalid, MarketplaceError

        if authorisation is None:
            return sync_failure("authorization_required", MESSAGE_NO_AUTH)
        try:
            connector = open_connector(authorisation)
        except Exception as error:  # no client for this marketplace
            log.warning("item sync: no connection for %s: %s", getattr(authorisation, "marketplace", "?"), error)
            return sync_failure("items_sync_endpoint_unavailable", MESSAGE_SYNC_UNAVAILABLE)
        try:
            async with asyncio.timeout(SYNC_TIMEOUT_SECONDS):
                await connector.connect()
                listed = await connector.list_items()
        except AuthorisationInvalid:
            return sync_failure("authorization_expired", MESSAGE_AUTH)
        except (NotImplementedError, TimeoutError):
            return sync_failure("items_sync_endpoint_unavailable", MESSAGE_SYNC_UNAVAILABLE)
        except MarketplaceError as error:
            code = getattr(error, "code", None) or ""
            if code in ("risk_control", "verification_required"):
                return sync_failure(code, MESSAGE_RISK)
            if code in ("authorization_expired", "authorization_required", "auth_expired"):
                return sync_failure("authorization_expired", MESSAGE_AUTH)
            log.warning("item sync: the marketplace cannot list items: %s", error)
            return sync_failure("items_sync_endpoint_unavailable", MESSAGE_SYNC_UNAVAILABLE)
        finally:
            try:
                await connector.close()
            except Exception:
                log.debug("closing the sync connection failed", exc_info=True)
        endpoint = str(getattr(authorisation, "endpoint", "") or "")
        merged = [market_item(item, endpoint) for item in listed]
        count = await asyncio.to_thread(self.store.merge_market_items, merged, self._clock())
        return {"success": True, "message": MESSAGE_SYNCED.format(count=count), "code": "", "error": "", "count": count}

    def item_data(self, item_id: str) -> ItemData | None:
        item = self.store.get(item_id)
        if item is None:
            return None
        return ItemData(
            item_id=item["item_id"], title=item["title"], price=item["original_price"],
            floor_price=item["floor_price"], condition=item["condition"], shipping=item["shipping"],
            selling_points=tuple(item["selling_points"]), faqs=tuple((f["q"], f["a"]) for f in item["faqs"]),
        )


# -- the floor-price check of the model's replies ----------------------------------
#
# A reply names a price in many ways: "500元", "¥500", "五百块", "壹佰元",
# "１００元", "1\u200b00元" (a zero-width space), "100 yuan", "打九折".
# ``price_text`` first makes them one form (invisible characters out,
# full-width forms folded, Chinese numerals as digits); discounts are then
# priced against the item's list price, and a discount without a known list
# price counts as under the floor (when in doubt, the safe reply).

_AMOUNT = r"(\d+(?:\.\d+)?)"
_UNITS = r"(?:元|块|圆|rmb|yuan|cny|人民币)"
_CURRENCY = re.compile(r"[¥]\s*" + _AMOUNT + r"|" + _AMOUNT + r"\s*" + _UNITS, re.IGNORECASE)
_PRICE_TALK = re.compile(r"价|出|卖|便宜|优惠|少|刀|包邮|拿走|给你|成交")
_BARE = re.compile(r"(?<![\d.])" + _AMOUNT + r"(?![\d.]|\s*(?:天|小时|分钟|个|件|年|月|号|日|点|分|%|折|成|斤|公斤|kg|g|cm|mm|寸|岁|人|次|G|GB|T|W|V|m))")
_DISCOUNT = re.compile(r"(?<![\d.])(\d+(?:\.\d+)?)\s*折|半价")

_CN_DIGITS = {"零": 0, "〇": 0, "一": 1, "壹": 1, "二": 2, "贰": 2, "貳": 2, "两": 2, "兩": 2, "三": 3, "叁": 3,
              "參": 3, "四": 4, "肆": 4, "五": 5, "伍": 5, "六": 6, "陆": 6, "陸": 6, "七": 7, "柒": 7, "八": 8,
              "捌": 8, "九": 9, "玖": 9}
_CN_UNITS = {"十": 10, "拾": 10, "百": 100, "佰": 100, "千": 1000, "仟": 1000, "万": 10000, "萬": 10000,
             "亿": 10 ** 8, "億": 10 ** 8}
_CN_RUN = re.compile(r"(?:\d+(?:\.\d+)?)?[" + "".join(_CN_DIGITS) + "".join(_CN_UNITS) + r"]+")

SAFE_PRICE_REPLY = "这个价格实在给不了哦，已经是很实在的价格了～如果诚心要的话可以稍等，我和卖家再确认一下。"


def _chinese_number(run: str) -> str:
    """The run of Chinese numerals (possibly after Arabic digits: 5百, 1.2万)
    as digits; unchanged when it holds no digit (百, 万 alone)."""
    lead = re.match(r"\d+(?:\.\d+)?", run)
    if not any(ch in _CN_DIGITS or ch in "十拾" for ch in run) and lead is None:
        return run
    total = 0.0      # what the big units (万, 亿) closed
    section = 0.0    # below the next big unit
    number: float | None = float(lead.group(0)) if lead else None
    last_unit = 0
    for ch in run[lead.end() if lead else 0:]:
        if ch in _CN_DIGITS:
            digit = _CN_DIGITS[ch]
            number = digit if number is None else number * 10 + digit  # 五五折, 一二三
            continue
        unit = _CN_UNITS[ch]
        if unit >= 10000:
            total = (total + section + (number or 0)) * unit if (section or number or total) else unit
            section, number = 0.0, None
        else:
            section += (1 if number is None else number) * unit
            number = None
        last_unit = unit
    if number is not None:
        if last_unit >= 100 and number < 10:
            number *= last_unit / 10  # 一百五 is 150, 三千五 3500, 一万五 15000
        section += number
    value = total + section
    return str(int(value)) if value == int(value) else f"{value:g}"


def price_text(text: str) -> str:
    """The reply with prices in one form: invisible characters (format and
    control characters such as U+200B) removed, full-width and compatibility
    forms folded (１００ → 100, ￥ → ¥), Chinese numerals as digits."""
    visible = "".join(ch for ch in text if unicodedata.category(ch) not in ("Cf", "Cc", "Cs") or ch in "\n\t")
    folded = unicodedata.normalize("NFKC", visible)
    return _CN_RUN.sub(lambda found: _chinese_number(found.group(0)), folded)


def offered_prices(text: str, list_price: float | None = None) -> list[tuple[float, bool]]:
    """Amounts the reply names (after ``price_text``), each with whether it
    surely is a price: one with a currency sign or unit, a discount off the
    list price, or a bare number in a sentence about the price; other bare
    numbers (without a unit such as 天 or 件) may be one. A discount without
    a list price is a sure price that cannot be known (NaN)."""
    text = price_text(text)
    prices = [(float(a or b), True) for a, b in _CURRENCY.findall(text)]
    for found in _DISCOUNT.finditer(text):
        if found.group(0) == "半价":
            factor = 0.5
        else:
            value = float(found.group(1))
            factor = value / 10 if value < 10 else value / 100 if value < 100 else 1.0
        if 0 < factor < 1:
            prices.append((round(list_price * factor, 2) if list_price and list_price > 0 else math.nan, True))
    for sentence in re.split(r"[。！？!?\n；;，,]", text):
        if not _CURRENCY.search(sentence):
            talk = bool(_PRICE_TALK.search(sentence))
            prices.extend((float(value), talk) for value in _BARE.findall(sentence))
    return prices


def undercuts_floor(text: str, floor_price: float | None, list_price: float | None = None) -> bool:
    """True when the reply names a price under the floor: a sure price
    (a discount off ``list_price`` included), or a bare number of a price's
    size (a fifth of the floor or more)."""
    if floor_price is None or floor_price <= 0:
        return False
    for price, sure in offered_prices(text, list_price):
        if math.isnan(price) or (sure and 0 < price < floor_price) or (not sure and floor_price * 0.2 <= price < floor_price):
            return True
    return False
