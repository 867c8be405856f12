// A seller's journey in Chromium against the real chain (panel, bot, demo
// marketplace, fake model): the marketplace ends the shop's authorisation in
// the middle of the day while buyers write. Everywhere at once the workbench
// says so (chat tab's authorisation area, status card, sidebar, task list,
// the tray's facts), nothing a buyer wrote is lost, and a new scan on this
// computer (the demo marketplace's phone page) brings the reception back and
// answers what waited.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { eventually } from "../support/conversation_stack.mjs";
import { confirmOnPhonePage, openWorkbench, replyTo, startJourneyStack, waitForTaskBadge } from "../support/journeys.mjs";
import { textOf, waitForText } from "../support/workbench.mjs";

let browser;
let journey;
let stack;
let system;

before(async () => {
  [browser, journey] = await Promise.all([launchBrowser(), startJourneyStack("auth")]);
  ({ stack, system } = journey);
});

after(async () => {
  await browser?.close();
  await journey?.stop();
});

const desktopState = async () => JSON.parse(await readFile(path.join(stack.user_data, "supervisor", "desktop_state.json"), "utf8"));
const status = (page) => page.evaluate(() => fetch("/api/status").then((r) => r.json()));

test("the authorisation ends while buyers write: every display says so at once, and a new scan answers what waited", async () => {
  await stack.modelWhen("能便宜点吗", { type: "text", content: "已经是最低价啦" });
  await stack.modelWhen("还在吗", { type: "text", content: "在的，刚才授权更新了" });
  const { context, page, errors } = await openWorkbench(browser, stack, { path: "/?tab=chat", viewport: { width: 1280, height: 800 } });
  try {
    await waitForText(page, "#chat-live-status", "实时连接正常");
    await waitForText(page, "#status-label", "客服接待中");
    assert.equal(await stack.buyerSays("buyer-noon", "能便宜点吗").then(() => replyTo(stack, "buyer-noon", "能便宜点吗")), "已经是最低价啦");
    assert.equal((await desktopState()).reception_running, true, "the tray knows the reception runs");

    await stack.driver("/auth/expire", { account_id: "shop-demo" });
    const ended = Date.now();
    // the chat tab's live event: the authorisation area with its text, scrolled into view
    await page.waitForSelector("#authorization-prompt:not([hidden])", { timeout: 5000 });
    assert.equal(await textOf(page, "#authorization-prompt-text"), "请点击【扫码授权】重新登录。");
    assert.equal(await textOf(page, "#btn-authorization-prompt"), "重新扫码授权");
    assert.equal(await textOf(page, "#authorization-prompt .authorization-prompt__note"),
      "授权恢复前，买家的新消息会保留在Korvel；重新扫码后会继续回复，等待太久的会转给你人工处理。");
    assert.equal(await page.evaluate(() => window.korvelAuthorization.visible()), true);
    const box = await page.locator("#authorization-prompt").boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 800, "the area is in view");
    assert.equal(await textOf(page, "#banner .banner__body"), "Korvel授权已失效，请重新扫码授权。");

    // status card, sidebar, task list and the tray's facts within a few seconds
    await waitForText(page, "#status-label", "授权失效", { timeout: 6000 });
    assert.equal(await textOf(page, "#btn-start"), "重新扫码授权");
    assert.equal(await textOf(page, "#sidebar-connection"), "Korvel未连接");
    await waitForTaskBadge(page, "authorization", "待完成", 6000);
    assert.equal(await textOf(page, "#auth-indicator"), "未授权或授权失效");
    const facts = await eventually(async () => ((s) => (s.authorization_ended ? s : null))(await desktopState()), { timeout: 6000, what: "tray facts" });
    assert.equal(facts.reception_running, false);
    assert.ok(Date.now() - ended < 8000, "everything agreed within a few seconds");
    const snapshot = await status(page);
    assert.deepEqual([snapshot.korvel_authorization_ready, snapshot.onboarding.cookie_ok, snapshot.service_ready], [false, false, false]);
    const accounts = await page.evaluate(() => fetch("/api/korvel/accounts").then((r) => r.json()));
    assert.deepEqual(accounts.accounts.map((account) => account.status), ["expired"]);

    // a buyer writes meanwhile: nothing answers it, nothing loses it
    await stack.buyerSays("buyer-noon", "还在吗");
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await stack.buyerView("buyer-noon")).at(-1).content, "还在吗");

    // the area's button leads to a new scan; the demo shop's phone page opens on this computer
    const openedBefore = (await system.pages()).length;
    await page.click("#btn-authorization-prompt");
    await page.waitForSelector("#qr-panel .qr-panel__phone-page");
    await page.click("#qr-panel .qr-panel__phone-page");
    const phoneUrl = await system.next(openedBefore, "the phone page opened by the panel");
    assert.match(phoneUrl, /^http:\/\/127\.0\.0\.1:\d+\/qr\//);
    const reloaded = page.waitForEvent("load", { timeout: 20000 }); // the page reloads after the saved authorisation
    await confirmOnPhonePage(context, phoneUrl);
    await reloaded;
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await waitForText(page, "#status-label", "客服接待中", { timeout: 20000 });
    await waitForTaskBadge(page, "authorization", "已完成");
    assert.equal(await textOf(page, "#sidebar-connection"), "Korvel已连接");
    assert.equal(await replyTo(stack, "buyer-noon", "还在吗", 20000), "在的，刚才授权更新了");
    const back = await eventually(async () => ((s) => (!s.authorization_ended && s.reception_running ? s : null))(await desktopState()),
      { what: "tray facts after the new scan" });
    assert.equal(back.authorization_ended, false);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
});
