// The joins between the workbench's tabs, in Chromium against real panels:
// the refresh button reports a tab that could not be read, unsaved edits
// (pairs, tone, alert rules) are dropped by a refresh or a tab change only
// after the seller agreed, data-jump-tab links work wherever they are, the
// items tab shows the approved price list, and AI tuning saves only its own
// fields.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { freePort, startModelService } from "../support/fake_model.mjs";
import { launchBrowser } from "../support/browser.mjs";
import { readUserFile, startWorkbenchPanel, visibleTab, waitForText, withWorkbenchPage } from "../support/workbench.mjs";

let browser;
let model;
const panels = {};

before(async () => {
  [browser, model] = await Promise.all([launchBrowser(), startModelService()]);
  const port = await freePort();
  [panels.customer, panels.developer, panels.standard] = await Promise.all([
    startWorkbenchPanel({
      mode: "customer",
      model: false,
      env: { KORVEL_MARKETPLACE: "demo", KORVEL_DEMO_MARKET_PORT: String(port), API_KEY: "sk-seams", MODEL_BASE_URL: model.url, MODEL_NAME: "fake" },
    }),
    startWorkbenchPanel({ mode: "developer" }),
    startWorkbenchPanel({ mode: "standard" }),
  ]);
});

after(async () => {
  await browser?.close();
  await model?.close();
  await Promise.all(Object.values(panels).map((panel) => panel?.stop()));
});

const skipWizard = (page) => page.addInitScript(() => sessionStorage.setItem("kv_skip_wizard", "true"));
const bannerText = (page) => page.evaluate(() => {
  const banner = document.getElementById("banner");
  return banner.hidden ? "" : banner.querySelector(".banner__body").textContent;
});

// Answers every dialog with the next of `answers` (true: accept) and records its text.
function answerDialogs(page, answers) {
  const asked = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    return answers.shift() === false ? dialog.dismiss() : dialog.accept();
  });
  return asked;
}

const UNSAVED_KB = "有未保存的知识库更改，确定要离开吗？更改将会丢失。";
const UNSAVED_ALERTS = "有未保存的事件提醒更改，确定要离开吗？更改将会丢失。";

describe("refresh and unsaved edits", () => {
  test("the refresh button reports a tab that could not be read, and ✓ only when it was", async () => {
    await withWorkbenchPage(browser, panels.customer, { path: "/?tab=kb", beforeGoto: skipWizard }, async (page) => {
      await page.waitForFunction(() => document.querySelector("#kb-pages button"));
      await page.click("#btn-refresh");
      await page.waitForFunction(() => document.querySelector("#banner .banner__body")?.textContent === "✓");
      await page.route("**/api/kb", (route) => route.fulfill({ status: 503, contentType: "application/json", body: '{"success":false,"message":"Traceback: /home/x"}' }));
      await page.click("#btn-refresh");
      await page.waitForFunction(() => document.querySelector("#banner .banner__body")?.textContent === "刷新失败，请稍后重试。");
      assert.equal(await page.evaluate(() => document.getElementById("banner").dataset.type), "warning");
      await page.waitForTimeout(1000);
      assert.equal(await bannerText(page), "刷新失败，请稍后重试。", "never replaced by ✓");
    });
  });

  test("tone edits ask before a refresh or a tab change drops them", async () => {
    await withWorkbenchPage(browser, panels.customer, { path: "/?tab=kb", beforeGoto: skipWizard }, async (page) => {
      const asked = answerDialogs(page, [false, false, true]);
      await page.waitForFunction(() => document.querySelector("#kb-pages button"));
      await page.click('#kb-domains [data-domain="tone_style"]');
      await page.fill("#kb-tone-summary", "说话亲切，常用“亲”");
      await page.click("#btn-refresh");
      await page.waitForFunction(() => document.querySelector("#banner .banner__body")?.textContent === "✓");
      assert.equal(await page.inputValue("#kb-tone-summary"), "说话亲切，常用“亲”", "kept: the seller said no");
      await page.locator('[data-tab="dashboard"]:visible').first().click();
      assert.deepEqual(await visibleTab(page), ["kb"], "the tab change was refused");
      await page.click("#btn-refresh");
      await page.waitForFunction(() => document.getElementById("kb-tone-summary").value === "");
      assert.equal(await page.locator("#kb-unsaved").isHidden(), true, "dropped after the seller agreed");
      assert.deepEqual(asked, [UNSAVED_KB, UNSAVED_KB, UNSAVED_KB]);
    });
  });

  test("alert rule edits ask before a refresh drops them", async () => {
    await withWorkbenchPage(browser, panels.developer, { path: "/?tab=alerts", beforeGoto: skipWizard }, async (page) => {
      const asked = answerDialogs(page, [false]);
      await page.waitForFunction(() => document.querySelector("#alert-rule-list li"));
      await page.fill("#alert-quiet-hours", "22:00-07:00");
      await page.click("#btn-refresh");
      await page.waitForFunction(() => document.querySelector("#banner .banner__body")?.textContent === "✓");
      assert.equal(await page.inputValue("#alert-quiet-hours"), "22:00-07:00");
      assert.deepEqual(asked, [UNSAVED_ALERTS]);
    });
  });
});

