// The workbench at desktop and phone widths in both display modes: the
// narrow-screen bottom bar and "更多功能" sheet, no sideways scrolling, and
// screenshots under test-artifacts/screenshots for a person to look at.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, login } from "./support/browser.mjs";
import { isHidden, saveScreenshot, startWorkbenchPanel, visibleTab, waitForText } from "./support/workbench.mjs";

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

let browser;
let customer;
let developer;

before(async () => {
  [browser, customer, developer] = await Promise.all([
    launchBrowser(),
    startWorkbenchPanel({ mode: "customer" }),
    startWorkbenchPanel({ mode: "developer", account: true }),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([customer?.stop(), developer?.stop()]);
});

async function withViewport(panel, viewport, run) {
  const context = await browser.newContext({ baseURL: panel.url, locale: "zh-CN", viewport, isMobile: viewport === PHONE, hasTouch: viewport === PHONE });
  await login(context, panel);
  const page = await context.newPage();
  try {
    await page.goto("/");
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await waitForText(page, "#topbar-status .status-pill__text", "未开启");
    await run(page);
  } finally {
    await context.close();
  }
}

const overflowsSideways = (page) => page.evaluate(() => document.scrollingElement.scrollWidth > window.innerWidth);

describe("layout", () => {
  for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
    test(`customer view at ${name} width`, async () => {
      await withViewport(customer, viewport, async (page) => {
        assert.equal(await overflowsSideways(page), false);
        assert.equal(await isHidden(page, ".sidebar"), name === "phone");
        assert.equal(await isHidden(page, ".bottom-bar"), name !== "phone");
        if (name === "phone") {
          const bar = await page.$$eval(".bottom-bar [data-tab]", (items) => items.map((item) => item.textContent.trim()));
          assert.deepEqual(bar, ["首页", "买家对话", "常见问答库", "商品资料", "设置"]);
          assert.equal(await isHidden(page, "#more-tabs-btn"), true, "the customer view has nothing more to offer");
          await page.tap('.bottom-bar [data-tab="kb"]');
          assert.deepEqual(await visibleTab(page), ["kb"]);
          await page.tap('.bottom-bar [data-tab="dashboard"]');
        }
        await saveScreenshot(page, `customer-${name}`, { fullPage: name === "desktop" });
      });
    });

    test(`developer view at ${name} width`, async () => {
      await withViewport(developer, viewport, async (page) => {
        assert.equal(await overflowsSideways(page), false);
        await saveScreenshot(page, `developer-${name}`, { fullPage: name === "desktop" });
      });
    });
  }

  test("the 更多功能 sheet closes on Escape, on a click outside it and after a choice", async () => {
    await withViewport(developer, PHONE, async (page) => {
      const sheetOpen = async () => !(await isHidden(page, "#more-sheet"));
      await page.tap("#more-tabs-btn");
      assert.equal(await sheetOpen(), true);
      const items = await page.$$eval("#more-sheet [data-tab]", (list) => list.map((item) => item.textContent.trim()));
      assert.deepEqual(items, ["关键词规则", "提示词管理", "AI 智能调优", "事件提醒", "配置与设置"]);
      await saveScreenshot(page, "developer-phone-more", { fullPage: false });
      await page.keyboard.press("Escape");
      assert.equal(await sheetOpen(), false);
      assert.equal(await page.getAttribute("#more-tabs-btn", "aria-expanded"), "false");

      await page.tap("#more-tabs-btn");
      await page.mouse.click(200, 120);
      assert.equal(await sheetOpen(), false);
      assert.deepEqual(await visibleTab(page), ["dashboard"], "the outside click chose nothing");

      await page.tap("#more-tabs-btn");
      await page.tap('#more-sheet [data-tab="alerts"]');
      assert.equal(await sheetOpen(), false);
      assert.deepEqual(await visibleTab(page), ["alerts"]);
      assert.equal(await page.getAttribute('.bottom-bar [data-tab="dashboard"]', "aria-current"), null);
    });
  });
});
