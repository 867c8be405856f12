// Learning from chats in Chromium, against the real panel and demo
// marketplace (and the fake model service): the conversations carry the
// shop's side, a failed step shows its reason where the seller is looking,
// the list can be read again without closing the dialog, a marketplace that
// answers garbage is said to be unreadable, and one that ended the
// authorisation sends the seller to a new scan.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { freePort, startModelService } from "../support/fake_model.mjs";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { startWorkbenchPanel, visibleTab, waitForText } from "../support/workbench.mjs";

let browser;
let model;
let panel;
let market;

before(async () => {
  [browser, model] = await Promise.all([launchBrowser(), startModelService()]);
  const port = await freePort();
  market = `http://127.0.0.1:${port}`;
  panel = await startWorkbenchPanel({
    mode: "customer",
    model: false,
    env: { KORVEL_MARKETPLACE: "demo", KORVEL_DEMO_MARKET_PORT: String(port), API_KEY: "sk-learn-browser", MODEL_BASE_URL: model.url, MODEL_NAME: "fake" },
  });
});

after(async () => {
  await browser?.close();
  await model?.close();
  await panel?.stop();
});

const driver = (route, body) => fetch(market + route, {
  method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
}).then((response) => response.json());

async function withLearning(run) {
  const { context, page } = await openPage(browser, panel, {
    path: "/?tab=kb",
    beforeGoto: (p) => p.addInitScript(() => {
      sessionStorage.setItem("kv_skip_wizard", "true");
      window.__korvelKbTimings = { learnPoll: 100 };
    }),
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => dialog.accept());
  try {
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await page.waitForFunction(() => document.getElementById("kb-learn") && !document.getElementById("kb-learn").disabled);
    await page.click("#kb-learn");
    await page.locator("#kb-learn-dialog[open]").waitFor();
    await run(page);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

const rows = (page) => page.$$eval("#kb-learn-conversations li", (items) => items.map((li) => ({
  title: li.querySelector("strong").textContent,
  side: li.querySelector(".pill").textContent,
  selected: li.querySelector("input[data-select]").checked,
})));

test("the selection shows each conversation's side, keeps a failed preview's reason in view and reads the list again", async () => {
  await withLearning(async (page) => {
    await page.click("#kb-learn-discover");
    await page.locator("#kb-learn-select:not([hidden])").waitFor();
    const listed = await rows(page);
    const sides = Object.fromEntries(listed.map((row) => [row.title, row.side]));
    assert.deepEqual(sides, { ...sides, 小林: "买家来聊", 阿杰: "买家来聊", 木木: "买家来聊", 二号小店: "我去买的" });
    await page.click("#kb-learn-selling");
    const chosen = Object.fromEntries((await rows(page)).map((row) => [row.title, row.selected]));
    assert.deepEqual([chosen["小林"], chosen["木木"], chosen["二号小店"]], [true, true, false], "only conversations where the shop sold");

    // another page read the list meanwhile: this selection's batch is gone
    await page.evaluate(() => fetch("/api/kb/history-learning/discover", {
      method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ max_conversations: 10 }),
    }));
    await page.click("#kb-learn-preview");
    await waitForText(page, "#kb-learn-error", "这批会话已过期，请重新读取会话列表。");
    assert.equal(await page.locator("#kb-learn-select").isVisible(), true, "the reason stands under the selection");
    assert.equal(await page.locator("#kb-learn-error").isVisible(), true);

    await page.click("#kb-learn-reread");
    await page.locator("#kb-learn-select:not([hidden])").waitFor();
    await waitForText(page, "#kb-learn-error", "");
    assert.ok((await rows(page)).length >= 4);
    assert.equal(await page.locator("#kb-learn-dialog[open]").count(), 1, "the dialog stayed open");
  });
});

test("a marketplace that answers garbage is said to be unreadable; nothing stored stands in for it", async () => {
  await withLearning(async (page) => {
    await driver("/api/driver/faults", { request: "history", fault: "garbage" });
    await page.click("#kb-learn-discover");
    await page.waitForFunction(() => (document.getElementById("kb-learn-error")?.textContent ?? "").startsWith("暂时无法读取Korvel的聊天记录"));
    assert.equal(await page.locator("#kb-learn-intro").isVisible(), true);
    assert.equal(await page.locator("#kb-learn-select").isVisible(), false);
    // once the marketplace answers properly the same dialog reads it
    await page.click("#kb-learn-discover");
    await page.locator("#kb-learn-select:not([hidden])").waitFor();
  });
});

test("an authorisation the marketplace ended sends the seller to a new scan with the warning", async () => {
  await driver("/api/driver/auth/expire", { account_id: "shop-demo" });
  await withLearning(async (page) => {
    await page.click("#kb-learn-discover");
    await page.locator("#kb-learn-dialog[open]").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector("#banner .banner__body")?.textContent === "Korvel授权已失效，请重新扫码授权。");
    assert.equal(await page.evaluate(() => document.getElementById("banner").dataset.type), "warning");
    assert.deepEqual(await visibleTab(page), ["settings"]);
  });
});
