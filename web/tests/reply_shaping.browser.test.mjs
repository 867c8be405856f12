// The rules, templates, items, alerts and AI tuning tabs in Chromium against
// the real panel with the demo marketplace, in the developer and customer views.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "./support/browser.mjs";
import { eventually, startConversationStack } from "./support/conversation_stack.mjs";
import { textOf, waitForText, withWorkbenchPage } from "./support/workbench.mjs";

let browser;
let developer;
let customer;

before(async () => {
  [browser, developer, customer] = await Promise.all([
    launchBrowser(),
    startConversationStack({ bot: false, settings: { PANEL_UI_MODE: "developer" } }),
    startConversationStack({ bot: false, settings: { PANEL_UI_MODE: "customer" } }),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([developer?.stop(), customer?.stop()]);
});

async function openTab(page, name) {
  await page.evaluate((tab) => window.korvelWorkbench.switchTab(tab), name);
}

const ruleRows = (page) => page.$$eval("#rule-list .rule-row", (rows) => rows.map((row) => ({
  state: row.querySelector(".rule-row__state").textContent,
  pattern: row.querySelector(".rule-row__pattern").textContent,
  meta: row.querySelector(".rule-row__meta").textContent,
  reply: row.querySelector(".rule-row__reply").textContent,
  second: row.querySelector(".rule-row__second").textContent,
})));

describe("developer view", () => {
  test("reply rules: form rules, save, list, test, toggle and delete", async () => {
    await withWorkbenchPage(browser, developer, {}, async (page) => {
      await openTab(page, "rules");
      await waitForText(page, "#rule-list .rule-empty", "暂无规则。");
      const form = "#rule-form";
      assert.equal(await page.isDisabled(`${form} [name=item_id]`), true, "scope global disables the item id");
      await page.selectOption(`${form} [name=scope]`, "item");
      await page.fill(`${form} [name=item_id]`, "item-camera");
      await page.selectOption(`${form} [name=scope]`, "global");
      assert.equal(await page.inputValue(`${form} [name=item_id]`), "", "switching to global clears the item id");
      await page.fill(`${form} [name=reply_text]`, "temp");
      await page.selectOption(`${form} [name=response_type]`, "manual");
      assert.equal(await page.inputValue(`${form} [name=reply_text]`), "");
      assert.equal(await page.isDisabled(`${form} [name=reply_text]`), true);

      // a broken expression is refused with the server's message
      await page.selectOption(`${form} [name=match_type]`, "regex");
      await page.fill(`${form} [name=pattern]`, "(退款");
      await page.click("#btn-rule-save");
      await page.waitForFunction(() => document.getElementById("rule-form-hint").textContent.includes("正则表达式无效"));

      await page.selectOption(`${form} [name=match_type]`, "contains");
      await page.selectOption(`${form} [name=response_type]`, "text");
      await page.fill(`${form} [name=pattern]`, "包邮");
      await page.fill(`${form} [name=reply_text]`, "全国包邮");
      await page.click("#btn-rule-save");
      await page.waitForSelector("#rule-list .rule-row");
      assert.deepEqual(await ruleRows(page), [{
        state: "启用中", pattern: "包邮", meta: "全局 · 包含 · P100", reply: "全国包邮",
        second: "动作：文本回复 · 冷却：3600s · 命中：0",
      }]);
      assert.equal(await page.inputValue(`${form} [name=pattern]`), "", "a saved form is reset");

      await page.fill("#rule-test-text", "包邮吗");
      await page.click("#rule-test-form button");
      await page.waitForFunction(() => document.getElementById("rule-test-result").textContent.startsWith("命中 #"));
      assert.match(await textOf(page, "#rule-test-result"), /^命中 #\d+：包邮（文本回复）$/);
      await page.fill("#rule-test-text", "你好");
      await page.click("#rule-test-form button");
      await waitForText(page, "#rule-test-result", "未命中规则");

      await page.click("[data-rule-action=toggle]");
      await waitForText(page, "#rule-list .rule-row__state", "已停用");
      page.once("dialog", (dialog) => {
        assert.equal(dialog.message(), "删除这条规则？");
        dialog.accept();
      });
      await page.click("[data-rule-action=delete]");
      await waitForText(page, "#rule-list .rule-empty", "暂无规则。");
    });
  });

  test("templates: list, load and save", async () => {
    await withWorkbenchPage(browser, developer, {}, async (page) => {
      await openTab(page, "prompts");
      await page.waitForFunction(() => !document.getElementById("prompt-editor").disabled);
      const option = await page.$eval("#prompt-select", (select) => select.selectedOptions[0].textContent);
      assert.match(option, /^classify_prompt\.txt · \d+B · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      await page.selectOption("#prompt-select", "default_prompt.txt");
      await page.waitForFunction(() => document.getElementById("prompt-editor").value.includes("客服"));
      await page.fill("#prompt-editor", "你是演示小店的客服。");
      await page.click("#btn-prompt-save");
      await waitForText(page, "#prompt-hint", "模板已保存");
      const saved = await readFile(path.join(developer.user_data, "prompts", "default_prompt.txt"), "utf8");
      assert.equal(saved, "你是演示小店的客服。");
    });
  });

  test("items: sync from the demo marketplace, edit and save", async () => {
    await withWorkbenchPage(browser, developer, {}, async (page) => {
      await openTab(page, "items");
      await page.click("#btn-items-sync");
      await page.waitForFunction(() => !document.getElementById("btn-items-sync").disabled
        && document.getElementById("items-notice").dataset.kind !== "info");
      assert.equal(await page.$eval("#items-notice", (node) => node.dataset.kind), "success", await textOf(page, "#items-notice"));
      const listed = await page.evaluate(() => fetch("/api/items").then((r) => r.json()).then((b) => b.items.length));
      assert.ok(listed >= 4, "the shop's catalogue is synced");
      await page.waitForFunction((count) => document.querySelectorAll("#items-body tr").length === count, listed);
      const camera = '#items-body tr[data-item-id="item-camera"]';
      assert.ok(await page.$(`${camera} img.item-cover`), "a real cover image is shown");
      assert.equal(await textOf(page, `${camera} .item-price`), "¥680.00");
      assert.equal(await textOf(page, `${camera} .item-floor`), "¥680.00 (无)");
      await page.fill("#items-search", "ITEM-CAMERA");
      assert.equal(await page.$$eval("#items-body tr", (rows) => rows.length), 1);

      await page.click(`${camera} [data-item-edit]`);
      await page.fill("#item-floor", "600");
      for (const point of ["镜头无霉", "镜头无霉", " "]) {
        await page.fill("#item-point-input", point);
        await page.press("#item-point-input", "Enter");
      }
      assert.equal(await page.$$eval("#item-points .chip", (chips) => chips.length), 1, "a point entered twice is kept once");
      await page.click("#btn-item-faq-add");
      await page.click("#btn-item-faq-add");
      const rows = await page.$$("#item-faqs .faq-row");
      await (await rows[0].$('[data-faq="q"]')).fill("有发票吗");
      await (await rows[0].$('[data-faq="a"]')).fill("没有");
      await (await rows[1].$('[data-faq="q"]')).fill("保修吗");
      assert.equal(await page.evaluate(() => window.korvelWorkbench && true), true);
      await page.click("#btn-item-save");
      await waitForText(page, "#items-notice", "商品底价与属性规则保存成功。");
      await waitForText(page, `${camera} .item-floor`, "¥600.00");
      assert.equal(await textOf(page, `${camera} .item-points`), "1 个");
      assert.equal(await textOf(page, `${camera} .item-faqs`), "1 组", "a question without an answer is not saved");
    });
  });

  test("alerts: quiet hours, presets, rule dialog and save", async () => {
    await withWorkbenchPage(browser, developer, {}, async (page) => {
      await openTab(page, "alerts");
      await page.waitForSelector("#alert-rule-list .alert-empty");
      await page.fill("#alert-quiet-hours", "7:00-9:00");
      await page.click("#btn-alert-save");
      await waitForText(page, "#alerts-hint", "静默时间段格式错误！必须为 HH:MM-HH:MM 格式，例如 23:00-07:00");
      await page.fill("#alert-quiet-hours", "07:00-09:00");
      await page.click("#btn-alert-presets");
      await page.click("#btn-alert-presets");
      await waitForText(page, "#alerts-hint", "已导入 8 条预设提醒规则，请点击“保存提醒配置”。");
      assert.equal(await page.$$eval("#alert-rule-list .alert-row", (rows) => rows.length), 8, "importing twice keeps one copy");

      await page.click("#btn-alert-add");
      await page.fill("#alert-form [name=name]", "bad-id");
      await page.fill("#alert-form [name=keywords]", "发票");
      await page.click("#alert-form button[type=submit]");
      await waitForText(page, "#alert-form-error", "规则唯一标识只能包含字母、数字和下划线！");
      await page.fill("#alert-form [name=name]", "buyer_paid");
      await page.click("#alert-form button[type=submit]");
      await waitForText(page, "#alert-form-error", "规则标识 “buyer_paid” 已存在，请使用其他名称！");
      await page.fill("#alert-form [name=name]", "invoice");
      await page.fill("#alert-form [name=keywords]", "");
      await page.click("#alert-form button[type=submit]");
      await waitForText(page, "#alert-form-error", "关键词和正则表达式不能同时为空！");
      await page.fill("#alert-form [name=keywords]", "发票，开票");
      await page.click("#alert-form button[type=submit]");
      await waitForText(page, "#alerts-hint", "提醒配置已保存");

      const config = await page.evaluate(() => fetch("/api/business_alerts").then((r) => r.json()));
      assert.equal(config.config.global.quiet_hours, "07:00-09:00");
      assert.equal(config.config.rules.length, 9);
      assert.deepEqual(config.config.rules.at(-1).keywords, ["发票", "开票"]);

      page.once("dialog", (dialog) => {
        assert.equal(dialog.message(), "确定要删除规则 “💰 买家拍下/付款” 吗？");
        dialog.accept();
      });
      await page.click('[data-alert-name="buyer_paid"] [data-alert-action=delete]');
      assert.equal(await page.$$eval("#alert-rule-list .alert-row", (rows) => rows.length), 8);
    });
  });

  test("AI tuning: sliders, quick lengths, preset cards and save", async () => {
    await withWorkbenchPage(browser, developer, {}, async (page) => {
      await openTab(page, "ai-tune");
      await page.$eval("#ai-temperature", (input) => { input.value = "0.2"; input.dispatchEvent(new Event("input")); });
      assert.equal(await textOf(page, "#ai-temperature-value"), "0.20");
      assert.match(await textOf(page, "#ai-temperature-desc"), /^严谨型回复/);
      await page.$eval("#ai-temperature", (input) => { input.value = "0.9"; input.dispatchEvent(new Event("input")); });
      assert.match(await textOf(page, "#ai-temperature-desc"), /^活泼有创意回复/);
      await page.click('[data-max-tokens="800"]');
      assert.equal(await textOf(page, "#ai-max-tokens-value"), "800");
      await page.focus('[data-style-preset="亲切店主"]');
      await page.keyboard.press("Enter");
      assert.equal(await page.$eval('[data-style-preset="亲切店主"]', (card) => card.classList.contains("is-chosen")), true);
      await page.click("#btn-ai-tune-save");
      await page.waitForFunction(() => document.getElementById("ai-tune-hint").dataset.kind === "success");
      await eventually(async () => {
        const env = await readFile(path.join(developer.user_data, ".env"), "utf8");
        return /AI_MAX_TOKENS=800/.test(env) && /AI_TEMPERATURE=0\.9/.test(env) && /REPLY_STYLE_PRESET=亲切店主/.test(env);
      }, { what: "the tuning values in the settings file" });
    });
  });
});

describe("customer view", () => {
  test("items: customer texts, save and the sync outcomes", async () => {
    await withWorkbenchPage(browser, customer, {}, async (page) => {
      await openTab(page, "items");
      await page.click("#btn-items-sync");
      await page.waitForSelector('#items-body tr[data-item-id="item-camera"]');
      const listed = await page.$$eval("#items-body tr", (rows) => rows.length);
      const camera = '#items-body tr[data-item-id="item-camera"]';
      assert.equal(await textOf(page, `${camera} .item-id`), "商品编号：item-camera");
      assert.equal(await textOf(page, `${camera} .item-floor`), "未单独设置");
      await page.click(`${camera} [data-item-edit]`);
      await page.fill("#item-shipping", "顺丰包邮");
      await page.click("#btn-item-save");
      await waitForText(page, "#items-notice", "商品资料保存成功。");
      assert.equal(await page.isHidden("#items-dashboard-link"), false, "the customer view links to the dashboard");

      for (const [answer, text] of [
        [{ success: false, code: "items_sync_endpoint_unavailable" }, "Korvel商品自动同步暂时不可用，已保留本地商品资料。你可以先手动维护标题、底价和常见问题；稍后我们会用网页同步方式补齐。"],
        [{ success: false, code: "risk_control" }, "Korvel临时拒绝读取商品列表，请先在Korvel App 完成安全验证后再重试。"],
        [{ success: false, code: "authorization_expired" }, "授权可能已失效，请重新扫码授权后再同步商品。"],
        [{ success: false, code: "other", message: "Traceback (most recent call last)" }, "商品同步失败，请稍后重试；如果一直失败，请重新扫码授权。"],
      ]) {
        await page.route("**/api/items/sync", (route) => route.fulfill({ json: answer }));
        await page.click("#btn-items-sync");
        await waitForText(page, "#items-notice", text);
        await page.unroute("**/api/items/sync");
      }
      assert.equal(await page.$$eval("#items-body tr", (rows) => rows.length), listed, "local items stay after a failed sync");

      // placeholder covers
      await page.route("**/api/items", (route) => route.fulfill({ json: { success: true, items: [
        { item_id: "p1", title: "A", first_pic_url: "data:image/gif;base64,R0lGODlhAQABAAAAACw=", original_price: 1, selling_points: [], faqs: [] },
        { item_id: "p2", title: "B", first_pic_url: "https://img.example/x_84x60.jpg", original_price: 1, selling_points: [], faqs: [] },
      ] } }));
      await openTab(page, "dashboard");
      await openTab(page, "items");
      await page.waitForFunction(() => document.querySelectorAll("#items-body .item-cover--empty").length === 2);
      assert.equal(await textOf(page, '#items-body tr[data-item-id="p1"] .item-cover--empty'), "暂无封面");
    });
  });

  test("only the items tab of the five is reachable", async () => {
    await withWorkbenchPage(browser, customer, {}, async (page) => {
      for (const name of ["rules", "prompts", "ai-tune", "alerts"]) {
        await openTab(page, name);
        assert.notEqual(await page.evaluate(() => document.body.dataset.activeTab), name);
      }
    });
  });
});
