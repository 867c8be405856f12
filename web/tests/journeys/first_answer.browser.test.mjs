// A seller's first run in Chromium against the real chain (panel, demo
// marketplace, fake model; the bot once the reception is on), in both
// display modes: a fresh data folder, the setup wizard, the demo shop
// authorised on this computer (the demo marketplace's phone page, which the
// panel opens), the reception on, and the first buyer answered. In the
// customer view the seller then fills the knowledge base and the items, and
// the task list follows what is really stored: an answer from the knowledge
// base without the model, then one from the model.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { confirmOnPhonePage, openWorkbench, replyTo, startJourneyStack, waitForTaskBadge } from "../support/journeys.mjs";
import { textOf, waitForText } from "../support/workbench.mjs";

let browser;
const journeys = {};

before(async () => {
  [browser, journeys.customer, journeys.developer] = await Promise.all([
    launchBrowser(),
    // a fresh data folder: nothing authorised, no bot
    startJourneyStack("first-customer", { authorise: false }),
    startJourneyStack("first-developer", { authorise: false, settings: { PANEL_UI_MODE: "developer" } }),
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all(Object.values(journeys).map((journey) => journey?.stop()));
});

async function withPage(mode, run) {
  const { stack, system } = journeys[mode];
  const { context, page, errors } = await openWorkbench(browser, stack);
  try {
    await run(page, context, stack, system);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

// The seller's click on a tab of the navigation.
// the tabs whose code is imported on their first opening: ready once their
// panel is marked loaded
const LAZY_TABS = new Set(["kb", "rules", "prompts", "items", "alerts", "ai-tune"]);
async function openTab(page, name) {
  await page.locator(`[data-tab="${name}"]:visible`).first().click();
  if (LAZY_TABS.has(name)) await page.waitForSelector(`#panel-${name}[data-loaded="1"]`, { state: "attached" });
}

// Step 2 of the wizard: the QR code, and the demo shop's phone page opened
// on this computer by the panel, where the seller confirms.
async function authoriseInWizard(page, context, recorder) {
  await page.waitForFunction(() => document.getElementById("setup-wizard").dataset.step === "2");
  const before = (await recorder.pages()).length;
  await page.click("#btn-scan-login-wizard");
  await page.waitForSelector("#qr-panel-wizard .qr-panel__image:not([hidden])");
  await page.click("#qr-panel-wizard .qr-panel__phone-page");
  const phoneUrl = await recorder.next(before, "the demo shop's phone page");
  await confirmOnPhonePage(context, phoneUrl);
  await page.waitForFunction(() => document.getElementById("setup-wizard").dataset.step === "3", null, { timeout: 15000 });
}

test("customer view: first run to the first answers, the task list following the stores", async () => {
  await withPage("customer", async (page, context, stack, system) => {
    // a fresh data folder: nothing done yet
    assert.equal(await page.isVisible("#setup-wizard"), true, "the wizard greets a first run");
    await waitForTaskBadge(page, "authorization", "待完成");
    await waitForTaskBadge(page, "kb", "建议完善");
    await waitForTaskBadge(page, "items", "待完成");
    await page.click("#wizard-check-ai");
    await waitForText(page, "#wizard-status-1", "AI 服务已准备好，可以继续扫码授权。");
    await authoriseInWizard(page, context, system);
    await waitForTaskBadge(page, "authorization", "已完成");
    await page.click("#wizard-start");
    await waitForText(page, "#status-label", "客服接待中", { timeout: 20000 });
    assert.equal(await page.isVisible("#setup-wizard"), false);

    // the seller fills the knowledge base in its tab
    await openTab(page, "kb");
    await page.click("#kb-add");
    await page.fill("#kb-pair-q", "能包邮吗");
    await page.fill("#kb-pair-a", "江浙沪包邮，其他地区补10元运费。");
    await page.click("#kb-pair-ok");
    await page.click("#kb-save");
    await page.waitForFunction(() => document.getElementById("kb-unsaved").hidden);
    await openTab(page, "dashboard");
    await waitForTaskBadge(page, "kb", "已完成");

    // a buyer asks: the knowledge base answers, the model is not asked
    const asked = (await stack.modelRequests()).length;
    await stack.buyerSays("first-buyer", "能包邮吗");
    assert.equal(await replyTo(stack, "first-buyer", "能包邮吗"), "江浙沪包邮，其他地区补10元运费。");
    assert.equal((await stack.modelRequests()).length, asked, "the knowledge base answered without the model");
    // then a question only the model can answer: its prompt holds the buyer's words
    await stack.modelWhen("镜头有划痕吗", { type: "text", content: "镜头干净，没有划痕" });
    await stack.buyerSays("first-buyer", "镜头有划痕吗");
    assert.equal(await replyTo(stack, "first-buyer", "镜头有划痕吗"), "镜头干净，没有划痕");
    const prompts = (await stack.modelRequests()).slice(asked).map((request) => JSON.stringify(request.body));
    assert.ok(prompts.some((prompt) => prompt.includes("镜头有划痕吗")), "the model was asked the buyer's question");

    // the items: synced (to be completed), then the seller's own data (done)
    await openTab(page, "items");
    await page.click("#btn-items-sync");
    await page.waitForFunction(() => document.querySelectorAll("#items-body tr").length > 0);
    await openTab(page, "dashboard");
    await waitForTaskBadge(page, "items", "建议完善");
    await openTab(page, "items");
    await page.click('#items-body tr[data-item-id="item-camera"] [data-item-edit]');
    await page.fill("#item-floor", "600");
    await page.click("#btn-item-save");
    await waitForText(page, "#items-notice", "商品资料保存成功。");
    await openTab(page, "dashboard");
    await waitForTaskBadge(page, "items", "已完成");
    const onboarding = await page.evaluate(() => fetch("/api/status").then((r) => r.json()).then((s) => s.onboarding));
    assert.deepEqual({ ...onboarding, items_count: onboarding.items_count > 0 },
      { cookie_ok: true, kb_ok: true, items_count: true, items_filled: true });
  });
});

test("developer view: the wizard from a fresh data folder to the reception and a model answer", async () => {
  await withPage("developer", async (page, context, stack, system) => {
    assert.equal(await page.isVisible("#setup-wizard"), true, "the wizard greets a first run");
    // the model's settings are already stored: the wizard opens on the authorisation
    await authoriseInWizard(page, context, system);
    assert.match(await textOf(page, "#qr-panel-wizard .qr-panel__lines"), /^登录成功！新登录态已生效。/);
    await page.click("#wizard-start");
    await waitForText(page, "#status-label", "客服接待中", { timeout: 20000 });
    await stack.modelWhen("还有货吗", { type: "text", content: "有货，今天发" });
    await stack.buyerSays("dev-buyer", "还有货吗");
    assert.equal(await replyTo(stack, "dev-buyer", "还有货吗"), "有货，今天发");
  });
});
