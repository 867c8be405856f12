// How the workbench page is served and how it idles, in Chromium against the
// real panel: scripts and styles under a versioned folder cached for a year,
// a new version after a module changes (so a new entry script never runs with
// an old cached module), a tab's code fetched when the tab is first opened,
// a hidden page that asks the panel for nothing and keeps no timer, and a
// shown one that reads its status again on the panel's notice of a change.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { appendFile, cp, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { launchBrowser, login, openPage, repoRoot, startPanel } from "../support/browser.mjs";

const YEAR = "public, max-age=31536000, immutable";

let browser;
let panel;
let webCopy;

before(async () => {
  // a copy of the pages, so the test can change a module under the running panel
  webCopy = await mkdtemp(path.join(tmpdir(), "korvel-web-"));
  await cp(path.join(repoRoot, "web/templates"), path.join(webCopy, "templates"), { recursive: true });
  await cp(path.join(repoRoot, "web/static"), path.join(webCopy, "static"), { recursive: true });
  panel = await startPanel({ env: { KORVEL_WEB_DIR: webCopy, PANEL_UI_MODE: "developer" } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  if (webCopy) await rm(webCopy, { recursive: true, force: true });
});

// Opens the workbench recording every request and response of the page.
async function openRecorded(tab = "dashboard") {
  const requests = [];
  const responses = new Map();
  const { context, page } = await openPage(browser, panel, {
    path: `/?tab=${tab}`,
    beforeGoto: async (p) => {
      p.on("request", (request) => requests.push(new URL(request.url()).pathname));
      p.on("response", (response) => responses.set(new URL(response.url()).pathname, response));
    },
  });
  await page.waitForFunction(() => document.body.classList.contains("is-ready"));
  return { context, page, requests, responses };
}

const versionOf = (html) => /\/static\/v\/([^/"]+)\/app\.js"/.exec(html)?.[1];

test("scripts, modules and styles come from the versioned folder with a year's cache; other versions are not found", async () => {
  const { context, page, responses } = await openRecorded();
  try {
    const version = versionOf(await page.content());
    assert.ok(version, "the entry script is versioned");
    const base = `/static/v/${version}`;
    for (const file of ["app.js", "js/workbench/tabs.js", "js/chat/workspace.js", "style.css"]) {
      const response = responses.get(`${base}/${file}`);
      assert.ok(response, `${file} loaded from the versioned folder`);
      assert.equal(response.status(), 200, file);
      assert.equal(response.headers()["cache-control"], YEAR, file);
    }
    const preloads = await page.$$eval('link[rel="modulepreload"]', (links) => links.map((link) => new URL(link.href).pathname));
    assert.ok(preloads.includes(`${base}/js/workbench/status.js`), "the entry's imports are preloaded");
    assert.ok(!preloads.some((url) => url.includes("/js/kb/")), "a tab opened later is not preloaded");

    const plain = await context.request.get(new URL("/static/app.js", panel.url).href);
    assert.equal(plain.status(), 200);
    assert.equal(plain.headers()["cache-control"], "no-cache", "unversioned files are revalidated");
    const stale = await context.request.get(new URL("/static/v/0.0.1-0000000000/app.js", panel.url).href);
    assert.equal(stale.status(), 404, "a version that is not the current one is not served");
  } finally {
    await context.close();
  }
});

test("a tab's code is fetched when the tab is first opened, once", async () => {
  const { context, page, requests } = await openRecorded("dashboard");
  try {
    const kbCode = () => requests.filter((url) => url.endsWith("/js/kb/tab.js")).length;
    const rulesCode = () => requests.filter((url) => url.endsWith("/js/shaping/rules.js")).length;
    assert.equal(kbCode(), 0, "not loaded with the page");
    assert.equal(rulesCode(), 0);
    const api = (pathname) => page.waitForResponse((response) => new URL(response.url()).pathname === pathname);
    // the tab's own entry action runs after its code arrived: its data is asked for
    const kbLoaded = api("/api/kb");
    await page.click('.sidebar__nav [data-tab="kb"]');
    await kbLoaded;
    assert.equal(await page.locator("#panel-kb").isVisible(), true);
    assert.equal(kbCode(), 1);
    const rulesLoaded = api("/api/reply-rules");
    await page.click('.sidebar__nav [data-tab="rules"]');
    await rulesLoaded;
    await page.click('.sidebar__nav [data-tab="kb"]');
    await page.click('.sidebar__nav [data-tab="rules"]');
    assert.equal(kbCode(), 1, "fetched once");
    assert.equal(rulesCode(), 1);
  } finally {
    await context.close();
  }
});

test("after a module changes, the next load runs the new entry script with the new module, not a cached old one", async () => {
  const context = await browser.newContext({ baseURL: panel.url, locale: "zh-CN", serviceWorkers: "block" });
  try {
    await login(context, panel);
    const page = await context.newPage();
    const module = path.join(webCopy, "static/js/session_keys.js");
    const original = await readFile(module, "utf8");
    await appendFile(module, "\nglobalThis.__korvelModuleMark = 'first';\n");
    // the panel looks at its files again at most once a second
    const versionSettles = () => new Promise((resolve) => setTimeout(resolve, 1500));
    await versionSettles();
    await page.goto("/");
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    const first = versionOf(await page.content());
    assert.equal(await page.evaluate(() => globalThis.__korvelModuleMark), "first");

    // the module changes under the running panel (an update)
    await writeFile(module, `${original}\nglobalThis.__korvelModuleMark = 'later';\n`);
    await versionSettles();
    const fetched = [];
    page.on("response", (response) => fetched.push([new URL(response.url()).pathname, response.fromServiceWorker(), response.status()]));
    await page.reload();
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    const second = versionOf(await page.content());
    assert.notEqual(second, first, "the version in the URLs changed");
    assert.equal(await page.evaluate(() => globalThis.__korvelModuleMark), "later", "the new module ran");
    assert.ok(fetched.some(([url]) => url === `/static/v/${second}/js/session_keys.js`), "fetched under the new version");

    // a page of the old version that now asks for a tab's code gets no mix:
    // the old version is gone, and the page asks for a reload
    const oldTab = await context.request.get(new URL(`/static/v/${first}/js/kb/tab.js`, panel.url).href);
    assert.equal(oldTab.status(), 404);
    await writeFile(module, original);
    await versionSettles();
  } finally {
    await context.close();
  }
});

test("a hidden workbench asks the panel for nothing and keeps no timer; shown again it reads its status at once", async () => {
  const { context, page, requests } = await openRecorded("chat");
  try {
    await page.waitForFunction(() => document.getElementById("chat-live-status")?.dataset.state === "up");
    // the start's one-time checks are over (the last update's result is asked for 1.8 s after the start)
    await page.waitForTimeout(2500);
    // long timers the page holds (a second or more), counted from here on
    await page.evaluate(() => {
      const pending = new Map();
      const nativeSet = window.setTimeout.bind(window);
      const nativeClear = window.clearTimeout.bind(window);
      window.setTimeout = (fn, ms, ...rest) => {
        const id = nativeSet((...args) => {
          pending.delete(id);
          return typeof fn === "function" ? fn(...args) : undefined;
        }, ms, ...rest);
        if (Number(ms) >= 1000) pending.set(id, Number(ms));
        return id;
      };
      window.clearTimeout = (id) => {
        pending.delete(id);
        return nativeClear(id);
      };
      window.__longTimers = () => pending.size;
      // the visibility the page sees, switched by the test
      window.__setHidden = (hidden) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      };
    });
    // shown: the status safety poll and the list's times are scheduled again under the wrapper
    await page.evaluate(() => { window.__setHidden(true); window.__setHidden(false); });
    await page.waitForTimeout(500);
    assert.ok(await page.evaluate(() => window.__longTimers()) >= 2, "a shown page has its slow timers");

    await page.evaluate(() => window.__setHidden(true));
    const before = requests.length;
    await page.waitForTimeout(4000);
    assert.deepEqual(requests.slice(before), [], "no request while hidden");
    assert.equal(await page.evaluate(() => window.__longTimers()), 0, "no timer while hidden");

    const status = page.waitForRequest((request) => new URL(request.url()).pathname === "/api/status");
    await page.evaluate(() => window.__setHidden(false));
    await status;
  } finally {
    await context.close();
  }
});

test("the panel's notice of a change over the live connection makes the shown workbench read its status again", async () => {
  const { context, page } = await openRecorded("chat");
  try {
    await page.waitForFunction(() => document.getElementById("chat-live-status")?.dataset.state === "up");
    await page.waitForTimeout(2500); // past the start's own requests
    const status = page.waitForRequest((request) => new URL(request.url()).pathname === "/api/status", { timeout: 5000 });
    // the notice as the panel writes it into the feed the live connection follows
    const notice = JSON.stringify({ type: "service_event", kind: "status_changed", message: "", level: "info" });
    const written = spawnSync(process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python"), ["-c",
      "import sqlite3, sys, time\n"
      + "db = sqlite3.connect(sys.argv[1])\n"
      + "db.execute('INSERT INTO bot_events (ts, payload) VALUES (?, ?)', (time.time(), sys.argv[2]))\n"
      + "db.commit()\n",
    path.join(panel.userDataDir, "data", "panel.db"), notice], { encoding: "utf8" });
    assert.equal(written.status, 0, written.stderr);
    await status;
    assert.equal(await page.locator("#banner").isHidden(), true, "a notice without a message shows nothing");
  } finally {
    await context.close();
  }
});