describe("links and neighbouring data", () => {
  test("data-jump-tab links outside the banner switch the tab", async () => {
    await withWorkbenchPage(browser, panels.developer, { path: "/?tab=dashboard", beforeGoto: skipWizard }, async (page) => {
      await page.click("#ai-facts-link");
      assert.deepEqual(await visibleTab(page), ["ai-tune"]);
    });
    await withWorkbenchPage(browser, panels.standard, { path: "/?tab=rules", beforeGoto: skipWizard }, async (page) => {
      const back = page.locator("#rule-list a[data-jump-tab='dashboard']");
      await back.waitFor();
      await back.click();
      assert.deepEqual(await visibleTab(page), ["dashboard"]);
    });
  });

  test("the items tab shows the approved price list next to the floor prices", async () => {
    const catalog = {
      success: true, configured: true, version: 3, raw_text: "x", summary: "两条规格",
      items: [{ name: "一对一正式课", price: 120, unit: "元/小时", conditions: "" }, { name: "试听课", price: 50, unit: "", conditions: "限一次" }],
    };
    await withWorkbenchPage(browser, panels.customer, {
      path: "/?tab=items",
      beforeGoto: async (page) => {
        await skipWizard(page);
        await page.route("**/api/pricing/catalog", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(catalog) }));
      },
    }, async (page) => {
      await waitForText(page, "#items-price-badge", "v3 生效中");
      assert.deepEqual(await page.$$eval("#items-price-list li", (items) => items.map((li) => li.textContent)),
        ["一对一正式课 · ¥120 / 元/小时", "试听课 · ¥50 · 限一次"]);
    });
    await withWorkbenchPage(browser, panels.customer, { path: "/?tab=items", beforeGoto: skipWizard }, async (page) => {
      await waitForText(page, "#items-price-badge", "未配置可用报价");
      assert.equal(await page.locator("#items-price-list li").count(), 0);
    });
  });
});

describe("mobile access", () => {
  test("on this computer the public link opens through the panel in the seller's browser, never as a window of the page", async () => {
    const status = {
      success: true, running: true, process_running: true, public_probe_ok: true, public_url: "https://shop.example.com",
      stable_url: "", stable_configured: true, error: "", message: "", can_manage: true, is_remote: false, mode: "tunnel",
    };
    const opened = [];
    await withWorkbenchPage(browser, panels.customer, {
      path: "/?tab=settings",
      beforeGoto: async (page) => {
        await skipWizard(page);
        await page.route("**/api/mobile-access/status", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(status) }));
        await page.route("**/api/mobile-access/open", (route) => {
          opened.push(route.request().method());
          return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ success: true, message: "已在浏览器中打开手机地址。" }) });
        });
      },
    }, async (page, context) => {
      const popups = [];
      context.on("page", (popup) => popups.push(popup.url()));
      await waitForText(page, "#mobile-url", "https://shop.example.com");
      await page.click("#mobile-url");
      await waitForText(page, "#mobile-hint", "已在浏览器中打开手机地址。");
      assert.deepEqual(opened, ["POST"]);
      assert.deepEqual(popups, [], "no window of the page's own");
    });
  });
});

describe("AI tuning", () => {
  test("saves only its own fields, shows a save's warning and refreshes the status", async () => {
    const panel = panels.developer;
    await withWorkbenchPage(browser, panel, { path: "/?tab=settings", beforeGoto: skipWizard }, async (page) => {
      // an unrelated field of the developer form holds something invalid
      await page.fill('#settings-form [name="MODEL_BASE_URL"]', "not an address");
      await page.locator('[data-tab="ai-tune"]:visible').first().click();
      await page.locator("#ai-temperature").fill("0.9");
      await page.click('[data-max-tokens="800"]');
      let statusCalls = 0;
      page.on("request", (request) => { if (new URL(request.url()).pathname === "/api/status") statusCalls += 1; });
      await page.click("#btn-ai-tune-save");
      await page.waitForFunction(() => document.getElementById("ai-tune-hint")?.dataset.kind === "success");
      const env = await readUserFile(panel, ".env");
      assert.match(env, /^AI_TEMPERATURE=0\.9$/m);
      assert.match(env, /^AI_MAX_TOKENS=800$/m);
      assert.doesNotMatch(env, /not an address/, "the unrelated field was not sent");
      for (let waited = 0; waited < 50 && statusCalls === 0; waited += 1) await page.waitForTimeout(100);
      assert.ok(statusCalls >= 1, "the status was refreshed after the save");

      await page.route("**/api/save-config", (route) => route.fulfill({
        status: 200, contentType: "application/json",
        body: JSON.stringify({ success: true, message: "本地已保存，云端同步失败，稍后重试。", warning_code: "cloud_sync_failed" }),
      }));
      await page.click("#btn-ai-tune-save");
      await page.waitForFunction(() => document.getElementById("ai-tune-hint")?.dataset.kind === "warning");
      await waitForText(page, "#ai-tune-hint", "本地已保存，云端同步失败，稍后重试。");
    });
  });
});
