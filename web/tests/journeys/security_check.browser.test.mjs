// A seller's journey in Chromium against the real chain (panel, bot, demo
// marketplace, fake model): after the QR scan of another shop the
// marketplace asks for its security check. The page has the panel open the
// slider page in the seller's browser (the desktop window cannot open
// windows), the current shop is kept until the check has passed, and then
// the new authorisation is saved, the verification banner and the risk
// pause cleared.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { eventually } from "../support/conversation_stack.mjs";
import { confirmOnPhonePage, openWorkbench, passSlider, startJourneyStack } from "../support/journeys.mjs";
import { textOf, waitForText } from "../support/workbench.mjs";

let browser;
let journey;
let stack;
let system;

before(async () => {
  [browser, journey] = await Promise.all([launchBrowser(), startJourneyStack("check")]);
  ({ stack, system } = journey);
});

after(async () => {
  await browser?.close();
  await journey?.stop();
});

const getJson = (page, url) => page.evaluate((address) => fetch(address).then((r) => r.json()), url);

test("a security check after the scan: the slider in the seller's browser, then the new shop saved", async () => {
  const { context, page, errors } = await openWorkbench(browser, stack, {
    path: "/?tab=settings",
    // the desktop window cannot open windows: the page must never try
    beforeGoto: (page) => page.addInitScript(() => {
      window.open = () => { window.__opened = (window.__opened || 0) + 1; return null; };
    }),
  });
  try {
    await waitForText(page, "#status-label", "客服接待中");
    // the published helper starts the verification the marketplace waits for:
    // the panel opens its slider page in the seller's browser
    const challenge = await stack.driver("/captcha", { expires_in: 120 });
    await page.waitForSelector("#verification-banner:not([hidden])", { timeout: 10000 });
    const earlier = (await system.pages()).length;
    await page.evaluate(() => window.korvelWorkbench.startVerification());
    assert.equal(await system.next(earlier, "the challenge's slider page"), challenge.url);
    await passSlider(context, challenge.url);
    await waitForText(page, "#verification-status", "安全验证已通过，授权已自动更新。");

    // the marketplace pauses the current shop: the risk banner is up
    await stack.risk("pause", "检测到异常操作，消息功能已暂停。");
    await page.waitForSelector("#risk-banner:not([hidden])", { timeout: 10000 });

    await stack.driver("/qr/next-outcome", { outcome: "verification_required" });
    const before = (await system.pages()).length;
    await page.click("#btn-scan-login-settings");
    await page.click("#qr-panel .qr-panel__phone-page");
    const phoneUrl = await system.next(before, "the phone page");
    await confirmOnPhonePage(context, phoneUrl, { outcome: "verification_required", accountId: "shop-second" });

    // the page has the panel open the slider page; the current shop stays meanwhile
    await waitForText(page, "#banner .banner__body", "扫码已完成，请在弹出的安全浏览器中完成验证，无需重新扫码。");
    const sliderUrl = await system.next(before + 1, "the slider page");
    assert.match(sliderUrl, /^http:\/\/127\.0\.0\.1:\d+\/captcha\//);
    const latest = await getJson(page, "/api/captcha/latest");
    assert.equal(latest.pending_account_change, true, "a QR session for another shop is pending");
    const kept = await getJson(page, "/api/korvel/accounts");
    assert.deepEqual(kept.accounts.filter((account) => account.current).map((account) => account.user_id), ["shop-demo"]);

    await passSlider(context, sliderUrl);
    await waitForText(page, "#banner .banner__body", "安全验证已通过，授权已保存。", { timeout: 15000 });
    assert.equal(await page.isHidden("#verification-banner"), true, "the verification banner is cleared");
    assert.equal(await page.isHidden("#risk-banner"), true, "the risk pause is cleared");
    const lines = await textOf(page, "#qr-panel .qr-panel__lines");
    assert.match(lines, /扫码授权成功，授权已保存。/);
    const saved = await eventually(async () => {
      const answer = await getJson(page, "/api/korvel/accounts").catch(() => null);
      const current = answer && answer.accounts.find((account) => account.current);
      return current && current.user_id === "shop-second" ? current : null;
    }, { what: "the new shop in use" });
    assert.equal(saved.status, "valid");
    assert.equal((await getJson(page, "/api/captcha/latest")).pending_account_change, false);
    assert.equal(await page.evaluate(() => window.__opened || 0), 0, "the page opened no window itself");
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
});
