// Shared helpers of the browser tests: the real panel on a free loopback
// port with a private user-data root, and Debian's Chromium driven by
// playwright-core.
//
//   const panel = await startPanel();            // panel.url, panel.admin, panel.stop()
//   const browser = await launchBrowser();
//   const { context, page } = await openPage(browser, panel, { path: "/" });  // signed in
//   ...
//   await context.close(); await browser.close(); await panel.stop();

import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function pythonExecutable() {
  return process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python");
}

// Settings file syntax of the panel: NAME=VALUE lines, "#" comments, first one wins.
export function parseSettings(text) {
  const settings = {};
  for (const rawLine of text.split("\n")) {
    const line = rawLine.trim();
    const separator = line.indexOf("=");
    if (!line || line.startsWith("#") || separator < 0) continue;
    const name = line.slice(0, separator).trim();
    if (name in settings) continue;
    settings[name] = line.slice(separator + 1).trim().replace(/^"+|"+$/g, "").replace(/^'+|'+$/g, "");
  }
  return settings;
}

async function waitForHealth(url, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    try {
      const response = await fetch(new URL("/api/runtime/startup-health", url));
      if (response.status === 200) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`panel at ${url} never became ready`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts the real panel (panel/control_panel.py) on 127.0.0.1 with a fresh
// user-data root. `env` adds settings (e.g. { LOGIN_MAX_FAILURES: "2" });
// `port` 8765 is the panel's own (only inside tools/isolated-net).
export async function startPanel({ env = {}, port = 0 } = {}) {
  const userDataDir = await mkdtemp(path.join(tmpdir(), "korvel-browser-"));
  const child = spawn(pythonExecutable(), [path.join(repoRoot, "panel/control_panel.py"), "--port", String(port)], {
    env: { ...process.env, KORVEL_USER_DATA_DIR: userDataDir, PYTHONUNBUFFERED: "1", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));

  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const match = /^Panel listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line.trim());
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected panel output: ${line}`));
    });
    exited.then((code) => reject(new Error(`panel exited with ${code}: ${stderr}`)));
  });
  await waitForHealth(url, 15000);

  const settings = parseSettings(await readFile(path.join(userDataDir, ".env"), "utf8"));
  return {
    url,
    userDataDir,
    admin: { email: settings.ADMIN_LOGIN_EMAIL, password: settings.ADMIN_MASTER_KEY },
    settings,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KORVEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A browser with a profile folder of its own (not a private context): what
// Chromium needs before it offers to install a web app. Close the context to end it.
export async function launchProfileBrowser(profileDir, contextOptions = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.KORVEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    ...contextOptions,
  });
}

// Signs the browser context in through the panel's login endpoint, so the
// session cookie lands in the context like after a login by hand.
export async function login(context, panel) {
  const response = await context.request.post(new URL("/api/login", panel.url).href, {
    // The panel takes logins only from its own pages' origin.
    headers: { Origin: new URL(panel.url).origin },
    multipart: { email: panel.admin.email, password: panel.admin.password, next: "/" },
  });
  const body = await response.json();
  if (!response.ok() || body.success !== true) {
    throw new Error(`login failed: HTTP ${response.status()} ${JSON.stringify(body)}`);
  }
}

// A fresh context and page on the panel; signed in unless `signedIn` is false.
// `beforeGoto(page)` runs before the first navigation (routes, clock, ...);
// `contextOptions` go to the new context (a user agent, ...).
// The pages register a service worker, which would fetch page loads itself,
// out of reach of page.route: it is blocked unless `serviceWorkers` is "allow"
// (web/tests/pwa.browser.test.mjs tests the pages under its control).
export async function openPage(
  browser,
  panel,
  { path: pagePath = "/", signedIn = true, beforeGoto, serviceWorkers = "block", contextOptions = {} } = {},
) {
  const context = await browser.newContext({ baseURL: panel.url, locale: "zh-CN", serviceWorkers, ...contextOptions });
  if (signedIn) await login(context, panel);
  const page = await context.newPage();
  if (beforeGoto) await beforeGoto(page);
  await page.goto(pagePath);
  return { context, page };
}
