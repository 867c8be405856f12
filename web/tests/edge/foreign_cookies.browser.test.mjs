// A page on another port of 127.0.0.1 shares the panel's cookies. In
// Chromium against the real panel: whatever such a page writes into
// document.cookie, the signed-in seller stays signed in.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, startPanel } from "../support/browser.mjs";

let panel;
let browser;
let foreign;

// What the other page writes, one row per shape.
const PLANTED = [
  "tossed",
  "=",
  'quoted="unterminated',
  "korvel_session=planted-by-another-port; path=/api",
  "korvel_session=planted-for-pages; path=/operator",
  "x=[a,b]{c}",
];

before(async () => {
  foreign = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end("<!doctype html><title>another page</title>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  await new Promise((resolve) => foreign.close(resolve));
});

test("cookies planted by another port's page leave the workbench signed in", async () => {
  const { context, page } = await openPage(browser, panel, { path: "/" });
  try {
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
    await other.evaluate((rows) => {
      for (const row of rows) document.cookie = row;
    }, PLANTED);
    const sent = await other.evaluate(() => document.cookie);
    assert.match(sent, /tossed/);

    for (const path of ["/", "/operator"]) {
      await page.goto(path);
      assert.equal(new URL(page.url()).pathname, path, `${path} sent the seller to the login page`);
    }
    const answers = await page.evaluate(async () => {
      const status = await fetch("/api/status");
      const token = (await (await fetch("/api/session/request-token")).json()).request_token;
      const saved = await fetch("/api/settings/preferences", {
        method: "POST",
        headers: { "content-type": "application/json", "x-korvel-token": token },
        body: JSON.stringify({ auto_start_reception: false, manual_timeout_hours: 1 }),
      });
      return [status.status, saved.status];
    });
    assert.deepEqual(answers, [200, 200]);
  } finally {
    await context.close();
  }
});
