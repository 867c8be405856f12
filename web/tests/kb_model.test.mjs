// The knowledge base tab's pure rules (web/static/js/kb/model.js).
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  factTopic, filterPairs, habitsCount, isHighPriority, learningLimit, needsPriceReview, nextPairId, pageWindow,
  priceChangeText, selectAll, styleBadge, togglePage,
} from "../static/js/kb/model.js";

test("a new pair's id is the largest plus 1, or 1 in an empty list", () => {
  assert.equal(nextPairId([]), 1);
  assert.equal(nextPairId([{ id: 3 }, { id: 7 }]), 8);
});

test("any priority above 0 shows as high", () => {
  for (const [value, high] of [[0.05, true], [0.12, true], [0, false], [undefined, false]]) assert.equal(isHighPriority(value), high);
});

test("search looks in question and answer, case-insensitively, within the domain", () => {
  const pairs = [
    { id: 1, q: "运费多少", a: "满百包邮", domain: "sales_service" },
    { id: 2, q: "iPhone 成色", a: "九成新", domain: "product" },
  ];
  assert.deepEqual(filterPairs(pairs, "all", "包邮").map((p) => p.id), [1]);
  assert.deepEqual(filterPairs(pairs, "all", "IPHONE").map((p) => p.id), [2]);
  assert.deepEqual(filterPairs(pairs, "product", "包邮"), []);
});

test("select all takes every filtered key; the header box toggles the visible page only", () => {
  const all = Array.from({ length: 25 }, (_, i) => i + 1);
  assert.equal(selectAll(new Set(), all).size, 25);
  const page = all.slice(0, 10);
  const once = togglePage(new Set(), page);
  assert.equal(once.size, 10);
  assert.equal(togglePage(once, page).size, 0);
});

test("page numbers show a window with gaps", () => {
  assert.deepEqual(pageWindow(1, 3), [1, 2, 3]);
  assert.deepEqual(pageWindow(10, 20), [1, "…", 8, 9, 10, 11, 12, "…", 20]);
});

test("a price change needs the review only with a rule text and set values on both sides", () => {
  const old = { amount: 120, unit: "元/小时", rule: "按小时计费" };
  assert.equal(needsPriceReview(old, { ...old, amount: 150 }), true);
  assert.equal(needsPriceReview(old, { ...old, conditions: "周末" }), false);
  assert.equal(needsPriceReview({ amount: 120 }, { amount: 150 }), false, "no rule text");
  assert.equal(needsPriceReview({ rule: "x" }, { amount: 150, rule: "x" }), false, "no old amount");
  assert.equal(priceChangeText({ unit: "元" }, { amount: 150, unit: "元" }), "变更：【原报价: 未设元】➜ 【新报价: 150元】");
});

test("the learning limit is clamped to 1..80, 30 when empty", () => {
  for (const [raw, limit] of [[200, 80], ["", 30], [undefined, 30], [0, 1], ["abc", 30], [20, 20]]) assert.equal(learningLimit(raw), limit);
});

test("long fact titles get a topic name", () => {
  assert.equal(factTopic({ title: "短标题", fact_type: "price" }), null);
  assert.equal(factTopic({ title: "试听课一节四十五分钟的收费标准说明以及相关注意事项", fact_type: "price" }), "试听课收费报价");
  assert.equal(factTopic({ title: "使用腾讯会议进行线上授课的安排和具体操作流程说明", fact_type: "rule" }), "线上授课形式与交付工具");
  assert.equal(factTopic({ title: "这是一个很长很长的没有任何关键词的事实标题用于测试截断", fact_type: "rule" }),
    "这是一个很长很长的没有任何关键词的事实标...");
});

test("the style badge counts habits", () => {
  assert.equal(styleBadge({}, ""), "暂未提炼画像原则");
  assert.equal(styleBadge({ habits_count: 4 }, "x"), "✨ AI 已生效该风格 (4 条特定习惯)");
  assert.equal(habitsCount({}, "- 当买家砍价\n- 当买家催单"), 2);
  assert.equal(styleBadge({}, "亲切"), "✨ AI 已生效该风格 (已提炼画像)");
});
