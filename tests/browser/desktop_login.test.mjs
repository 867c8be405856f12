// The shell's login verification script in real Chromium against the real
// panel on its own address, 127.0.0.1:8765 (run inside tools/isolated-net).
// The script is the one the shell builds: korvel_print_login_script reads the
// settings file of a user-data root exactly as the shell's login verification
// does and prints what it would hand to the window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { launchBrowser, startPanel } from "../../web/tests/support/browser.mjs";

const PANEL = "http://127.0.0.1:8765/";
const FAILED_TITLE = "DESKTOP_LOGIN_VERIFY_FAILED";
const TOOL = process.env.KORVEL_PRINT_LOGIN_SCRIPT;

async function loginScriptFor(userDataDir) {
  const { stdout } = await promisify(execFile)(TOOL, [userDataDir]);
  return stdout;
}

// A user-data root of its own whose settings file holds `settings` and,
// unless `identity` is false, the running panel's identity key (the shell
// sends the administrator key only to a panel that proves it holds it).
async function settingsRoot(settings, { identity = panel.settings.PANEL_IDENTITY_SECRET } = {}) {
  const root = await mkdtemp(path.join(tmpdir(), "korvel-login-"));
  await writeFile(path.join(root, ".env"), settings + (identity ? `PANEL_IDENTITY_SECRET=${identity}\n` : ""));
  return root;
}

let panel;
let browser;
const roots = [];

before(async () => {
  assert.ok(TOOL, "KORVEL_PRINT_LOGIN_SCRIPT names the script printer");
  panel = await startPanel({ port: 8765 });
  assert.equal(panel.url, PANEL);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  await Promise.all(roots.map((root) => rm(root, { recursive: true, force: true })));
});

// Opens `url` in a fresh context; collects console errors and login requests.
async function open(url, { beforeGoto } = {}) {
  const context = await browser.newContext({ locale: "zh-CN" });
  const page = await context.newPage();
  const consoleErrors = [];
  const loginRequests = [];
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/api/login") loginRequests.push(request);
  });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(url);
  return { context, page, consoleErrors, loginRequests };
}

// Hands the script to the page as the window does: evaluated, not awaited.
async function run(page, script) {
  await page.evaluate((source) => {
    (0, eval)(source);
  }, script);
}

async function waitForConsole(consoleErrors, needle) {
  for (let i = 0; i < 100 && !consoleErrors.some((text) => text.includes(needle)); i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(consoleErrors.some((text) => text.includes(needle)), `console: ${JSON.stringify(consoleErrors)}`);
}

describe("desktop login verification", () => {
  test("the administrator's key from the panel's settings file signs the window in to the workbench", async () => {
    const { context, page, loginRequests } = await open(PANEL);
    assert.equal(new URL(page.url()).pathname, "/login", "the panel asks for a login first");

    await run(page, await loginScriptFor(panel.userDataDir));
    await page.waitForURL(PANEL);
    await page.getByText("今日消息").waitFor();
    assert.notEqual(await page.title(), FAILED_TITLE);

    assert.equal(loginRequests.length, 1);
    const request = loginRequests[0];
    assert.equal(request.method(), "POST");
    assert.equal(request.headers()["content-type"], "application/x-www-form-urlencoded;charset=UTF-8");
    const form = new URLSearchParams(request.postData());
    assert.deepEqual([...form.keys()], ["email", "password", "next"]);
    assert.equal(form.get("email"), panel.admin.email);
    assert.equal(form.get("password"), panel.admin.password);
    assert.equal(form.get("next"), "/");

    // The session stays with the window: a reload shows the workbench again.
    await page.reload();
    assert.equal(page.url(), PANEL);
    await context.close();
  });

  test("a wrong key leaves the window on the login page with the failure title", async () => {
    const root = await settingsRoot(`ADMIN_LOGIN_EMAIL=${panel.admin.email}\nADMIN_MASTER_KEY="not-the-key"\n`);
    roots.push(root);
    const { context, page, consoleErrors, loginRequests } = await open(new URL("/login", PANEL).href);

    await run(page, await loginScriptFor(root));
    await page.waitForFunction((title) => document.title === title, FAILED_TITLE);
    await waitForConsole(consoleErrors, "desktop login verification failed");
    assert.ok(consoleErrors.some((text) => text.includes("邮箱或密码错误")), JSON.stringify(consoleErrors));
    assert.equal(loginRequests.length, 1);
    assert.equal(new URL(page.url()).pathname, "/login");
    await context.close();
  });

  test("a panel that cannot prove it belongs to the user-data root never gets the key", async () => {
    for (const identity of ["the key of another user-data root", false]) {
      const root = await settingsRoot(`ADMIN_MASTER_KEY=${panel.admin.password}\n`, { identity });
      roots.push(root);
      await assert.rejects(loginScriptFor(root), (error) => error.code === 1 && error.stdout === "");
      const log = await readFile(path.join(root, "logs", "supervisor.log"), "utf8");
      assert.match(log, /desktop login verification refused: the panel on 127\.0\.0\.1:8765 did not prove its identity: /);
      assert.ok(!log.includes(panel.admin.password));
    }
  });

  test("an answer that is not JSON fails with 'invalid json'", async () => {
    const { context, page, consoleErrors } = await open(new URL("/login", PANEL).href, {
      beforeGoto: (p) =>
        p.route("**/api/login", (route) =>
          route.fulfill({ status: 502, contentType: "text/html", body: "<h1>Bad Gateway</h1>" })),
    });
    await run(page, await loginScriptFor(panel.userDataDir));
    await page.waitForFunction((title) => document.title === title, FAILED_TITLE);
    await waitForConsole(consoleErrors, "invalid json");
    await context.close();
  });

  test("on a page of any other origin the key is never sent", async () => {
    const pages = {
      "http://foreign.test/": "<!doctype html><title>elsewhere</title><p>another site</p>",
      "http://localhost:8765/": "<!doctype html><title>same port, other origin</title>",
    };
    for (const [url, body] of Object.entries(pages)) {
      const { context, page, consoleErrors, loginRequests } = await open(url, {
        beforeGoto: (p) => p.route(`${url}**`, (route) => route.fulfill({ contentType: "text/html", body })),
      });
      await run(page, await loginScriptFor(panel.userDataDir));
      await page.waitForFunction((title) => document.title === title, FAILED_TITLE);
      await waitForConsole(consoleErrors, "the window does not show the panel");
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(loginRequests.length, 0, url);
      assert.ok(!consoleErrors.some((text) => text.includes(panel.admin.password)));
      await context.close();
    }
  });
});
