// "退出所有设备" in the settings tab's "工作台登录" card, in Chromium against
// the real panel: the phone's session ends with the desktop's.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, startPanel } from "../support/browser.mjs";

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

test("signing out everywhere ends the sessions of every browser", async () => {
  const desktop = await openPage(browser, panel, { path: "/" });
  const phone = await openPage(browser, panel, { path: "/operator" });
  try {
    assert.equal(new URL(phone.page.url()).pathname, "/operator");
    const { page } = desktop;
    await page.click('.sidebar [data-tab="settings"]');
    const button = page.locator("#btn-sign-out-everywhere");
    assert.equal((await button.textContent()).trim(), "退出所有设备");
    const card = page.locator("#workbench-login-card");
    assert.equal(await card.locator("#btn-sign-out-everywhere").count(), 1);

    const questions = [];
    let answer = "dismiss";
    page.on("dialog", (dialog) => {
      questions.push(dialog.message());
      return answer === "accept" ? dialog.accept() : dialog.dismiss();
    });
    await button.click();
    // declined: nothing happens
    await page.waitForTimeout(300);
    assert.equal(new URL(page.url()).pathname, "/");
    await phone.page.reload();
    assert.equal(new URL(phone.page.url()).pathname, "/operator");

    answer = "accept";
    await button.click();
    await page.waitForURL("**/login");
    assert.deepEqual(questions, [
      "确定在所有设备上退出工作台登录？手机和其他浏览器都需要重新登录；电脑上的窗口会自动重新登录。不会退出Korvel授权。",
      "确定在所有设备上退出工作台登录？手机和其他浏览器都需要重新登录；电脑上的窗口会自动重新登录。不会退出Korvel授权。",
    ]);
    await phone.page.reload();
    assert.equal(new URL(phone.page.url()).pathname, "/login");
    const status = await phone.page.evaluate(async () => (await fetch("/api/status")).status);
    assert.equal(status, 401);
  } finally {
    await desktop.context.close();
    await phone.context.close();
  }
});
