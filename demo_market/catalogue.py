"""What a fresh demo marketplace holds: two shops, their items, a few buyers
and the past conversations the seller can learn from.

Prices are whole fen (1/100 yuan). Images are files in ``static/items``.
"""

from __future__ import annotations

DEFAULT_ACCOUNT_ID = "shop-demo"

ACCOUNTS = (
    {"account_id": DEFAULT_ACCOUNT_ID, "name": "演示小店"},
    {"account_id": "shop-second", "name": "二号小店"},
)

ITEMS = (
    {
        "item_id": "item-camera",
        "account_id": DEFAULT_ACCOUNT_ID,
        "title": "九成新胶片相机 带原装皮套",
        "price_fen": 68000,
        "description": "自用胶片相机，快门各档正常，测光准确，镜头无霉无雾，附原装皮套和背带。",
        "image": "camera.svg",
        "stock": 1,
        "tags": ["数码", "相机"],
    },
    {
        "item_id": "item-bike",
        "account_id": DEFAULT_ACCOUNT_ID,
        "title": "通勤自行车 26寸 刚换新胎",
        "price_fen": 35000,
        "description": "骑了两年，上个月刚换了内外胎和刹车片，车架无锈，同城自提优先。",
        "image": "bike.svg",
        "stock": 1,
        "tags": ["出行"],
    },
    {
        "item_id": "item-books",
        "account_id": DEFAULT_ACCOUNT_ID,
        "title": "编程入门书 三本打包",
        "price_fen": 4500,
        "description": "三本编程入门书，有少量笔记，不缺页，打包出不拆卖，包邮。",
        "image": "books.svg",
        "stock": 3,
        "tags": ["书籍"],
    },
    {
        "item_id": "item-kettle",
        "account_id": DEFAULT_ACCOUNT_ID,
        "title": "电热水壶 1.5L 全新未拆",
        "price_fen": 5900,
        "description": "抽奖得的，全新未拆封，保修卡齐全。",
        "image": "kettle.svg",
        "stock": 2,
        "tags": ["家电"],
    },
    {
        "item_id": "item-plant",
        "account_id": "shop-second",
        "title": "龟背竹 大盆 带盆出",
        "price_fen": 8800,
        "description": "养了三年，叶片多，搬家带不走，仅限同城自提。",
        "image": "plant.svg",
        "stock": 1,
        "tags": ["绿植"],
    },
)

BUYERS = (
    {"buyer_id": "buyer-xiaolin", "name": "小林"},
    {"buyer_id": "buyer-ajie", "name": "阿杰"},
    {"buyer_id": "buyer-mumu", "name": "木木"},
)

# Earlier conversations of the default shop: (buyer, item, [(role, text), ...]),
# the first one a day ago, each later one an hour after the one before. The
# last one the default shop had as a buyer itself (its account id in the buyer's
# place), asking the second shop about its plant.
PAST_CONVERSATIONS = (
    (
        "buyer-xiaolin",
        "item-camera",
        (
            ("buyer", "你好，相机还在吗？"),
            ("seller", "在的，随时可以拍。"),
            ("buyer", "能便宜点吗？"),
            ("seller", "已经是最低价了，包顺丰。"),
            ("buyer", "好的，那我拍了。"),
        ),
    ),
    (
        "buyer-ajie",
        "item-bike",
        (
            ("buyer", "自行车可以邮寄吗？"),
            ("seller", "体积太大不方便邮寄，只能同城自提哦。"),
            ("buyer", "在哪个区？"),
            ("seller", "在海淀区，地铁站附近，可以约时间看车。"),
        ),
    ),
    (
        "buyer-mumu",
        "item-books",
        (
            ("buyer", "书能单买一本吗？"),
            ("seller", "不拆卖哦，三本一起打包出。"),
            ("buyer", "包邮吗"),
            ("seller", "包邮的，下单后当天发货。"),
        ),
    ),
    (
        DEFAULT_ACCOUNT_ID,
        "item-plant",
        (
            ("buyer", "龟背竹还在吗？能寄到外地吗？"),
            ("seller", "还在，只能同城自提哦。"),
        ),
    ),
)
