// The workbench frame in the customer view, in Chromium against the real panel.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "./support/browser.mjs";
import {
  isHidden,
  readUserFile,
  scanLoginClicks,
  startWorkbenchPanel,
  textOf,
  visibleTab,
  waitForText,
  watchScanLoginClicks,
  withWorkbenchPage,
} from "./support/workbench.mjs";

let browser;
let unauthorized; // AI service configured, no marketplace account
let authorized; // AI service configured and an account: the bot can run

before(async () => {
  [browser, unauthorized, authorized] = await Promise.all([
    launchBrowser(),
    startWorkbenchPanel({ mode: "customer" }),
    startWorkbenchPanel({ mode: "customer", account: true }),
  ]);
});

after(async () => {
  await browser?.close();
  await unauthorized?.stop();
  await authorized?.stop();
});

const withPage = (panel, options, run) => withWorkbenchPage(browser, panel, options, run);

describe("customer view", () => {
  test("shows the customer tabs with their labels and marks its API calls", async () => {
    await withPage(unauthorized, {}, async (page) => {
      const nav = await page.$$eval(".sidebar [data-tab]", (items) =>
        items.map((item) => [item.dataset.tab, item.textContent.trim(), !item.hidden]));
      assert.deepEqual(nav, [
        ["dashboard", "首页", true],
        ["chat", "买家对话", true],
        ["rules", "自动回复规则", false],
        ["prompts", "话术模板", false],
        ["ai-tune", "AI 调优", false],
        ["kb", "常见问答库", true],
        ["items", "商品资料", true],
        ["alerts", "事件提醒", false],
        ["settings", "设置", true],
      ]);
      const [request] = await Promise.all([
        page.waitForRequest((r) => new URL(r.url()).pathname === "/api/status"),
        page.click("#btn-refresh"),
      ]);
      assert.equal(request.headers()["x-korvel-view"], "customer");
    });
  });

  test("?tab=kb opens the knowledge base and ?tab=rules falls back to the dashboard", async () => {
    await withPage(unauthorized, { path: "/?tab=kb" }, async (page) => {
      assert.deepEqual(await visibleTab(page), ["kb"]);
      assert.equal(await textOf(page, "#topbar-title"), "常见问答库");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("kv_active_tab")), "kb");
    });
    await withPage(unauthorized, { path: "/?tab=rules" }, async (page) => {
      assert.deepEqual(await visibleTab(page), ["dashboard"]);
      assert.equal(await textOf(page, "#topbar-title"), "首页");
    });
  });

  test("the tab of the browser tab survives a reload", async () => {
    await withPage(unauthorized, {}, async (page) => {
      await page.click('.sidebar [data-tab="items"]');
      assert.deepEqual(await visibleTab(page), ["items"]);
      await page.reload();
      await page.waitForFunction(() => document.body.classList.contains("is-ready"));
      assert.deepEqual(await visibleTab(page), ["items"]);
    });
  });

  test("without an authorisation the start button leads to the authorisation button", async () => {
    await withPage(unauthorized, {}, async (page) => {
      await waitForText(page, "#status-label", "授权失效");
      assert.equal(await textOf(page, "#status-hint"),
        "Korvel店铺授权已过期或未完成。可执行建议：重新扫码授权、稍后重试，或联系维护者。");
      assert.equal(await textOf(page, "#btn-start"), "重新扫码授权");
      assert.equal(await isHidden(page, "#btn-stop"), true);
      assert.equal(await textOf(page, "#auth-indicator"), "未授权或授权失效");
      assert.equal(await textOf(page, "#sidebar-connection"), "Korvel未连接");
      assert.equal(await textOf(page, '[data-task="authorization"] .task__action'), "去扫码授权");
      await watchScanLoginClicks(page);
      await page.click("#btn-start");
      await page.waitForFunction(() => window.__scanLoginClicks === 1);
      assert.deepEqual(await visibleTab(page), ["settings"]);
      assert.equal(await textOf(page, "#topbar-title"), "设置");
    });
  });

  test("a start answered with the login codes warns and routes to the authorisation button", async () => {
    await withPage(authorized, {}, async (page) => {
      await waitForText(page, "#btn-start", "开始接待");
      await page.route("**/api/start", (route) => route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ success: false, code: "authorization_expired", message: "授权已过期，请重新扫码。" }),
      }));
      await watchScanLoginClicks(page);
      await page.click("#btn-start");
      await page.waitForFunction(() => window.__scanLoginClicks === 1);
      assert.deepEqual(await visibleTab(page), ["settings"]);
      assert.equal(await textOf(page, "#btn-start"), "开始接待", "the button is restored");
      assert.equal(await page.isDisabled("#btn-start"), false);
      assert.equal(await textOf(page, "#banner .banner__body"), "授权已过期，请重新扫码。");
      assert.equal(await page.getAttribute("#banner", "data-type"), "warning");
      assert.equal(await scanLoginClicks(page), 1);
    });
  });

  test("starts and stops the real bot", async () => {
    await withPage(authorized, {}, async (page) => {
      await waitForText(page, "#status-label", "客服未开启");
      assert.equal(await textOf(page, "#status-hint"), "点击「开始接待」后，系统会自动回复买家消息");
      assert.equal(await textOf(page, "#auth-indicator"), "已授权");
      assert.equal(await textOf(page, "#auth-hint"), "Korvel授权有效，可启动接待");
      assert.equal(await textOf(page, '[data-task="authorization"] .task__badge'), "已完成");
      assert.equal(await page.isDisabled('[data-task="authorization"] .task__action'), true);

      await page.click("#btn-start");
      // this runtime has no marketplace message client: the bot says so
      await waitForText(page, "#status-label", "消息连接失败");
      assert.equal(await textOf(page, "#status-hint"), "暂时无法连接Korvel实时消息通道，系统正在自动重试。");
      assert.equal(await isHidden(page, "#btn-start"), true);
      assert.equal(await textOf(page, "#btn-stop"), "暂停接待");
      assert.equal(await page.getAttribute("#topbar-status", "data-state"), "starting");
      assert.equal(await textOf(page, "#reception-line"), "自动回复已关闭");
      assert.equal(await textOf(page, '[data-task="reception"] .task__action'), "开始接待");

      const pid = Number((await readUserFile(authorized, "logs/service.pid")).trim());
      const activity = JSON.parse(await readUserFile(authorized, "supervisor/bot_activity.json"));
      assert.ok(pid > 0);
      assert.equal(activity.pid, pid);
      assert.equal(activity.active_sessions, 0);
      assert.equal(activity.state, "connection_error");
      assert.ok(Math.abs(activity.ts - Date.now() / 1000) < 30);

      await page.click("#btn-stop");
      await waitForText(page, "#status-label", "客服未开启");
      assert.equal(await isHidden(page, "#btn-stop"), true);
      assert.equal(await textOf(page, "#btn-start"), "开始接待");
      assert.equal(await page.getAttribute("#topbar-status", "data-state"), "idle");
      assert.equal(await readUserFile(authorized, "logs/service.pid"), null, "the bot removed its pid file");
    });
  });

  test("an expired login leads to one trip to the login page with the path and query", async () => {
    await withPage(unauthorized, { path: "/?tab=kb&from=test" }, async (page, context) => {
      const loginNavigations = [];
      page.on("request", (request) => {
        if (request.isNavigationRequest() && new URL(request.url()).pathname === "/login") {
          loginNavigations.push(request.url());
        }
      });
      await context.clearCookies();
      // two API calls answered 401 auth_required: the status and the counters
      await page.click("#btn-refresh");
      await waitForText(page, "#banner .banner__body", "请先登录后再继续操作。 正在跳转登录页…");
      await page.waitForURL("**/login?next=*");
      await page.waitForTimeout(1200);
      assert.equal(loginNavigations.length, 1);
      assert.equal(new URL(page.url()).search, "?next=%2F%3Ftab%3Dkb%26from%3Dtest");
    });
  });

  test("unsaved edits ask before leaving, in the order knowledge base, items, alerts", async () => {
    await withPage(unauthorized, { path: "/?tab=kb" }, async (page) => {
      // the tab's code arrived and its first load is done (its answer clears the unsaved mark)
      await page.waitForSelector('#panel-kb[data-loaded="1"]', { state: "attached" });
      const prompts = [];
      let answer = false;
      page.on("dialog", async (dialog) => {
        prompts.push(dialog.message());
        await (answer ? dialog.accept() : dialog.dismiss());
      });
      await page.evaluate(() => {
        window.korvelWorkbench.setUnsavedEdits("kb", true);
        window.korvelWorkbench.setUnsavedEdits("items", true);
      });
      await page.click('.sidebar [data-tab="chat"]');
      assert.deepEqual(await visibleTab(page), ["kb"], "a refusal keeps the tab");
      assert.deepEqual(prompts, ["有未保存的知识库更改，确定要离开吗？更改将会丢失。"]);
      answer = true;
      await page.click('.sidebar [data-tab="chat"]');
      assert.deepEqual(await visibleTab(page), ["chat"]);
      assert.deepEqual(prompts.slice(1), [
        "有未保存的知识库更改，确定要离开吗？更改将会丢失。",
        "有未保存的商品编辑更改，确定要离开吗？更改将会丢失。",
      ]);
      await page.click('.sidebar [data-tab="dashboard"]');
      assert.equal(prompts.length, 3, "accepted edits are no longer marked");
    });
  });

  test("banner: replaced by the next one, links switch tabs, errors keep diagnostics away", async () => {
    await withPage(unauthorized, {}, async (page) => {
      await page.evaluate(() => {
        const { showBanner } = window.korvelWorkbench;
        showBanner("第一条", "info");
        showBanner('去 <a href="#" data-jump-tab="kb">常见问答库</a> 看看', "success", { html: true, duration: 0 });
      });
      assert.equal(await textOf(page, "#banner .banner__body"), "去 常见问答库 看看");
      assert.equal(await page.getAttribute("#banner", "data-type"), "success");
      await page.click('#banner [data-jump-tab="kb"]');
      assert.deepEqual(await visibleTab(page), ["kb"]);
      assert.equal(await isHidden(page, "#banner"), true);

      const safe = await page.evaluate(() => [
        window.korvelWorkbench.customerSafeMessage("保存失败", "Traceback (most recent call last)"),
        window.korvelWorkbench.customerSafeMessage("保存失败", "商品不存在"),
      ]);
      assert.deepEqual(safe, ["保存失败", "商品不存在"]);

      await page.evaluate(() => window.korvelWorkbench.showBanner("出错了", "err"));
      assert.equal(await page.getAttribute("#banner", "data-type"), "error");
      assert.equal(await textOf(page, "#banner .banner__close"), "×");
      await page.click("#banner .banner__close");
      assert.equal(await isHidden(page, "#banner"), true);
    });
  });

  test("polls once a minute while shown, never while hidden, and at once when visible again", async () => {
    await withPage(unauthorized, {
      beforeGoto: (page) => page.clock.install(),
    }, async (page) => {
      let polls = 0;
      page.on("request", (request) => {
        if (new URL(request.url()).pathname === "/api/status") polls += 1;
      });
      await waitForText(page, "#status-label", "授权失效");
      const settle = () => page.waitForTimeout(300);
      polls = 0;
      await page.clock.runFor(59000);
      await settle();
      assert.equal(polls, 0, "changes come over the live connection: the poll is only a safety net");
      await page.clock.runFor(1500);
      await settle();
      assert.equal(polls, 1);

      await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      polls = 0;
      await page.clock.runFor(121000);
      await settle();
      assert.equal(polls, 0, "hidden: no poll");

      await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await settle();
      assert.equal(polls, 1, "visible again: refreshed at once");
    });
  });
});
