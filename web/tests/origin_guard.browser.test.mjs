// The request-origin guard in real Chromium: a page served on another port
// of 127.0.0.1 cannot start or stop the bot of a signed-in seller, nor frame
// the workbench; the panel's own pages keep working through http_client
// (the request token from the page, or from the panel when the page has none).

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { launchBrowser, openPage } from "./support/browser.mjs";
import { startWorkbenchPanel } from "./support/workbench.mjs";

let panel;
let browser;
let attacker;
let attackerUrl;

// The attacker's page: a hidden form that posts to /api/start, a fetch that
// posts to /api/stop with the seller's cookies, and a frame of the workbench.
function attackPage(panelUrl) {
  return `<!doctype html><title>offer</title>
<iframe name="sink" id="sink"></iframe>
<form id="start" method="POST" action="${panelUrl}api/start" target="sink"><input name="x" value="1"></form>
<iframe id="framed" src="${panelUrl}"></iframe>
<script>
  window.results = {};
  document.getElementById("sink").addEventListener("load", () => { window.results.formPosted = true; });
  document.getElementById("start").submit();
  fetch("${panelUrl}api/stop", { method: "POST", mode: "no-cors", credentials: "include", body: "x=1",
    headers: { "Content-Type": "application/x-www-form-urlencoded" } })
    .then(() => { window.results.fetchSent = true; }, () => { window.results.fetchSent = true; });
</script>`;
}

before(async () => {
  [panel, browser] = await Promise.all([startWorkbenchPanel({ mode: "developer", account: true }), launchBrowser()]);
  attacker = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(attackPage(panel.url));
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  attackerUrl = `http://127.0.0.1:${attacker.address().port}/`;
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  await new Promise((resolve) => attacker?.close(resolve));
});

async function botRunning(context) {
  const response = await context.request.get(new URL("/api/status", panel.url).href);
  assert.equal(response.status(), 200);
  const body = await response.json();
  return body.process_running === true;
}

async function postFromPage(page, url) {
  return page.evaluate(async (target) => {
    const { postForm } = await import("/static/js/http_client.js");
    return postForm(target, {});
  }, url);
}

test("another port's page cannot act on the seller's session or frame the workbench", async () => {
  const { context, page } = await openPage(browser, panel, { path: "/" });
  try {
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    assert.equal(await botRunning(context), false);

    const stopAttempt = await context.newPage();
    const refusals = [];
    stopAttempt.on("response", (response) => {
      if (response.url().startsWith(panel.url + "api/")) refusals.push(response.status());
    });
    await stopAttempt.goto(attackerUrl);
    await stopAttempt.waitForFunction(() => window.results.formPosted && window.results.fetchSent);
    assert.deepEqual(refusals.sort(), [403, 403]);
    assert.equal(await botRunning(context), false, "the hidden form did not start the bot");

    // The workbench cannot be framed: the frame shows the browser's error page.
    const framed = stopAttempt.frames().filter((frame) => frame.url().startsWith(panel.url));
    assert.deepEqual(framed.map((frame) => frame.url()), []);

    // The workbench itself starts the bot; the attack's fetch cannot stop it.
    const started = await postFromPage(page, "/api/start");
    assert.equal(started.success, true, JSON.stringify(started));
    assert.equal(await botRunning(context), true);
    await stopAttempt.reload();
    await stopAttempt.waitForFunction(() => window.results.fetchSent);
    assert.equal(await botRunning(context), true, "the cross-site fetch did not stop the bot");

    const stopped = await postFromPage(page, "/api/stop");
    assert.equal(stopped.success, true, JSON.stringify(stopped));
    await stopAttempt.close();
  } finally {
    await context.close();
  }
});

test("a page without the token in its markup fetches it once and its posts go through", async () => {
  const { context, page } = await openPage(browser, panel, { path: "/operator" });
  try {
    const tokenRequests = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/api/session/request-token")) tokenRequests.push(request);
    });
    await page.evaluate(() => document.querySelector('meta[name="korvel-request-token"]').remove());
    const first = await postFromPage(page, "/api/stop");
    const second = await postFromPage(page, "/api/stop");
    assert.notEqual(first.code, "request_token_invalid", JSON.stringify(first));
    assert.equal(second.success, true, JSON.stringify(second));
    assert.equal(tokenRequests.length, 1);
  } finally {
    await context.close();
  }
});

test("a page whose session changed since it was rendered recovers the new token", async () => {
  const { context, page } = await openPage(browser, panel, { path: "/operator" });
  try {
    // A new login in the same browser replaces the session cookie.
    const login = await context.request.post(new URL("/api/login", panel.url).href, {
      headers: { Origin: new URL(panel.url).origin },
      multipart: { email: panel.admin.email, password: panel.admin.password, next: "/" },
    });
    assert.equal(login.status(), 200);
    const answer = await postFromPage(page, "/api/stop");
    assert.equal(answer.success, true, JSON.stringify(answer));
  } finally {
    await context.close();
  }
});
