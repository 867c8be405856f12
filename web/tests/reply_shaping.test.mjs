// Page rules of the rules, templates, items, alerts and AI tuning tabs, as tables.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ruleMetaLine, ruleSecondLine, testResultText } from "../static/js/shaping/rules.js";
import { friendlyTemplateName, templateOptionText } from "../static/js/shaping/prompts.js";
import { addSellingPoint, cleanFaqs, filterItems, floorPriceText, isPlaceholderImage, syncOutcome } from "../static/js/shaping/items.js";
import { deriveIdentifier, mergePresets, normaliseConfig, quietHoursValid, ruleFromDialog, splitTerms } from "../static/js/shaping/alerts.js";
import { temperatureDescription } from "../static/js/shaping/ai_tune.js";

const safe = (fallback, detail) => (detail ? `${fallback}：${detail}` : fallback);

test("rule lines in both display modes", () => {
  const rule = { scope: "item", item_id: "item-1", match_type: "regex", priority: 100, response_type: "manual", cooldown_seconds: 60, hit_count: 3 };
  const cases = [
    [rule, true, "商品 item-1 · 正则 · P100", "动作：转人工 · 冷却：60s · 命中：3"],
    [rule, false, "指定商品 · 高级匹配 · 优先使用", "处理方式：转人工 · 重复间隔：60秒 · 已命中：3次"],
    [{ ...rule, scope: "global", match_type: "contains", priority: 99, response_type: "text" }, false,
      "全部商品 · 包含关键词 · 普通顺序", "处理方式：文本回复 · 重复间隔：60秒 · 已命中：3次"],
    [{ ...rule, scope: "global", match_type: "exact", priority: 5, response_type: "no_reply" }, true,
      "全局 · 完全相同 · P5", "动作：不回复 · 冷却：60s · 命中：3"],
    [{ ...rule, match_type: "exact" }, false, "指定商品 · 完全匹配 · 优先使用", "处理方式：转人工 · 重复间隔：60秒 · 已命中：3次"],
  ];
  for (const [value, developer, meta, second] of cases) {
    assert.equal(ruleMetaLine(value, developer), meta);
    assert.equal(ruleSecondLine(value, developer), second);
  }
  assert.equal(testResultText({ success: true, matched: false }, safe), "未命中规则");
  assert.equal(testResultText({ success: true, matched: true, rule: { id: 7, pattern: "包邮", response_type: "no_reply" } }, safe), "命中 #7：包邮（不回复）");
  assert.equal(testResultText({ success: false, message: "坏了" }, safe), "测试失败：坏了");
});

test("template names", () => {
  for (const [name, friendly] of [
    ["default_prompt.txt", "基础接待话术"], ["tech_prompt.txt", "专业说明话术"], ["price_prompt.txt", "议价回复话术"],
    ["classify_prompt.txt", "消息识别规则"], ["after_sale_prompt.txt", "after sale"], ["greeting_prompt_example.txt", "greeting"],
    ["my-notes.txt", "my notes"], ["_prompt.txt", "未命名模板"], [".txt", "未命名模板"],
  ]) assert.equal(friendlyTemplateName(name), friendly, name);
  const template = { name: "default_prompt.txt", size: 120, modified: "2026-01-01 10:00:00" };
  assert.equal(templateOptionText(template, true), "default_prompt.txt · 120B · 2026-01-01 10:00:00");
  assert.equal(templateOptionText(template, false), "基础接待话术 · 上次修改 2026-01-01 10:00:00");
});

test("placeholder images", () => {
  for (const [url, placeholder] of [
    ["", true], [null, true], ["data:image/svg+xml;base64,PHN2Zz4=", true], ["data:image/gif;base64,R0lGOD", true],
    ["data:image/png;base64,iVBOR", false], ["https://img.example/blank.png", true], ["https://img.example/Placeholder.jpg", true],
    ["https://img.example/transparent.gif", true], ["https://img.example/spacer.png", true], ["https://img.example/x_2x2.png", true],
    ["https://img.example/a-84x60.jpg", true], ["https://img.example/camera.jpg", false], ["http://127.0.0.1:8766/static/items/camera.svg", false],
    ["https://img.example/12x24.jpg", false], ["https://img.example/photo_120x2.jpg", false],
  ]) assert.equal(isPlaceholderImage(url), placeholder, String(url));
});

test("item edits", () => {
  assert.deepEqual(addSellingPoint(addSellingPoint(["a"], " b "), "b"), ["a", "b"]);
  assert.deepEqual(addSellingPoint(["a"], "  "), ["a"]);
  assert.deepEqual(cleanFaqs([{ q: "有发票吗", a: "没有" }, { q: "保修吗", a: " " }, { q: "", a: "x" }]), [{ q: "有发票吗", a: "没有" }]);
  const items = [{ item_id: "item-Camera", title: "胶片相机" }, { item_id: "item-bike", title: "Road Bike" }];
  assert.deepEqual(filterItems(items, "road").map((i) => i.item_id), ["item-bike"]);
  assert.deepEqual(filterItems(items, "CAMERA").map((i) => i.item_id), ["item-Camera"]);
  assert.equal(floorPriceText({ floor_price: 600, original_price: 680 }, false), "¥600.00");
  assert.equal(floorPriceText({ floor_price: 0, original_price: 680 }, false), "未单独设置");
  assert.equal(floorPriceText({ floor_price: null, original_price: 680 }, true), "¥680.00 (无)");
});

