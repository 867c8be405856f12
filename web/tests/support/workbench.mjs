// Helpers of the workbench browser tests, on top of support/browser.mjs:
// a panel in a chosen display mode, with or without a usable AI service
// configuration and an authorised marketplace account, and waits for the
// page's texts.

import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";

import { openPage, repoRoot, startPanel } from "./browser.mjs";

// A model service address that is never contacted: the bot only checks the configuration.
export const MODEL_SETTINGS = Object.freeze({ API_KEY: "sk-browser-test", MODEL_BASE_URL: "http://127.0.0.1:9/v1" });
export const ACCOUNT_SETTINGS = Object.freeze({ COOKIES_STR: "unb=2200000000001; cookie2=browser-test" });

// mode: "customer" (the default view), "developer" or "standard".
export function startWorkbenchPanel({ mode = "customer", model = true, account = false, env = {} } = {}) {
  return startPanel({
    env: {
      PANEL_UI_MODE: mode,
      ...(model ? MODEL_SETTINGS : {}),
      ...(account ? ACCOUNT_SETTINGS : {}),
      ...env,
    },
  });
}

// Opens the signed-in workbench, waits until its frame is built, runs
// `run(page, context)` and fails on any script error of the page.
export async function withWorkbenchPage(browser, panel, options, run) {
  const { context, page } = await openPage(browser, panel, options);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  try {
    await page.waitForFunction(() => document.body.classList.contains("is-ready"));
    await run(page, context);
    assert.deepEqual(errors, [], "no script errors");
  } finally {
    await context.close();
  }
}

export async function waitForText(page, selector, expected, { timeout = 15000 } = {}) {
  try {
    await page.waitForFunction(
      ([sel, text]) => {
        const element = document.querySelector(sel);
        return Boolean(element) && element.textContent.trim() === text;
      },
      [selector, expected],
      { timeout },
    );
  } catch (error) {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent.trim() ?? null, selector);
    assert.fail(`${selector}: expected ${JSON.stringify(expected)}, found ${JSON.stringify(actual)}`);
  }
}

export const textOf = (page, selector) => page.evaluate((sel) => document.querySelector(sel)?.textContent.trim() ?? null, selector);
export const isHidden = (page, selector) => page.evaluate((sel) => {
  const element = document.querySelector(sel);
  return !element || element.hidden || getComputedStyle(element).display === "none";
}, selector);

export async function visibleTab(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll(".tab-panel"))
    .filter((panel) => !panel.hidden)
    .map((panel) => panel.id.replace(/^panel-/, "")));
}

// Records clicks on the settings' authorisation button (the page clicks it itself).
export function watchScanLoginClicks(page) {
  return page.evaluate(() => {
    window.__scanLoginClicks = 0;
    document.getElementById("btn-scan-login-settings")
      .addEventListener("click", () => { window.__scanLoginClicks += 1; });
  });
}

export const scanLoginClicks = (page) => page.evaluate(() => window.__scanLoginClicks);

export async function readUserFile(panel, relative) {
  try {
    return await readFile(path.join(panel.userDataDir, relative), "utf8");
  } catch {
    return null;
  }
}

// Waits until a file under the user-data root exists; returns its text.
export async function waitForUserFile(panel, relative, { timeout = 15000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const text = await readUserFile(panel, relative);
    if (text !== null) return text;
    if (Date.now() > deadline) assert.fail(`${relative} never appeared`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Screenshots for a person to look at, under test-artifacts/screenshots.
// `fullPage` false keeps what a phone shows: fixed bars stay where they are.
export async function saveScreenshot(page, name, { fullPage = true } = {}) {
  const folder = path.join(repoRoot, "test-artifacts", "screenshots");
  await mkdir(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, `${name}.png`), fullPage });
}