test("sync outcomes", () => {
  const cases = [
    [{ success: true, message: "已同步 5 件商品" }, "success", "已同步 5 件商品"],
    [{ success: false, code: "items_sync_endpoint_unavailable" }, "warning", "Korvel商品自动同步暂时不可用，已保留本地商品资料。你可以先手动维护标题、底价和常见问题；稍后我们会用网页同步方式补齐。"],
    [{ success: false, error: "risk_control" }, "error", "Korvel临时拒绝读取商品列表，请先在Korvel App 完成安全验证后再重试。"],
    [{ success: false, code: "verification_required" }, "error", "Korvel临时拒绝读取商品列表，请先在Korvel App 完成安全验证后再重试。"],
    [{ success: false, code: "authorization_required" }, "error", "授权可能已失效，请重新扫码授权后再同步商品。"],
    [{ success: false, code: "boom", message: "x" }, "error", "商品同步失败，请稍后重试；如果一直失败，请重新扫码授权。：x"],
  ];
  for (const [answer, kind, text] of cases) assert.deepEqual(syncOutcome(answer, safe), { kind, text });
});

test("alert rules", () => {
  for (const [value, ok] of [["7:00-9:00", false], ["07:00-09:00", true], ["", true], ["23:00-07:00", true], ["24:00-01:00", false]]) {
    assert.equal(quietHoursValid(value), ok, value);
  }
  assert.deepEqual(splitTerms("a，b\nc,a, "), ["a", "b", "c"]);
  assert.deepEqual(splitTerms("x{2,}\ny", true), ["x{2,}", "y"]);
  for (const [title, taken, name] of [
    ["只有中文", [], "custom_alert"], ["只有中文", ["custom_alert"], "custom_alert_2"],
    ["只有中文", ["custom_alert", "custom_alert_2"], "custom_alert_3"], ["Paid Order!", [], "paid_order"],
    ["9 lives", [], "custom_alert"], ["A".repeat(50), [], "a".repeat(40)],
  ]) assert.equal(deriveIdentifier(title, taken), name, title);
  const existing = [{ name: "buyer_paid", keywords: ["old"] }, { name: "mine", keywords: ["x"] }].map((r) => normaliseConfig({ rules: [r] }).rules[0]);
  const presets = [{ name: "buyer_paid", keywords: ["付款了"] }, { name: "buyer_complaint", keywords: ["投诉"] }];
  const once = mergePresets(existing, presets);
  assert.deepEqual(once.map((r) => r.name), ["buyer_paid", "mine", "buyer_complaint"]);
  assert.deepEqual(mergePresets(once, presets), once, "importing twice keeps one copy");
  assert.deepEqual(once[0].keywords, ["付款了"]);
  const rules = normaliseConfig({ rules: [{ name: "buyer_paid", keywords: "a" }] }).rules;
  assert.equal(ruleFromDialog({ name: "bad-id", keywords: "x" }, { developer: true, rules }).error, "规则唯一标识只能包含字母、数字和下划线！");
  assert.equal(ruleFromDialog({ name: "buyer_paid", keywords: "x" }, { developer: true, rules }).error, "规则标识 “buyer_paid” 已存在，请使用其他名称！");
  assert.equal(ruleFromDialog({ name: "ok", keywords: "", regex_patterns: "" }, { developer: true, rules }).error, "关键词和正则表达式不能同时为空！");
  assert.equal(ruleFromDialog({ title: "催发货", keywords: "发货" }, { developer: false, rules }).rule.name, "custom_alert");
  const rule = ruleFromDialog({ name: "n", keywords: "x", cooldown_seconds: "abc" }, { developer: true, rules }).rule;
  assert.equal(rule.cooldown_seconds, 300);
  assert.deepEqual(normaliseConfig({ global: { daily_limit_per_rule: "" } }).global, { quiet_hours: "", daily_limit_per_rule: 20, skip_when_manual: true });
  assert.equal(normaliseConfig(null).global.skip_when_manual, true);
});

test("temperature descriptions", () => {
  for (const [value, start] of [[0, "严谨型回复"], [0.25, "严谨型回复"], [0.3, "平衡型回复 (推荐)"], [0.7, "平衡型回复 (推荐)"], [0.75, "活泼有创意回复"]]) {
    assert.ok(temperatureDescription(value).startsWith(start), String(value));
  }
});
